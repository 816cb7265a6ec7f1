// VLX_SolveMultipleScattering: builds, per colour channel, a multiple-scattering medium over
// channel extracts of the absorption, light and scattering inputs, and joins the three into
// one colour medium. It computes no voxels: the result maps (fields 0..2) and the shared
// absorption and swap maps (fields 3 and 4) are filled when a consumer prepares the graph.
// Whenever the inputs do not make a graph, the output is a Null colour medium.
#include <cmath>
#include <new>

#include "core_system/garray.h"
#include "core_system/logging.h"
#include "core_system/memory_budget.h"
#include "core_system/thread_pool.h"
#include "math/field3d.h"
#include "math/field_limits.h"
#include "math/field_stream.h"
#include "math/field_voxel_size.h"
#include "mediums/mediums.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"

using namespace XSI;
using dravcore::fieldStream_t;
using dravcore::GArray;
using dravcore::mediumStream_t;
using namespace dravcore::mediums;

namespace {

using namespace vlx::solveMultipleScatteringPorts;

// "ScalarParameters" by position: per colour channel (r, g, b) the scatter distance and the
// largest blend, then the values all channels share.
enum floatParam : uint32_t {
  kScatterDistance,
  kMaxBlend = kScatterDistance + 3,
  kAbsorptionScale = kMaxBlend + 3,
  kPreSmoothDistance,
  kPostSmoothDistance,
  kUnread,  // position 9 is not read
  kVoxelSize,
  kScalarCount
};
constexpr int64_t kFieldCount = 5;

// The root of the first stream on a colour port; null when none is connected or its root is empty.
const mdVectorBase_t* firstRoot(const ICENodeContext& ctx, uint32_t port) {
  const GArray<mediumStream_t*> streams = vlx::getColorMediumInputs(ctx, port);
  return streams.size > 0 ? streams[0]->colourRoot() : nullptr;
}

// The three channels' mediums joined into one colour medium; null when any allocation fails.
mdVectorBase_t* buildGraph(const mdVectorBase_t* absorption, const mdVectorBase_t* light,
                           const mdVectorBase_t* scattering, const vlx::parameterPacks_t& packs, float voxel,
                           const dravcore::bbox_t<float>& box, const GArray<fieldStream_t*>& fields) {
  scalarInput_t channels[3];
  for (uint64_t c = 0; c < 3; ++c) {
    const scalarInput_t a(create<mdVector2Scalar>(absorption, c));
    const scalarInput_t l(create<mdVector2Scalar>(light, c));
    const scalarInput_t s(create<mdVector2Scalar>(scattering, c));
    if (!a || !l || !s) return nullptr;
    scatterParams_t p;
    p.scatterDistance = packs.floats[kScatterDistance + c];
    p.maxBlend = packs.floats[kMaxBlend + c];
    p.absorptionScale = packs.floats[kAbsorptionScale];
    p.preSmoothDistance = packs.floats[kPreSmoothDistance];
    p.postSmoothDistance = packs.floats[kPostSmoothDistance];
    channels[c].reset(create<mdMultipleScattering>(a.get(), s.get(), l.get(), voxel, box, fields[c]->field,
                                                   fields[3]->field, fields[4]->field, p));
    if (!channels[c]) return nullptr;
  }
  return create<md3Scalar2Vector>(channels[0].get(), channels[1].get(), channels[2].get());
}

const vlx::nodeLife_t kLife{"MScatter", vlx::kFatalTextsWideTerm, vlx::kStopPoolOnTerm};

}  // namespace

CStatus VLX_SolveMultipleScattering_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_SolveMultipleScattering", true);
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortIntegers, DataLong, StructAny, ContextSingleton, "IntegerParameters", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortScalars, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  vlx::addInputPort(def, kPortStrings, DataString, StructAny, ContextSingleton, "StringParameters");
  const char* mediums[] = {"AbsorptionMedium", "LightMedium", "ScatteringMedium"};
  for (uint32_t k = 0; k < 3; ++k)
    vlx::addCustomInputPort(def, kPortAbsorption + k, vlx::kColorMediumType, StructSingle, ContextSingleton, mediums[k],
                            mediums[k]);
  vlx::addCustomInputPort(def, kPortFields, vlx::kFieldStreamType, StructAny, ContextSingleton, "Fields", "Fields");
  vlx::addCustomOutputPort(def, kPortOut, vlx::kColorMediumType, StructSingle, ContextSingleton, "OutLightMedium",
                           "OutLightMedium");
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_SolveMultipleScattering_Init(CRef& in_ctxt) {
  return vlx::initState(in_ctxt, kLife, [] { return new (std::nothrow) mediumStream_t(mediumStream_t::kColour); });
}

VLX_EXPORT CStatus VLX_SolveMultipleScattering_Evaluate(ICENodeContext& in_ctxt) {
  if (in_ctxt.GetEvaluatedOutputPortID() != kPortOut) return CStatus::OK;
  auto* stream = vlx::stateOnEval<mediumStream_t>(in_ctxt, kLife);
  if (!stream) return CStatus::Fail;
  vlx::writeCustomOutput(in_ctxt, stream);
  dravcore::setColourMedium(*stream, create<mdVectorNull_t>());  // every early return leaves Null

  if (!vlx::arrayPorts(in_ctxt, {kPortIntegers, kPortScalars}, kLife.tag)) return CStatus::OK;
  if (vlx::readBool(in_ctxt, kPortBypass, false)) return CStatus::OK;
  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortScalars, packs)) return CStatus::OK;
  CDataArray2D<CString> strings(in_ctxt, kPortStrings);  // read, not used
  if (packs.floats.GetCount() != kScalarCount) return CStatus::OK;

  const mdVectorBase_t* absorption = firstRoot(in_ctxt, kPortAbsorption);
  const mdVectorBase_t* light = firstRoot(in_ctxt, kPortLight);
  const mdVectorBase_t* scattering = firstRoot(in_ctxt, kPortScattering);
  if (!absorption || !light || !scattering) return CStatus::OK;

  const GArray<fieldStream_t*> fields = vlx::getFieldRefInputs(in_ctxt, kPortFields);
  if (fields.size != kFieldCount) {
    dravcore::logWarning("[Node:MScatter]: No field to store light map to!");
    return CStatus::OK;
  }

  const float v = packs.floats[kVoxelSize];
  const float voxel = v > dravcore::kFieldSmallestVoxel ? v : dravcore::kFieldSmallestVoxel;
  dravcore::bbox_t<float> box = absorption->bounds();
  dravcore::bboxUnion(box, light->bounds());
  if (!isValidBox(box)) return CStatus::OK;
  // The three result maps and the two shared work maps will take the box's grid, aligned to 4
  // voxels as the maps are.
  dravcore::voxelBounds_t grid;
  if (dravcore::boxToVoxelBounds(voxel, box.min, box.max, grid, 4) &&
      !dravcore::memoryEstimate_t()
           .add(kFieldCount, dravcore::gridVoxelCount(grid), sizeof(float))
           .check("[Node:MScatter]"))
    return CStatus::OK;

  dravcore::setColourMedium(*stream, buildGraph(absorption, light, scattering, packs, voxel, box, fields));
  for (fieldStream_t* f : fields) f->touch();
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_SolveMultipleScattering_Term(CRef& in_ctxt) {
  return vlx::termState<mediumStream_t>(in_ctxt, kLife, [](mediumStream_t* state) {
    delete state;  // destroys the root
  });
}
