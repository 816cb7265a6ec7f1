// The voxel sizes a field holds, and the words that refuse another.
#include "math/field_voxel_size.h"

#include <cfloat>
#include <charconv>
#include <cmath>

namespace dravcore {
namespace {

std::string numberText(double v) {
  if (std::isnan(v)) return "nan";
  char text[32];
  // The range test comes before the cast because converting an out-of-range double to float is
  // undefined; infinity fails it and is printed as a double.
  const bool isFloat = std::fabs(v) <= FLT_MAX && static_cast<double>(static_cast<float>(v)) == v;
  const std::chars_format form = std::chars_format::general;
  // General form with no precision gives the shortest text that reads back, so 0.1f widened to
  // double prints "0.1".
  const std::to_chars_result r = isFloat ? std::to_chars(text, text + sizeof text, static_cast<float>(v), form)
                                         : std::to_chars(text, text + sizeof text, v, form);
  return std::string(text, r.ptr);
}

}  // namespace

bool fieldHoldsVoxelSize(double voxel) {
  // The float comparison decides, so a double just below 0.001 that rounds to 0.001f is held; NaN
  // fails the first test, so it is never held.
  return std::fabs(voxel) <= FLT_MAX && static_cast<float>(voxel) >= kFieldSmallestVoxel;
}

std::string voxelSizesText(double x, double y, double z) {
  // Any NaN makes these comparisons false, so a NaN axis always shows all three numbers.
  if (x == y && x == z) return numberText(x);
  return "(" + numberText(x) + ", " + numberText(y) + ", " + numberText(z) + ")";
}

namespace {

std::string refusal(const std::string& subject, const std::string& sizes) {
  return subject + sizes + ", which no field holds (a field's voxel size is finite and at least " +
         numberText(kFieldSmallestVoxel) + ")";
}

}  // namespace

std::string voxelSizeRefusal(const std::string& subject, double voxel) {
  return refusal(subject, " at voxel size " + numberText(voxel));
}

std::string voxelSizeRefusal(const std::string& subject, double x, double y, double z) {
  if (x == y && x == z) return voxelSizeRefusal(subject, x);
  return refusal(subject, " at voxel sizes " + voxelSizesText(x, y, z));
}

}  // namespace dravcore
