// The preview ray-marcher: renders the volume of the current integrator for a camera into
// two images, an RGB image over the background (shown by the preview window) and an RGBA
// image of emitted light and opacity (saved by the Preview node).
//
// A frame is split into 32 x 32-pixel tiles shared by all threads of the library's pool,
// 8 tiles per claim; each integrator call marches 8 rays, one per 2^level x 2^level cell.
// Images are row-major with row 0 at the bottom and padded to multiples of 32 (at least 32).
// Calls must not overlap: the window redraw and the Preview node run on the host's thread.
// The ray-marcher draws nothing itself: the preview window shows its RGB image.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "display/image_writers.h"
#include "display/preview_camera.h"
#include "display/volume_integrator.h"
#include "math/vec.h"

namespace dravcore {

class CRaymarcher {
 public:
  // The library's ray-marcher, built on first use.
  static CRaymarcher& instance();
  CRaymarcher() = default;
  ~CRaymarcher();
  CRaymarcher(const CRaymarcher&) = delete;
  CRaymarcher& operator=(const CRaymarcher&) = delete;

  void setSettings(const raymarchSettings_t& s) { settings = s; }
  // Releases the current integrator and takes ownership of `next` (null allowed).
  void setIntegrator(CVolumeIntegratorBase_AVX* next);
  // Releases the integrator, then calls the release listener (the window list, once it exists,
  // which redraws the ray-march view of every preview window: white).
  void releaseIntegrator();
  using releaseListener_t = void (*)();
  static void setReleaseListener(releaseListener_t listener);
  // Pads both sizes up to multiples of 32 (at least 32) and sizes both images. On failure the
  // images are empty, the padded sizes 0 and the result false.
  bool resizeFramebuffer(int32_t width, int32_t height);
  // Renders one frame at the camera's size. Without an integrator, or with one whose mediums
  // are no longer valid, the frame is white and opaque and nothing is sampled. A frame in
  // which rays were cut at the integrator's sample cap logs one warning. False only when the
  // images cannot be sized.
  bool render(const camera_t& camera);

  raymarchSettings_t settings;
  GArray<vec3_t<float>> rgb;
  GArray<rgba_t> rgba;
  int64_t paddedWidth = 0;
  int64_t paddedHeight = 0;
  CVolumeIntegratorBase_AVX* integrator = nullptr;
  // The camera of the last frame rendered with an integrator, and the count of such frames.
  camera_t camera;
  uint64_t framesRendered = 0;
};

// Saves the ray-marcher's RGBA image at the size of its last integrator frame (saveImage of
// image_writers.h).
bool saveImage(const CRaymarcher& rm, const text_t& folder, const text_t& name, int32_t frame, uint64_t format);

}  // namespace dravcore
