// A small plug-in that drives the host stand-in end to end (not part of the product).
//
//   HT_Producer      publishes a custom "HT_Ref" value: the address of its htObject_t
//   HT_Consumer      reads "HT_Ref" values (single or array) as the product's port readers do
//   HT_ArrayOps      float and integer arrays, the constant flag, an array output
//   HT_PerPoint      a per-point input and output
//   HT_GeometryInfo  point and triangle counts and the world-space centroid of a mesh
//   HT_Clock         the evaluation time in frames and seconds
//   HT_Text          string input and output
// Commands "HT_GetOrigin" (returns its origin path) and "HT_NoCallbacks" (exports nothing);
// custom display "HT_Display".
#include <xsi/sdk.h>

#include <cstdint>
#include <cstring>
#include <string>

using namespace XSI;

namespace {

// The kind every produced object starts with. readRefs keeps only objects whose first byte equals
// it.
constexpr uint8_t kRefKind = 1;

// The object behind an "HT_Ref" value; its first byte is its kind.
struct htObject_t {
  // `kind` must stay the first member, since readers test the first byte of the object to
  // recognise it.
  uint8_t kind = kRefKind;
  float value = 0.0f;
  // Counts the Producer's evaluations of its Ref output.
  int32_t evaluations = 0;
};

void logInfo(const std::string& text) { Application().LogMessage(CString(text), SeverityInfo); }

// Every node shares these settings, the "HT_Ref" custom type and port group 100. Each step asserts
// success so that a refused definition shows at once.
ICENodeDef createNodeDef(const char* name) {
  ICENodeDef def = Application().GetFactory().CreateICENodeDef(name, name);
  def.PutColor(96, 96, 96).AssertSucceeded("");
  def.PutThreadingModel(ThreadingSingle).AssertSucceeded("");
  def.DefineCustomType("HT_Ref", "HT_Ref", "test reference", 10, 20, 30).AssertSucceeded("");
  def.AddPortGroup(100, 1, 1, "").AssertSucceeded("");
  return def;
}

// Returns only the category status. A refused registration shows up here because the invalid item
// refuses PutCategories.
CStatus registerNode(PluginRegistrar& reg, const ICENodeDef& def) {
  PluginItem item = reg.RegisterICENode(def);
  return item.PutCategories("HostTest");
}

void addInput(ICENodeDef& def, uint32_t id, uint32_t type, uint32_t structure, uint32_t context,
              const char* name, const CValue& dflt) {
  // The port's unique name is the same as its name, and all ports go into group 100.
  def.AddInputPort(id, 100, type, structure, context, name, name, dflt).AssertSucceeded(name);
}

void addOutput(ICENodeDef& def, uint32_t id, uint32_t type, uint32_t structure, uint32_t context,
               const char* name) {
  def.AddOutputPort(id, 100, type, structure, context, name, name).AssertSucceeded(name);
}

// Addresses of the "HT_Ref" objects on a port, in port order, as the product's readers keep
// them: 8 bytes, non-null, first byte = kind.
std::vector<const htObject_t*> readRefs(ICENodeContext& ctx, uint32_t port) {
  std::vector<const htObject_t*> out;
  // A value is kept only if it is 8 bytes and non-null. The pointer is copied out with memcpy,
  // because the bytes need not be aligned for a pointer. The object must then be non-null and of
  // kind kRefKind. For example, a Producer whose Kind input is 2 is dropped.
  auto keep = [&](const void* data, uint32_t size) {
    if (size != 8 || !data) return;
    const htObject_t* obj;
    std::memcpy(&obj, data, 8);
    if (obj && obj->kind == kRefKind) out.push_back(obj);
  };
  uint32_t type, structure, context;
  // The structure bound to the port at evaluation time decides between the single and the 2D
  // reading.
  ctx.GetPortInfo(port, type, structure, context);
  const void* data;
  uint32_t size;
  if (structure != StructArray) {
    CDataArray<CCustomValue> a;
    ctx.AcquireInputDataArray(a, port);
    // A single-structure port contributes at most element 0.
    if (a.GetCount() > 0 && a.GetCustomTypeData(0, data, size).Succeeded()) keep(data, size);
    ctx.ReleaseDataArray(a);
  } else {
    CDataArray2D<CCustomValue> a;
    ctx.AcquireInputDataArray2D(a, port);
    // An array port contributes only sub-array 0, one reference per element.
    if (a.GetCount() > 0) {
      CDataArrayView<CCustomValue> sub = a.GetSubArray(0);
      for (uint32_t i = 0; i < sub.GetCount(); ++i)
        if (a.GetCustomTypeData2D(0, i, data, size).Succeeded()) keep(data, size);
    }
    // Each acquired array is released once its data has been copied out.
    ctx.ReleaseDataArray(a);
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------------------- Producer

XSI_PLUGIN_CALLBACK CStatus HT_Producer_Init(CRef& ref) {
  Context ctx(ref);
  // Existing user data at Init means Init ran again without Term, which is refused so the earlier
  // object is not overwritten.
  if (!ctx.GetUserData().IsEmpty()) {
    Application().LogMessage("[HT] Producer: data already present on init", SeverityFatal);
    return CStatus::E_FAIL;
  }
  // The object lives in the node's user data from Init until Term deletes it.
  ctx.PutUserData(CValue(static_cast<void*>(new htObject_t)));
  return CStatus::OK;
}

XSI_PLUGIN_CALLBACK CStatus HT_Producer_Evaluate(ICENodeContext& ctx) {
  // Only the Ref output (200) is produced; other ports succeed without writing.
  if (ctx.GetEvaluatedOutputPortID() != 200) return CStatus::OK;
  auto* obj = static_cast<htObject_t*>(ctx.GetUserData().GetPointer());
  if (!obj) return CStatus::E_FAIL;
  COutputDataArray<CCustomValue> out(ctx);
  void* bytes = out.ResizeCustomTypeData(0, 8);
  // The value written is the object's address, not its contents. Consumers read through the
  // pointer and so see the kind and value set by the latest evaluation, including the lines just
  // below.
  std::memcpy(bytes, &obj, 8);
  // The Kind input is cut to its low byte, so 257 becomes 1.
  obj->kind = static_cast<uint8_t>(CDataArray<int32_t>(ctx, 0)[0]);
  obj->value = CDataArray<float>(ctx, 1)[0];
  ++obj->evaluations;
  return CStatus::OK;
}

XSI_PLUGIN_CALLBACK CStatus HT_Producer_Term(CRef& ref) {
  Context ctx(ref);
  delete static_cast<htObject_t*>(ctx.GetUserData().GetPointer());
  ctx.PutUserData(CValue());
  return CStatus::OK;
}

CStatus HT_Producer_Register(PluginRegistrar& reg) {
  ICENodeDef def = createNodeDef("HT_Producer");
  addInput(def, 0, DataLong, StructSingle, ContextSingleton, "Kind", CValue(int32_t(kRefKind)));
  addInput(def, 1, DataFloat, StructSingle, ContextSingleton, "Value", CValue(0.0f));
  def.AddOutputPort(200, 100, CStringArray{"HT_Ref"}, StructSingle, ContextSingleton, "Ref", "Ref")
      .AssertSucceeded("Ref");
  return registerNode(reg, def);
}

// ------------------------------------------------------------------------------- Consumer

XSI_PLUGIN_CALLBACK CStatus HT_Consumer_Evaluate(ICENodeContext& ctx) {
  // The sum and count both come from the same filtered references, so foreign or wrong-kind values
  // count toward neither.
  std::vector<const htObject_t*> refs = readRefs(ctx, 0);
  float sum = 0.0f;
  for (const htObject_t* r : refs) sum += r->value;
  // Port 200 yields the sum and logs it. Any other port gets the count, without a log line.
  if (ctx.GetEvaluatedOutputPortID() == 200) {
    COutputDataArray<float> out(ctx);
    out[0] = sum;
    logInfo("[HT] Consumer: " + std::to_string(refs.size()) + " values, sum " +
            std::to_string(sum));
  } else {
    COutputDataArray<int32_t> out(ctx);
    out[0] = static_cast<int32_t>(refs.size());
  }
  return CStatus::OK;
}

CStatus HT_Consumer_Register(PluginRegistrar& reg) {
  ICENodeDef def = createNodeDef("HT_Consumer");
  def.AddInputPort(0, 100, CStringArray{"HT_Ref"}, StructAny, ContextSingleton, "Refs", "Refs")
      .AssertSucceeded("Refs");
  addOutput(def, 200, DataFloat, StructSingle, ContextSingleton, "Sum");
  addOutput(def, 201, DataLong, StructSingle, ContextSingleton, "Count");
  return registerNode(reg, def);
}

// ------------------------------------------------------------------------------ ArrayOps

XSI_PLUGIN_CALLBACK CStatus HT_ArrayOps_Evaluate(ICENodeContext& ctx) {
  CDataArray2D<float> numbers(ctx, 0);
  // With no element on the Numbers input, an empty view stands in, so Scaled becomes an empty
  // array.
  CDataArrayView<float> run = numbers.GetCount() ? numbers[0] : CDataArrayView<float>();
  switch (ctx.GetEvaluatedOutputPortID()) {
    case 200: {
      float scale = CDataArray<float>(ctx, 1)[0];
      COutputDataArray2D<float> out(ctx);
      // Element 0 of the output is sized to the input run before it is filled.
      COutputDataArrayView<float> dst = out.Resize(0, run.GetCount());
      for (uint32_t j = 0; j < run.GetCount(); ++j) dst[j] = run[j] * scale;
      break;
    }
    case 201: {
      uint32_t type, structure, context;
      // "Counts" is declared StructAny, so whether to read it as an array or a single value is
      // decided at each evaluation.
      ctx.GetPortInfo(2, type, structure, context);
      int32_t total = 0;
      if (structure == StructArray) {
        CDataArray2D<int32_t> counts(ctx, 2);
        CDataArrayView<int32_t> c = counts[0];
        for (uint32_t j = 0; j < c.GetCount(); ++j) total += c[j];
      } else {
        total = CDataArray<int32_t>(ctx, 2)[0];
      }
      COutputDataArray<int32_t> out(ctx);
      out[0] = total;
      break;
    }
    case 202: {
      COutputDataArray<bool> out(ctx);
      // Reports whether the incoming run was flagged constant. Output ids other than 200–202 are
      // left unwritten.
      out[0] = run.IsConstant();
      break;
    }
  }
  return CStatus::OK;
}

CStatus HT_ArrayOps_Register(PluginRegistrar& reg) {
  ICENodeDef def = createNodeDef("HT_ArrayOps");
  addInput(def, 0, DataFloat, StructArray, ContextSingleton, "Numbers", CValue());
  addInput(def, 1, DataFloat, StructSingle, ContextSingleton, "Scale", CValue(1.0f));
  addInput(def, 2, DataLong, StructAny, ContextSingleton, "Counts", CValue());
  addOutput(def, 200, DataFloat, StructArray, ContextSingleton, "Scaled");
  addOutput(def, 201, DataLong, StructSingle, ContextSingleton, "Total");
  addOutput(def, 202, DataBool, StructSingle, ContextSingleton, "IsConstant");
  return registerNode(reg, def);
}

// ------------------------------------------------------------------------------ PerPoint

XSI_PLUGIN_CALLBACK CStatus HT_PerPoint_Evaluate(ICENodeContext& ctx) {
  CDataArray<float> values(ctx, 0);
  float bias = CDataArray<float>(ctx, 1)[0];
  COutputDataArray<float> out(ctx);
  // The output's count sets how many points are written, one input value plus bias per point.
  for (uint32_t i = 0; i < out.GetCount(); ++i) out[i] = values[i] + bias;
  return CStatus::OK;
}

CStatus HT_PerPoint_Register(PluginRegistrar& reg) {
  ICENodeDef def = createNodeDef("HT_PerPoint");
  addInput(def, 0, DataFloat, StructSingle, ContextPerPoint, "Values", CValue());
  addInput(def, 1, DataFloat, StructSingle, ContextSingleton, "Bias", CValue(0.0f));
  addOutput(def, 200, DataFloat, StructSingle, ContextPerPoint, "Shifted");
  return registerNode(reg, def);
}

// -------------------------------------------------------------------------- GeometryInfo

XSI_PLUGIN_CALLBACK CStatus HT_GeometryInfo_Evaluate(ICENodeContext& ctx) {
  // Marks the evaluation as depending on time, since the mesh's transform can be keyed per frame.
  ctx.SetAsTimeVarying();
  CICEGeometry geo(ctx, 0);
  switch (ctx.GetEvaluatedOutputPortID()) {
    case 200: {
      COutputDataArray<int32_t> out(ctx);
      out[0] = static_cast<int32_t>(geo.GetPointPositionCount());
      break;
    }
    case 201: {
      COutputDataArray<int32_t> out(ctx);
      out[0] = static_cast<int32_t>(geo.GetTriangleCount());
      break;
    }
    case 202: {
      CDoubleArray p;
      CMatrix4f m;
      geo.GetPointPositions(p);
      geo.GetTransformation(m);
      double c[3] = {0, 0, 0};
      // Points are treated as rows (x, y, z, 1) times the matrix, with translation in row 3. The
      // triangle (0,0,0), (1,0,0), (0,1,0) moved by x = 4 averages to (4.333, 0.333, 0).
      uint32_t n = p.GetCount() / 3;
      for (uint32_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
          c[k] += p[3 * i] * m[0][k] + p[3 * i + 1] * m[1][k] + p[3 * i + 2] * m[2][k] + m[3][k];
      // A mesh with no points gives the origin instead of dividing by zero.
      for (double& v : c) v = n ? v / n : 0.0;
      COutputDataArray<CVector3f> out(ctx);
      out[0] = CVector3f(float(c[0]), float(c[1]), float(c[2]));
      break;
    }
  }
  return CStatus::OK;
}

CStatus HT_GeometryInfo_Register(PluginRegistrar& reg) {
  ICENodeDef def = createNodeDef("HT_GeometryInfo");
  addInput(def, 0, DataGeometry, StructSingle, ContextSingleton, "Mesh", CValue());
  addOutput(def, 200, DataLong, StructSingle, ContextSingleton, "PointCount");
  addOutput(def, 201, DataLong, StructSingle, ContextSingleton, "TriangleCount");
  addOutput(def, 202, DataVector3, StructSingle, ContextSingleton, "Centroid");
  return registerNode(reg, def);
}

// --------------------------------------------------------------------------------- Clock

XSI_PLUGIN_CALLBACK CStatus HT_Clock_Evaluate(ICENodeContext& ctx) {
  CTime t = ctx.GetTime();
  float offset = CDataArray<float>(ctx, 0)[0];
  if (ctx.GetEvaluatedOutputPortID() == 200) {
    COutputDataArray<float> out(ctx);
    // The frame gets the Offset added. The log line shows the frame truncated to an integer,
    // without the offset.
    out[0] = static_cast<float>(t.GetTime(CTime::Frames)) + offset;
    logInfo("[HT] Clock: frame " + std::to_string(static_cast<int>(t.GetTime(CTime::Frames))));
  } else {
    COutputDataArray<float> out(ctx);
    // Seconds ignores the offset.
    out[0] = static_cast<float>(t.GetTime(CTime::Seconds));
  }
  return CStatus::OK;
}

CStatus HT_Clock_Register(PluginRegistrar& reg) {
  ICENodeDef def = createNodeDef("HT_Clock");
  addInput(def, 0, DataFloat, StructSingle, ContextSingleton, "Offset", CValue(0.0f));
  addOutput(def, 200, DataFloat, StructSingle, ContextSingleton, "Frame");
  addOutput(def, 201, DataFloat, StructSingle, ContextSingleton, "Seconds");
  return registerNode(reg, def);
}

// ---------------------------------------------------------------------------------- Text

XSI_PLUGIN_CALLBACK CStatus HT_Text_Evaluate(ICENodeContext& ctx) {
  CDataArray<CString> in(ctx, 0);
  // Empty defaults stand in if GetStringData leaves the text unset.
  const wchar_t* text = L"";
  uint32_t length = 0;
  // `length` counts wchar_t units, which is what Length reports.
  in.GetStringData(0, text, length);
  // A text beginning "ERROR" is also logged at error severity, as a node reports a failure.
  if (length >= 5 && std::wstring(text, 5) == L"ERROR")
    Application().LogMessage(CString(std::wstring(text, length)), SeverityError);
  if (ctx.GetEvaluatedOutputPortID() == 200) {
    COutputDataArray<int32_t> out(ctx);
    out[0] = static_cast<int32_t>(length);
  } else {
    std::wstring upper(text, length);
    // Only ASCII a–z are raised; other letters, such as é, pass through unchanged.
    for (wchar_t& c : upper)
      if (c >= L'a' && c <= L'z') c = c - L'a' + L'A';
    COutputDataArray<CString>(ctx).SetString(0, CString(upper));
  }
  return CStatus::OK;
}

CStatus HT_Text_Register(PluginRegistrar& reg) {
  ICENodeDef def = createNodeDef("HT_Text");
  addInput(def, 0, DataString, StructSingle, ContextSingleton, "Text", CValue("hello"));
  addOutput(def, 200, DataLong, StructSingle, ContextSingleton, "Length");
  addOutput(def, 201, DataString, StructSingle, ContextSingleton, "Upper");
  return registerNode(reg, def);
}

// ------------------------------------------------------------------------------ commands

XSI_PLUGIN_CALLBACK CStatus HT_GetOrigin_Init(CRef& ref) {
  // Init fills in the registered command's description, flag and return value through the command
  // that is the source of the call.
  Command cmd = Context(ref).GetSource();
  cmd.PutDescription("Returns the folder of the test plug-in");
  cmd.GetArguments();
  cmd.SetFlag(0x800000, true);
  cmd.EnableReturnValue(true);
  return CStatus::OK;
}

XSI_PLUGIN_CALLBACK CStatus HT_GetOrigin_Execute(CRef& ref) {
  Context ctx(ref);
  Command cmd = ctx.GetSource();
  // The command's result is the origin path, handed back in the "ReturnValue" attribute.
  ctx.PutAttribute("ReturnValue", CValue(cmd.GetOriginPath()));
  return CStatus::OK;
}

// --------------------------------------------------------------------------- entry points

XSI_PLUGIN_CALLBACK CStatus XSILoadPlugin(PluginRegistrar& reg) {
  // Logged before any registration, so the line appears even if a registration asserts.
  logInfo("[HT]: loading");
  reg.PutName("HostTest");
  reg.PutVersion(2, 3);
  reg.PutAuthor("Vortalis host tests");
  reg.PutEmail("tests@vortalis.invalid");
  reg.PutURL("https://vortalis.invalid/tests");
  // Registration order here is the order the registrar records items in; the returned statuses are
  // not checked.
  HT_Producer_Register(reg);
  HT_Consumer_Register(reg);
  HT_ArrayOps_Register(reg);
  HT_PerPoint_Register(reg);
  HT_GeometryInfo_Register(reg);
  HT_Clock_Register(reg);
  HT_Text_Register(reg);
  reg.RegisterCustomDisplay("HT_Display");
  reg.RegisterCommand("HT_GetOrigin", "HT_GetOrigin");
  // Registered without any callback functions in this file.
  reg.RegisterCommand("HT_NoCallbacks", "HT_NoCallbacks");
  return CStatus::OK;
}

XSI_PLUGIN_CALLBACK CStatus XSIUnloadPlugin(const PluginRegistrar& reg) {
  // Logged at verbose severity with the name set at load.
  Application().LogMessage(reg.GetName() + " has been unloaded.", SeverityVerbose);
  return CStatus::OK;
}
