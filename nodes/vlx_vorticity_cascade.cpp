// VLX_VorticityCascade: vorticity confinement of a velocity given as three field streams, at a
// chosen length scale. From four voxels up the confinement runs on a coarse copy of the velocity
// (block means over a whole number of voxels) and the change is spread back over the fine voxels,
// which strengthens swirls of that size without computing them on the fine grid; below four
// voxels it runs on the fine grid itself. One evaluation is one job on the thread pool.
//
// "Fields": velocity x, y, z (x sets the grid), four work fields, and, when exactly eight streams
// are given, a multiplier of the confinement. "ScalarParameters" (exactly 4): length scale in
// world units, strength, time step, space scale. "IntegerParameters" must be an empty array.
// "Status" is always 0.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "core_system/logging.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "math/clamp.h"
#include "math/field_stream.h"
#include "math/field_stream_list.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "solver/vorticity.h"

using namespace XSI;
using dravcore::CDataField3D;
using dravcore::fieldStream_t;
using dravcore::GArray;

namespace {

using field_t = CDataField3D<float>;

using namespace vlx::vorticityCascadePorts;

// Per-instance state: the coarse copies, kept between evaluations so equal sizes reuse storage.
struct vorticityCascadeCache_t {
  field_t coarseX;
  field_t coarseY;
  field_t coarseZ;
  field_t coarseMultiplier;
};

// What every participant of the job reads.
struct vorticityCascadeContext_t {
  const float* lengthScale;
  const float* voxel;  // of velocity x
  field_t* velocityX;
  field_t* velocityY;
  field_t* velocityZ;
  field_t* work[4];
  const float* strength;
  const float* timeStep;
  const float* spaceScale;
  const field_t* fineMultiplier;  // possibly empty
  const int64_t* factor;
  vorticityCascadeCache_t* cache;
  dravcore::CThreadPool* pool;
};

// The job body, run by every participant.
void vorticityCascadeLevel(const vorticityCascadeContext_t& c) {
  dravcore::CThreadPool& pool = *c.pool;
  const bool owner = pool.currentWorkerIndex() <= 0;
  const int64_t factor = *c.factor;
  field_t* fine[3] = {c.velocityX, c.velocityY, c.velocityZ};

  // Below four voxels, or on a grid too thin for a coarse copy: confinement on the fine grid.
  const bool coarsePath =
      !(4.0f * *c.voxel > *c.lengthScale) && dravcore::effectiveBlockFactor(factor, c.velocityX->topology) >= 1;
  if (!coarsePath) {
    dravcore::Vorticity(*fine[0], *fine[1], *fine[2], *c.work[0], *c.work[1], *c.work[2], *c.work[3], *c.strength, 0,
                        *c.timeStep, *c.spaceScale, *c.fineMultiplier);
    return;
  }

  vorticityCascadeCache_t& cache = *c.cache;
  field_t* coarse[3] = {&cache.coarseX, &cache.coarseY, &cache.coarseZ};
  const bool multiplied = !c.fineMultiplier->empty();

  // Every coarse field gets its grid before any fine field gives up its block means, so a failed
  // resize leaves the velocity as it was.
  if (owner) {
    bool fitted = true;
    for (int a = 0; a < 3; ++a) fitted = fitted && dravcore::fitCoarseField(factor, *fine[a], *coarse[a]);
    if (multiplied) fitted = fitted && dravcore::fitCoarseField(factor, *c.fineMultiplier, cache.coarseMultiplier);
    if (!fitted) {
      dravcore::logError("[FieldHWL]: Unable to resize output field!");
      pool.setAllSlotFlags();
    }
  }
  pool.barrier();
  if (pool.testAndClearAbort()) return;

  for (int a = 0; a < 3; ++a) {
    const bool ok = dravcore::FieldHWL(factor, *fine[a], *coarse[a]);
    pool.barrier();
    if (!ok) return;
  }
  if (multiplied) {
    const bool ok = dravcore::FieldHWLCascade(factor, *c.fineMultiplier, cache.coarseMultiplier);
    pool.barrier();
    if (!ok) return;
  }
  if (owner)
    for (field_t* w : c.work) w->matchTopology(cache.coarseX);
  pool.barrier();
  dravcore::Vorticity(cache.coarseX, cache.coarseY, cache.coarseZ, *c.work[0], *c.work[1], *c.work[2], *c.work[3],
                      *c.strength, 0, *c.timeStep, *c.spaceScale, cache.coarseMultiplier);
  pool.barrier();
  for (int a = 0; a < 3; ++a) {
    dravcore::addCoarseField(*fine[a], *coarse[a]);
    pool.barrier();
  }
  if (owner)
    for (field_t* w : c.work) w->matchTopology(*c.velocityX);
}

// Prepares the fields and runs the job; every stream is stamped once the job ran.
void vorticityCascade(vorticityCascadeCache_t& cache, const GArray<fieldStream_t*>& streams, float lengthScale,
                      float strength, float timeStep, float spaceScale) {
  dravcore::CThreadPool& pool = dravcore::globalThreadPool();
  pool.resize(0);
  field_t* f[7];
  for (int k = 0; k < 7; ++k) f[k] = streams[k]->field.get();
  for (int k = 0; k < 3; ++k)
    if (!f[k] || f[k]->empty()) return;

  const dravcore::fieldTopology_t grid = f[0]->topology;
  field_t scratch;  // "voxel_grid"
  field_t fineMultiplier;
  bool ok = f[3] && f[4] && f[5] && f[6];
  if (ok) {
    // Work field 3 lends its storage to the resizes that keep content, so it takes its own grid
    // after them; its name is kept.
    const std::string workName(f[3]->name);
    ok = f[1]->resizeFrom(&grid, f[3], true) && ok;
    ok = f[2]->resizeFrom(&grid, f[3], true) && ok;
    field_t* multiplier = streams.size == 8 ? streams[7]->field.get() : nullptr;
    if (multiplier && !multiplier->empty()) {
      ok = multiplier->resizeFrom(&grid, f[3], true) && ok;
      ok = ok && fineMultiplier.copyFrom(*multiplier, "voxel_grid_copy");
    } else {
      cache.coarseMultiplier.free();
    }
    for (int k = 3; k < 7; ++k) ok = f[k]->resizeFrom(&grid, &scratch, false) && ok;
    f[3]->setName(workName.c_str());
  }
  if (!ok) {
    dravcore::logWarning("[Node:VorticityCascade]: Unable to match fields topology!");
    scratch.free();
    fineMultiplier.free();
    return;
  }

  // Blocks wider than any grid are clamped by FieldHWL; keep the conversion in range.
  const float blocks = lengthScale / grid.voxel;
  const int64_t factor = blocks < 9.0e18f ? static_cast<int64_t>(blocks) : int64_t(1) << 62;
  const vorticityCascadeContext_t context{
      &lengthScale, &grid.voxel,     f[0],    f[1],   f[2], {f[3], f[4], f[5], f[6]}, &strength, &timeStep,
      &spaceScale,  &fineMultiplier, &factor, &cache, &pool};
  pool.runOnAllThreads([&context] { vorticityCascadeLevel(context); });

  dravcore::touchStreams(streams);
  scratch.free();
  fineMultiplier.free();
}

const vlx::nodeLife_t kLife{"VorticityCascade", vlx::kPlainTexts, vlx::kStopPoolOnTerm};

// "ScalarParameters" by position; "IntegerParameters" is empty.
enum floatParam : uint32_t { kLengthScale, kStrength, kTimeStep, kSpaceScale, kFloatCount };

}  // namespace

CStatus VLX_VorticityCascade_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_VorticityCascade", true);
  vlx::addCustomInputPort(def, kPortFields, vlx::kFieldStreamType, StructAny, ContextSingleton, "Fields", "Fields");
  vlx::addInputPort(def, kPortBypass, DataBool, StructSingle, ContextSingleton, "Bypass", CValue(false));
  vlx::addInputPort(def, kPortIntegers, DataLong, StructAny, ContextSingleton, "IntegerParameters", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortScalars, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  vlx::addStatusOutput(def);
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_VorticityCascade_Init(CRef& in_ctxt) {
  return vlx::initState(in_ctxt, kLife, []() -> vorticityCascadeCache_t* {
    void* block = dravcore::alignedAlloc(sizeof(vorticityCascadeCache_t));
    return block ? new (block) vorticityCascadeCache_t() : nullptr;
  });
}

VLX_EXPORT CStatus VLX_VorticityCascade_Evaluate(ICENodeContext& in_ctxt) {
  if (!vlx::beginStatusEvaluation(in_ctxt, kPortBypass)) return CStatus::OK;
  const GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(in_ctxt, kPortFields);
  if (streams.size < 7) return CStatus::OK;
  vorticityCascadeCache_t* cache = vlx::stateOnEval<vorticityCascadeCache_t>(in_ctxt, kLife);
  if (!cache) return CStatus::Fail;
  if (!vlx::arrayPorts(in_ctxt, {kPortIntegers, kPortScalars}, kLife.tag)) return CStatus::OK;
  vlx::parameterPacks_t packs;
  if (!vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortScalars, packs)) return CStatus::OK;
  vlx::warnNotFinite("[Node:VorticityCascade]", "ScalarParameters", packs.floats);
  if (packs.floats.GetCount() != kFloatCount || packs.ints.GetCount() != 0) return CStatus::OK;
  const field_t* velocityX = streams[0]->field.get();
  if (!velocityX || velocityX->empty()) return CStatus::OK;

  // Negative or NaN length scales count as 0, infinite ones as FLT_MAX.
  const float lengthScale = dravcore::clampMin(packs.floats[kLengthScale], 0.0f);
  vorticityCascade(*cache, streams, lengthScale, packs.floats[kStrength], packs.floats[kTimeStep],
                   packs.floats[kSpaceScale]);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_VorticityCascade_Term(CRef& in_ctxt) {
  return vlx::termState<vorticityCascadeCache_t>(in_ctxt, kLife, [](vorticityCascadeCache_t* state) {
    state->coarseX.free();
    state->coarseY.free();
    state->coarseZ.free();
    state->coarseMultiplier.free();
    state->~vorticityCascadeCache_t();
    dravcore::alignedFree(state);
  });
}
