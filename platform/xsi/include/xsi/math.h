// Value types of the SDK: CVector3f, CColor4f, CMatrix4f, and the number arrays CDoubleArray
// and CLongArray. All are plain data (trivially copyable), so data arrays hold them by bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace XSI {

class CVector3f {
 public:
  CVector3f() = default;
  CVector3f(float x, float y, float z) : mX(x), mY(y), mZ(z) {}

  float GetX() const { return mX; }
  float GetY() const { return mY; }
  float GetZ() const { return mZ; }
  void PutX(float v) { mX = v; }
  void PutY(float v) { mY = v; }
  void PutZ(float v) { mZ = v; }
  void Set(float x, float y, float z) {
    mX = x;
    mY = y;
    mZ = z;
  }
  bool operator==(const CVector3f& o) const { return mX == o.mX && mY == o.mY && mZ == o.mZ; }
  bool operator!=(const CVector3f& o) const { return !(*this == o); }

 private:
  float mX = 0.0f, mY = 0.0f, mZ = 0.0f;
};

class CColor4f {
 public:
  CColor4f() = default;
  CColor4f(float r, float g, float b, float a) : mR(r), mG(g), mB(b), mA(a) {}

  float GetR() const { return mR; }
  float GetG() const { return mG; }
  float GetB() const { return mB; }
  float GetA() const { return mA; }
  void Set(float r, float g, float b, float a) {
    mR = r;
    mG = g;
    mB = b;
    mA = a;
  }
  bool operator==(const CColor4f& o) const {
    return mR == o.mR && mG == o.mG && mB == o.mB && mA == o.mA;
  }
  bool operator!=(const CColor4f& o) const { return !(*this == o); }

 private:
  float mR = 0.0f, mG = 0.0f, mB = 0.0f, mA = 0.0f;
};

// 4 x 4 floats, row-major. Points are row vectors multiplied from the left, (x, y, z, 1) * M,
// so the translation sits in row 3 (elements 12, 13, 14). Default-constructed: the identity.
class CMatrix4f {
 public:
  CMatrix4f() { SetIdentity(); }
  explicit CMatrix4f(const float (&rowMajor)[16]) { Set(rowMajor); }

  float GetValue(uint32_t row, uint32_t col) const { return mM[row][col]; }
  void SetValue(uint32_t row, uint32_t col, float v) { mM[row][col] = v; }
  // m[row][col]
  float* operator[](uint32_t row) { return mM[row]; }
  const float* operator[](uint32_t row) const { return mM[row]; }

  const float* GetData() const { return &mM[0][0]; }
  void Set(const float* rowMajor16) {
    for (int i = 0; i < 16; ++i) mM[i / 4][i % 4] = rowMajor16[i];
  }
  void SetIdentity() {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) mM[r][c] = r == c ? 1.0f : 0.0f;
  }

  // Element-wise float comparison (so -0 == +0 and NaN != NaN).
  bool operator==(const CMatrix4f& o) const {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        if (!(mM[r][c] == o.mM[r][c])) return false;
    return true;
  }
  bool operator!=(const CMatrix4f& o) const { return !(*this == o); }

 private:
  float mM[4][4];
};

static_assert(sizeof(CVector3f) == 12 && sizeof(CColor4f) == 16 && sizeof(CMatrix4f) == 64,
              "data arrays store these types as packed floats");

namespace detail {
// A growable array of numbers; CDoubleArray and CLongArray below.
template <class T>
class NumberArray {
 public:
  NumberArray() = default;
  explicit NumberArray(uint32_t count, T value = T()) : mItems(count, value) {}

  uint32_t GetCount() const { return static_cast<uint32_t>(mItems.size()); }
  void Resize(uint32_t count) { mItems.resize(count); }
  void Add(T v) { mItems.push_back(v); }
  void Clear() { mItems.clear(); }
  T& operator[](uint32_t i) { return mItems[i]; }
  const T& operator[](uint32_t i) const { return mItems[i]; }
  const T* GetArray() const { return mItems.data(); }
  T* GetArray() { return mItems.data(); }

  // Same count and equal elements (numeric ==).
  bool operator==(const NumberArray& o) const { return mItems == o.mItems; }
  bool operator!=(const NumberArray& o) const { return !(*this == o); }

 private:
  std::vector<T> mItems;
};
}  // namespace detail

using CDoubleArray = detail::NumberArray<double>;
using CLongArray = detail::NumberArray<int32_t>;  // SDK "long" integers are 32-bit

}  // namespace XSI
