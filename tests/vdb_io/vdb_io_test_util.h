// Small tools shared by the I/O plug-in's tests: a scratch folder, a file-size limit that
// makes writes fail part way, and fields with distinct voxel values.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "math/field3d.h"
#include "tests/common/field_builder.h"
#include "tests/common/file_size_limit.h"
#include "tests/common/scratch_dir.h"

namespace vdbiotest {

namespace fs = std::filesystem;
using Field = dravcore::CDataField3D<float>;

using vlxtest::FileSizeLimit;
using vlxtest::ScratchDir;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using vlxtest::voxelId;

// A named field on the given grid holding voxelId at every voxel.
inline void makeField(Field& f, const char* name, float voxel, int64_t ox, int64_t oy, int64_t oz, int64_t nx,
                      int64_t ny, int64_t nz) {
  f.setName(name);
  vlxtest::makeField(f, voxel, ox, oy, oz, nx, ny, nz, voxelId);
}

}  // namespace vdbiotest
