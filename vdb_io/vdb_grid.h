// Dense voxel fields as OpenVDB float grids, and OpenVDB files of such grids written (vdb_read.h
// reads them).
//
// A grid written from a field: FloatGrid with background 0, class fog volume, the given
// name, a linear transform with the field's voxel size (no translation), and exactly the
// voxels with |v| >= 1e-5 active, values unchanged. Field voxel (x, y, z) goes to the grid
// coordinate origin + (x, y, z), by index alone, wherever the field lies.
//
// The functions throw OpenVDB's exceptions (and std::bad_alloc); callers catch them where
// the file is read or written. The grids they make free their trees without allocating (see
// vdb_failsafe.h), so a grid let go while such an exception unwinds ends nothing.
#pragma once

#include <string>

#include "core_system/garray.h"
#include "math/field3d.h"
#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_grid_transform.h"

namespace dravcore {

// Voxels whose magnitude is at least this become active (the float 0x3727C5AC).
constexpr float kVdbActiveCut = 1e-5f;

// The grid of a field. An empty field gives an empty grid (voxel size 1 when the field
// has no usable one). Throws openvdb::ValueError when an active voxel has no 32-bit grid
// coordinate, naming `path`, the file the grid is for, when given; voxels below the cut there are
// left out.
openvdb::FloatGrid::Ptr fieldToFloatGrid(const CDataField3D<float>& field, const text_t& gridName,
                                         const std::string& path = {});

// Fills the field from a float grid by the read's rule (vdb_index_space.h says where each value goes,
// which box the field covers and when the grid is too far out): at the smallest of the grid's three
// voxel sizes (requireFieldVoxelSize), every field voxel takes the grid's value at the grid
// coordinate its index maps to (the background where the grid stores nothing). A grid sampled
// through its map whose values some field voxel leaves untaken gets a warning line with their count
// naming the grid ("[WARNING][ReadVDB]: ..."). The copy runs on the library's thread pool, one z
// slice per claim. A grid without active voxels empties the field and succeeds. Throws
// requireUsableTransform's, requireFieldVoxelSize's and requireFieldPlacement's errors, naming the
// grid (see `origin`), before anything is allocated; the field is then left as it was. False when
// the field's new grid cannot be addressed or allocated, or exceeds the voxel limit (an error line
// with its count, tag "[ReadVDB]"), or its values exceed the memory limit (the limit's line, same
// tag): the field is then left as it was. The field's name is kept.
bool floatGridToField(const openvdb::FloatGrid& grid, CDataField3D<float>& field, const vdbGridOrigin_t& origin = {});

// Empty when floatGridToField places every value of the grid, read from `path` (a grid without
// values, or whose transform the read refuses, counts as placed: the read says why); else the text
// of its refusal (farGridText), naming the file and the grid.
std::string farGridOnRead(const openvdb::FloatGrid& grid, const std::string& path);

// Compression of the files written: the active mask only. Zip is not asked for: OpenVDB
// leaves it out of fog volumes anyway (the voxel data are the same bytes either way), and
// asking for it makes OpenVDB zip every leaf a second time only to record its compressed
// size, which makes writing a fog volume about a hundred times slower.
constexpr uint32_t kVdbFileCompression = openvdb::io::COMPRESS_ACTIVE_MASK;

// Writes the grids, in order, to an OpenVDB file with kVdbFileCompression and no file
// metadata. The file is written under a temporary name in the same folder and
// renamed to `path` when complete; write errors (a full disk) are detected. Throws
// openvdb::IoError (std::bad_alloc without memory) on failure, leaving no file behind and an
// older `path` unchanged. Written on the calling thread alone when threads cannot be started.
void writeVdbFile(const std::string& path, const openvdb::GridCPtrVec& grids);

}  // namespace dravcore
