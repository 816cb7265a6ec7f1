// The voxel sizes a field holds, and the words of a reader's refusal of a file that gives
// one it does not, shared by every reader of stored fields and grids.
#pragma once

#include <string>

namespace dravcore {

// The smallest voxel size a field holds: a resize to a smaller one is refused.
constexpr float kFieldSmallestVoxel = 0.001f;

// True when a field holds the voxel size: finite and, as a float, at least
// kFieldSmallestVoxel. NaN, zero and negative sizes are not held.
bool fieldHoldsVoxelSize(double voxel);

// "<subject> at voxel size <voxel>, which no field holds (a field's voxel size is finite and
// at least 0.001)". A size is shown in the shortest %g form that reads back as it (as a float
// when it is one), NaN as "nan" whatever its sign.
std::string voxelSizeRefusal(const std::string& subject, double voxel);

// Sizes as the refusals show them: one number when the three are equal, else the three in
// parentheses, "(x, y, z)".
std::string voxelSizesText(double x, double y, double z);

// The same for a grid whose three axes may differ: "at voxel sizes (<x>, <y>, <z>)" when they
// do, the one-size line when they do not.
std::string voxelSizeRefusal(const std::string& subject, double x, double y, double z);

}  // namespace dravcore
