// Host objects behind the SDK handles (CRef, Context, Command, PluginRegistrar), private to
// libxsi_host.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "xsi/host_runtime.h"

namespace XSI {
namespace detail {

class HostObject {
 public:
  virtual ~HostObject() = default;
  virtual std::string Name() const { return std::string(); }
  virtual std::string OriginPath() const { return std::string(); }
};

// The context of one callback: Init/Term of a node instance, or a command callback.
struct ContextState : HostObject {
  CValue* userData = nullptr;    // the instance's (or command's) slot
  HostObject* source = nullptr;  // command callbacks: the command
  std::map<std::string, CValue> attributes;
};

// An input port as one evaluation sees it.
struct InputSlot {
  const Host::PortDesc* desc;
  const Host::PortValue* value;  // the value set, or the unconnected default
};

// The context of one Evaluate call.
struct EvalState : ContextState {
  const Host::NodeDesc* desc = nullptr;
  const Host::PortDesc* outputDesc = nullptr;
  std::vector<InputSlot> inputs;
  std::deque<Host::PortValue> defaults;  // storage of the unconnected inputs' values
  Host::PortValue output;
  CTime time;
  uint32_t elementCount = 1;
  bool timeVarying = false;

  const InputSlot* FindInput(uint32_t port) const;
};

struct RegistrarData;

// A registered command, as its callbacks see it.
struct CommandData : HostObject {
  RegistrarData* registrar = nullptr;
  uint32_t index = 0;  // into RegistrarData::commands

  Host::CommandDesc& Desc() const;
  std::string Name() const override;
  std::string OriginPath() const override;
};

struct RegistrarData : HostObject {
  std::string originPath;
  std::string name;
  int32_t versionMajor = 0, versionMinor = 0;
  std::string author, email, url;
  std::vector<Host::NodeDesc> nodes;
  std::vector<Host::DisplayDesc> displays;
  std::vector<Host::CommandDesc> commands;
  std::deque<CommandData> commandObjects;  // one per command, addresses stable
  std::vector<Host::RegisteredItem> order;

  std::string Name() const override { return name; }
  std::string OriginPath() const override { return originPath; }
};

// The callbacks of a custom display a loaded plug-in registered (any may be null).
using DisplayCallback = void (*)(CRef&);
struct DisplayCallbacks {
  DisplayCallback init = nullptr, notify = nullptr, term = nullptr;
};
void RegisterDisplay(const std::string& name, const DisplayCallbacks& callbacks);
void UnregisterDisplay(const std::string& name);

// Names the callback under way on this thread ("node \"sim\", Evaluate of port 200") in
// fault messages.
class CallbackScope {
 public:
  explicit CallbackScope(std::string label);
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  std::string mLabel;
  const std::string* mPrevious;
};

// Runs a plug-in callback inside a CallbackScope; an exception escaping it is recorded as a
// fault and gives Fail.
CStatus RunCallback(const std::string& label, const std::function<CStatus()>& call);

// Records a host fault (prefixed with the evaluation under way) and echoes it.
void RecordFault(const std::string& text);
// Echoes a diagnostic line through the configured echo.
void EchoDiagnostic(const std::string& text);

}  // namespace detail
}  // namespace XSI
