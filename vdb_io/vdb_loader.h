// Loading one float grid of an OpenVDB file into a dense voxel field.
#pragma once

#include "core_system/garray.h"
#include "math/field3d.h"

namespace vlxmi {

// Reads the grid whose name, as the file reports it, equals `gridName`, and makes the
// field hold it densely: the field covers every active value (active tiles by their whole
// extent, the top voxel layer included) with a margin, on the grid's voxel size along x.
// A grid without active values gives an empty field. The field's name is kept. False when
// the file holds no such grid (no message), the grid and its field exceed the memory limit,
// the grid is not a float grid or is stored as an instance of another, its voxel size is one no
// field holds or its transform cannot be used (a line naming the file, the grid and what is
// refused), the field cannot be had, or OpenVDB fails or runs out of memory (each with an error
// line); the field is then unchanged. Loads
// from several threads run one after the other (they share the library's thread pool).
bool loadVDBGridToField(const dravcore::text_t& path, const dravcore::text_t& gridName,
                        dravcore::CDataField3D<float>& field);

// The library's thread pool, which the loads above use: sized to one worker fewer than the
// hardware threads (at least one), or its workers stopped. Both wait for a running load, so
// one instance never changes the pool under another instance's load.
void startLoaderPool();
void stopLoaderPool();

}  // namespace vlxmi
