// The preview camera: orbit, zoom, pan and wheel driven by the mouse, shared by the GL
// view of a preview window and the ray-marcher (which renders through a copy of it).
//
// Mouse positions are the window's client pixels. An orbit turns the eye about the target
// at a fixed distance; zoom, pan and wheel move along the view axis or across it.
#pragma once

#include <cstdint>

#include "math/vec.h"

namespace dravcore {

struct camera_t {
  double fov = 45.0;  // horizontal field of view, degrees
  vec3_t<double> up{0.0, 1.0, 0.0};
  vec3_t<double> eye{0.0, 20.2, 80.0};
  vec3_t<double> homeEye{0.0, 20.2, 80.0};
  vec3_t<double> target{0.0, 10.1, 0.0};
  vec3_t<double> homeTarget{0.0, 10.1, 0.0};
  int32_t width = 1;  // viewport, pixels
  int32_t height = 1;
  // The camera when a mouse button went down.
  int32_t dragX = 0;
  int32_t dragY = 0;
  vec3_t<double> dragEye{0.0, 0.0, 0.0};
  vec3_t<double> dragTarget{0.0, 0.0, 0.0};
  vec3_t<double> dragUp{0.0, 0.0, 0.0};
  float nearPlane = 0.1f;
  float farPlane = 32768.0f;

  // Back to the home view (field of view, up, eye, target, clip planes); the viewport stays.
  void reset();

  // Store the mouse position and the camera at button-down.
  void beginOrbit(int32_t x, int32_t y);
  void beginZoom(int32_t x, int32_t y);
  void beginPan(int32_t x, int32_t y);

  // Vertical drags turn the eye about the camera's right axis, horizontal drags about the
  // up axis (60 degrees per 100 pixels), both through the target. A vertical turn over a pole
  // flips `up`, so the view does not roll over. Looking straight along up there is no right
  // axis and only the horizontal turn applies.
  void orbit(int32_t x, int32_t y);
  // Right and down drags bring the eye towards the target, at most 99.9 % of the way from
  // where it was at button-down; left and up drags move it away without limit.
  void zoom(int32_t x, int32_t y);
  // Eye and target move together across the view so the scene follows the mouse; the speed
  // grows with the eye's distance from the world origin.
  void pan(int32_t x, int32_t y);
  // One step towards (delta >= 0) or away from the target; only the sign of delta counts.
  void wheel(float delta);
  // Aims at `centre` from `distance` away, keeping the viewing direction.
  void frame(const vec3_t<double>& centre, double distance);

  // The camera's right, up and forward unit vectors, in that order.
  void basis(double out[9]) const;
  // The point 0.5 / tan(fov / 2) behind the eye on the view axis (the tangent in single precision).
  void imagePlaneOrigin(double out[3]) const;
};

}  // namespace dravcore
