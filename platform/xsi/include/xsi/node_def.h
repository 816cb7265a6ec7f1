// ICENodeDef: the definition of an ICE node a plug-in builds and registers
// (PluginRegistrar::RegisterICENode), and the port codes it uses.
//
// Every call validates its arguments and returns CStatus::Fail, changing nothing, when:
// a code is outside its set below; a port's group was not added; a port id (inputs and
// outputs share one id space) or a port's unique name is already used; a custom type named
// by a port was not defined before (DefineCustomType); a custom type or group is defined twice;
// a colour component lies outside 0..255.
#pragma once

#include <cstdint>
#include <memory>

#include "xsi/export.h"
#include "xsi/status.h"
#include "xsi/string.h"
#include "xsi/value.h"

namespace XSI {

namespace Host {
struct NodeDesc;
}

// Data type codes.
enum siICENodeDataType : uint32_t {
  DataBool = 1,
  DataLong = 2,  // 32-bit signed integer
  DataFloat = 4,
  DataVector3 = 16,
  DataMatrix44 = 256,
  DataColor4 = 512,
  DataGeometry = 1024,
  DataCustomType = 0x10000,  // the port lists its accepted custom type names
  DataString = 0x20000,
};

// Structure codes: one value, an array, or either (decided by what is connected).
enum siICENodeStructureType : uint32_t { StructSingle = 1, StructArray = 2, StructAny = 3 };

// Context codes: one value for the evaluation, or one value per element (point).
enum siICENodeContextType : uint32_t { ContextSingleton = 1, ContextPerPoint = 2 };

// Threading models: 1 evaluates on one thread; 2 allows the host to split per-point work.
// This host always evaluates one node at a time on one thread.
enum siICENodeThreadingModel : uint32_t { ThreadingSingle = 1, ThreadingMulti = 2 };

// "No group" for the type, structure and context constraint references of a port.
constexpr uint32_t kNoPortGroupRef = 0xFFFFFFFFu;

class XSI_API ICENodeDef {
 public:
  // An empty definition; Factory::CreateICENodeDef makes usable ones. Copies share one
  // definition (handle semantics).
  ICENodeDef() = default;

  bool IsValid() const { return mDesc != nullptr; }

  CStatus PutColor(int32_t r, int32_t g, int32_t b);
  CStatus PutThreadingModel(uint32_t model);
  CStatus DefineCustomType(const CString& name, const CString& displayName,
                           const CString& description, int32_t r, int32_t g, int32_t b);
  CStatus AddPortGroup(uint32_t groupId, uint32_t minInstances, uint32_t maxInstances,
                       const CString& name);

  // Input port of an ordinary data type (any code above but DataCustomType).
  CStatus AddInputPort(uint32_t portId, uint32_t groupId, uint32_t dataType, uint32_t structure,
                       uint32_t context, const CString& name, const CString& uniqueName,
                       const CValue& defaultValue = CValue(), const CValue& minValue = CValue(),
                       const CValue& maxValue = CValue(), uint32_t typeConstraint = kNoPortGroupRef,
                       uint32_t structureConstraint = kNoPortGroupRef,
                       uint32_t contextConstraint = kNoPortGroupRef);
  // Input port of custom type: `customTypes` lists the accepted type names (at least one).
  CStatus AddInputPort(uint32_t portId, uint32_t groupId, const CStringArray& customTypes,
                       uint32_t structure, uint32_t context, const CString& name,
                       const CString& uniqueName, const CValue& defaultValue = CValue(),
                       const CValue& minValue = CValue(), const CValue& maxValue = CValue(),
                       uint32_t typeConstraint = kNoPortGroupRef,
                       uint32_t structureConstraint = kNoPortGroupRef,
                       uint32_t contextConstraint = kNoPortGroupRef);
  CStatus AddOutputPort(uint32_t portId, uint32_t groupId, uint32_t dataType, uint32_t structure,
                        uint32_t context, const CString& name, const CString& uniqueName,
                        uint32_t typeConstraint = kNoPortGroupRef,
                        uint32_t structureConstraint = kNoPortGroupRef,
                        uint32_t contextConstraint = kNoPortGroupRef);
  CStatus AddOutputPort(uint32_t portId, uint32_t groupId, const CStringArray& customTypes,
                        uint32_t structure, uint32_t context, const CString& name,
                        const CString& uniqueName, uint32_t typeConstraint = kNoPortGroupRef,
                        uint32_t structureConstraint = kNoPortGroupRef,
                        uint32_t contextConstraint = kNoPortGroupRef);

  // Host side: the definition as recorded so far.
  const Host::NodeDesc* GetDesc() const { return mDesc.get(); }
  explicit ICENodeDef(std::shared_ptr<Host::NodeDesc> desc) : mDesc(std::move(desc)) {}

 private:
  std::shared_ptr<Host::NodeDesc> mDesc;
};

}  // namespace XSI
