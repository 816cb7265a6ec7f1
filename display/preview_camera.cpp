// The preview camera's orbit, zoom, pan, wheel and framing moves, and its basis.
#include "display/preview_camera.h"

#include <cmath>

namespace dravcore {

namespace {

using vec3d = vec3_t<double>;

// The unit vector along v; zero for the zero vector.
vec3d normalized(const vec3d& v) {
  const double len = length(v);
  return len > 0.0 ? v / len : vec3d(0.0);
}

// Rodrigues' rotation of v about the unit axis k by `degrees` (converted with 3.14 for pi).
vec3d rotate(const vec3d& v, const vec3d& k, double degrees) {
  const double a = degrees * (1.0 / 180.0) * 3.14;
  const double c = std::cos(a), s = std::sin(a);
  return v * c + cross(k, v) * s + k * (dot(k, v) * (1.0 - c));
}

}  // namespace

void camera_t::reset() {
  fov = 45.0;
  up = vec3d(0.0, 1.0, 0.0);
  eye = homeEye;
  target = homeTarget;
  nearPlane = 0.1f;
  farPlane = 32768.0f;
}

void camera_t::beginOrbit(int32_t x, int32_t y) {
  dragX = x;
  dragY = y;
  dragEye = eye;
  dragTarget = target;
  dragUp = up;
}

void camera_t::beginZoom(int32_t x, int32_t y) { beginOrbit(x, y); }
void camera_t::beginPan(int32_t x, int32_t y) { beginOrbit(x, y); }

void camera_t::orbit(int32_t x, int32_t y) {
  const double dx = static_cast<double>(dragX) - x;
  const double dy = static_cast<double>(dragY) - y;
  up = dragUp;
  const vec3d r = dragEye - dragTarget;
  // Both turns are rotations about unit axes, so the eye keeps its distance to the target.
  // Without a right axis (looking along up) the vertical turn is skipped.
  vec3d r1 = r;
  const vec3d a1 = normalized(cross(dragUp, r));
  if (a1 != vec3d(0.0)) {
    r1 = rotate(r, a1, dy * 0.01 * 60.0);
    if (dot(normalized(cross(dragUp, r1)), a1) < -0.01) up = -dragUp;
  }
  const vec3d axis = normalized(dragUp);
  const vec3d r2 = axis != vec3d(0.0) ? rotate(r1, axis, dx * 0.01 * 60.0) : r1;
  eye = dragTarget + r2;
}

void camera_t::zoom(int32_t x, int32_t y) {
  const double t = ((static_cast<double>(x) - dragX) + (static_cast<double>(y) - dragY)) * 0.002;
  if (!(length(eye - target) >= 0.001) && t >= 0.0) return;
  eye = dragEye + (dragTarget - dragEye) * std::fmin(t, 0.999);
}

void camera_t::pan(int32_t x, int32_t y) {
  const double fx = (static_cast<double>(dragX) - x) * 0.01;
  const double fy = (static_cast<double>(dragY) - y) * 0.01;
  const double s = length(dragEye) * 50.0 * (1.0 / 101.0);
  const vec3d r = dragEye - dragTarget;
  const vec3d a = normalized(cross(up, r));  // the camera's right
  eye = dragEye + a * (fx * s);
  target = dragTarget + a * (fx * s);
  const vec3d b = normalized(cross(a, r));  // the camera's down
  eye += b * (fy * s);
  target += b * (fy * s);
}

void camera_t::wheel(float delta) {
  const double d = length(eye - target);
  const vec3d u = normalized(eye - target);
  if (delta >= 0.0f) {
    if (d < 0.0011) return;
    if (d <= 750.0) {
      eye -= u * (d * (1.0 / 35.0) * 5.0);
    } else {
      eye -= u * ((0.01 * d + 50.0) * 10.0);
    }
  } else if (d > 750.0) {
    eye += u * ((0.01 * d + 50.0) * 5.0);
  } else {
    eye += u * (d * (1.0 / 35.0) * 5.0);
  }
}

void camera_t::frame(const vec3d& centre, double distance) {
  const vec3d u = normalized(eye - target);
  target = centre;
  eye = centre + u * distance;
}

void camera_t::basis(double out[9]) const {
  const vec3d f = normalized(target - eye);
  const vec3d s = normalized(cross(f, up));
  const vec3d u = normalized(cross(s, f));
  const vec3d axes[3] = {s, u, f};
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) out[3 * i + c] = axes[i][c];
}

void camera_t::imagePlaneOrigin(double out[3]) const {
  const vec3d f = normalized(target - eye);
  const float tanHalf = std::tan(static_cast<float>(fov * 0.5 * M_PI / 180.0));
  const vec3d p = eye - f * (0.5 / static_cast<double>(tanHalf));
  for (int c = 0; c < 3; ++c) out[c] = p[c];
}

}  // namespace dravcore
