// The native field file (".vlx1"): one dense voxel field as a flat little-endian block.
//
//   offset      size       content
//   0           8          label 1337 (u64)
//   8           8          n, length of the type text (u64)
//   16          n          type text, no NUL: "float"
//   16 + n      2048       the field's name block (name, NUL, zero bytes)
//   2064 + n    128        compression block: byte 0 = 0 (none), bytes 1..127 zero
//   2192 + n    72         the field's grid record (fieldTopology_t, byte for byte)
//   2264 + n    4 * count  voxel values, x fastest, then y, then z
//
// Both operations open and close the file object themselves and log each failure as one
// line: "[ERROR]" + message + "| FILE=" + path on the error channel, or, for a file that
// cannot be opened and only when the file object's report flag is set, "[WARNING]" +
// message + "| FILE=" + path on the warning channel.
#pragma once

#include <cstdint>

#include "core_system/binary_file.h"
#include "math/field3d.h"

namespace dravcore {

constexpr uint64_t kFieldFileLabel = 1337;
constexpr const char* kFieldFileType = "float";
constexpr int64_t kFieldFileCompressionBytes = 128;
// Longest type text the reader takes from a file (the only type written has 5 characters).
constexpr uint64_t kFieldFileMaxTypeText = 64;

// Writes the whole file, under a temporary name first that is renamed to `path` only
// when everything was written: a failed write leaves any older file under `path` as it
// was and no partial file behind. True on success.
bool writeFieldFile(CBinaryFile& file, const CDataField3D<float>& field, const text_t& path);

// Reads the whole file into the field. Every length and size in the file (type text,
// name block, grid record, voxel count) is checked against the file before anything is
// allocated or copied; on any failure the field is left as it was and the result is false.
// Three stored sizes of 0 (an empty field's record) empty the field (keeping the stored name)
// and count as success; sizes not all 0 or all positive, or a slice or count that is not their
// product, are damage. A grid at a voxel size no field holds (math/field_voxel_size.h) is
// refused with "[ERROR][FieldIO]: the file <path> holds a field at voxel size ..." in
// voxelSizeRefusal's words. A field that already has the stored grid keeps its storage; any
// other is given new storage only within the memory limit (core_system/memory_budget.h): a
// read above it is refused before it allocates, with "<memoryTag>: One evaluation needs ...
// (VLX_MEMORY_LIMIT)! (the file <path>)".
bool readFieldFile(CBinaryFile& file, CDataField3D<float>& field, const text_t& path,
                   const char* memoryTag = "[FieldIO]");

}  // namespace dravcore
