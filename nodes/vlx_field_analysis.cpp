// VLX_FieldAnalysis: differential quantities of fields in place. "Intarg"[0] picks the
// operation, "Intarg"[1] normalises the gradient, "FLtarg"[0] is the length scale; the order of
// the fields on "Fields" gives their roles:
//   0 gradient    source, gx, gy, gz              3 Laplacian   source, result, ax, ay, az
//   1 divergence  x, y, z, result                 4 curvature   source, result, ax, ay, az
//   2 curl        x, y, z, rx, ry, rz             7 diffusion   source, result, w1, w2, w3
// The other fields are first given the reference field's grid (x and y of the divergence and
// curl keep their content, resampled). The diffusion ("FLtarg" = coefficient, time step, length
// scale) leaves the diffused source in result and the source as it was; w1 and w2 end holding
// the solver's work vectors and w3 its last residual. The streams of the fields an operation
// wrote are stamped; "Status" is always 0. Init and Term are the FieldMath node's bodies.
#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/field_kernels.h"
#include "math/field_stencils.h"
#include "math/field_stream_list.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "sdf/sdf_pool.h"
#include "solver/diffusion.h"

using namespace XSI;
using dravcore::CDataField3D;
using dravcore::fieldStream_t;
using dravcore::GArray;

namespace {

using field_t = CDataField3D<float>;

using namespace vlx::fieldAnalysisPorts;

// One operation: its field count, how many leading fields keep their content when matched
// (after the reference), the first field it writes, and its preparation failure line.
struct analysisOp_t {
  uint32_t op;
  int64_t fields;
  int64_t resampled;
  int64_t firstWritten;
  const char* failure;
};
const analysisOp_t kOps[] = {
    {0, 4, 0, 0, "[Node:AnalGradient]: Unable to match X,Y,Z destination fields topology to source!"},
    {1, 4, 2, 0, "[Node:AnalDivergence]: Unable to match sourceYZ and destination fields topology to sourceX!"},
    {2, 6, 2, 3, "[Node:AnalCurl]: Unable to match sourceYZ and destinationXYZ fields topology to sourceX!"},
    {3, 5, 0, 0, "[Node:AnalLaplacian]:  Unable to match destination and aux fields topology to source!"},
    {4, 5, 0, 0, "[Node:AnalCurvature]: Unable to match destination and aux fields topology to source!"},
    {7, 5, 0, 1, "[Node:Diffuse]:  Unable to match destination and aux fields topology to source!"},
};
const analysisOp_t* findOp(uint32_t op) {
  for (const analysisOp_t& o : kOps)
    if (o.op == op) return &o;
  return nullptr;
}

bool fieldsDistinct(const GArray<fieldStream_t*>& streams) {
  for (int64_t a = 0; a < streams.size; ++a)
    for (int64_t b = a + 1; b < streams.size; ++b)
      if (streams[a]->field == streams[b]->field) return false;
  return true;
}

// Every field after the reference takes its grid: the first `resampled` keep their content,
// the others are zeroed. Every step is attempted even after one failed.
bool prepare(const GArray<fieldStream_t*>& streams, const analysisOp_t& op, field_t& scratch) {
  const field_t& ref = dravcore::fieldOf(streams, 0);
  bool ok = true;
  for (int64_t k = 1; k < op.fields; ++k) {
    field_t& f = dravcore::fieldOf(streams, k);
    ok = (k <= op.resampled ? f.resizeFrom(&ref.topology, &scratch, true) : f.matchTopology(ref)) && ok;
  }
  return ok;
}

bool onOneGrid(const GArray<fieldStream_t*>& streams) {
  for (int64_t k = 1; k < streams.size; ++k)
    if (!field_t::sameTopology(dravcore::fieldOf(streams, 0), dravcore::fieldOf(streams, k))) return false;
  return true;
}

// The implicit diffusion of field 0 into field 1 (tolerance 0.01, at most 300 iterations). The
// solver keeps its residual in the field it gets as the source, so it diffuses a copy of the
// source held in field 4, and the user's source stays as it was. Without walls or obstacles the
// solver neither reads nor writes its diagonal field, which is why field 0 can fill that slot.
void diffuseJobBody(const GArray<fieldStream_t*>& streams, const float args[3]) {
  auto f = [&](int64_t k) -> field_t& { return dravcore::fieldOf(streams, k); };
  const dravcore::sdfPoolList noObstacles;
  dravcore::copyFieldParallel(f(4), f(0));
  dravcore::globalThreadPool().barrier();
  dravcore::solveDiffusion(f(4), f(1), f(2), f(3), f(0), 0, noObstacles, args[0], args[1], args[2], 0.01f, 300);
}

void runOperation(const GArray<fieldStream_t*>& streams, uint32_t op, float scale, bool normalise,
                  const float diffusion[3]) {
  auto f = [&](int64_t k) -> field_t& { return dravcore::fieldOf(streams, k); };
  dravcore::globalThreadPool().runOnAllThreads([&] {
    switch (op) {
      case 0: return dravcore::fieldGradient(f(0), f(1), f(2), f(3), scale, normalise);
      case 1: return dravcore::fieldDivergence(f(0), f(1), f(2), f(3), scale);
      case 2: return dravcore::fieldCurl(f(0), f(1), f(2), f(3), f(4), f(5), scale);
      case 3: return dravcore::fieldLaplacianCurvature(f(0), f(1), f(2), f(3), f(4), scale, false);
      case 4: return dravcore::fieldLaplacianCurvature(f(0), f(1), f(2), f(3), f(4), scale, true);
      case 7: return diffuseJobBody(streams, diffusion);
      default: return;
    }
  });
}

// "Intarg" and "FLtarg" by position; the diffusion (operation 7) reads three scalars.
enum intParam : uint32_t { kOperation, kNormalise, kIntCount };
enum floatParam : uint32_t { kScale, kDiffusionCount = 3 };

}  // namespace

CStatus VLX_FieldAnalysis_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_FieldAnalysis", true);
  vlx::addCustomInputPort(def, kPortFields, vlx::kFieldStreamType, StructAny, ContextSingleton, "Fields", "Fields");
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortIntarg, DataLong, StructAny, ContextSingleton, "Intarg", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortFLtarg, DataFloat, StructAny, ContextSingleton, "FLtarg", CValue(0.0f));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_FieldAnalysis_Init(CRef&) { return CStatus::OK; }
VLX_EXPORT CStatus VLX_FieldAnalysis_Term(CRef&) { return vlx::termStateless(); }

VLX_EXPORT CStatus VLX_FieldAnalysis_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, kPortBypass)) return CStatus::OK;
  const GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortFields);
  if (streams.size == 0 || !vlx::arrayPorts(in_ctxt, {kPortIntarg, kPortFLtarg})) return CStatus::OK;

  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kPortIntarg, kPortFLtarg, packs)) return CStatus::OK;
  vlx::warnNotFinite("[Node:FieldAnalysis]", "FLtarg", packs.floats);
  const CDataArrayView<int32_t>& intarg = packs.ints;
  const CDataArrayView<float>& fltarg = packs.floats;
  if (intarg.GetCount() < kIntCount || fltarg.GetCount() == 0) return CStatus::OK;
  const float scale = fltarg[kScale];
  dravcore::globalThreadPool().resize(0);

  // The operation and its field count.
  const uint32_t opIndex = static_cast<uint32_t>(intarg[kOperation]);
  const analysisOp_t* op = findOp(opIndex);
  if (!op || streams.size != op->fields || (opIndex == 7 && fltarg.GetCount() != kDiffusionCount)) return CStatus::OK;
  if (!dravcore::allStreamsHoldFields(streams)) {
    dravcore::logWarning("[Node:FieldAnalysis]: A connected field stream holds no field!");
    return CStatus::OK;
  }
  if (!fieldsDistinct(streams)) {
    dravcore::logWarning("[Node:FieldAnalysis]: One field is connected in two roles!");
    return CStatus::OK;
  }
  field_t scratch;
  const bool prepared = prepare(streams, *op, scratch);
  scratch.free();
  if (!prepared) {
    dravcore::logError(op->failure);
    return CStatus::OK;
  }
  if (!onOneGrid(streams)) return CStatus::OK;  // an empty reference: nothing to compute
  float diffusion[3] = {0.0f, 0.0f, 0.0f};
  if (opIndex == 7)
    for (uint32_t k = 0; k < kDiffusionCount; ++k) diffusion[k] = fltarg[k];
  runOperation(streams, opIndex, scale, intarg[kNormalise] != 0, diffusion);
  dravcore::touchStreams(streams, op->firstWritten);
  return CStatus::OK;
}
