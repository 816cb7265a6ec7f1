// What every node of the plug-in shares with the host: the node-definition helpers
// (colour, threading model, the four custom data types, port group 100), the custom-value
// port readers, the life-cycle fault lines and the export macro of the callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>

#include "core_system/garray.h"
#include "math/vec.h"
#include "xsi/sdk.h"

// Callbacks the host looks up by name.
#define VLX_EXPORT extern "C" __attribute__((visibility("default")))

namespace dravcore {
struct fieldStream_t;
struct sdfStream_t;
struct mediumStream_t;
}  // namespace dravcore

namespace vlx {

// Kind byte: the first byte of every object behind a custom value.
enum streamKind_t : uint8_t { kFieldStream = 1, kSdfStream = 2, kScalarMedium = 3, kColorMedium = 4 };

// The four custom data types: name (also the display name), description, colour.
struct customTypeInfo_t {
  const char* name;
  const char* description;
  int32_t r, g, b;
};
extern const customTypeInfo_t kCustomTypes[4];
constexpr const char* kFieldStreamType = "VLX_Stream_1.4";
constexpr const char* kSdfStreamType = "VLX_SDF_1.2";
constexpr const char* kScalarMediumType = "VLX_ScalarMeduim_1.0";
constexpr const char* kColorMediumType = "VLX_ColorMeduim_1.0";

constexpr uint32_t kPortGroup = 100;
constexpr uint32_t kStatusPort = 200;
constexpr uint32_t kNoGroup = 0xFFFFFFFFu;
constexpr int32_t kFail = static_cast<int32_t>(0x80004005u);

// Starts a node definition: factory, colour 96/96/96, threading model 1 (flag set) or 2,
// the four custom types, port group 100. Every step's status goes to the host's assertion.
void createIceNodeDef(XSI::ICENodeDef& def, const char* name, bool singleThreaded);

// Adds an input port of an ordinary data type in group 100 (name = unique name); the three
// group references a, b, c go to the host as type, structure, context = (c, a, b).
void addInputPort(XSI::ICENodeDef& def, uint32_t portId, uint32_t dataType, uint32_t structure, uint32_t context,
                  const char* name, const XSI::CValue& dflt = XSI::CValue(),
                  const XSI::CValue& minValue = XSI::CValue(), const XSI::CValue& maxValue = XSI::CValue(),
                  uint32_t a = kNoGroup, uint32_t b = kNoGroup, uint32_t c = kNoGroup);
// Custom-typed ports accepting one type name.
void addCustomInputPort(XSI::ICENodeDef& def, uint32_t portId, const char* typeName, uint32_t structure,
                        uint32_t context, const char* name, const char* uniqueName, uint32_t a = kNoGroup,
                        uint32_t b = kNoGroup, uint32_t c = kNoGroup);
void addCustomOutputPort(XSI::ICENodeDef& def, uint32_t portId, const char* typeName, uint32_t structure,
                         uint32_t context, const char* name, const char* uniqueName);
// Output 200 "Status": 32-bit integer, single, singleton.
void addStatusOutput(XSI::ICENodeDef& def);

// Registers the definition and puts it into the category "Vortalis". Always success.
XSI::CStatus registerNode(XSI::PluginRegistrar& reg, const XSI::ICENodeDef& def);

// True when the host reports the array structure for the input port.
bool isArrayPort(const XSI::ICENodeContext& ctx, uint32_t port);

// Port readers: the objects of one kind on an input port (element 0 of a single port,
// sub-array 0 of an array port, in order). Values of another kind, empty values and values
// that are not exactly one 8-byte address are skipped. The caller owns the array; the
// objects are borrowed.
dravcore::GArray<dravcore::fieldStream_t*> getFieldRefInputs(const XSI::ICENodeContext& ctx, uint32_t port);
dravcore::GArray<dravcore::sdfStream_t*> getSDFRefInputs(const XSI::ICENodeContext& ctx, uint32_t port);
dravcore::GArray<dravcore::mediumStream_t*> getScalarMediumInputs(const XSI::ICENodeContext& ctx, uint32_t port);
dravcore::GArray<dravcore::mediumStream_t*> getColorMediumInputs(const XSI::ICENodeContext& ctx, uint32_t port);

// Writes `object`'s address as the 8-byte custom value of element 0 of the evaluated output.
bool writeCustomOutput(XSI::ICENodeContext& ctx, const void* object);
// Writes element 0 of the evaluated 32-bit integer output (the Status port).
void writeStatus(XSI::ICENodeContext& ctx, int32_t value);

// Element 0 of a single-valued input, or `fallback` when the port holds no data.
template <class T>
T readSingle(const XSI::ICENodeContext& ctx, uint32_t port, T fallback = T()) {
  XSI::CDataArray<T> values(ctx, port);
  return values.GetCount() > 0 ? values[0] : fallback;
}
inline bool readBool(const XSI::ICENodeContext& ctx, uint32_t port, bool fallback) {
  return readSingle<bool>(ctx, port, fallback);
}
XSI::CString readString(const XSI::ICENodeContext& ctx, uint32_t port);
// A host text after the host's token resolution (default time, no lists), as a framework text.
dravcore::text_t resolvedText(const XSI::CString& text);
// Element 0 of a vector input as a vec3_t (zero when the port holds no data).
dravcore::vec3_t<float> readVector(const XSI::ICENodeContext& ctx, uint32_t port);

// NaN and infinite parameters are used as the nodes define them, but never silently: these
// log one warning naming the first value that is not a finite number and return false
// ("<tag>: <what> is not a finite number!", "<tag>: <what> element <i> is not a finite
// number!", "<tag>: <what> component <x|y|z> is not a finite number!"). A node calls
// them once per evaluation, after reading its parameters. True when every value is finite.
bool warnNotFinite(const char* tag, const char* what, float value);
bool warnNotFinite(const char* tag, const char* what, const dravcore::vec3_t<float>& value);
bool warnNotFinite(const char* tag, const char* what, const XSI::CDataArrayView<float>& values);
struct namedValue_t {
  const char* name;
  float value;
};
bool warnNotFinite(const char* tag, std::initializer_list<namedValue_t> values);

// Sub-array 0 of the "IntegerParameters" and "ScalarParameters" style ports; false when
// either port delivers no sub-array. The views stay valid for the evaluation.
struct parameterPacks_t {
  XSI::CDataArrayView<int32_t> ints;
  XSI::CDataArrayView<float> floats;
};
bool readParameterPacks(const XSI::ICENodeContext& ctx, uint32_t intPort, uint32_t floatPort, parameterPacks_t& out);

// The instance's state pointer (null when the user data is empty or holds no address).
void* userDataPointer(const XSI::Context& ctx);

// Gives the six log channels of the calling library's framework copy the prefix and sinks
// that write to the host log (fatal 1, error 2, warning 4, the information channels 8).
// Each plug-in calls it once while it loads.
void bindLogChannelsToHost(const char* prefix);

// Runs one action when created and another when destroyed.
class CScopeCalls {
 public:
  CScopeCalls(std::function<void()> onEnter, std::function<void()> onLeave) : leave_(std::move(onLeave)) {
    if (onEnter) onEnter();
  }
  ~CScopeCalls() {
    if (leave_) leave_();
  }
  CScopeCalls(const CScopeCalls&) = delete;
  CScopeCalls& operator=(const CScopeCalls&) = delete;

 private:
  std::function<void()> leave_;
};

}  // namespace vlx
