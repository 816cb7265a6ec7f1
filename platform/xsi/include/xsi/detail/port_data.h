// Storage of one port value, shared by the data arrays plug-ins read and write and by the
// host runtime that fills and reads them. Plug-ins never use it directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "xsi/export.h"

namespace XSI {
namespace Host {
struct Geometry;
}

namespace detail {

// One run of elements: the elements of a 1-D value, or one sub-array of a 2-D value.
struct SubArray {
  uint32_t count = 0;
  bool constant = false;                            // every index reads element 0
  std::vector<unsigned char> bytes;                 // fixed-size types: count x ElementSize
  std::vector<std::wstring> strings;                // DataString: count texts
  std::vector<std::vector<unsigned char>> customs;  // DataCustomType: count raw values
};

// A port value. Structure 1: subs holds exactly one SubArray, the elements (one per element of
// the evaluation). Structure 2: one SubArray per element of the evaluation.
struct PortData {
  uint32_t dataType = 0;  // 0: no value
  uint32_t structure = 1;
  bool constant = false;  // structure 2: every sub-array index reads sub-array 0
  std::vector<SubArray> subs;
  std::shared_ptr<const Host::Geometry> geometry;  // DataGeometry
};

// Bytes per element of a fixed-size data type; 0 for strings, custom types and geometry.
XSI_API uint32_t ElementSize(uint32_t dataType);

// A plug-in read or wrote outside an array: recorded as a host fault (Host::GetFaults) with
// the node and port being evaluated.
XSI_API void ReportFault(const char* what, uint32_t index, uint32_t count);
// Zeroed scratch room for one element (64 bytes, this thread's), handed out for accesses
// outside an array so the plug-in reads zero and its writes go nowhere.
XSI_API void* ScratchElement();

}  // namespace detail
}  // namespace XSI
