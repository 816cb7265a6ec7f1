// What every node shares with the host: definition helpers, custom-value readers, fault lines.
#include "node_support/node_helpers.h"

#include <cmath>
#include <cstring>
#include <string>

#include "core_system/logging.h"

using namespace XSI;
using dravcore::GArray;

namespace vlx {

// Each entry gives a type name, its description and the r, g, b port colour. createIceNodeDef
// defines all four entries on every node.
const customTypeInfo_t kCustomTypes[4] = {
    {kFieldStreamType, "VLXField reference", 255, 190, 0},
    {kSdfStreamType, "VLXsdf reference", 130, 130, 130},
    {kScalarMediumType, "VLX Scalar medium instance", 178, 255, 178},
    {kColorMediumType, "VLX Color medium instance", 255, 178, 178},
};

void createIceNodeDef(ICENodeDef& def, const char* name, bool singleThreaded) {
  // The node name serves as both the definition name and its display name.
  def = Application().GetFactory().CreateICENodeDef(name, name);
  def.PutColor(96, 96, 96).AssertSucceeded("");
  // Threading model 1 is used for single-threaded nodes and 2 for all others.
  def.PutThreadingModel(singleThreaded ? 1 : 2).AssertSucceeded("");
  for (const customTypeInfo_t& t : kCustomTypes)
    def.DefineCustomType(t.name, t.name, t.description, t.r, t.g, t.b).AssertSucceeded("");
  // Every port added by the helpers below joins this group.
  def.AddPortGroup(kPortGroup, 1, 1, "").AssertSucceeded("");
}

void addInputPort(ICENodeDef& def, uint32_t portId, uint32_t dataType, uint32_t structure, uint32_t context,
                  const char* name, const CValue& dflt, const CValue& minValue, const CValue& maxValue, uint32_t a,
                  uint32_t b, uint32_t c) {
  // The name is passed as both the port name and its unique name. The group references are
  // reordered here to c, a, b.
  def.AddInputPort(portId, kPortGroup, dataType, structure, context, name, name, dflt, minValue, maxValue, c, a, b)
      .AssertSucceeded("");
}

void addCustomInputPort(ICENodeDef& def, uint32_t portId, const char* typeName, uint32_t structure, uint32_t context,
                        const char* name, const char* uniqueName, uint32_t a, uint32_t b, uint32_t c) {
  CStringArray types;
  types.Add(typeName);
  // Custom-typed ports get empty default, minimum and maximum values.
  def.AddInputPort(portId, kPortGroup, types, structure, context, name, uniqueName, CValue(), CValue(), CValue(), c, a,
                   b)
      .AssertSucceeded("");
}

void addCustomOutputPort(ICENodeDef& def, uint32_t portId, const char* typeName, uint32_t structure, uint32_t context,
                         const char* name, const char* uniqueName) {
  CStringArray types;
  types.Add(typeName);
  def.AddOutputPort(portId, kPortGroup, types, structure, context, name, uniqueName).AssertSucceeded("");
}

void addStatusOutput(ICENodeDef& def) {
  def.AddOutputPort(kStatusPort, kPortGroup, DataLong, StructSingle, ContextSingleton, "Status", "Status")
      .AssertSucceeded("");
}

CStatus registerNode(PluginRegistrar& reg, const ICENodeDef& def) {
  PluginItem item = reg.RegisterICENode(def);
  item.PutCategories("Vortalis");
  return CStatus::OK;
}

bool isArrayPort(const ICENodeContext& ctx, uint32_t port) {
  uint32_t type = 0, structure = 0, context = 0;
  // Only the structure reported by the host is compared; the type and context are ignored.
  ctx.GetPortInfo(port, type, structure, context);
  return structure == StructArray;
}

namespace {

// The object behind one custom value when it has the wanted kind, else null. Only a
// value of exactly one address is dereferenced.
void* objectOfKind(const void* data, uint32_t size, uint8_t kind) {
  // Only data of exactly one pointer's size is treated as an address, and null data is rejected.
  if (data == nullptr || size != sizeof(void*)) return nullptr;
  void* object = nullptr;
  // The address is copied out with memcpy rather than loaded through a cast, so the custom data
  // need not be aligned for a pointer.
  std::memcpy(&object, data, sizeof object);
  // The first byte of the pointed-to object must equal the wanted kind.
  if (object == nullptr || *static_cast<const uint8_t*>(object) != kind) return nullptr;
  return object;
}

template <class T>
GArray<T*> readKind(const ICENodeContext& ctx, uint32_t port, uint8_t kind) {
  GArray<T*> out;
  const void* data = nullptr;
  uint32_t size = 0;
  // A single-structured port contributes at most its element 0.
  if (!isArrayPort(ctx, port)) {
    CDataArray<CCustomValue> values;
    ctx.AcquireInputDataArray(values, port);
    if (values.GetCount() > 0 && values.GetCustomTypeData(0, data, size).Succeeded()) {
      if (void* object = objectOfKind(data, size, kind)) out.push_back(static_cast<T*>(object));
    }
    // Each acquired array is released before returning on both paths.
    ctx.ReleaseDataArray(values);
    return out;
  }
  CDataArray2D<CCustomValue> values;
  ctx.AcquireInputDataArray2D(values, port);
  // Only sub-array 0 is read. Elements whose data cannot be fetched, or that fail the kind check,
  // are skipped while the order of the rest is kept.
  if (values.GetCount() > 0) {
    CDataArrayView<CCustomValue> sub = values.GetSubArray(0);
    for (uint32_t i = 0; i < sub.GetCount(); ++i) {
      if (!sub.GetCustomTypeData(i, data, size).Succeeded()) continue;
      if (void* object = objectOfKind(data, size, kind)) out.push_back(static_cast<T*>(object));
    }
  }
  ctx.ReleaseDataArray(values);
  return out;
}

}  // namespace

GArray<dravcore::fieldStream_t*> getFieldRefInputs(const ICENodeContext& ctx, uint32_t port) {
  return readKind<dravcore::fieldStream_t>(ctx, port, kFieldStream);
}
GArray<dravcore::sdfStream_t*> getSDFRefInputs(const ICENodeContext& ctx, uint32_t port) {
  return readKind<dravcore::sdfStream_t>(ctx, port, kSdfStream);
}
GArray<dravcore::mediumStream_t*> getScalarMediumInputs(const ICENodeContext& ctx, uint32_t port) {
  return readKind<dravcore::mediumStream_t>(ctx, port, kScalarMedium);
}
GArray<dravcore::mediumStream_t*> getColorMediumInputs(const ICENodeContext& ctx, uint32_t port) {
  return readKind<dravcore::mediumStream_t>(ctx, port, kColorMedium);
}

bool writeCustomOutput(ICENodeContext& ctx, const void* object) {
  COutputDataArray<CCustomValue> out(ctx);
  // The output element is resized to exactly one pointer; a null result means the resize failed
  // and nothing is written.
  void* bytes = out.ResizeCustomTypeData(0, sizeof(void*));
  if (!bytes) return false;
  std::memcpy(bytes, &object, sizeof object);
  return true;
}

void writeStatus(ICENodeContext& ctx, int32_t value) {
  COutputDataArray<int32_t> out(ctx);
  // The write is skipped when the output has no element.
  if (out.GetCount() > 0) out[0] = value;
}

dravcore::vec3_t<float> readVector(const ICENodeContext& ctx, uint32_t port) {
  const CVector3f v = readSingle<CVector3f>(ctx, port);
  return {v.GetX(), v.GetY(), v.GetZ()};
}

namespace {
bool warnLine(const char* tag, const char* what, const std::string& where) {
  // The message is built as tag, what and where, followed by the fixed suffix, and is passed to
  // the warning channel. warnLine always returns false so callers can return its result directly.
  dravcore::logWarning((std::string(tag) + ": " + what + where + " is not a finite number!").c_str());
  return false;
}
}  // namespace

bool warnNotFinite(const char* tag, const char* what, float value) {
  // Short-circuit evaluation means the warning is logged only for a non-finite value.
  return std::isfinite(value) || warnLine(tag, what, "");
}

bool warnNotFinite(const char* tag, const char* what, const dravcore::vec3_t<float>& value) {
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(value[a])) return warnLine(tag, what, std::string(" component ") + "xyz"[a]);
  return true;
}

bool warnNotFinite(const char* tag, const char* what, const CDataArrayView<float>& values) {
  for (uint32_t i = 0; i < values.GetCount(); ++i)
    if (!std::isfinite(values[i])) return warnLine(tag, what, " element " + std::to_string(i));
  return true;
}

bool warnNotFinite(const char* tag, std::initializer_list<namedValue_t> values) {
  for (const namedValue_t& v : values)
    if (!std::isfinite(v.value)) return warnLine(tag, v.name, "");
  // The name of the first non-finite value is logged and the scan stops there.
  return true;
}

bool readParameterPacks(const ICENodeContext& ctx, uint32_t intPort, uint32_t floatPort, parameterPacks_t& out) {
  const CDataArray2D<int32_t> ints(ctx, intPort);
  const CDataArray2D<float> floats(ctx, floatPort);
  // Both ports must deliver at least one sub-array; otherwise `out` is left untouched.
  if (ints.GetCount() == 0 || floats.GetCount() == 0) return false;
  out.ints = ints.GetSubArray(0);
  out.floats = floats.GetSubArray(0);
  return true;
}

CString readString(const ICENodeContext& ctx, uint32_t port) {
  CDataArray<CString> values(ctx, port);
  // An empty string is returned when the port holds no element.
  return values.GetCount() > 0 ? values[0] : CString();
}

dravcore::text_t resolvedText(const CString& text) {
  // Tokens are resolved at a default-constructed time with empty token name and value lists.
  const CString resolved = CUtils::ResolveTokenString(text, CTime(), false, CStringArray(), CStringArray());
  return dravcore::text_t(resolved.GetAsciiString());
}

void* userDataPointer(const Context& ctx) {
  const CValue v = ctx.GetUserData();
  // Empty user data maps to null without calling GetPointer.
  return v.IsEmpty() ? nullptr : v.GetPointer();
}

namespace {
void hostLogFatal(const char* line) { Application().LogMessage(CString(line), SeverityFatal); }
void hostLogError(const char* line) { Application().LogMessage(CString(line), SeverityError); }
void hostLogWarning(const char* line) { Application().LogMessage(CString(line), SeverityWarning); }
void hostLogInfo(const char* line) { Application().LogMessage(CString(line), SeverityInfo); }
}  // namespace

void bindLogChannelsToHost(const char* prefix) {
  dravcore::setLogPrefix(prefix);
  // The info, second info and debug channels all write at information severity.
  dravcore::logChannelInfo2().sink = hostLogInfo;
  dravcore::logChannelWarning().sink = hostLogWarning;
  dravcore::logChannelError().sink = hostLogError;
  dravcore::logChannelFatal().sink = hostLogFatal;
  dravcore::logChannelInfo().sink = hostLogInfo;
  dravcore::logChannelDebug().sink = hostLogInfo;
}

}  // namespace vlx
