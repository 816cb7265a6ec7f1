// Preview pictures written to disk: our own 32-bit TGA writer and OpenEXR through tinyexr.
#include "display/image_writers.h"

#include <tinyexr.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core_system/file_replace.h"
#include "core_system/logging.h"
#include "core_system/paths.h"
#include "core_system/temporary_file.h"

namespace dravcore {

bool rgbaPicture_t::init(int64_t w, int64_t h) {
  // size is cleared first, so a failed call leaves no stale pixels counted. A zero height skips
  // the overflow test because w * 0 is 0 anyway.
  pixels.size = 0;
  if (w < 0 || h < 0 || (h > 0 && w > INT64_MAX / h) || !pixels.resize(w * h)) {
    pixels.release();
    width = height = 0;
    return false;
  }
  width = w;
  height = h;
  return true;
}

namespace {

// The picture's folder (frame token replaced, closing "/") and its full path. False, with
// nothing built, when the folder or the name is empty.
bool picturePath(const char* extension, const text_t& folder, const text_t& name, int32_t frame, text_t& dir,
                 text_t& path) {
  if (folder.length() == 0 || name.length() == 0) return false;
  text_t file;
  const text_t ext(extension);
  if (!dir.assign(folder) || !appendFrameNumber(dir, frame) || !file.assign(name) || !setExtension(ext, file, frame) ||
      !path.assign(dir) || !path.append(file))
    return false;
  return true;
}

void logWithPath(const char* message, const text_t& path) {
  text_t line(message);
  // The logged line reads "<message>| FILE=<path>".
  line.append("| FILE=").append(path.str());
  logError(line);
}

// trunc(clamp(255 v, 0, 255)); NaN gives 0.
uint8_t toByte(float v) {
  // For example, 0.5 gives 127.5, which truncates to 127; 1.2 gives 255. The negated test sends
  // negatives, zero and NaN to 0, since every comparison with NaN is false.
  const float s = 255.0f * v;
  if (!(s > 0.0f)) return 0;
  if (s >= 255.0f) return 255;
  return static_cast<uint8_t>(s);
}

bool writeU8(CBinaryFile& file, uint8_t v) { return file.writeBytes(&v, 1); }
bool writeU16(CBinaryFile& file, uint16_t v) {
  // TGA stores 16-bit values low byte first.
  const uint8_t bytes[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
  return file.writeBytes(bytes, 2);
}

bool saveOpenEXRPicture(const rgbaPicture_t& picture, const text_t& folder, const text_t& name, int32_t frame,
                        int32_t pixelType) {
  text_t dir, path;
  if (!picturePath(".exr", folder, name, frame, dir, path)) return false;
  ensureDirectory(dir);
  if (picture.width > UINT32_MAX || picture.height > UINT32_MAX) {
    logError("[OpenEXR]: Invalid input data!");
    return false;
  }
  // Each pixel is read as four packed floats in R, G, B, A order.
  return saveOpenEXR(path, reinterpret_cast<const float*>(picture.pixels.data), static_cast<uint32_t>(picture.width),
                     static_cast<uint32_t>(picture.height), pixelType);
}

}  // namespace

bool saveTGA(CBinaryFile& file, const rgbaPicture_t& picture, const text_t& folder, const text_t& name, int32_t frame) {
  text_t dir, path;
  if (!picturePath(".tga", folder, name, frame, dir, path)) return false;
  ensureDirectory(dir);
  CTemporaryFile temporary;
  // The picture is written into a temporary file, and only commit at the end puts it at path.
  std::FILE* stream = temporary.create(path.str());
  // The line of a failure at the temporary's start or end.
  const auto failed = [&](const char* words) {
    logError(("[TGA IO]: " + temporary.failure().text(std::string(words) + "| FILE=" + path.str())).c_str());
    return false;
  };
  // The temporary goes with its owner on every failure; a write that failed ends its line
  // with the system's reason.
  const auto fail = [&](const char* message) {
    file.close();
    logError(file.writeFailure().text(std::string(message) + "| FILE=" + path.str()).c_str());
    return false;
  };
  if (!file.adoptWrite(stream, temporary.path().c_str())) return failed("Unable to open file for writing!");

  // This is the 18-byte TGA header: id length and colour-map type (0), image type 2 (uncompressed
  // true colour), five bytes of colour-map spec, and the x and y origins.
  if (!writeU8(file, 0) || !writeU8(file, 0)) return fail("[TGA IO]: Unable to write padding at point 1!");
  if (!writeU8(file, 2)) return fail("[TGA IO]: Unable to write image type code!");
  if (!writeU16(file, 0) || !writeU16(file, 0) || !writeU8(file, 0) || !writeU16(file, 0) || !writeU16(file, 0))
    return fail("[TGA IO]: Unable to write padding at point 2!");
  // The header holds 16-bit sizes: a larger picture cannot be described.
  const bool fits = picture.width >= 0 && picture.width <= 0xFFFF && picture.height >= 0 && picture.height <= 0xFFFF;
  if (!fits || !writeU16(file, static_cast<uint16_t>(picture.width)) ||
      !writeU16(file, static_cast<uint16_t>(picture.height)))
    return fail("[TGA IO]: Unable to write image size!");
  // 32 bits per pixel. Descriptor 0 marks the rows as stored bottom-up, so picture row 0 is the
  // bottom row.
  if (!writeU8(file, 32)) return fail("[TGA IO]: Unable to write image bitcount!");
  if (!writeU8(file, 0)) return fail("[TGA IO]: Unable to write padding at point 3!");

  const int64_t count = picture.width * picture.height;
  GArray<uint8_t> bytes;
  if (!bytes.resize(count * 4)) return fail("[TGA IO]: Unable to get conversion buffer!");
  for (int64_t i = 0; i < count; ++i) {
    const rgba_t& p = picture.pixels[i];
    // TGA stores each pixel as B, G, R, A, so the channels are swapped here.
    bytes[4 * i + 0] = toByte(p.b);
    bytes[4 * i + 1] = toByte(p.g);
    bytes[4 * i + 2] = toByte(p.r);
    bytes[4 * i + 3] = toByte(p.a);
  }
  // The pixels, then everything buffered must reach the disk before the file replaces the target.
  if (!file.writeBytes(bytes.data, static_cast<uint64_t>(bytes.size)) || !file.flush())
    return fail("[TGA IO]: Unable to write image data!");
  if (!file.close()) return fail("[TGA IO]: Unable to write image data!");
  // A failed commit is logged through the temporary's failure, since the file itself is already
  // closed.
  if (!temporary.commit()) return failed("Unable to write image data!");
  return true;
}

bool saveOpenEXRHalf(CBinaryFile&, const rgbaPicture_t& picture, const text_t& folder, const text_t& name,
                     int32_t frame) {
  // The CBinaryFile argument is unused by both EXR writers.
  return saveOpenEXRPicture(picture, folder, name, frame, TINYEXR_PIXELTYPE_HALF);
}

bool saveOpenEXRFloat(CBinaryFile&, const rgbaPicture_t& picture, const text_t& folder, const text_t& name,
                      int32_t frame) {
  return saveOpenEXRPicture(picture, folder, name, frame, TINYEXR_PIXELTYPE_FLOAT);
}

bool saveOpenEXR(const text_t& path, const float* rgba, uint32_t width, uint32_t height, int32_t pixelType) {
  // The size bounds hold because EXRImage takes int sizes. The pixel-type test admits only half or
  // float output.
  if (path.length() == 0 || rgba == nullptr || width == 0 || height == 0 || width > INT_MAX || height > INT_MAX ||
      (pixelType != TINYEXR_PIXELTYPE_HALF && pixelType != TINYEXR_PIXELTYPE_FLOAT)) {
    logError("[OpenEXR]: Invalid input data!");
    return false;
  }
  const auto saveError = [&path](const char* what) {
    text_t line("[OpenEXR]: Error during saving: ");
    line.append(what);
    logWithPath(line.c_str(), path);
    return false;
  };

  // Planes A, B, G, R, each with the top row first.
  const int64_t count = static_cast<int64_t>(width) * height;
  // The count is widened to 64 bits so the 32-bit width times height cannot overflow.
  GArray<float> planes;
  if (!planes.resize(4 * count)) return saveError("Unable to allocate the channel planes.");
  float* plane[4] = {planes.data, planes.data + count, planes.data + 2 * count, planes.data + 3 * count};
  for (int64_t y = 0; y < height; ++y) {
    // Rows are flipped: with height 4, output row 0 reads source row 3, turning the bottom-up
    // picture into top-row-first planes.
    const float* src = rgba + 4 * (static_cast<int64_t>(height - 1 - y) * width);
    const int64_t row = y * width;
    for (int64_t x = 0; x < width; ++x) {
      // Plane order A, B, G, R matches the names given to the channels below.
      plane[0][row + x] = src[4 * x + 3];
      plane[1][row + x] = src[4 * x + 2];
      plane[2][row + x] = src[4 * x + 1];
      plane[3][row + x] = src[4 * x + 0];
    }
  }

  EXRHeader header;
  InitEXRHeader(&header);
  EXRImage image;
  InitEXRImage(&image);
  EXRChannelInfo channels[4];
  std::memset(channels, 0, sizeof(channels));
  const char* names[4] = {"A", "B", "G", "R"};
  int pixelTypes[4], requested[4];
  for (int c = 0; c < 4; ++c) {
    std::strncpy(channels[c].name, names[c], sizeof(channels[c].name) - 1);
    // The planes always hold floats, while requested chooses how each channel is stored in the
    // file, half or float.
    pixelTypes[c] = TINYEXR_PIXELTYPE_FLOAT;
    requested[c] = pixelType;
  }
  header.num_channels = 4;
  header.channels = channels;
  header.pixel_types = pixelTypes;
  header.requested_pixel_types = requested;
  header.compression_type = TINYEXR_COMPRESSIONTYPE_ZIP;  // the header starts with none
  image.num_channels = 4;
  // image.images points into the local plane array, which must outlive SaveEXRImageToMemory.
  image.images = reinterpret_cast<unsigned char**>(plane);
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);

  unsigned char* encoded = nullptr;
  const char* err = nullptr;
  // A size of 0 means encoding failed. The error text is then freed with FreeEXRErrorMessage, and
  // free on a null buffer does nothing.
  const size_t size = SaveEXRImageToMemory(&image, &header, &encoded, &err);
  if (size == 0) {
    saveError(err ? err : "encoding failed.");
    if (err) FreeEXRErrorMessage(err);
    std::free(encoded);
    return false;
  }

  const fileFailure_t failure = writeWholeFile(path.str(), encoded, size);
  std::free(encoded);
  if (!failure.failed()) return true;
  logError(("[OpenEXR]: Error during saving: " + failure.text("Cannot write a file.", "| FILE=" + path.str())).c_str());
  return false;
}

bool saveImage(const GArray<rgba_t>& image, int64_t paddedWidth, int64_t paddedHeight, int64_t w, int64_t h,
               const text_t& folder, const text_t& name, int32_t frame, uint64_t format) {
  // Reporting true here treats "no folder or name" as success, not an error.
  if (folder.length() == 0 || name.length() == 0) return true;  // no picture asked for
  // The division test keeps paddedWidth * paddedHeight from overflowing before it is compared with
  // the image size.
  if (image.size == 0 || paddedWidth <= 0 || paddedHeight <= 0 || paddedHeight > INT64_MAX / paddedWidth ||
      image.size < paddedWidth * paddedHeight)
    return false;
  // The picture never reaches past the image, whatever size the caller remembers.
  w = std::clamp<int64_t>(w, 0, paddedWidth);
  h = std::clamp<int64_t>(h, 0, paddedHeight);
  rgbaPicture_t picture;
  if (!picture.init(w, h)) {
    logError("[saveImage]: Unable to allocate memory for the picture!");
    return false;
  }
  // Source rows are paddedWidth apart and destination rows w apart. With an 8-wide padding and w =
  // 5, row 2 copies elements 16..20.
  for (int64_t y = 0; y < h; ++y)
    std::copy(image.data + y * paddedWidth, image.data + y * paddedWidth + w, picture.pixels.data + y * w);

  CBinaryFile file;
  bool ok = false;
  switch (format) {
    case kPictureTGA: ok = saveTGA(file, picture, folder, name, frame); break;
    case kPictureEXRHalf: ok = saveOpenEXRHalf(file, picture, folder, name, frame); break;
    case kPictureEXRFloat: ok = saveOpenEXRFloat(file, picture, folder, name, frame); break;
    // An unknown format leaves ok false, so the call fails without writing anything.
    default: break;
  }
  // The file is closed whichever branch ran, including the EXR writers, which never open it.
  file.close();
  return ok;
}

}  // namespace dravcore
