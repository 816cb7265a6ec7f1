// vlx_test_nodes: helper nodes for example scenes and tests (see README.md beside this file).
//
//   VLXT_FillPattern  puts a borrowed field stream on a box grid and fills it with a constant,
//                     a sphere blob or a gradient, then passes the stream on
#include <cmath>
#include <new>

#include "core_system/logging.h"
#include "math/field_stream.h"
#include "node_support/node_helpers.h"

using namespace XSI;
using dravcore::fieldStream_t;
using dravcore::vec3_t;

namespace {

// Sinks that pass dravcore log lines to the host's message log at the matching severity.
// XSILoadPlugin installs them as the channel sinks.
void hostLogFatal(const char* line) { Application().LogMessage(CString(line), SeverityFatal); }
void hostLogError(const char* line) { Application().LogMessage(CString(line), SeverityError); }
void hostLogWarning(const char* line) { Application().LogMessage(CString(line), SeverityWarning); }
void hostLogInfo(const char* line) { Application().LogMessage(CString(line), SeverityInfo); }

// Port IDs. The same numbers are used to register the ports in XSILoadPlugin and to read them in
// Evaluate, so both places must keep using the same values.
enum : uint32_t {
  kPortField = 0,
  kPortBoxMin = 1,
  kPortBoxMax = 2,
  kPortVoxelSize = 3,
  kPortPattern = 4,
  kPortValue = 5,
  kPortCenter = 6,
  kPortRadius = 7,
  kPortDirection = 8,
  kPortFillOnce = 9,
  kPortOut = 200,
};
// Values of the Pattern port. Any value not listed here falls to the default case in at(), which
// fills with the constant.
enum pattern_t : int32_t { kConstant = 0, kSphereBlob = 1, kGradient = 2 };

// Per-instance state. Init allocates it and stores it as user data, and Term frees it. filled
// records that at least one fill has run; firstTime is the earliest frame at which a fill ran.
struct fillState_t {
  bool filled = false;
  double firstTime = 0.0;
};

// Returns element 0 of the port's data array, or fallback when the array is empty.
template <class T>
T readSingle(const ICENodeContext& ctx, uint32_t port, T fallback) {
  CDataArray<T> values(ctx, port);
  return values.GetCount() > 0 ? values[0] : fallback;
}

// An empty vector port reads as the zero vector.
vec3_t<float> readVector(const ICENodeContext& ctx, uint32_t port) {
  const CVector3f v = readSingle<CVector3f>(ctx, port, CVector3f(0, 0, 0));
  return {v.GetX(), v.GetY(), v.GetZ()};
}

struct patternParams_t {
  int32_t pattern;
  float value, radius;
  vec3_t<float> center, direction;

  // Sphere blob: q = |d|²/r², falling as (1-q)² from value at the center to 0 at the radius. With
  // value 1, radius 2 and a point at distance 1, q = 0.25 and the result is 0.5625. Gradient:
  // value times the dot product of d with direction, so it grows with the length of direction.
  // With value 2, direction (1,0,0) and d = (3,0,0), the result is 6.
  float at(const vec3_t<float>& p) const {
    const vec3_t<float> d = p - center;
    switch (pattern) {
      case kSphereBlob: {
        const float q = dravcore::dot(d, d) / (radius * radius);
        return q < 1.0f ? value * (1.0f - q) * (1.0f - q) : 0.0f;
      }
      case kGradient: return value * dravcore::dot(d, direction);
      default: return value;
    }
  }
};

// Visits every voxel with i running fastest. The sample point is (origin index + i) times the
// voxel size, so with ox = -2, voxel 0.5 and i = 0, x = -1.0.
void fillField(dravcore::fieldGrid_t& field, const patternParams_t& params) {
  const dravcore::fieldTopology_t& t = field.topology;
  for (int64_t k = 0; k < t.nz; ++k)
    for (int64_t j = 0; j < t.ny; ++j)
      for (int64_t i = 0; i < t.nx; ++i) {
        const vec3_t<float> p(float(t.ox + i) * t.voxel, float(t.oy + j) * t.voxel, float(t.oz + k) * t.voxel);
        field.at(i, j, k) = params.at(p);
      }
}

}  // namespace

// Installs the log sinks before anything else can log, then declares every port of the node.
VLX_EXPORT CStatus XSILoadPlugin(PluginRegistrar& reg) {
  dravcore::setLogPrefix("[VLXT]");
  dravcore::logChannelInfo2().sink = hostLogInfo;
  dravcore::logChannelWarning().sink = hostLogWarning;
  dravcore::logChannelError().sink = hostLogError;
  dravcore::logChannelFatal().sink = hostLogFatal;
  reg.PutName("VortalisTestNodes");
  reg.PutVersion(1, 0);

  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLXT_FillPattern", true);
  vlx::addCustomInputPort(def, kPortField, vlx::kFieldStreamType, StructSingle, ContextSingleton, "Field", "Field");
  vlx::addInputPort(def, kPortBoxMin, DataVector3, StructSingle, ContextSingleton, "BoxMin");
  vlx::addInputPort(def, kPortBoxMax, DataVector3, StructSingle, ContextSingleton, "BoxMax");
  vlx::addInputPort(def, kPortVoxelSize, DataFloat, StructSingle, ContextSingleton, "VoxelSize", CValue(0.1f));
  vlx::addInputPort(def, kPortPattern, DataLong, StructSingle, ContextSingleton, "Pattern", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortValue, DataFloat, StructSingle, ContextSingleton, "Value", CValue(1.0f));
  vlx::addInputPort(def, kPortCenter, DataVector3, StructSingle, ContextSingleton, "Center");
  vlx::addInputPort(def, kPortRadius, DataFloat, StructSingle, ContextSingleton, "Radius", CValue(1.0f));
  vlx::addInputPort(def, kPortDirection, DataVector3, StructSingle, ContextSingleton, "Direction");
  vlx::addInputPort(def, kPortFillOnce, DataBool, StructSingle, ContextSingleton, "FillOnce", CValue(false));
  vlx::addCustomOutputPort(def, kPortOut, vlx::kFieldStreamType, StructSingle, ContextSingleton, "VLX Field",
                           "outVLXField");
  PluginItem item = reg.RegisterICENode(def);
  item.PutCategories("VortalisTest");
  return CStatus::OK;
}

VLX_EXPORT CStatus XSIUnloadPlugin(const PluginRegistrar&) { return CStatus::OK; }

// Uses nothrow allocation, so a failed allocation returns Fail instead of throwing.
VLX_EXPORT CStatus VLXT_FillPattern_Init(CRef& in_ctxt) {
  Context ctxt(in_ctxt);
  fillState_t* state = new (std::nothrow) fillState_t();
  if (!state) return CStatus::Fail;
  ctxt.PutUserData(CValue(static_cast<void*>(state)));
  return CStatus::OK;
}

VLX_EXPORT CStatus VLXT_FillPattern_Evaluate(ICENodeContext& in_ctxt) {
  // Only the field output is computed; evaluations for any other port ID do nothing.
  if (in_ctxt.GetEvaluatedOutputPortID() != kPortOut) return CStatus::OK;
  fillState_t* state = static_cast<fillState_t*>(vlx::userDataPointer(in_ctxt));
  const dravcore::GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortField);
  // Exactly one connected stream is required; with none or several, nullptr is passed on.
  fieldStream_t* stream = streams.size == 1 ? streams[0] : nullptr;
  // The output is written before the state and stream checks, so the incoming stream is passed on
  // even when no fill happens.
  vlx::writeCustomOutput(in_ctxt, stream);
  if (!state || !stream) return CStatus::OK;

  // With "FillOnce" the field is filled at the first evaluation and after a rewind to it.
  const double time = in_ctxt.GetTime().GetTime(CTime::Frames);
  // Trace: the first evaluation at frame 10 fills and sets firstTime to 10. With FillOnce on,
  // frame 11 is skipped, frame 10 fills again, and frame 5 fills and moves firstTime to 5.
  if (vlx::readBool(in_ctxt, kPortFillOnce, false) && state->filled && time > state->firstTime) return CStatus::OK;
  if (!state->filled || time < state->firstTime) state->firstTime = time;
  state->filled = true;

  dravcore::fieldGrid_t* field = stream->field.get();
  const float voxel = readSingle<float>(in_ctxt, kPortVoxelSize, 0.1f);
  // If the field is missing, cannot be resized to the box at this voxel size, or ends up empty,
  // only a warning is logged; the stream has already been passed on unfilled.
  if (!field ||
      !field->resizeToBox(voxel, readVector(in_ctxt, kPortBoxMin), readVector(in_ctxt, kPortBoxMax), false, nullptr) ||
      field->empty()) {
    dravcore::logWarning("[Node:FillPattern]: The field cannot take the box and voxel size!");
    return CStatus::OK;
  }
  // The initializers follow the member order: pattern, value, radius, center, direction.
  const patternParams_t params{readSingle<int32_t>(in_ctxt, kPortPattern, kConstant),
                               readSingle<float>(in_ctxt, kPortValue, 1.0f),
                               readSingle<float>(in_ctxt, kPortRadius, 1.0f), readVector(in_ctxt, kPortCenter),
                               readVector(in_ctxt, kPortDirection)};
  fillField(*field, params);
  // Reached only after a successful fill.
  stream->touch();
  return CStatus::OK;
}

// Clears the user data after deleting the state, so no stale pointer is left in the context.
VLX_EXPORT CStatus VLXT_FillPattern_Term(CRef& in_ctxt) {
  Context ctxt(in_ctxt);
  delete static_cast<fillState_t*>(vlx::userDataPointer(ctxt));
  ctxt.PutUserData(CValue());
  return CStatus::OK;
}
