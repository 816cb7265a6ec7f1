// SIObject, PluginItem and PluginRegistrar: what XSILoadPlugin and XSIUnloadPlugin receive.
//
// A plug-in exports (see XSI_PLUGIN_CALLBACK):
//   CStatus XSILoadPlugin(PluginRegistrar& reg);          registers nodes, displays, commands
//   CStatus XSIUnloadPlugin(const PluginRegistrar& reg);
// and per registered item the callbacks the host resolves by name:
//   node N:     CStatus N_Init(CRef&), N_Evaluate(ICENodeContext&), N_Term(CRef&)
//               (Init and Term optional)
//   command C:  CStatus C_Init(CRef&), C_Execute(CRef&) (both optional; the host calls Init
//               right after XSILoadPlugin)
#pragma once

#include <cstdint>

#include "xsi/export.h"
#include "xsi/node_def.h"
#include "xsi/status.h"
#include "xsi/string.h"
#include "xsi/value.h"

namespace XSI {

namespace detail {
struct RegistrarData;
}

// A named host object. The registrar's name is what PutName gave; its origin path, and that
// of the commands it registered, is the absolute folder of the plug-in file, ending in "/".
class XSI_API SIObject {
 public:
  SIObject() = default;
  explicit SIObject(detail::HostObject* object) : mObject(object) {}

  CString GetName() const;
  CString GetOriginPath() const;
  bool IsValid() const { return mObject != nullptr; }

 protected:
  detail::HostObject* mObject = nullptr;
};

// What a registration returns. Releasing (destroying) it does not unregister anything.
class XSI_API PluginItem {
 public:
  PluginItem() = default;
  PluginItem(detail::RegistrarData* registrar, int32_t kind, uint32_t index)
      : mRegistrar(registrar), mKind(kind), mIndex(index) {}

  bool IsValid() const { return mRegistrar != nullptr; }
  // Comma-separated category names, recorded on the item. Fails on an invalid item.
  CStatus PutCategories(const CString& categories);

 private:
  detail::RegistrarData* mRegistrar = nullptr;
  int32_t mKind = 0;
  uint32_t mIndex = 0;
};

// Made by the host (Host::Registrar); records everything in call order.
class XSI_API PluginRegistrar : public SIObject {
 public:
  explicit PluginRegistrar(detail::RegistrarData* data);

  CStatus PutName(const CString& name);
  CStatus PutVersion(int32_t major, int32_t minor);
  CStatus PutAuthor(const CString& author);
  CStatus PutEmail(const CString& email);
  CStatus PutURL(const CString& url);

  // Records a copy of the definition; later changes to `def` do not reach the host. An
  // invalid definition or a node name already registered gives an invalid item.
  PluginItem RegisterICENode(const ICENodeDef& def);
  PluginItem RegisterCustomDisplay(const CString& name);
  PluginItem RegisterCommand(const CString& name, const CString& scriptName);

 private:
  detail::RegistrarData* mData;
};

}  // namespace XSI
