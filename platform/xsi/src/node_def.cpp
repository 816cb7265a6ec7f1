// ICENodeDef: node definitions, validated call by call.
#include <algorithm>

#include "internal.h"

namespace XSI {
namespace {

// Components run from 0 to 255, both included.
bool IsColorComponent(int32_t v) { return v >= 0 && v <= 255; }

// Custom types are left out because only the CStringArray overloads may create them.
bool IsPlainDataType(uint32_t t) {
  switch (t) {
    case DataBool:
    case DataLong:
    case DataFloat:
    case DataVector3:
    case DataMatrix44:
    case DataColor4:
    case DataGeometry:
    case DataString:
      return true;
    default:
      return false;
  }
}

bool IsStructure(uint32_t s) { return s == StructSingle || s == StructArray || s == StructAny; }
bool IsContext(uint32_t c) { return c == ContextSingleton || c == ContextPerPoint; }

bool HasCustomType(const Host::NodeDesc& d, const std::string& name) {
  return std::any_of(d.customTypes.begin(), d.customTypes.end(),
                     [&](const Host::CustomTypeDesc& t) { return t.name == name; });
}

bool HasGroup(const Host::NodeDesc& d, uint32_t id) {
  return std::any_of(d.groups.begin(), d.groups.end(),
                     [&](const Host::PortGroupDesc& g) { return g.id == id; });
}

// Clashes are checked across inputs and outputs together, on the id or the unique name; display
// names may repeat.
bool PortTaken(const Host::NodeDesc& d, uint32_t id, const std::string& uniqueName) {
  for (const auto* list : {&d.inputs, &d.outputs})
    for (const Host::PortDesc& p : *list)
      if (p.id == id || p.uniqueName == uniqueName) return true;
  return false;
}

// The checks every port shares; the caller has settled the data type.
bool PortIsValid(const Host::NodeDesc& d, const Host::PortDesc& p) {
  // The group must already exist, so AddPortGroup has to come before the ports that use it.
  if (!HasGroup(d, p.group) || !IsStructure(p.structure) || !IsContext(p.context)) return false;
  if (p.name.empty() || p.uniqueName.empty() || PortTaken(d, p.id, p.uniqueName)) return false;
  if (p.dataType == DataCustomType) {
    // A custom port needs at least one type, and each of them must already be defined through
    // DefineCustomType.
    if (p.customTypes.empty()) return false;
    for (const std::string& t : p.customTypes)
      if (!HasCustomType(d, t)) return false;
  }
  return true;
}

// A null description or an invalid port gives Fail and leaves the definition unchanged.
CStatus AddPort(Host::NodeDesc* d, Host::PortDesc port) {
  if (!d || !PortIsValid(*d, port)) return CStatus::Fail;
  (port.isOutput ? d->outputs : d->inputs).push_back(std::move(port));
  return CStatus::OK;
}

// The constraint references are stored without any check.
Host::PortDesc MakePort(bool output, uint32_t id, uint32_t group, uint32_t structure,
                        uint32_t context, const CString& name, const CString& uniqueName,
                        uint32_t typeRef, uint32_t structRef, uint32_t contextRef) {
  Host::PortDesc p;
  p.isOutput = output;
  p.id = id;
  p.group = group;
  p.structure = structure;
  p.context = context;
  p.name = name.GetUtf8();
  p.uniqueName = uniqueName.GetUtf8();
  p.typeConstraint = typeRef;
  p.structureConstraint = structRef;
  p.contextConstraint = contextRef;
  return p;
}

std::vector<std::string> Names(const CStringArray& a) {
  std::vector<std::string> out;
  for (const CString& s : a) out.push_back(s.GetUtf8());
  return out;
}

}  // namespace

ICENodeDef Factory::CreateICENodeDef(const CString& name, const CString& displayName) const {
  auto desc = std::make_shared<Host::NodeDesc>();
  desc->name = name.GetUtf8();
  desc->displayName = displayName.GetUtf8();
  return ICENodeDef(std::move(desc));
}

// If any component is out of range, nothing changes.
CStatus ICENodeDef::PutColor(int32_t r, int32_t g, int32_t b) {
  if (!mDesc || !IsColorComponent(r) || !IsColorComponent(g) || !IsColorComponent(b))
    return CStatus::Fail;
  mDesc->color[0] = r;
  mDesc->color[1] = g;
  mDesc->color[2] = b;
  return CStatus::OK;
}

CStatus ICENodeDef::PutThreadingModel(uint32_t model) {
  if (!mDesc || (model != ThreadingSingle && model != ThreadingMulti)) return CStatus::Fail;
  mDesc->threadingModel = model;
  return CStatus::OK;
}

CStatus ICENodeDef::DefineCustomType(const CString& name, const CString& displayName,
                                     const CString& description, int32_t r, int32_t g, int32_t b) {
  // An empty or already defined name is rejected.
  if (!mDesc || name.IsEmpty() || HasCustomType(*mDesc, name.GetUtf8())) return CStatus::Fail;
  if (!IsColorComponent(r) || !IsColorComponent(g) || !IsColorComponent(b)) return CStatus::Fail;
  mDesc->customTypes.push_back(
      {name.GetUtf8(), displayName.GetUtf8(), description.GetUtf8(), r, g, b});
  return CStatus::OK;
}

CStatus ICENodeDef::AddPortGroup(uint32_t groupId, uint32_t minInstances, uint32_t maxInstances,
                                 const CString& name) {
  // min equal to max is allowed; a repeated group id is rejected.
  if (!mDesc || HasGroup(*mDesc, groupId) || minInstances > maxInstances) return CStatus::Fail;
  mDesc->groups.push_back({groupId, minInstances, maxInstances, name.GetUtf8()});
  return CStatus::OK;
}

CStatus ICENodeDef::AddInputPort(uint32_t portId, uint32_t groupId, uint32_t dataType,
                                 uint32_t structure, uint32_t context, const CString& name,
                                 const CString& uniqueName, const CValue& defaultValue,
                                 const CValue& minValue, const CValue& maxValue,
                                 uint32_t typeConstraint, uint32_t structureConstraint,
                                 uint32_t contextConstraint) {
  // Only plain types pass here; DataCustomType is rejected.
  if (!IsPlainDataType(dataType)) return CStatus::Fail;
  Host::PortDesc p = MakePort(false, portId, groupId, structure, context, name, uniqueName,
                              typeConstraint, structureConstraint, contextConstraint);
  p.dataType = dataType;
  // Default, min and max are stored without checking them against the data type or each other.
  p.defaultValue = defaultValue;
  p.minValue = minValue;
  p.maxValue = maxValue;
  return AddPort(mDesc.get(), std::move(p));
}

CStatus ICENodeDef::AddInputPort(uint32_t portId, uint32_t groupId, const CStringArray& customTypes,
                                 uint32_t structure, uint32_t context, const CString& name,
                                 const CString& uniqueName, const CValue& defaultValue,
                                 const CValue& minValue, const CValue& maxValue,
                                 uint32_t typeConstraint, uint32_t structureConstraint,
                                 uint32_t contextConstraint) {
  Host::PortDesc p = MakePort(false, portId, groupId, structure, context, name, uniqueName,
                              typeConstraint, structureConstraint, contextConstraint);
  p.dataType = DataCustomType;
  p.customTypes = Names(customTypes);
  p.defaultValue = defaultValue;
  p.minValue = minValue;
  p.maxValue = maxValue;
  return AddPort(mDesc.get(), std::move(p));
}

// Output ports carry no default, min or max.
CStatus ICENodeDef::AddOutputPort(uint32_t portId, uint32_t groupId, uint32_t dataType,
                                  uint32_t structure, uint32_t context, const CString& name,
                                  const CString& uniqueName, uint32_t typeConstraint,
                                  uint32_t structureConstraint, uint32_t contextConstraint) {
  if (!IsPlainDataType(dataType)) return CStatus::Fail;
  Host::PortDesc p = MakePort(true, portId, groupId, structure, context, name, uniqueName,
                              typeConstraint, structureConstraint, contextConstraint);
  p.dataType = dataType;
  return AddPort(mDesc.get(), std::move(p));
}

CStatus ICENodeDef::AddOutputPort(uint32_t portId, uint32_t groupId,
                                  const CStringArray& customTypes, uint32_t structure,
                                  uint32_t context, const CString& name, const CString& uniqueName,
                                  uint32_t typeConstraint, uint32_t structureConstraint,
                                  uint32_t contextConstraint) {
  Host::PortDesc p = MakePort(true, portId, groupId, structure, context, name, uniqueName,
                              typeConstraint, structureConstraint, contextConstraint);
  p.dataType = DataCustomType;
  p.customTypes = Names(customTypes);
  return AddPort(mDesc.get(), std::move(p));
}

namespace Host {

// Inputs are searched before outputs; PortTaken keeps ids unique within a definition built through
// ICENodeDef.
const PortDesc* NodeDesc::FindPort(uint32_t id) const {
  for (const auto* list : {&inputs, &outputs})
    for (const PortDesc& p : *list)
      if (p.id == id) return &p;
  return nullptr;
}

// Matches the display name, which may repeat, so the first input with it wins.
const PortDesc* NodeDesc::FindInput(const std::string& portName) const {
  for (const PortDesc& p : inputs)
    if (p.name == portName) return &p;
  return nullptr;
}

const PortDesc* NodeDesc::FindOutput(const std::string& portName) const {
  for (const PortDesc& p : outputs)
    if (p.name == portName) return &p;
  return nullptr;
}

}  // namespace Host
}  // namespace XSI
