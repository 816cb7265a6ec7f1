// The host side of the SDK stand-in: what vlxhost and the tests use to drive plug-ins.
//
//   Diagnostics    the kept log lines, recorded assertion failures and host faults
//   Registrar      a PluginRegistrar to hand to XSILoadPlugin, and what it recorded
//   Plugin         a plug-in file (dlopen) or linked-in code: load, unload, commands
//   PortValue      a port value (1-D or 2-D, any data type, geometry) and its builders
//   NodeInstance   one node: Init, Evaluate per output port, Term; inputs, outputs, time
//   Graph          node instances and connections, pulled output by output
//
// Everything here runs on the host thread, except the diagnostics, which any thread may use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "xsi/sdk.h"

namespace XSI {
namespace Host {

// ----------------------------------------------------------------------------- diagnostics

struct LogEntry {
  int32_t severity;
  std::string text;
};

// Lines given to Application::LogMessage, in order (while capture is on, the default).
XSI_API std::vector<LogEntry> GetLogEntries();
XSI_API void ClearLog();
XSI_API void SetLogCapture(bool keep);

// Where each line is echoed as it is logged. The default writes "[<severity>] <text>" to
// stderr; null echoes nothing. The echo runs under the log's lock (lines never interleave),
// so it must not log itself.
using LogEcho = std::function<void(int32_t severity, const std::string& text)>;
XSI_API void SetLogEcho(LogEcho echo);

// Failed CStatus::AssertSucceeded calls.
struct AssertRecord {
  uint64_t failures = 0;
  uint32_t lastCode = 0;
  std::string lastMessage;
};
XSI_API AssertRecord GetAssertRecord();
XSI_API void ResetAssertRecord();

// Host faults: plug-in misuse the host caught (an index outside a data array, a port
// acquired with the wrong type, ...), each naming the node instance and port being evaluated.
XSI_API std::vector<std::string> GetFaults();
XSI_API void ClearFaults();

// Where failed assertions and faults are echoed. The default writes "vlxhost: <text>" to
// stderr; null echoes nothing.
using DiagnosticEcho = std::function<void(const std::string& text)>;
XSI_API void SetDiagnosticEcho(DiagnosticEcho echo);

// -------------------------------------------------------------------------- registrations

struct PortDesc {
  uint32_t id = 0;
  bool isOutput = false;
  uint32_t group = 0;
  uint32_t dataType = 0;                 // DataCustomType for custom-typed ports
  std::vector<std::string> customTypes;  // accepted custom type names
  uint32_t structure = StructSingle;
  uint32_t context = ContextSingleton;
  std::string name;
  std::string uniqueName;
  CValue defaultValue, minValue, maxValue;  // inputs only
  uint32_t typeConstraint = kNoPortGroupRef;
  uint32_t structureConstraint = kNoPortGroupRef;
  uint32_t contextConstraint = kNoPortGroupRef;
};

struct CustomTypeDesc {
  std::string name, displayName, description;
  int32_t r = 0, g = 0, b = 0;
};

struct PortGroupDesc {
  uint32_t id = 0, minInstances = 0, maxInstances = 0;
  std::string name;
};

struct XSI_API NodeDesc {
  std::string name, displayName;
  int32_t color[3] = {0, 0, 0};
  uint32_t threadingModel = ThreadingSingle;
  std::vector<CustomTypeDesc> customTypes;
  std::vector<PortGroupDesc> groups;
  std::vector<PortDesc> inputs;   // in the order added
  std::vector<PortDesc> outputs;  // in the order added
  std::string categories;

  const PortDesc* FindPort(uint32_t id) const;  // input or output
  const PortDesc* FindInput(const std::string& name) const;
  const PortDesc* FindOutput(const std::string& name) const;
};

struct CommandDesc {
  std::string name, scriptName;
  std::string categories;
  std::string description;
  std::vector<std::pair<int32_t, bool>> flags;  // SetFlag calls in order
  bool returnValueEnabled = false;
  std::vector<std::pair<std::string, CValue>> arguments;
};

struct DisplayDesc {
  std::string name;
  std::string categories;
};

// One registration, in call order.
struct RegisteredItem {
  enum Kind { Node, Display, Command } kind;
  uint32_t index;  // into Nodes(), Displays() or Commands()
};

class XSI_API Registrar {
 public:
  // `originPath`: the plug-in's folder, ending in "/" (what GetOriginPath reports).
  explicit Registrar(const std::string& originPath);
  ~Registrar();
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  PluginRegistrar& Sdk();  // what XSILoadPlugin and XSIUnloadPlugin receive

  const std::string& Name() const;
  int32_t VersionMajor() const;
  int32_t VersionMinor() const;
  const std::string& Author() const;
  const std::string& Email() const;
  const std::string& Url() const;
  const std::string& OriginPath() const;

  const std::vector<NodeDesc>& Nodes() const;
  const std::vector<DisplayDesc>& Displays() const;
  const std::vector<CommandDesc>& Commands() const;
  const std::vector<RegisteredItem>& Order() const;
  const NodeDesc* FindNode(const std::string& name) const;
  const CommandDesc* FindCommand(const std::string& name) const;

  // The command object a command's callbacks receive as their context's source.
  CRef CommandRef(const std::string& name) const;

 private:
  std::unique_ptr<detail::RegistrarData> mData;
  std::unique_ptr<PluginRegistrar> mSdk;
};

// ------------------------------------------------------------------------------- plug-ins

using InitCallback = CStatus (*)(CRef&);
using EvaluateCallback = CStatus (*)(ICENodeContext&);
using TermCallback = CStatus (*)(CRef&);

struct NodeCallbacks {
  InitCallback init = nullptr;          // optional
  EvaluateCallback evaluate = nullptr;  // required to evaluate
  TermCallback term = nullptr;          // optional
};

class XSI_API Plugin {
 public:
  // Resolves exported names: dlsym on an opened file, or any table for linked-in code.
  using SymbolLookup = std::function<void*(const std::string& name)>;

  // Linked-in plug-in code: `path` is reported as its location.
  Plugin(const std::string& path, SymbolLookup lookup);
  // Opens a plug-in file with dlopen(RTLD_NOW | RTLD_LOCAL); null and `error` set on failure.
  static std::unique_ptr<Plugin> Open(const std::string& path, std::string& error);
  // Unloads (XSIUnloadPlugin) when still loaded, then closes the file.
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& Path() const { return mPath; }
  void* Symbol(const std::string& name) const;

  // XSILoadPlugin, then the Init callback of each registered command that has one. Fails
  // when XSILoadPlugin is not exported or fails, or when called twice.
  CStatus Load();
  // XSIUnloadPlugin (when exported), once.
  CStatus Unload();
  bool IsLoaded() const { return mLoaded; }

  const Registrar& Registrations() const { return *mRegistrar; }
  NodeCallbacks CallbacksOf(const std::string& nodeType) const;

  // Runs a registered command's Execute; `returnValue` gets the "ReturnValue" attribute.
  // Fails for an unknown command, one without Execute, or when Execute fails.
  CStatus RunCommand(const std::string& name, CValue& returnValue);

 private:
  std::string mPath;
  void* mHandle = nullptr;
  SymbolLookup mLookup;
  std::unique_ptr<Registrar> mRegistrar;
  bool mLoaded = false;
};

// The folder of a file path, absolute, ending in "/".
XSI_API std::string FolderOf(const std::string& path);

// ---------------------------------------------------------------------------------- views

// Views opened by Layout::CreateView, numbered from 0 in creation order (a closed view keeps
// its number). A view shows a custom display once its "targetcontent" names one that a
// loaded plug-in registered. All view actions run on the host's UI thread, never during an
// evaluation; after each callback the host checks that the UI thread's rendering context
// and cursor are the ones it had, and records a fault otherwise.
struct ViewRecord {
  bool open = false;
  std::string type, name;
  int32_t x = 0, y = 0, width = 0, height = 0;
  void* window = nullptr;  // the view's window
  std::string display;     // the custom display shown, empty before targetcontent
  int32_t flags = 0;       // what the display set
};
XSI_API std::vector<ViewRecord> Views();
// Sends a notification code to the view's display (its _Notify).
XSI_API CStatus NotifyView(uint32_t view, int32_t code);
// Resizes the view and the display's window inside it. Fails when the view is not open or
// a window's surfaces cannot be had at that size (that window keeps its old size).
XSI_API CStatus ResizeView(uint32_t view, int32_t width, int32_t height);
// Closes the view: the display's _Term, then the view's window.
XSI_API CStatus CloseView(uint32_t view);
XSI_API void CloseAllViews();
// The windows the displays made inside the view, in creation order.
XSI_API std::vector<void*> ViewContentWindows(uint32_t view);

// --------------------------------------------------------------------------- port values

struct Geometry {
  int32_t type = CICEGeometry::Mesh;
  std::shared_ptr<const std::vector<double>> points;      // x, y, z per point, local space
  std::shared_ptr<const std::vector<int32_t>> triangles;  // three point indices a triangle
  CMatrix4f transform;                                    // local to world
  std::vector<Geometry> members;  // type Group: meshes, each with its own transform
};

using PortValue = detail::PortData;

// Builders. T is bool, int32_t, float, CVector3f, CMatrix4f, CColor4f, CString (text) or
// CCustomValue (raw bytes, copied). Per-element values give one element per element of the
// evaluation (per-point ports); Single is constant, so it serves every element.
template <class T>
PortValue Single(const T& value);
template <class T>
PortValue PerElement(const std::vector<T>& values, bool constant = false);
template <class T>
PortValue Array(const std::vector<T>& values, bool constant = false);  // structure 2, one sub-array
template <class T>
PortValue Arrays(const std::vector<std::vector<T>>& subArrays, bool constant = false);
// An empty 1-D value of a type: a port that "delivers no data".
XSI_API PortValue NoData(uint32_t dataType);
// A custom value holding the address of `object` (8 bytes), as producers output them.
XSI_API PortValue CustomPointer(const void* object);
XSI_API PortValue CustomPointerArray(const std::vector<const void*>& objects);
XSI_API PortValue GeometryValue(Geometry geometry);

// Element j of sub-array `sub` (sub 0 for 1-D values), with the constant rules; zero (empty)
// outside. For CCustomValue the bytes stay owned by the value.
template <class T>
T ElementOf(const PortValue& value, uint32_t sub, uint32_t j);
// The address stored in an 8-byte custom element; null when the element is not 8 bytes.
XSI_API const void* CustomPointerOf(const PortValue& value, uint32_t sub, uint32_t j);
// Number of elements (1-D) or sub-arrays (2-D).
XSI_API uint32_t CountOf(const PortValue& value);

// What an unconnected input reads (see xsi/data_array.h), with its structure resolved.
XSI_API PortValue DefaultValueOf(const PortDesc& port);
// Linear blend a + (b - a) * t of two values of the same shape, for keyed values: floats,
// vectors, colours and matrices componentwise, integers rounded, geometry transforms
// componentwise; booleans, texts, custom values and anything of another shape take `a`
// below t = 1 and `b` at 1. False when the shapes differ (then `out` = a).
XSI_API bool Lerp(const PortValue& a, const PortValue& b, double t, PortValue& out);
// A readable form for listings: "0.5", "[1, 2]", "(1, 2, 3)", "\"text\"", "<8 bytes>", ...
XSI_API std::string Describe(const PortValue& value);

// ---------------------------------------------------------------------------- node instances

class XSI_API NodeInstance {
 public:
  NodeInstance(std::string name, const NodeDesc& desc, NodeCallbacks callbacks);
  ~NodeInstance();
  NodeInstance(const NodeInstance&) = delete;
  NodeInstance& operator=(const NodeInstance&) = delete;

  const std::string& Name() const { return mName; }
  const NodeDesc& Desc() const { return mDesc; }

  // The Init and Term callbacks (success when the node has none).
  CStatus Init();
  CStatus Term();

  // Sets an input port's value. Fails (changing nothing) for an unknown input, another data
  // type, or an array given to a single port / a single value to an array port.
  CStatus SetInput(uint32_t port, PortValue value);
  void ClearInput(uint32_t port);                  // back to the unconnected default
  const PortValue* GetInput(uint32_t port) const;  // null when unset

  void SetTime(const CTime& time) { mTime = time; }
  const CTime& GetTime() const { return mTime; }

  // One Evaluate call for output `port`, with fresh output storage. Fails for an unknown
  // output or a node without Evaluate; otherwise returns what Evaluate returned.
  CStatus Evaluate(uint32_t port);
  // The value the last Evaluate of `port` left (an empty value before any).
  const PortValue& GetOutput(uint32_t port) const;

  const CValue& GetUserData() const { return mUserData; }
  bool IsTimeVarying() const { return mTimeVarying; }

 private:
  std::string mName;
  NodeDesc mDesc;
  NodeCallbacks mCallbacks;
  std::map<uint32_t, PortValue> mInputs;
  std::map<uint32_t, PortValue> mOutputs;
  CValue mUserData;
  CTime mTime;
  bool mTimeVarying = false;
};

// --------------------------------------------------------------------------------- graphs

// Node instances and connections, evaluated by pulling outputs: a pull evaluates first every
// output connected to the node's inputs (producers before consumers, one node at a time),
// then the node for the one port. Within a frame each (node, output) is evaluated once.
// Pulls, look-ups and the cycle search keep their own stacks and indices: a chain of any
// depth costs time linear in its length and no call stack.
//
// A connection copies the producer's output into the consumer's input (custom values: the
// 8 bytes, that is the address of the producer's object). Several connections into one port
// form sub-array 0 in connection order: each producer's element 0 (or its sub-array 0 when it
// outputs an array). A single connection into an array port promotes a single value to an
// array of its elements; into an "any" port it passes the value as it is.
class XSI_API Graph {
 public:
  Graph();
  ~Graph();

  // The instance lives as long as the graph. Fails (null) when the name is taken.
  NodeInstance* AddNode(const std::string& name, const NodeDesc& desc, NodeCallbacks callbacks);
  NodeInstance* Find(const std::string& name) const;
  const std::vector<NodeInstance*>& Nodes() const { return mOrder; }

  // Fails with a reason for: an unknown port, an output into an output, data types that
  // differ (custom ports must share a type name), an array into a single port, a second
  // connection into a single port.
  CStatus Connect(NodeInstance& src, uint32_t srcPort, NodeInstance& dst, uint32_t dstPort,
                  std::string* reason = nullptr);

  // Instance names along one cycle of connections ("a", "b", "a"), or empty without cycles.
  std::vector<std::string> FindCycle() const;

  CStatus InitAll();  // in the order added; every Init runs, the first failure is returned
  CStatus TermAll();  // in reverse order; every Term runs
  void SetTime(const CTime& time);  // on every instance; starts a new frame of pulls
  void BeginFrame();                // forgets which outputs this frame evaluated

  // Called after every Evaluate of a pull (instance, port, what Evaluate returned).
  using EvaluateObserver = std::function<void(const NodeInstance&, uint32_t, CStatus)>;
  void SetEvaluateObserver(EvaluateObserver observer) { mObserver = std::move(observer); }

  // Evaluates `port` of `node` and what it needs. Fails when an Evaluate failed on the way
  // or a cycle was met (the pull goes on past a failure; inputs keep what was produced).
  CStatus Pull(NodeInstance& node, uint32_t port);

 private:
  struct Connection {
    NodeInstance* src;
    uint32_t srcPort;
    NodeInstance* dst;
    uint32_t dstPort;
  };
  struct PullFrame;
  // Starts pulling (node, port): false with `result` set when nothing is left to do (done
  // this frame, or a cycle), true when a frame was pushed onto `stack`.
  bool BeginPull(NodeInstance& node, uint32_t port, std::vector<PullFrame>& stack, CStatus& result);
  void SetConnectedInput(NodeInstance& node, const PortDesc& in,
                         const std::vector<const PortValue*>& sources);
  const std::vector<size_t>& ConnectionsInto(const NodeInstance* node) const;
  const std::vector<size_t>& ConnectionsFrom(const NodeInstance* node) const;

  std::vector<std::unique_ptr<NodeInstance>> mNodes;
  std::vector<NodeInstance*> mOrder;
  std::unordered_map<std::string, NodeInstance*> mByName;
  std::vector<Connection> mConnections;
  // Indices into mConnections per consumer and per producer, in connection order.
  std::unordered_map<const NodeInstance*, std::vector<size_t>> mInto, mFrom;
  std::map<std::pair<NodeInstance*, uint32_t>, CStatus> mDone;  // this frame
  std::unordered_set<const NodeInstance*> mInProgress;
  EvaluateObserver mObserver;
};

// ----------------------------------------------------------------- builders (definitions)

namespace detail_builders {
XSI_API void AppendElement(XSI::detail::SubArray& sub, uint32_t dataType, const void* element);
XSI_API void AppendText(XSI::detail::SubArray& sub, const CString& text);
XSI_API void AppendCustom(XSI::detail::SubArray& sub, const CCustomValue& value);
XSI_API void ReadElement(const PortValue& value, uint32_t sub, uint32_t j, void* out);
XSI_API CString ReadText(const PortValue& value, uint32_t sub, uint32_t j);
XSI_API CCustomValue ReadCustom(const PortValue& value, uint32_t sub, uint32_t j);

template <class T>
void Append(XSI::detail::SubArray& sub, const T& v) {
  if constexpr (std::is_same<T, CString>::value)
    AppendText(sub, v);
  else if constexpr (std::is_same<T, CCustomValue>::value)
    AppendCustom(sub, v);
  else
    AppendElement(sub, XSI::detail::DataTypeOf<T>::value, &v);
}
template <class T>
XSI::detail::SubArray Run(const std::vector<T>& values, bool constant) {
  XSI::detail::SubArray sub;
  for (const T& v : values) Append(sub, v);
  sub.constant = constant;
  return sub;
}
}  // namespace detail_builders

template <class T>
PortValue Single(const T& value) {
  return PerElement(std::vector<T>{value}, true);
}
template <class T>
PortValue PerElement(const std::vector<T>& values, bool constant) {
  PortValue v;
  v.dataType = XSI::detail::DataTypeOf<T>::value;
  v.structure = StructSingle;
  v.subs.push_back(detail_builders::Run(values, constant));
  return v;
}
template <class T>
PortValue Array(const std::vector<T>& values, bool constant) {
  PortValue v;
  v.dataType = XSI::detail::DataTypeOf<T>::value;
  v.structure = StructArray;
  v.subs.push_back(detail_builders::Run(values, constant));
  return v;
}
template <class T>
PortValue Arrays(const std::vector<std::vector<T>>& subArrays, bool constant) {
  PortValue v;
  v.dataType = XSI::detail::DataTypeOf<T>::value;
  v.structure = StructArray;
  v.constant = constant;
  for (const auto& s : subArrays) v.subs.push_back(detail_builders::Run(s, false));
  return v;
}
template <class T>
T ElementOf(const PortValue& value, uint32_t sub, uint32_t j) {
  if constexpr (std::is_same<T, CString>::value) {
    return detail_builders::ReadText(value, sub, j);
  } else if constexpr (std::is_same<T, CCustomValue>::value) {
    return detail_builders::ReadCustom(value, sub, j);
  } else {
    T out{};
    if (value.dataType == XSI::detail::DataTypeOf<T>::value)
      detail_builders::ReadElement(value, sub, j, &out);
    return out;
  }
}

}  // namespace Host
}  // namespace XSI
