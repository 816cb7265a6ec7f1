// Reading one grid of an OpenVDB file, its layout and (for float and Vec3s grids) its
// topology checked against the file and the memory limit before OpenVDB reads it.
//
// Throws OpenVDB's exceptions (and std::bad_alloc); callers catch them where the file is read.
// The grids it makes free their trees without allocating (see vdb_failsafe.h).
#pragma once

#include <string>

#include "vdb_io/openvdb_headers.h"

namespace dravcore {

// What readVdbGrid throws when the file cannot be opened for reading (missing, not a regular
// file, not readable), before anything is read; its text names the file. Every other refusal of
// a file is a plain openvdb::IoError.
class CVdbFileNotOpened : public openvdb::IoError {
 public:
  using openvdb::IoError::IoError;
};

// What readVdbGrid throws when the file holds no grid of the name asked for; its text names the
// file, the grid and the grids the file holds.
class CVdbGridNotFound : public openvdb::KeyError {
 public:
  using openvdb::KeyError::KeyError;
};

// What readVdbGrid throws for a grid of a type it does not read (neither float nor Vec3s), before
// OpenVDB reads any of it; callers give it their line for a grid of the wrong type.
class CVdbGridOfOtherType : public openvdb::TypeError {
 public:
  using openvdb::TypeError::TypeError;
};

// The grid stored under `gridName`: its exact stored name, else the first grid of that name,
// else for "name[n]" the n-th grid (from 0) named "name", as OpenVDB names several grids of
// one name; CVdbGridNotFound when the file holds none. The file must be a regular file in one of
// the layouts the scan reads (file formats 216, grid instancing, to the library's own; another
// is refused naming its format) whose every grid lies inside it; a truncated or damaged layout
// (a float or Vec3s grid's transform and topology included) throws openvdb::IoError before any
// grid's buffers are read, and so does a grid stored as an instance of another (instance grids
// are not read; the file's other grids are); a grid neither float nor Vec3s throws
// CVdbGridOfOtherType. Whatever OpenVDB throws while it reads becomes an openvdb::IoError naming
// the file, the bytes of its text outside printable ASCII escaped. The whole grid is read before
// the file is closed. A grid's topology is read before its tree is built (see vdb_estimate.h):
// with a `memoryTag`, the tree it describes, and when `toField` a dense float field of its active
// box, is checked against the memory limit (above it, the limit's line with that tag and null);
// and with the address space left too short for the tree and the decompressor's buffers,
// std::bad_alloc is thrown before they are read.
openvdb::GridBase::Ptr readVdbGrid(const std::string& path, const std::string& gridName,
                                   const char* memoryTag = nullptr, bool toField = true);

}  // namespace dravcore
