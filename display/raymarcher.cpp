// The preview ray-marcher: a camera's frame of the current integrator into the two images.
#include "display/raymarcher.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core_system/dcheck.h"
#include "core_system/logging.h"
#include "core_system/thread_pool.h"

namespace dravcore {

namespace {

// Tile side in pixels. Both padded sizes are whole multiples of it, and each packet of 4 x 2 cells
// must fit inside one tile, which bounds the cell size (see the level clamp in render).
constexpr int64_t kTile = 32;
// Once per frame in which some ray's march reached the sample cap.
constexpr const char* kMarchCutWarning =
    "[Raymarcher]: A ray needs more than 1048576 samples at its step; its march is cut there!";
// Ties the warning text to the cap, so changing the cap without the text fails to compile.
static_assert(kMaxPreviewMarchSamples == 1048576, "the warning names the cap");

// Read with acquire in releaseIntegrator and written with release in setReleaseListener, so any
// thread may install the listener.
std::atomic<CRaymarcher::releaseListener_t> g_releaseListener{nullptr};

// A zero vector stays zero instead of becoming NaN from dividing by a zero length.
vec3_t<float> normalized(const vec3_t<float>& v) {
  const float len = length(v);
  return len > 0.0f ? v / len : vec3_t<float>(0.0f);
}

// Rounds up to a whole number of tiles, never below one tile. For example, 100 gives ceil(100 /
// 32) = 4 tiles, so 128; 0 or a negative size gives 32.
int64_t paddedSize(int32_t size) {
  const double s = std::max(static_cast<double>(size), static_cast<double>(kTile));
  return kTile * static_cast<int64_t>(std::ceil(s / kTile));
}

// The view of one frame in single precision.
struct view_t {
  vec3_t<float> eye, forward, right, down;
  float tanHalf, aspect, width, height;
};

view_t viewOf(const camera_t& camera) {
  view_t v;
  // A zero-sized viewport (a minimised window) would give NaN rays.
  v.width = static_cast<float>(std::max(camera.width, 1));
  v.height = static_cast<float>(std::max(camera.height, 1));
  v.aspect = v.width / v.height;
  v.tanHalf = std::tan(static_cast<float>(camera.fov * 0.5 * M_PI / 180.0));
  double origin[3];
  camera.imagePlaneOrigin(origin);
  const vec3_t<float> p(static_cast<float>(origin[0]), static_cast<float>(origin[1]), static_cast<float>(origin[2]));
  v.eye = {static_cast<float>(camera.eye.x), static_cast<float>(camera.eye.y), static_cast<float>(camera.eye.z)};
  const vec3_t<float> up(static_cast<float>(camera.up.x), static_cast<float>(camera.up.y),
                         static_cast<float>(camera.up.z));
  // The forward axis runs from the camera's image-plane origin towards the eye. Right and down are
  // then built from it by cross products, so they are perpendicular to it.
  v.forward = normalized(v.eye - p);
  v.right = normalized(cross(v.forward, up));
  v.down = cross(v.forward, v.right);
  return v;
}

// Per-frame constants the tiles share (read only).
struct frame_t {
  view_t view;
  float box[6];
  int64_t n;  // cell size, 2^level
  bool gammaOn;
  float invGamma;
};

// Tile index to pixel origin, row-major over tiles. With pw = 96 there are 3 tiles per row, so
// tile 5 starts at x0 = 64, y0 = 32.
void renderTile(CRaymarcher& rm, const frame_t& fr, int64_t tile) {
  const int64_t pw = rm.paddedWidth;
  const int64_t tilesX = pw / kTile;
  const int64_t x0 = kTile * (tile % tilesX), y0 = kTile * (tile / tilesX);
  const int64_t n = fr.n;
  const view_t& v = fr.view;
  const raymarchSettings_t& s = rm.settings;
  // sxScale reduces to tanHalf; syScale is tanHalf / aspect, which scales the vertical offset to
  // the window's shape.
  const float sxScale = (v.tanHalf / v.aspect) * v.aspect, syScale = v.tanHalf / v.aspect;
  rayPacket8_t rays;
  alignas(32) float tnear[8], tfar[8];
  // Each packet covers 4 cells across and 2 cells up, each cell n x n pixels: ray k takes column x
  // + n(3 - k % 4), and row y + n for k < 4, otherwise y.
  for (int64_t y = y0; y < y0 + kTile; y += 2 * n) {
    for (int64_t x = x0; x < x0 + kTile; x += 4 * n) {
      int64_t col[8], row[8];
      for (int k = 0; k < 8; ++k) {
        col[k] = x + n * (3 - (k % 4));
        row[k] = k >= 4 ? y : y + n;
        const float px = static_cast<float>(col[k]) + 0.5f, py = static_cast<float>(row[k]) + 0.5f;
        const float sx = (2.0f * px / v.width - 1.0f) * sxScale;
        const float sy = (1.0f - 2.0f * py / v.height) * syScale;
        const vec3_t<float> d = normalized(v.right * sx + v.down * sy + v.forward);
        for (int c = 0; c < 3; ++c) {
          rays.dir[c][k] = d[c];
          rays.org[c][k] = v.eye[c];
        }
      }
      // The packet's directions are complete here, before the slab test and the integrator read
      // them.
      finishRayPacket(rays);
      rayBoxSlab(fr.box, rays, tnear, tfar);
      bool any = false;
      for (int k = 0; k < 8; ++k) {
        const bool hit = tnear[k] < tfar[k];
        any = any || hit;
        // A ray that misses the integrator's box gets a zero march length and keeps its origin. A
        // ray that hits starts 0.3 step lengths past its entry point and marches to its exit.
        rays.marchLength[k] = hit ? tfar[k] - tnear[k] : 0.0f;
        const float start = hit ? tnear[k] + 0.3f * s.step : 0.0f;
        for (int c = 0; c < 3; ++c) rays.org[c][k] = rays.org[c][k] + start * rays.dir[c][k];
      }
      // Packets where every ray misses skip the integrator; their pixels keep the background from
      // the clear pass.
      if (!any) continue;

      vec3_t<avxsf> T(avxsf::zero()), E(avxsf::zero());
      rm.integrator->integrate(rays, s, T, E);
      alignas(32) float t[3][8], e[3][8];
      for (int c = 0; c < 3; ++c) {
        T[c].storeAligned(t[c]);
        E[c].storeAligned(e[c]);
      }
      for (int k = 7; k >= 0; --k) {
        float ec[3];
        // Gamma applies only to emitted light, not to transmittance.
        for (int c = 0; c < 3; ++c) ec[c] = fr.gammaOn ? std::pow(e[c][k], fr.invGamma) : e[c][k];
        // The RGB image composites the background through the transmittance plus the emission. The
        // RGBA image keeps only the emission, with alpha = 1 - mean transmittance; for example, T
        // = (0.4, 0.4, 0.4) gives alpha 0.6.
        const vec3_t<float> colour(s.background.x * t[0][k] + ec[0], s.background.y * t[1][k] + ec[1],
                                   s.background.z * t[2][k] + ec[2]);
        const rgba_t out{ec[0], ec[1], ec[2], (3.0f - (t[0][k] + t[1][k] + t[2][k])) * (1.0f / 3.0f)};
        // Copies the ray's result over its whole n x n cell, so a level above 0 trades resolution
        // for speed.
        for (int64_t i = 0; i < n; ++i) {
          const int64_t base = (row[k] + i) * pw + col[k];
          for (int64_t j = 0; j < n; ++j) {
            rm.rgb.data[base + j] = colour;
            rm.rgba.data[base + j] = out;
          }
        }
      }
    }
  }
}

}  // namespace

CRaymarcher& CRaymarcher::instance() {
  // A function-local static, so it is built once, on first call.
  static CRaymarcher rm;
  return rm;
}

CRaymarcher::~CRaymarcher() {
  destroyIntegrator(integrator);
  integrator = nullptr;
}

void CRaymarcher::setIntegrator(CVolumeIntegratorBase_AVX* next) {
  destroyIntegrator(integrator);
  integrator = next;
}

void CRaymarcher::releaseIntegrator() {
  setIntegrator(nullptr);
  if (const releaseListener_t listener = g_releaseListener.load(std::memory_order_acquire)) listener();
}

void CRaymarcher::setReleaseListener(releaseListener_t listener) {
  g_releaseListener.store(listener, std::memory_order_release);
}

// Both images are sized or neither is. On failure both are released so that size and padded
// dimensions agree at zero.
bool CRaymarcher::resizeFramebuffer(int32_t width, int32_t height) {
  const int64_t pw = paddedSize(width), ph = paddedSize(height);
  if (rgb.resize(pw * ph) && rgba.resize(pw * ph)) {
    paddedWidth = pw;
    paddedHeight = ph;
    return true;
  }
  rgb.release();
  rgba.release();
  paddedWidth = paddedHeight = 0;
  return false;
}

bool CRaymarcher::render(const camera_t& cam) {
  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  if (!resizeFramebuffer(cam.width, cam.height)) {
    logError("[Raymarcher]:Unable to resize framebuffer!");
    return false;
  }
  const int64_t pw = paddedWidth, ph = paddedHeight;

  // A field behind the integrator may have gone since it was built: such a frame samples nothing.
  if (!integrator || !integrator->isValid()) {
    // The fallback fills white and opaque. It leaves camera and framesRendered unchanged, so
    // saveImage keeps the size of the last integrator frame.
    pool.runOnAllThreads([&] {
      // The fill is claimed one padded row (pw pixels) at a time.
      pool.parallelFor(0, pw * ph, pw, [&](int64_t& b, int64_t& e) {
        std::fill(rgb.data + b, rgb.data + e, vec3_t<float>(1.0f));
        std::fill(rgba.data + b, rgba.data + e, rgba_t{1.0f, 1.0f, 1.0f, 1.0f});
      });
    });
    return true;
  }

  // The tiles cover both images whole: padded sizes in whole tiles, one pixel of each per position.
  VLX_DCHECK(pw >= kTile && ph >= kTile && pw % kTile == 0 && ph % kTile == 0);
  VLX_DCHECK(rgb.size == pw * ph && rgba.size == pw * ph);
  camera = cam;
  ++framesRendered;
  frame_t fr;
  fr.view = viewOf(cam);
  const bbox_t<float> box = integrator->bounds();
  for (int a = 0; a < 3; ++a) {
    fr.box[a] = box.min[a];
    fr.box[3 + a] = box.max[a];
  }
  // Levels 0 to 3 give n = 1, 2, 4 or 8. At n = 8 a packet spans 32 x 16 pixels, which still fits
  // in a tile; a larger n would write past it.
  const int64_t level = std::clamp<int64_t>(settings.level, 0, 3);
  fr.n = static_cast<int64_t>(std::pow(2.0, static_cast<double>(level)));
  fr.gammaOn = settings.gamma != 1.0f;
  fr.invGamma = 1.0f / settings.gamma;
  const int64_t tiles = (pw / kTile) * (ph / kTile);

  // Clears a cut flag left from earlier calls, so that the check after the frame reports only this
  // frame.
  integrator->takeMarchCut();  // a cut of an earlier frame was reported with it
  pool.runOnAllThreads([&] {
    integrator->prepare();
    // The barriers order the passes on every thread: prepare finishes before the clear, and the
    // clear finishes before any tile writes. Without them, a late clear could overwrite finished
    // tiles.
    pool.barrier();
    pool.parallelFor(0, pw * ph, pw, [&](int64_t& b, int64_t& e) {
      std::fill(rgb.data + b, rgb.data + e, settings.background);
      std::fill(rgba.data + b, rgba.data + e, rgba_t{0.0f, 0.0f, 0.0f, 0.0f});
    });
    pool.barrier();
    pool.parallelFor(0, tiles, 8, [&](int64_t& b, int64_t& e) {
      for (int64_t t = b; t < e; ++t) renderTile(*this, fr, t);
    });
  });
  if (integrator->takeMarchCut()) logWarning(kMarchCutWarning);
  return true;
}

bool saveImage(const CRaymarcher& rm, const text_t& folder, const text_t& name, int32_t frame, uint64_t format) {
  // Passes both the padded size (the image layout) and the last frame's camera size (the part to
  // keep).
  return saveImage(rm.rgba, rm.paddedWidth, rm.paddedHeight, rm.camera.width, rm.camera.height, folder, name, frame,
                   format);
}

}  // namespace dravcore
