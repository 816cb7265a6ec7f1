// PluginRegistrar, PluginItem, SIObject and Command, and the host's Registrar that owns what
// they record.
#include "internal.h"

namespace XSI {

// ---------------------------------------------------------------------------- SIObject

CString SIObject::GetName() const { return mObject ? CString(mObject->Name()) : CString(); }

// Both getters return an empty string when no object is attached.
CString SIObject::GetOriginPath() const {
  return mObject ? CString(mObject->OriginPath()) : CString();
}

// -------------------------------------------------------------------------- PluginItem

CStatus PluginItem::PutCategories(const CString& categories) {
  // A PluginItem returned by a rejected registration has no registrar, so it fails here.
  if (!mRegistrar) return CStatus::Fail;
  // `mIndex` indexes the vector that matches `mKind`; categories are stored as UTF-8.
  switch (mKind) {
    case Host::RegisteredItem::Node:
      mRegistrar->nodes[mIndex].categories = categories.GetUtf8();
      break;
    case Host::RegisteredItem::Display:
      mRegistrar->displays[mIndex].categories = categories.GetUtf8();
      break;
    case Host::RegisteredItem::Command:
      mRegistrar->commands[mIndex].categories = categories.GetUtf8();
      break;
    default:
      return CStatus::Fail;
  }
  return CStatus::OK;
}

// --------------------------------------------------------------------- PluginRegistrar

PluginRegistrar::PluginRegistrar(detail::RegistrarData* data) : SIObject(data), mData(data) {}

CStatus PluginRegistrar::PutName(const CString& name) {
  // The Put* setters overwrite the previous value, so the last call wins; they always succeed.
  mData->name = name.GetUtf8();
  return CStatus::OK;
}

CStatus PluginRegistrar::PutVersion(int32_t major, int32_t minor) {
  mData->versionMajor = major;
  mData->versionMinor = minor;
  return CStatus::OK;
}

CStatus PluginRegistrar::PutAuthor(const CString& author) {
  mData->author = author.GetUtf8();
  return CStatus::OK;
}

CStatus PluginRegistrar::PutEmail(const CString& email) {
  mData->email = email.GetUtf8();
  return CStatus::OK;
}

CStatus PluginRegistrar::PutURL(const CString& url) {
  mData->url = url.GetUtf8();
  return CStatus::OK;
}

PluginItem PluginRegistrar::RegisterICENode(const ICENodeDef& def) {
  const Host::NodeDesc* desc = def.GetDesc();
  if (!desc) {
    // Rejected definitions produce a diagnostic and an empty PluginItem, which the plug-in can
    // still call methods on.
    detail::EchoDiagnostic("RegisterICENode: invalid node definition");
    return PluginItem();
  }
  for (const Host::NodeDesc& n : mData->nodes) {
    // Names are compared as exact UTF-8 strings, so names differing only in case are both
    // accepted.
    if (n.name == desc->name) {
      detail::EchoDiagnostic("RegisterICENode: node \"" + desc->name + "\" is already registered");
      return PluginItem();
    }
  }
  // The index is the position the new entry gets; PluginItem and `order` refer to entries by this
  // index.
  auto index = static_cast<uint32_t>(mData->nodes.size());
  mData->nodes.push_back(*desc);
  // `order` records the registration sequence across nodes, displays and commands together.
  mData->order.push_back({Host::RegisteredItem::Node, index});
  return PluginItem(mData, Host::RegisteredItem::Node, index);
}

PluginItem PluginRegistrar::RegisterCustomDisplay(const CString& name) {
  // Displays are appended with empty categories, without comparing the name to earlier displays.
  auto index = static_cast<uint32_t>(mData->displays.size());
  mData->displays.push_back({name.GetUtf8(), std::string()});
  mData->order.push_back({Host::RegisteredItem::Display, index});
  return PluginItem(mData, Host::RegisteredItem::Display, index);
}

PluginItem PluginRegistrar::RegisterCommand(const CString& name, const CString& scriptName) {
  for (const Host::CommandDesc& c : mData->commands) {
    // A duplicate command name is rejected, so FindCommand and CommandRef each match at most one
    // entry.
    if (c.name == name.GetUtf8()) {
      detail::EchoDiagnostic("RegisterCommand: command \"" + c.name + "\" is already registered");
      return PluginItem();
    }
  }
  auto index = static_cast<uint32_t>(mData->commands.size());
  Host::CommandDesc c;
  c.name = name.GetUtf8();
  c.scriptName = scriptName.GetUtf8();
  mData->commands.push_back(std::move(c));
  // Each entry in `commands` gets a companion object at the same index; CommandRef hands these
  // objects out as the source of a command's context.
  detail::CommandData& object = mData->commandObjects.emplace_back();
  object.registrar = mData;
  object.index = index;
  mData->order.push_back({Host::RegisteredItem::Command, index});
  return PluginItem(mData, Host::RegisteredItem::Command, index);
}

// ---------------------------------------------------------------------------- commands

namespace detail {

// Looks up by index on every call instead of holding a reference, so it keeps working after
// `commands` grows and reallocates.
Host::CommandDesc& CommandData::Desc() const { return registrar->commands[index]; }
std::string CommandData::Name() const { return Desc().name; }
// The origin path is the plug-in's folder, shared by every command it registers.
std::string CommandData::OriginPath() const { return registrar->originPath; }

}  // namespace detail

// dynamic_cast gives null when the CRef does not hold a command object; every method below then
// fails or reports nothing.
Command::Command(const CRef& ref) : SIObject(dynamic_cast<detail::CommandData*>(ref.GetObject())) {}

detail::CommandData* Command::Data() const { return static_cast<detail::CommandData*>(mObject); }

CStatus Command::PutDescription(const CString& text) {
  if (!Data()) return CStatus::Fail;
  Data()->Desc().description = text.GetUtf8();
  return CStatus::OK;
}

// The ArgumentArray may wrap null, in which case Add fails and GetCount returns 0.
ArgumentArray Command::GetArguments() { return ArgumentArray(Data()); }

CStatus Command::SetFlag(int32_t flag, bool on) {
  if (!Data()) return CStatus::Fail;
  // Flags are appended, not replaced; setting the same flag twice keeps both entries in order.
  Data()->Desc().flags.emplace_back(flag, on);
  return CStatus::OK;
}

CStatus Command::EnableReturnValue(bool on) {
  if (!Data()) return CStatus::Fail;
  Data()->Desc().returnValueEnabled = on;
  return CStatus::OK;
}

CStatus ArgumentArray::Add(const CString& name, const CValue& defaultValue) {
  // Empty argument names are rejected, but repeated names are accepted.
  if (!mCommand || name.IsEmpty()) return CStatus::Fail;
  mCommand->Desc().arguments.emplace_back(name.GetUtf8(), defaultValue);
  return CStatus::OK;
}

uint32_t ArgumentArray::GetCount() const {
  return mCommand ? static_cast<uint32_t>(mCommand->Desc().arguments.size()) : 0;
}

// --------------------------------------------------------------------- Host::Registrar

namespace Host {

Registrar::Registrar(const std::string& originPath)
    : mData(std::make_unique<detail::RegistrarData>()) {
  mData->originPath = originPath;
  // The PluginRegistrar given to the plug-in holds a pointer to this Registrar's data, so
  // everything it records lands here.
  mSdk = std::make_unique<PluginRegistrar>(mData.get());
}

Registrar::~Registrar() = default;

PluginRegistrar& Registrar::Sdk() { return *mSdk; }
const std::string& Registrar::Name() const { return mData->name; }
int32_t Registrar::VersionMajor() const { return mData->versionMajor; }
int32_t Registrar::VersionMinor() const { return mData->versionMinor; }
const std::string& Registrar::Author() const { return mData->author; }
const std::string& Registrar::Email() const { return mData->email; }
const std::string& Registrar::Url() const { return mData->url; }
const std::string& Registrar::OriginPath() const { return mData->originPath; }
const std::vector<NodeDesc>& Registrar::Nodes() const { return mData->nodes; }
const std::vector<DisplayDesc>& Registrar::Displays() const { return mData->displays; }
const std::vector<CommandDesc>& Registrar::Commands() const { return mData->commands; }
const std::vector<RegisteredItem>& Registrar::Order() const { return mData->order; }

const NodeDesc* Registrar::FindNode(const std::string& name) const {
  // Linear search that returns the first match; registration rejects duplicate node names.
  for (const NodeDesc& n : mData->nodes)
    if (n.name == name) return &n;
  return nullptr;
}

const CommandDesc* Registrar::FindCommand(const std::string& name) const {
  for (const CommandDesc& c : mData->commands)
    if (c.name == name) return &c;
  return nullptr;
}

CRef Registrar::CommandRef(const std::string& name) const {
  // Returns an empty CRef when no command has this name.
  for (detail::CommandData& c : mData->commandObjects)
    if (c.Desc().name == name) return CRef(&c);
  return CRef();
}

}  // namespace Host
}  // namespace XSI
