// Small value types: 2- and 3-component vectors (of float, double or 8-wide packets),
// and the mesh triangle record.
#pragma once

#include <cmath>

namespace dravcore {

template <typename T>
struct vec2_t {
  T x, y;
};

template <typename T>
struct vec3_t {
  T x, y, z;

  vec3_t() = default;
  constexpr vec3_t(T a, T b, T c) : x(a), y(b), z(c) {}
  explicit constexpr vec3_t(T s) : x(s), y(s), z(s) {}

  T& operator[](int i) { return (&x)[i]; }
  const T& operator[](int i) const { return (&x)[i]; }

  vec3_t& operator+=(const vec3_t& o) {
    x = x + o.x;
    y = y + o.y;
    z = z + o.z;
    return *this;
  }
  vec3_t& operator-=(const vec3_t& o) {
    x = x - o.x;
    y = y - o.y;
    z = z - o.z;
    return *this;
  }
  vec3_t& operator*=(const T& s) {
    x = x * s;
    y = y * s;
    z = z * s;
    return *this;
  }
};

template <typename T>
inline vec3_t<T> operator+(const vec3_t<T>& a, const vec3_t<T>& b) {
  return {a.x + b.x, a.y + b.y, a.z + b.z};
}
template <typename T>
inline vec3_t<T> operator-(const vec3_t<T>& a, const vec3_t<T>& b) {
  return {a.x - b.x, a.y - b.y, a.z - b.z};
}
template <typename T>
inline vec3_t<T> operator-(const vec3_t<T>& a) {
  return {-a.x, -a.y, -a.z};
}
template <typename T>
inline vec3_t<T> operator*(const vec3_t<T>& a, const vec3_t<T>& b) {
  return {a.x * b.x, a.y * b.y, a.z * b.z};
}
template <typename T>
inline vec3_t<T> operator*(const vec3_t<T>& a, const T& s) {
  return {a.x * s, a.y * s, a.z * s};
}
template <typename T>
inline vec3_t<T> operator*(const T& s, const vec3_t<T>& a) {
  return {s * a.x, s * a.y, s * a.z};
}
template <typename T>
inline vec3_t<T> operator/(const vec3_t<T>& a, const T& s) {
  return {a.x / s, a.y / s, a.z / s};
}
template <typename T>
inline bool operator==(const vec3_t<T>& a, const vec3_t<T>& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}
template <typename T>
inline bool operator!=(const vec3_t<T>& a, const vec3_t<T>& b) {
  return !(a == b);
}

template <typename T>
inline T dot(const vec3_t<T>& a, const vec3_t<T>& b) {
  return a.x * b.x + a.y * b.y + a.z * b.z;
}
template <typename T>
inline vec3_t<T> cross(const vec3_t<T>& a, const vec3_t<T>& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length(const vec3_t<float>& a) { return std::sqrt(dot(a, a)); }
inline double length(const vec3_t<double>& a) { return std::sqrt(dot(a, a)); }

// One mesh triangle in world space; the winding V0, V1, V2 gives the face normal
// (V1 - V0) x (V2 - V0).
struct triangle_t {
  vec3_t<float> v[3];
};

static_assert(sizeof(vec3_t<float>) == 12, "vec3_t<float> is three packed floats");
static_assert(sizeof(triangle_t) == 36, "triangle_t is nine packed floats");

}  // namespace dravcore
