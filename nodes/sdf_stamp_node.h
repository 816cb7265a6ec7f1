// What the two SDF stamp nodes (VLX_StampSDFScalar, VLX_StampSDFVector) share: their ports and
// the start of their evaluation, up to the parameter packs. Each node keeps its own checks of
// the packs and its own stamp.
#pragma once

#include <cstdint>
#include <string>

#include "core_system/garray.h"
#include "math/vec.h"
#include "node_support/node_skeleton.h"

namespace dravcore {
class SimplexNoiseGenerator;
}  // namespace dravcore

namespace vlx {

// The "StringParameters" text: the attribute or source the stamp reads.
std::string sdfStampSourceName(const XSI::ICENodeContext& ctx);

// Registers the node `name`: Bypass, Fields (any structure), SDF, IntegerParameters,
// ScalarParameters, StringParameters and Status.
XSI::CStatus registerSdfStampNode(XSI::PluginRegistrar& reg, const char* name);

// The inputs of one stamp evaluation; the objects are borrowed.
struct sdfStampInputs_t {
  dravcore::SimplexNoiseGenerator* generator = nullptr;
  dravcore::GArray<dravcore::fieldStream_t*> fields;
  dravcore::GArray<dravcore::sdfStream_t*> sdfs;
  parameterPacks_t packs;
};

// The evaluation's start: the Status prologue with the state, exactly `fieldCount` field
// streams, an SDF stream, the two parameter ports as arrays (else the warning line) and their
// packs, whose floats are checked for finite values. False when Evaluate returns `status`.
bool beginSdfStamp(XSI::ICENodeContext& ctx, const nodeLife_t& life, int64_t fieldCount, sdfStampInputs_t& in,
                   XSI::CStatus& status);

// The parameter arrays of both stamps. "IntegerParameters": op, expand, octaves.
// "ScalarParameters": the window f0 .. f3, what the node adds (the vector stamp's constant),
// then from the node's refit position on the refit voxel size and box, the noise amount,
// frequency and time (a box corner takes three places).
enum sdfStampInt : uint32_t { kStampOp, kStampExpand, kStampOctaves, kStampIntCount };
enum sdfStampWindow : uint32_t { kStampF0, kStampF1, kStampF2, kStampF3, kStampWindowCount };
enum sdfStampRefit : uint32_t {
  kRefitVoxel,
  kRefitBoxMin,
  kRefitBoxMax = kRefitBoxMin + 3,
  kRefitAmount = kRefitBoxMax + 3,
  kRefitFrequency,
  kRefitTime,
  kRefitCount
};

// Fills what both stamps' parameters share from the packs (refit values from `refitAt` on)
// and the source name from "StringParameters".
template <class Params>
void readSdfStampParams(const XSI::ICENodeContext& ctx, const sdfStampInputs_t& in, uint32_t refitAt, Params& p) {
  const XSI::CDataArrayView<int32_t>& i = in.packs.ints;
  const XSI::CDataArrayView<float>& f = in.packs.floats;
  const auto vec = [&](uint32_t k) { return dravcore::vec3_t<float>(f[k], f[k + 1], f[k + 2]); };
  p.op = i[kStampOp];
  p.expand = i[kStampExpand] != 0;
  p.octaves = i[kStampOctaves];
  p.f0 = f[kStampF0];
  p.f1 = f[kStampF1];
  p.f2 = f[kStampF2];
  p.f3 = f[kStampF3];
  p.voxel = f[refitAt + kRefitVoxel];
  p.boxMin = vec(refitAt + kRefitBoxMin);
  p.boxMax = vec(refitAt + kRefitBoxMax);
  p.amount = f[refitAt + kRefitAmount];
  p.frequency = f[refitAt + kRefitFrequency];
  p.time = f[refitAt + kRefitTime];
  p.name = sdfStampSourceName(ctx);
}

}  // namespace vlx
