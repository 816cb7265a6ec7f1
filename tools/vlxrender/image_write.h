// Image files of the renderer and of the host's window dumps: RGBA pixels, top row first.
// Every file is written under a temporary name beside its target and renamed over it when
// complete, so a failed write (a full disk, no memory for the encoding) leaves an older
// file as it was. Failures are a false result with a one-line message, never an exception.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vlxrender {

// 32-bit float RGBA OpenEXR (ZIP compressed). False with a message on failure.
bool writeExr(const std::string& path, const std::vector<float>& rgba, int width, int height, std::string& error);
// 8-bit RGBA PNG: colour channels sRGB-encoded from linear, alpha linear, both clamped to [0, 1].
bool writePng(const std::string& path, const std::vector<float>& rgba, int width, int height, std::string& error);
// 8-bit RGBA PNG of bytes written as they are, top row first.
bool writePng8(const std::string& path, const std::vector<uint8_t>& rgba, int width, int height, std::string& error);
// By the file's extension (.exr or .png, any case).
bool writeImage(const std::string& path, const std::vector<float>& rgba, int width, int height, std::string& error);

// The image type of `path` by its extension, "exr" or "png"; empty with a message for any other.
std::string imageType(const std::string& path, std::string& error);
// Whether an image can be written to `path` before it is made: a known type, and a file the
// writer can create beside it (a temporary is made and removed again) and put in its place
// (not a link, a folder or a file the user may not write). False with the message the
// write would give.
bool checkImagePath(const std::string& path, std::string& error);

}  // namespace vlxrender
