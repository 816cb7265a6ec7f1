// Union of SDF pools: pools whose boxes overlap (directly or through a chain of overlaps)
// are merged into one pool each, with distance max(d - collision offset x voxel size) and
// the nearest-triangle records and attributes of the voxels inside (or within 1.1 voxels
// outside) each source's shifted surface. Used by the mesh voxelization (the shells of one
// mesh) and by the fluid solver (the pools of all its obstacle streams).
//
// Everything runs on the calling thread and takes no locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core_system/garray.h"
#include "sdf/sdf_pool.h"

namespace dravcore {

// Connected components of a graph given as neighbour lists (symmetric). Components are
// numbered in the order of their lowest-numbered node; componentOf receives each node's
// component. Returns the size of every component, in component order.
std::vector<uint64_t> findOverlapClusters(const std::vector<std::vector<int64_t>>& neighbours,
                                          std::vector<int64_t>& componentOf);

// Merges the pools `inputs` into `output` (a pool list with its change stamp): a fresh stamp
// first; no inputs: true, output untouched. All inputs must share the first one's voxel size,
// else the error "[SDFUnionPools]: Pool with ID=<i> has inequal spacing!", false, output
// untouched. Otherwise one new pool per overlap group (in the order of the groups' first
// pools) on the grid covering every voxel of the group (even-aligned): distances start at
// -FLT_MAX and take the maximum of (source distance - collision offset x voxel size), records
// and attributes are copied from qualifying voxels (later pools win), collision offset 0,
// largest value max(0, source largest - offset x voxel size). The output's previous pools are
// then destroyed and replaced by the new ones; true.
//
// inPlace: the inputs are pools of `output` itself (the mesh voxelization); each group's
// sources give back their storage as soon as the group is merged. With inPlace false the
// inputs live elsewhere and are not changed (the solver).
//
// A merged grid that cannot be allocated: the error "[SDFUnionSDF]: Unable to allocate
// collector buffer!", the output emptied, false.
bool SDFUnionPools(sdfPoolList& output, uint64_t& outputStamp, const GArray<sdfPool_t*>& inputs, bool inPlace = false);
bool SDFUnionPools(sdfStream_t& output, const GArray<sdfPool_t*>& inputs, bool inPlace = false);

// Over the index overlap of source and destination (equal voxel sizes): destination =
// max(destination, source - offset x voxel size); a NaN destination takes the source value.
void stampSdfMax(const sdfPool_t& source, CDataField3D<float>& destination);

// Nearest-triangle records of the qualifying source voxels into the destination pool.
void SDFBoxTransferAttrStamper(const sdfPool_t& source, sdfPool_t& destination);

// One named attribute of the qualifying source voxels into the destination pool (created
// there when missing). False on the errors of the union's attribute lines.
bool SDFBoxAttrStamper(const sdfPool_t& source, const std::string& name, sdfPool_t& destination);

}  // namespace dravcore
