// Preview pictures on disk: an uncompressed 32-bit TGA of our own and OpenEXR (half or
// float channels, ZIP) through tinyexr.
//
// A file is named from a folder and a base name with the shared path templates (paths.h):
// folder "out" + name "img$F4" at frame 7 is "out/img0007.tga". Missing folders are
// created. Each file is written under a temporary name beside its target and renamed over
// it when complete, so a failed write never leaves a partial picture under the final name.
// An empty folder or name writes nothing and says nothing.
#pragma once

#include <cstdint>

#include "core_system/binary_file.h"
#include "core_system/garray.h"

namespace dravcore {

// Emitted light and opacity of one pixel.
struct rgba_t {
  float r, g, b, a;
};

// A picture, row-major with row 0 at the bottom.
struct rgbaPicture_t {
  GArray<rgba_t> pixels;
  int64_t width = 0;
  int64_t height = 0;

  // w x h zeroed pixels; false (and sizes 0) when they cannot be had.
  bool init(int64_t w, int64_t h);
};

enum : uint64_t {
  kPictureTGA = 0,
  kPictureEXRHalf = 1,
  kPictureEXRFloat = 2,
};

// Saves the w x h corner of an image of paddedWidth x paddedHeight pixels (a ray-marcher's
// RGBA image) in the given format. w and h are clamped to the padded sizes. Nothing is
// written when folder or name is empty, the image is empty or a padded size is 0. False
// when a requested picture could not be written.
bool saveImage(const GArray<rgba_t>& image, int64_t paddedWidth, int64_t paddedHeight, int64_t w, int64_t h,
               const text_t& folder, const text_t& name, int32_t frame, uint64_t format);

// The TGA: 18-byte header (type 2, 32 bits, origin lower left), then B, G, R, A bytes per
// pixel, bottom row first, each trunc(clamp(255 v, 0, 255)) (NaN gives 0). Sizes above 65535
// do not fit the header and are refused. `file` is used for the write and closed afterwards.
bool saveTGA(CBinaryFile& file, const rgbaPicture_t& picture, const text_t& folder, const text_t& name, int32_t frame);
// OpenEXR with half (16-bit) or float (32-bit) channels; `file` is not used.
bool saveOpenEXRHalf(CBinaryFile& file, const rgbaPicture_t& picture, const text_t& folder, const text_t& name,
                     int32_t frame);
bool saveOpenEXRFloat(CBinaryFile& file, const rgbaPicture_t& picture, const text_t& folder, const text_t& name,
                      int32_t frame);
// Four channels "A", "B", "G", "R", ZIP compression, scanlines from the top row down;
// `rgba` holds width x height pixels of four floats, bottom row first. pixelType 1 is half,
// 2 is float. An encoding failure logs tinyexr's message and writes nothing.
bool saveOpenEXR(const text_t& path, const float* rgba, uint32_t width, uint32_t height, int32_t pixelType);

}  // namespace dravcore
