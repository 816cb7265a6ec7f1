// Running OpenVDB's work so that running short of memory or of threads ends in an exception
// the caller catches, never in an abort.
//
// OpenVDB frees a tree by first gathering its nodes in a list and then deleting them on TBB's
// threads. Both steps can fail (no memory for the list, no thread to start), and they fail
// inside a destructor, which ends the process. The trees made here free their nodes one by
// one on the calling thread instead, without allocating; their deleter runs whenever the last
// grid sharing the tree lets it go, on success or while an exception unwinds.
//
// TBB starts its threads when a parallel loop first asks for them and throws when the system
// refuses one; when the refused start is one a TBB worker makes for the next, nothing can catch
// it and the process ends. OpenVDB's loops therefore run here on the calling thread alone: the
// work that takes the time (building and copying voxels) runs on the library's thread pool,
// which starts only the workers the system lets it.
#pragma once

#include <cstdint>
#include <functional>

#include "vdb_io/openvdb_headers.h"

namespace dravcore {

// An empty float tree with the given background whose deletion does not allocate.
openvdb::FloatTree::Ptr newQuietFloatTree(float background);

// Gives a float or Vec3s grid an empty tree of its type whose deletion does not allocate (for
// a grid about to be read); other grid types are left as they are.
void useQuietTree(openvdb::GridBase& grid);

// What reading compressed values takes besides the tree: the decompressor's buffers, which it
// allocates for every node without checking, and the allocator's own growth.
constexpr int64_t kVdbReadHeadroom = int64_t(16) << 20;

// Throws std::bad_alloc unless `bytes` more can be mapped now (a mapping of that size is made
// and released at once). Run before OpenVDB reads compressed values, so that running short of
// address space there ends in the exception rather than in the decompressor.
void requireAddressSpace(int64_t bytes);

// Runs `work` with OpenVDB's parallel loops on the calling thread (a TBB arena that asks for no
// worker thread). Exceptions pass through.
void runVdbWork(const std::function<void()>& work);

}  // namespace dravcore
