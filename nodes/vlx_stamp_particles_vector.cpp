// VLX_StampParticlesVector: stamps particle vectors (typically velocities) into the three
// fields of "FieldX", "FieldY", "FieldZ" as spheres: value (from the "value end" parameter at
// the centre to "value start" at the surface) times the particle's vector, plus curl noise,
// or with the world-position flag each voxel's own world position; set (mode 0) or added.
// With "expand" each field first grows to cover the particles within the limits, through the
// "Aux" field; a growth that cannot be allocated is reported and leaves the field as it was.
// All four streams are stamped after every run.
//
// "IntegerParameters": mode, expand, octaves, world position.
// "ScalarParameters": value start, value end, expansion voxel size, lower limit x y z,
// upper limit x y z, noise amount, noise frequency, time. "StringParameters" is not read.
#include <new>

#include "core_system/logging.h"
#include "core_system/thread_pool.h"
#include "math/field_stream.h"
#include "math/particle_stamp.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "nodes/particle_ports.h"

using namespace XSI;
using dravcore::fieldStream_t;
using dravcore::GArray;
using dravcore::vec3_t;

namespace {

using namespace vlx::stampParticlesVectorPorts;
const char* const kFieldPorts[4] = {"FieldX", "FieldY", "FieldZ", "Aux"};
static_assert(sizeof(CVector3f) == sizeof(vec3_t<float>), "vectors are three packed floats");

using vlx::readParticles;

const vlx::nodeLife_t kLife{"StampParticlesVector", vlx::kFatalTexts, vlx::kStopPoolOnTerm};

// "IntegerParameters" and "ScalarParameters" by position; a box corner takes three places.
enum intParam : uint32_t { kMode, kExpand, kOctaves, kWorldPosition, kIntCount };
enum floatParam : uint32_t {
  kValueStart,
  kValueEnd,
  kGrowthVoxel,
  kGrowthMin,
  kGrowthMax = kGrowthMin + 3,
  kNoiseAmount = kGrowthMax + 3,
  kFrequency,
  kTime,
  kFloatCount
};

}  // namespace

CStatus VLX_StampParticlesVector_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_StampParticlesVector", true);
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  for (uint32_t port = kPortFieldX; port <= kPortAux; ++port)
    vlx::addCustomInputPort(def, port, vlx::kFieldStreamType, StructSingle, ContextSingleton, kFieldPorts[port],
                            kFieldPorts[port]);
  vlx::addInputPort(def, kPortPositions, DataVector3, StructAny, ContextSingleton, "PointPosition");
  vlx::addInputPort(def, kPortRadii, DataFloat, StructAny, ContextSingleton, "PointRadius", CValue(1.0f));
  vlx::addInputPort(def, kPortData, DataVector3, StructAny, ContextSingleton, "PointData", CValue(1.0f));
  vlx::addInputPort(def, kPortIntegers, DataLong, StructAny, ContextSingleton, "IntegerParameters", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortScalars, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  vlx::addInputPort(def, kPortStrings, DataString, StructSingle, ContextSingleton, "StringParameters");
  def.AddOutputPort(kPortStatus, vlx::kPortGroup, DataLong, StructSingle, ContextSingleton, "Status", "Status")
      .AssertSucceeded("");
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_StampParticlesVector_Init(CRef& in_ctxt) {
  return vlx::initState<dravcore::SimplexNoiseGenerator>(in_ctxt, kLife);
}

VLX_EXPORT CStatus VLX_StampParticlesVector_Evaluate(ICENodeContext& in_ctxt) {
  const vlx::evaluation_t<dravcore::SimplexNoiseGenerator> ev =
      vlx::beginEvaluation<dravcore::SimplexNoiseGenerator>(in_ctxt, kLife, kPortBypass, kPortStatus);
  if (!ev.state) return ev.status;
  dravcore::SimplexNoiseGenerator* generator = ev.state;

  GArray<fieldStream_t*> streams;
  for (uint32_t port = kPortFieldX; port <= kPortAux; ++port)
    for (fieldStream_t* s : vlx::getFieldRefInputs(in_ctxt, port)) streams.push_back(s);
  if (streams.size != 4) return CStatus::OK;
  if (!vlx::arrayPorts(in_ctxt, {kPortIntegers, kPortScalars}, kLife.tag)) return CStatus::OK;
  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortScalars, packs)) return CStatus::OK;
  vlx::warnNotFinite("[Node:StampParticlesVector]", "ScalarParameters", packs.floats);
  const CDataArrayView<int32_t>& I = packs.ints;
  const CDataArrayView<float>& S = packs.floats;
  if (S.GetCount() != kFloatCount || I.GetCount() != kIntCount) return CStatus::OK;

  dravcore::vectorStampJob_t job{};
  job.mode = I[kMode];
  job.expand = I[kExpand] != 0;
  job.octaves = I[kOctaves];
  job.worldPosition = I[kWorldPosition] != 0;
  job.valueStart = S[kValueStart];
  job.valueEnd = S[kValueEnd];
  job.growth.voxel = S[kGrowthVoxel];
  job.growth.min = vec3_t<float>(S[kGrowthMin], S[kGrowthMin + 1], S[kGrowthMin + 2]);
  job.growth.max = vec3_t<float>(S[kGrowthMax], S[kGrowthMax + 1], S[kGrowthMax + 2]);
  job.noiseAmount = S[kNoiseAmount];
  job.frequency = S[kFrequency];
  job.time = S[kTime];

  if (!readParticles<CVector3f>(in_ctxt, kPortPositions, job.positions) ||
      !readParticles<float>(in_ctxt, kPortRadii, job.radii) || !readParticles<CVector3f>(in_ctxt, kPortData, job.data))
    return CStatus::OK;
  job.count = job.positions.count;
  if (job.count == 0 || job.radii.count != job.count || job.data.count != job.count) return CStatus::OK;
  for (int k = 0; k < 3; ++k) job.fields[k] = streams[k]->field.get();
  job.scratch = streams[3]->field.get();
  if (!job.fields[0] || !job.fields[1] || !job.fields[2] || !job.scratch) return CStatus::OK;

  dravcore::stampParticlesVector(*generator, job);
  for (fieldStream_t* s : streams) s->touch();
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_StampParticlesVector_Term(CRef& in_ctxt) {
  return vlx::termState<dravcore::SimplexNoiseGenerator>(in_ctxt, kLife);
}
