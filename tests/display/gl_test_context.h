// A headless OpenGL context for display tests: a window of the windowing stand-in with
// its own rendering context made current, a pixel projection, feedback capture and pixel
// read-back.
#pragma once

#include <GL/gl.h>

#include <functional>
#include <vector>

#include "win32gl/windows.h"

namespace vlxtest {

// One feedback token: its type and its vertices (x, y, z in window coordinates, then RGBA).
struct feedbackToken_t {
  GLenum type;
  std::vector<std::vector<float>> vertices;
};

class glTestContext {
 public:
  glTestContext(int width, int height);
  ~glTestContext();
  glTestContext(const glTestContext&) = delete;
  glTestContext& operator=(const glTestContext&) = delete;

  bool ok() const { return rc_ != nullptr; }
  HWND hwnd() const { return hwnd_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // World x, y are window pixels from the bottom left; window z = (1 - z / 1000) / 2.
  void pixelProjection();
  // The window's 2-D drawing state: pixels from the top left, blending on, no depth test.
  void hudProjection();
  // Runs `draw` in feedback mode and returns its tokens (pass-through markers included).
  std::vector<feedbackToken_t> feedback(const std::function<void()>& draw);
  // RGBA bytes of the drawing buffer, row 0 at the bottom.
  std::vector<uint8_t> readPixels();
  const uint8_t* pixel(const std::vector<uint8_t>& rgba, int x, int y) const {
    return &rgba[(static_cast<size_t>(y) * width_ + x) * 4];
  }

 private:
  int width_, height_;
  HWND hwnd_ = nullptr;
  HDC dc_ = nullptr;
  HGLRC rc_ = nullptr;
};

// Tokens of one type.
std::vector<feedbackToken_t> tokensOf(const std::vector<feedbackToken_t>& all, GLenum type);

}  // namespace vlxtest
