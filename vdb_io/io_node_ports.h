// The port ids of the I/O plug-in's nodes, one namespace per node; the nodes and the tests
// name ports through them.
#pragma once

#include <cstdint>

namespace vlx {

// VLX_FieldIO
namespace fieldIOPorts {
enum : uint32_t {
  kPortIOMode = 0,
  kPortField = 1,
  kPortName = 2,
  kPortFolderPath = 3,
  kPortFormat = 4,
  kPortGridName = 5,
  kPortIOFrame = 6,
  kPortFlags = 7,
};
}  // namespace fieldIOPorts

// VLX_PackedVDBIO
namespace packedVdbIOPorts {
enum : uint32_t {
  kPortBypass = 0,
  kPortFieldsArray = 1,
  kPortFieldsNamesOnStore = 2,
  kPortName = 3,
  kPortFolderPath = 4,
  kPortIOFrame = 5,
};
}  // namespace packedVdbIOPorts

}  // namespace vlx
