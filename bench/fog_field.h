// The fog benchmarks' volume (one float grid of a .vdb file read into a field) and view.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "display/preview_camera.h"
#include "math/field_stream.h"
#include "vdb_io/vdb_grid.h"

namespace vlxbench {

// The grid `gridName` of the .vdb file as a field; null (after a line on stderr) when it
// cannot be read.
inline std::shared_ptr<dravcore::fieldGrid_t> readFogField(const char* path, const std::string& gridName) {
  openvdb::initialize();
  openvdb::io::File file(path);
  file.open();
  auto grid = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid(gridName));
  file.close();
  auto field = std::make_shared<dravcore::fieldGrid_t>();
  if (!grid || !dravcore::floatGridToField(*grid, *field)) {
    std::fprintf(stderr, "cannot read grid %s\n", gridName.c_str());
    return nullptr;
  }
  return field;
}

// The fog benchmarks' view at 640x480: from (0, 0.4, 4.2) towards the origin, `fov` across the width.
inline dravcore::camera_t fogCamera(double fov) {
  dravcore::camera_t camera;
  camera.width = 640;
  camera.height = 480;
  camera.eye = {0.0, 0.4, 4.2};
  camera.target = {0.0, 0.0, 0.0};
  camera.fov = fov;
  return camera;
}

}  // namespace vlxbench
