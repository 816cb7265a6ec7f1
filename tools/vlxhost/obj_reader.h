// A small Wavefront OBJ reader for scene meshes: vertex positions and faces only.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace vlxhost {

struct ObjMesh {
  std::vector<double> points;      // x, y, z per vertex
  std::vector<int32_t> triangles;  // three vertex indices (from 0) a triangle
};

// Reads "v x y z [w]" and "f a b c ..." lines: face corners may be "i", "i/t", "i//n" or
// "i/t/n"; negative indices count back from the last vertex read; polygons are split into a
// fan of triangles around their first corner. Every other line is skipped. On a malformed
// line: false, and `error` says "line N: what".
bool ParseObj(std::istream& in, ObjMesh& mesh, std::string& error);

// ParseObj on a file; a file that cannot be opened gives "cannot open".
bool ReadObjFile(const std::string& path, ObjMesh& mesh, std::string& error);

}  // namespace vlxhost
