// VLX_StampParticlesScalar: stamps particles into the field of "Field" as spheres whose value
// runs from "ValueEnd" at the centre to "ValueStart" at the surface, times the particle's
// data value, optionally modulated by simplex noise, under one of eight application modes
// ("AppMode": 0 Set, 1 Add, 2 Sub, 3 Mul, 4 Div, 5 Min, 6 Max, 7 clear where the value is 0).
// With "ExpandField" the field first grows to cover the particles within the limits, its old
// content resampled through the "Aux" field; a growth that cannot be allocated is reported
// and leaves the field as it was. Both streams are stamped after every run.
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

using namespace vlx::stampParticlesScalarPorts;
// Init, Evaluate and Term all pass this one descriptor, so the per-instance state that Init
// creates, Evaluate fetches and Term releases is always looked up under the same tag.
const vlx::nodeLife_t kLife{"StampParticlesScalar", vlx::kFatalTexts, vlx::kStopPoolOnTerm};
// Positions are read as CVector3f and handed to the stamp as three-float vectors, so the build
// stops here if the two types ever differ in size.
static_assert(sizeof(CVector3f) == sizeof(vec3_t<float>), "positions are three packed floats");

using vlx::readSingle;
using vlx::readVector;

using vlx::readParticles;

}  // namespace

// Unconnected ports show the defaults given here: radius 1, data 1, AppMode 1 (Add), ExpandField
// on, expansion voxel 0.5, Scale 0.1 and one octave.
CStatus VLX_StampParticlesScalar_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_StampParticlesScalar", true);
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addCustomInputPort(def, kPortField, vlx::kFieldStreamType, StructSingle, ContextSingleton, "Field", "Field");
  vlx::addCustomInputPort(def, kPortAux, vlx::kFieldStreamType, StructSingle, ContextSingleton, "Aux", "Aux");
  vlx::addInputPort(def, kPortPositions, DataVector3, StructAny, ContextSingleton, "PointPositionArray");
  vlx::addInputPort(def, kPortRadii, DataFloat, StructAny, ContextSingleton, "PointRadiusArray", CValue(1.0f));
  vlx::addInputPort(def, kPortData, DataFloat, StructAny, ContextSingleton, "PointDataArray", CValue(1.0f));
  vlx::addInputPort(def, kPortValueStart, DataFloat, StructSingle, ContextSingleton, "ValueStart", CValue(1.0f));
  vlx::addInputPort(def, kPortValueEnd, DataFloat, StructSingle, ContextSingleton, "ValueEnd", CValue(1.0f));
  vlx::addInputPort(def, kPortAppMode, DataLong, StructSingle, ContextSingleton, "AppMode", CValue(int32_t(1)));
  vlx::addInputPort(def, kPortExpandField, DataBool, StructSingle, ContextSingleton, "ExpandField", CValue(true));
  vlx::addInputPort(def, kPortExpandVoxelSize, DataFloat, StructSingle, ContextSingleton, "ExpandVoxelSize",
                    CValue(0.5f));
  vlx::addInputPort(def, kPortExpandMinPos, DataVector3, StructSingle, ContextSingleton, "ExpandMinPos");
  vlx::addInputPort(def, kPortExpandMaxPos, DataVector3, StructSingle, ContextSingleton, "ExpandMaxPos");
  vlx::addInputPort(def, kPortScale, DataFloat, StructSingle, ContextSingleton, "Scale", CValue(0.1f));
  vlx::addInputPort(def, kPortNoiseAmount, DataFloat, StructSingle, ContextSingleton, "NoiseAmount", CValue(0.0f));
  vlx::addInputPort(def, kPortTime, DataFloat, StructSingle, ContextSingleton, "Time", CValue(0.0f));
  vlx::addInputPort(def, kPortNbOctaves, DataLong, StructSingle, ContextSingleton, "NbOctaves", CValue(int32_t(1)));
  def.AddOutputPort(kPortStatus, vlx::kPortGroup, DataLong, StructSingle, ContextSingleton, "Status", "Status")
      .AssertSucceeded("");
  return vlx::registerNode(reg, def);
}

// The noise cache made here lives across evaluations and is handed to every stamping run of this
// node instance.
VLX_EXPORT CStatus VLX_StampParticlesScalar_Init(CRef& in_ctxt) {
  return vlx::initState<dravcore::noiseNodeCache_t>(in_ctxt, kLife);
}

VLX_EXPORT CStatus VLX_StampParticlesScalar_Evaluate(ICENodeContext& in_ctxt) {
  // The helper is given the Bypass and Status ports; when it yields no state, the evaluation ends
  // with whatever status it chose.
  const vlx::evaluation_t<dravcore::noiseNodeCache_t> ev =
      vlx::beginEvaluation<dravcore::noiseNodeCache_t>(in_ctxt, kLife, kPortBypass, kPortStatus);
  if (!ev.state) return ev.status;
  dravcore::noiseNodeCache_t* cache = ev.state;

  // Aux is appended after Field, so index 0 is the stamp target and index 1 the scratch used for
  // resampling; anything other than exactly two streams stamps nothing.
  GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortField);
  for (fieldStream_t* s : vlx::getFieldRefInputs(in_ctxt, kPortAux)) streams.push_back(s);
  if (streams.size != 2 || !vlx::arrayPorts(in_ctxt, {kPortPositions, kPortRadii, kPortData})) return CStatus::OK;

  // Value-initialised, so any member not set below starts at zero.
  dravcore::scalarStampJob_t job{};
  if (!readParticles<CVector3f>(in_ctxt, kPortPositions, job.positions) ||
      !readParticles<float>(in_ctxt, kPortRadii, job.radii) || !readParticles<float>(in_ctxt, kPortData, job.data))
    return CStatus::OK;
  job.count = job.positions.count;
  // Radius and data must give one entry per position; an empty particle set or a count mismatch
  // returns before any field is changed or touched.
  if (job.count == 0 || job.radii.count != job.count || job.data.count != job.count) return CStatus::OK;
  job.target = streams[0]->field.get();
  job.scratch = streams[1]->field.get();
  // A stream without a field also ends the run untouched.
  if (!job.target || !job.scratch) return CStatus::OK;

  // The third argument is only the fallback for a failed read, and it differs from the registered
  // default: 0 octaves instead of 1, AppMode 0 (Set) instead of 1 (Add), ExpandField off instead
  // of on.
  job.octaves = readSingle<int32_t>(in_ctxt, kPortNbOctaves, 0);
  job.noiseAmount = readSingle<float>(in_ctxt, kPortNoiseAmount, 0.0f);
  job.time = readSingle<float>(in_ctxt, kPortTime, 0.0f);
  job.scale = readSingle<float>(in_ctxt, kPortScale, 0.0f);
  job.appMode = readSingle<int32_t>(in_ctxt, kPortAppMode, 0);
  job.valueStart = readSingle<float>(in_ctxt, kPortValueStart, 0.0f);
  job.valueEnd = readSingle<float>(in_ctxt, kPortValueEnd, 0.0f);
  job.expand = readSingle<bool>(in_ctxt, kPortExpandField, false);
  job.growth.voxel = readSingle<float>(in_ctxt, kPortExpandVoxelSize, 0.0f);
  job.growth.min = readVector(in_ctxt, kPortExpandMinPos);
  job.growth.max = readVector(in_ctxt, kPortExpandMaxPos);
  {
    const char* const tag = "[Node:StampParticlesScalar]";
    // The checks are chained with &&, so ExpandMinPos is checked only when the scalar check
    // returns true, and ExpandMaxPos only when both did; either way the values reach the stamp
    // unchanged.
    if (vlx::warnNotFinite(tag, {{"NoiseAmount", job.noiseAmount},
                                 {"Time", job.time},
                                 {"Scale", job.scale},
                                 {"ValueStart", job.valueStart},
                                 {"ValueEnd", job.valueEnd},
                                 {"ExpandVoxelSize", job.growth.voxel}}) &&
        vlx::warnNotFinite(tag, "ExpandMinPos", job.growth.min))
      vlx::warnNotFinite(tag, "ExpandMaxPos", job.growth.max);
  }

  // Field growth, resampling through the scratch field and the mode are all handled inside this
  // call.
  dravcore::stampParticlesScalar(*cache, job);
  // Both streams are touched whatever the stamp did, because the scratch field may have served as
  // the resampling buffer.
  streams[0]->touch();
  streams[1]->touch();
  return CStatus::OK;
}

// Releases the noise cache that Init created under the same descriptor.
VLX_EXPORT CStatus VLX_StampParticlesScalar_Term(CRef& in_ctxt) {
  return vlx::termState<dravcore::noiseNodeCache_t>(in_ctxt, kLife);
}
