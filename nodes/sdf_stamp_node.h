// What the two SDF stamp nodes (VLX_StampSDFScalar, VLX_StampSDFVector) share: their ports and
// the start of their evaluation, up to the parameter packs. Each node keeps its own checks of
// the packs and its own stamp.
#pragma once

#include <cstdint>

#include "core_system/garray.h"
#include "node_support/node_skeleton.h"

namespace dravcore {
class SimplexNoiseGenerator;
}  // namespace dravcore

namespace vlx {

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

}  // namespace vlx
