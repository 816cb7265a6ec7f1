// A metadata block of a .vdb file (the file's, or a grid's), read before OpenVDB reads it: every
// value whose bytes OpenVDB would misread or size its arrays by unchecked is checked against what
// the block holds.
#pragma once

#include <cstdint>

#include "vdb_io/vdb_bytes.h"

namespace dravcore {

// What the scan of a metadata block found.
enum class vdbMetadataScan_t {
  kWhole,     // every entry read; `bytes` is after the block
  kCutShort,  // a count or length runs past the bound
  kDamaged,   // a value OpenVDB would misread (its size not its type's, a count it cannot hold)
};

// Reads a metadata block (a count, then per entry a name, a type name and a sized value) from
// `bytes` in a file of `fileBytes` bytes. OpenVDB reads a value of a registered type other than
// a string by the type's own size, whatever the size stored, and would read on from the wrong
// place: the size must be the type's (and a bool's byte 0 or 1). The value of its delayed-load
// metadata holds counts of its own, which OpenVDB sizes its arrays by unchecked: they must
// describe the value's bytes.
vdbMetadataScan_t scanVdbMetadata(CVdbBytes& bytes, int64_t fileBytes);

}  // namespace dravcore
