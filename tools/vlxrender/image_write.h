// Image files of the renderer: RGBA float pixels, top row first.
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
// By the file's extension (.exr or .png, any case), written under a temporary name beside
// `path` and renamed over it when complete.
bool writeImage(const std::string& path, const std::vector<float>& rgba, int width, int height, std::string& error);

}  // namespace vlxrender
