// The renderer's image files, written under a temporary name and renamed when complete.
#include "image_write.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include <tinyexr.h>

#include "core_system/file_replace.h"
#include "core_system/temporary_file.h"

namespace vlxrender {

namespace {

// Writes the bytes under a temporary name beside `path` and renames it over `path` when
// complete; false when the file cannot be opened, a write or the final flush fails (a full
// disk, a write past the file-size limit) or the rename fails. An older file under `path` is then left as it was.
bool writeBytes(const std::string& path, const unsigned char* data, size_t size, std::string& error) {
  using step_t = dravcore::fileFailure_t::step_t;
  const dravcore::fileFailure_t failure = dravcore::writeWholeFile(path, data, size);
  switch (failure.step) {
    case step_t::kNone: return true;
    case step_t::kFolder:  // the writer makes no folder: the image's must be there
    case step_t::kCreate: error = failure.text(path + ": cannot be opened for writing"); break;
    case step_t::kWrite:  // with the system's reason: a full disk, the file-size limit (ulimit -f)
      error = failure.text(path + ": write failed");
      break;
    case step_t::kRename: error = failure.text(path + ": cannot be replaced"); break;
  }
  return false;
}

// Runs an encoder; running out of memory for its buffers is a failure with a message, not
// an exception.
template <typename F>
bool encoding(const std::string& path, int width, int height, std::string& error, F&& encode) {
  try {
    return encode();
  } catch (const std::bad_alloc&) {
    error = path + ": not enough memory to encode a " + std::to_string(width) + "x" + std::to_string(height) + " image";
    return false;
  }
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t>& file, const char type[4], const std::vector<uint8_t>& data) {
  put32(file, static_cast<uint32_t>(data.size()));
  const size_t start = file.size();
  file.insert(file.end(), type, type + 4);
  file.insert(file.end(), data.begin(), data.end());
  put32(file, static_cast<uint32_t>(crc32(0, file.data() + start, static_cast<uInt>(file.size() - start))));
}

uint8_t toByte(float v, bool srgb) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  if (srgb) v = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
  return static_cast<uint8_t>(std::lround(v * 255.0f));
}

bool encodePng8(const std::string& path, const std::vector<uint8_t>& rgba, int width, int height, std::string& error) {
  const size_t row = 4 * static_cast<size_t>(width);
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(height) * (1 + row));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), rgba.begin() + y * row, rgba.begin() + (y + 1) * row);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    error = path + ": cannot compress the image";
    return false;
  }
  packed.resize(packedSize);
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> header;
  put32(header, static_cast<uint32_t>(width));
  put32(header, static_cast<uint32_t>(height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, no interlace
  chunk(file, "IHDR", header);
  chunk(file, "IDAT", packed);
  chunk(file, "IEND", {});
  return writeBytes(path, file.data(), file.size(), error);
}

bool encodeExr(const std::string& path, const std::vector<float>& rgba, int width, int height, std::string& error) {
  // Planar channels in the A, B, G, R order most readers expect.
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  std::vector<float> planes[4];
  for (int c = 0; c < 4; ++c) {
    planes[c].resize(n);
    for (size_t i = 0; i < n; ++i) planes[c][i] = rgba[i * 4 + static_cast<size_t>(3 - c)];
  }
  float* planePointers[4] = {planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data()};
  EXRImage image;
  InitEXRImage(&image);
  image.num_channels = 4;
  image.images = reinterpret_cast<unsigned char**>(planePointers);
  image.width = width;
  image.height = height;
  EXRChannelInfo channels[4] = {};
  int pixelTypes[4], requested[4];
  for (int c = 0; c < 4; ++c) {
    channels[c].name[0] = "ABGR"[c];
    pixelTypes[c] = requested[c] = TINYEXR_PIXELTYPE_FLOAT;
  }
  EXRHeader header;
  InitEXRHeader(&header);
  header.compression_type = TINYEXR_COMPRESSIONTYPE_ZIP;
  header.num_channels = 4;
  header.channels = channels;
  header.pixel_types = pixelTypes;
  header.requested_pixel_types = requested;
  unsigned char* bytes = nullptr;
  const char* err = nullptr;
  const size_t size = SaveEXRImageToMemory(&image, &header, &bytes, &err);
  if (size == 0 || !bytes) {
    error = path + ": cannot encode EXR" + (err ? std::string(": ") + err : std::string());
    if (err) FreeEXRErrorMessage(err);
    std::free(bytes);
    return false;
  }
  const bool ok = writeBytes(path, bytes, size, error);
  std::free(bytes);
  return ok;
}

}  // namespace

bool writePng(const std::string& path, const std::vector<float>& rgba, int width, int height, std::string& error) {
  return encoding(path, width, height, error, [&] {
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = toByte(rgba[i], i % 4 != 3);
    return writePng8(path, bytes, width, height, error);
  });
}

bool writePng8(const std::string& path, const std::vector<uint8_t>& rgba, int width, int height, std::string& error) {
  return encoding(path, width, height, error, [&] { return encodePng8(path, rgba, width, height, error); });
}

bool writeExr(const std::string& path, const std::vector<float>& rgba, int width, int height, std::string& error) {
  return encoding(path, width, height, error, [&] { return encodeExr(path, rgba, width, height, error); });
}

bool writeImage(const std::string& path, const std::vector<float>& rgba, int width, int height, std::string& error) {
  const std::string ext = imageType(path, error);
  if (ext.empty()) return false;
  return ext == "exr" ? writeExr(path, rgba, width, height, error) : writePng(path, rgba, width, height, error);
}

std::string imageType(const std::string& path, std::string& error) {
  std::string ext;
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos) ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "exr" || ext == "png") return ext;
  error = path + ": unknown image type (use .exr or .png)";
  return std::string();
}

bool checkImagePath(const std::string& path, std::string& error) {
  if (imageType(path, error).empty()) return false;
  dravcore::CTemporaryFile temporary;  // made here and removed again when it goes
  std::FILE* f = temporary.create(path);
  if (!f) {
    error = temporary.failure().text(path + ": cannot be opened for writing");
    return false;
  }
  std::fclose(f);
  return true;
}

}  // namespace vlxrender
