// VLX_Medium: builds one medium of a graph per evaluation. "MediumID" (0..10) and the two
// parameter arrays choose the class; the inputs are other nodes' medium streams and field
// streams, which every built medium clones (fields are referenced weakly). The node owns one
// scalar and one colour stream and publishes their addresses on its two outputs.
//
// An input stream with an empty root makes the medium built on it empty as well (a null root
// is published); a row whose counts are not met leaves the output and the streams alone.
#include <cmath>
#include <cstdint>
#include <new>
#include <string>

#include "core_system/garray.h"
#include "core_system/logging.h"
#include "math/clamp.h"
#include "math/field_stream.h"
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

using namespace vlx::mediumPorts;

// "IntegerParameters" by position: one operation or channel, or the noise's three.
enum intParam : uint32_t { kOp = 0, kChannel = 0, kNoiseType = 0, kNoiseSeed, kNoiseOctaves, kNoiseInts };
// "ScalarParameters" by position, per row: one value (a constant, a field's multiplier, an
// operation's weight or parameter) or a colour's three.
enum valueParam : uint32_t { kValue, kValueCount, kColour = 0, kColourCount = 3 };
// The table rows: range, multiplier, then the entries (the colour table: all reds, all greens,
// all blues).
enum tableParam : uint32_t {
  kTableLow,
  kTableHigh,
  kTableMultiplier,
  kTableEntries,
  kTableSize = 128,
  kScalarTableCount = kTableEntries + kTableSize,
  kColourTableCount = kTableEntries + 3 * kTableSize
};
enum noiseParam : uint32_t {
  kNoiseMinimum,
  kNoiseMaximum,
  kNoiseW,
  kNoiseFrequency,  // three values
  kNoiseGain = kNoiseFrequency + 3,
  kNoiseLacunarity,
  kNoiseFloats
};
enum blackbodyParam : uint32_t { kBodyLow, kBodyHigh, kBodyGamma, kBodyBlend, kBodyMultiplier, kBodyFloats };

struct mediumNodeState_t {
  mediumStream_t scalar{mediumStream_t::kScalar};
  mediumStream_t colour{mediumStream_t::kColour};
};

// What the evaluation collected: medium roots (possibly null), fields and the parameters.
struct nodeInputs_t {
  GArray<mediumStream_t*> scalars, colours;
  GArray<fieldStream_t*> fields;
  vlx::parameterPacks_t packs;

  uint32_t ints() const { return packs.ints.GetCount(); }
  uint32_t floats() const { return packs.floats.GetCount(); }
  int32_t i(uint32_t k) const { return packs.ints[k]; }
  float f(uint32_t k) const { return packs.floats[k]; }
  const mdScalarBase_t* s(int64_t k) const { return scalars[k]->scalarRoot(); }
  const mdVectorBase_t* c(int64_t k) const { return colours[k]->colourRoot(); }
  std::shared_ptr<dravcore::fieldGrid_t> field(int64_t k) const { return fields[k]->field; }
};

// A count a row asks for: at least `least` and at most `most`.
struct need_t {
  int64_t least, most;
};
constexpr need_t kAny{0, INT64_MAX};
constexpr need_t exactly(int64_t n) { return {n, n}; }
constexpr need_t atLeast(int64_t n) { return {n, INT64_MAX}; }
constexpr bool fits(need_t need, int64_t count) { return count >= need.least && count <= need.most; }

// One medium kind of an output: its MediumID, what it needs of the parameters and inputs, its
// builder and the check that names a parameter whose results are not finite numbers (the index
// into ScalarParameters, or -1). A row without a builder publishes the stream unchanged.
template <class Medium>
struct mediumKind_t {
  int32_t id;
  need_t ints, floats, scalars, colours, fields;
  Medium* (*build)(const nodeInputs_t& in);
  int (*firstNonFinite)(const nodeInputs_t& in, const Medium* built);
};
using scalarKind_t = mediumKind_t<mdScalarBase_t>;
using colourKind_t = mediumKind_t<mdVectorBase_t>;

constexpr int32_t kMediumIds = 11;  // MediumID is clamped to 0..10

uint64_t opCode(const nodeInputs_t& in) { return static_cast<uint64_t>(static_cast<int64_t>(in.i(kOp))); }
bool isMinOrMax(uint64_t op) { return op == kMathMin || op == kMathMax; }

// The parameter checks' pieces. Results of ordinary inputs (values from -2 to 2) through a
// row's parameters decide; table rows check every weighted entry.
const float kOrdinaryInputs[] = {-2.0f, -1.0f, 0.0f, 1.0f, 2.0f};

// The first of `count` parameters from `first` that times `by` is not a finite number, or -1.
int firstScaledNonFinite(const nodeInputs_t& in, uint32_t first, uint32_t count, float by) {
  for (uint32_t k = first; k < first + count && k < in.floats(); ++k)
    if (!std::isfinite(in.f(k) * by)) return static_cast<int>(k);
  return -1;
}

// A range whose width is not a finite number blames its upper end.
int rangeNonFinite(const nodeInputs_t& in, uint32_t low, uint32_t high) {
  return std::isfinite(in.f(high) - in.f(low)) ? -1 : static_cast<int>(high);
}

// The operation's weight (kValue), blamed only where a weight of 1 gives a finite number (not a
// division by 0).
int weightNonFinite(const nodeInputs_t& in, binaryOp8_t fn) {
  const float w = in.f(kValue);
  const auto at = [&](float a, float b, float x) {
    return fn(dravcore::avxsf(a), dravcore::avxsf(b), dravcore::avxsf(x))[0];
  };
  for (float a : kOrdinaryInputs)
    for (float b : kOrdinaryInputs)
      if (std::isfinite(at(a, b, 1.0f)) && !std::isfinite(at(a, b, w))) return kValue;
  return -1;
}

// A look-up table: its range, then each entry times the multiplier; of an entry and the
// multiplier the larger is named.
int tableNonFinite(const nodeInputs_t& in, uint32_t entries) {
  const int range = rangeNonFinite(in, kTableLow, kTableHigh);
  if (range >= 0) return range;
  const float weight = in.f(kTableMultiplier);
  const int entry = firstScaledNonFinite(in, kTableEntries, entries, weight);
  if (entry < 0) return -1;
  return std::isfinite(in.f(entry)) && std::fabs(weight) > std::fabs(in.f(entry)) ? int{kTableMultiplier} : entry;
}

// The scalar kinds.

mdScalarBase_t* buildScalarConstant(const nodeInputs_t& in) { return create<mdScalarConstant_t>(in.f(kValue)); }
int scalarConstantCheck(const nodeInputs_t& in, const mdScalarBase_t*) {
  return firstScaledNonFinite(in, kValue, kValueCount, 1.0f);
}

mdScalarBase_t* buildFieldSingle(const nodeInputs_t& in) { return create<mdFieldSingle_t>(in.field(0), in.f(kValue)); }
int fieldSingleCheck(const nodeInputs_t& in, const mdScalarBase_t*) {
  return firstScaledNonFinite(in, kValue, kValueCount, 2.0f);
}

mdScalarBase_t* buildScalarTable(const nodeInputs_t& in) {
  CScalarGradient table;
  if (table.resize(kTableSize))
    for (uint32_t k = 0; k < kTableSize; ++k) table.entries[k] = in.f(kTableEntries + k);
  table.low = in.f(kTableLow);
  table.high = in.f(kTableHigh);
  return create<mdScalarLUTFilter>(in.s(0), table, in.f(kTableMultiplier));
}
int scalarTableCheck(const nodeInputs_t& in, const mdScalarBase_t*) { return tableNonFinite(in, kTableSize); }

// Two inputs: the operation on both; one: minimum and maximum against a Null, else a copy.
mdScalarBase_t* buildScalarMath(const nodeInputs_t& in) {
  if (in.scalars.size == 2) return create<mdScalarMath>(in.s(0), in.s(1), in.f(kValue), opCode(in));
  if (isMinOrMax(opCode(in))) {
    const mdScalarNull_t none;
    return create<mdScalarMath>(in.s(0), &none, in.f(kValue), opCode(in));
  }
  return in.s(0) ? in.s(0)->clone() : nullptr;
}
int scalarMathCheck(const nodeInputs_t& in, const mdScalarBase_t*) {
  return weightNonFinite(in, binaryOp8(opCode(in)));
}

mdScalarBase_t* buildUnaryMath(const nodeInputs_t& in) {
  return create<mdScalarUnaryMath>(in.s(0), in.f(kValue), opCode(in));
}
// The parameter is the operation's second operand.
int unaryMathCheck(const nodeInputs_t& in, const mdScalarBase_t*) {
  const binaryOp8_t fn = unaryOp8(opCode(in));
  for (float a : kOrdinaryInputs) {
    const float one = fn(dravcore::avxsf(a), dravcore::avxsf(1.0f), dravcore::avxsf::zero())[0];
    const float p = fn(dravcore::avxsf(a), dravcore::avxsf(in.f(kValue)), dravcore::avxsf::zero())[0];
    if (std::isfinite(one) && !std::isfinite(p)) return kValue;
  }
  return -1;
}

mdScalarBase_t* buildColourChannel(const nodeInputs_t& in) {
  const int32_t channel = dravcore::clampTo(in.i(kChannel), int32_t{0}, int32_t{2});
  return create<mdVector2Scalar>(in.c(0), static_cast<uint64_t>(channel));
}

mdScalarBase_t* buildNoise(const nodeInputs_t& in) {
  noiseParams_t p;
  p.type = static_cast<uint64_t>(static_cast<int64_t>(in.i(kNoiseType)));
  p.seed = in.i(kNoiseSeed);
  p.octaves = in.i(kNoiseOctaves);
  p.minimum = in.f(kNoiseMinimum);
  p.maximum = in.f(kNoiseMaximum);
  p.w = in.f(kNoiseW);
  p.frequency = {in.f(kNoiseFrequency), in.f(kNoiseFrequency + 1), in.f(kNoiseFrequency + 2)};
  p.gain = in.f(kNoiseGain);
  p.lacunarity = in.f(kNoiseLacunarity);
  dravcore::warnOctaveCap("Node:Medium", p.octaves, p.gain);
  if (in.colours.size == 0) return create<mdNoiseScalar_t>(p, nullptr);
  // A connected coordinates stream with an empty root gives an empty medium.
  return in.c(0) ? create<mdNoiseScalar_t>(p, in.c(0)) : nullptr;
}
int noiseCheck(const nodeInputs_t& in, const mdScalarBase_t*) {
  return rangeNonFinite(in, kNoiseMinimum, kNoiseMaximum);
}

// The colour kinds.

mdVectorBase_t* buildColourConstant(const nodeInputs_t& in) {
  return create<mdVectorConstant_t>(in.f(kColour), in.f(kColour + 1), in.f(kColour + 2));
}
int colourConstantCheck(const nodeInputs_t& in, const mdVectorBase_t*) {
  return firstScaledNonFinite(in, kColour, kColourCount, 1.0f);
}

mdVectorBase_t* buildTintedField(const nodeInputs_t& in) {
  const dravcore::vec3_t<float> tint(in.f(kColour), in.f(kColour + 1), in.f(kColour + 2));
  return create<md1FieldtoRGB_t>(in.field(0), tint);
}
int tintedFieldCheck(const nodeInputs_t& in, const mdVectorBase_t*) {
  return firstScaledNonFinite(in, kColour, kColourCount, 2.0f);
}

mdVectorBase_t* buildThreeFields(const nodeInputs_t& in) {
  return create<md3FieldtoRGB_t>(in.field(0), in.field(1), in.field(2));
}

// A scalar input: the operation on both; none: minimum and maximum against a Null, else a copy.
mdVectorBase_t* buildColourScalarMath(const nodeInputs_t& in) {
  if (in.scalars.size >= 1) return create<mdVectorScalarMath>(in.c(0), in.s(0), in.f(kValue), opCode(in));
  if (isMinOrMax(opCode(in))) {
    const mdScalarNull_t none;
    return create<mdVectorScalarMath>(in.c(0), &none, in.f(kValue), opCode(in));
  }
  return in.c(0) ? in.c(0)->clone() : nullptr;
}
int colourScalarMathCheck(const nodeInputs_t& in, const mdVectorBase_t*) {
  return weightNonFinite(in, colourScalarOp8(opCode(in)));
}

// Two inputs: the operation on both; one: minimum and maximum against a Null, else a copy.
mdVectorBase_t* buildColourMath(const nodeInputs_t& in) {
  if (in.colours.size == 2) return create<mdVectorMath>(in.c(0), in.c(1), in.f(kValue), opCode(in));
  if (isMinOrMax(opCode(in))) {
    const mdVectorNull_t none;
    return create<mdVectorMath>(in.c(0), &none, in.f(kValue), opCode(in));
  }
  return in.c(0) ? in.c(0)->clone() : nullptr;
}
int colourMathCheck(const nodeInputs_t& in, const mdVectorBase_t*) {
  return weightNonFinite(in, binaryOp8(opCode(in)));
}

mdVectorBase_t* buildBlackbody(const nodeInputs_t& in) {
  return create<mdBlackbody>(in.s(0), in.f(kBodyLow), in.f(kBodyHigh), in.f(kBodyGamma), in.f(kBodyBlend),
                             in.f(kBodyMultiplier));
}
// The range, then the built table: one that is not finite blames the gamma, or the multiplier
// when that is above 1 or not finite.
int blackbodyCheck(const nodeInputs_t& in, const mdVectorBase_t* built) {
  const int range = rangeNonFinite(in, kBodyLow, kBodyHigh);
  if (range >= 0) return range;
  const auto* body = static_cast<const mdBlackbody*>(built);
  if (!body) return -1;
  const float multiplier = in.f(kBodyMultiplier);
  for (const dravcore::vec3_t<float>& c : body->table().colours)
    if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.z))
      return std::isfinite(multiplier) && std::fabs(multiplier) <= 1.0f ? int{kBodyGamma} : int{kBodyMultiplier};
  return -1;
}

mdVectorBase_t* buildColourTable(const nodeInputs_t& in) {
  dravcore::CColorGradient table;
  const uint32_t red = kTableEntries, green = red + kTableSize, blue = green + kTableSize;
  if (table.fill(kTableSize, dravcore::vec3_t<float>(0.0f)))
    for (uint32_t k = 0; k < kTableSize; ++k) table.colours[k] = {in.f(red + k), in.f(green + k), in.f(blue + k)};
  table.lo = in.f(kTableLow);
  table.hi = in.f(kTableHigh);
  return create<mdRGBLUTFilter>(in.s(0), table, in.f(kTableMultiplier));
}
int colourTableCheck(const nodeInputs_t& in, const mdVectorBase_t*) { return tableNonFinite(in, 3 * kTableSize); }

mdVectorBase_t* buildGrey(const nodeInputs_t& in) { return create<md1Scalar2Vector>(in.s(0)); }

mdVectorBase_t* buildThreeScalars(const nodeInputs_t& in) {
  return create<md3Scalar2Vector>(in.s(0), in.s(1), in.s(2));
}

// The kinds by output and MediumID: integers, floats, scalar mediums, colour mediums, fields,
// builder, parameter check.
constexpr need_t k1 = exactly(1), k3 = exactly(3), kSome = atLeast(1);
constexpr scalarKind_t kScalarKinds[kMediumIds] = {
    {0, kAny, k1, kAny, kAny, kAny, buildScalarConstant, scalarConstantCheck},
    {1, kAny, k1, kAny, kAny, kSome, buildFieldSingle, fieldSingleCheck},
    {2, kAny, exactly(kScalarTableCount), kSome, kAny, kAny, buildScalarTable, scalarTableCheck},
    {3, k1, k1, kSome, kAny, kAny, buildScalarMath, scalarMathCheck},
    {4, k1, k1, k1, kAny, kAny, buildUnaryMath, unaryMathCheck},
    {5, k1, kAny, kAny, k1, kAny, buildColourChannel, nullptr},
    {6, exactly(kNoiseInts), exactly(kNoiseFloats), kAny, kAny, kAny, buildNoise, noiseCheck},
    {7, kAny, kAny, kAny, kAny, kAny, nullptr, nullptr},
    {8, kAny, kAny, kAny, kAny, kAny, nullptr, nullptr},
    {9, kAny, kAny, kAny, kAny, kAny, nullptr, nullptr},
    {10, kAny, kAny, kAny, kAny, kAny, nullptr, nullptr},
};
constexpr colourKind_t kColourKinds[kMediumIds] = {
    {0, kAny, k3, kAny, kAny, kAny, buildColourConstant, colourConstantCheck},
    {1, kAny, kAny, kAny, kAny, kAny, nullptr, nullptr},
    {2, kAny, k3, kAny, kAny, kSome, buildTintedField, tintedFieldCheck},
    {3, kAny, kAny, kAny, kAny, k3, buildThreeFields, nullptr},
    {4, k1, k1, kAny, kSome, kAny, buildColourScalarMath, colourScalarMathCheck},
    {5, k1, k1, kAny, kSome, kAny, buildColourMath, colourMathCheck},
    {6, kAny, exactly(kBodyFloats), k1, kAny, kAny, buildBlackbody, blackbodyCheck},
    {7, kAny, exactly(kColourTableCount), kSome, kAny, kAny, buildColourTable, colourTableCheck},
    {8, kAny, kAny, kSome, kAny, kAny, buildGrey, nullptr},
    {9, kAny, kAny, k3, kAny, kAny, buildThreeScalars, nullptr},
    {10, kAny, kAny, kAny, kAny, kAny, nullptr, nullptr},
};

template <class Medium>
constexpr bool rowsInIdOrder(const mediumKind_t<Medium> (&kinds)[kMediumIds]) {
  for (int32_t k = 0; k < kMediumIds; ++k)
    if (kinds[k].id != k) return false;
  return true;
}
static_assert(rowsInIdOrder(kScalarKinds) && rowsInIdOrder(kColourKinds), "a kind's row sits at its MediumID");

template <class Medium>
bool countsMet(const mediumKind_t<Medium>& kind, const nodeInputs_t& in) {
  return fits(kind.ints, in.ints()) && fits(kind.floats, in.floats()) && fits(kind.scalars, in.scalars.size) &&
         fits(kind.colours, in.colours.size) && fits(kind.fields, in.fields.size);
}

// Builds the kind's medium and makes it the stream's root through `setRoot`; false when its
// counts are not met (the stream is left alone). Parameters whose results are not finite
// numbers are used as given, but never silently.
template <class Medium, class SetRoot>
bool applyKind(const mediumKind_t<Medium>& kind, const nodeInputs_t& in, mediumStream_t& stream, SetRoot setRoot) {
  if (!kind.build) return true;
  if (!countsMet(kind, in)) return false;
  Medium* built = kind.build(in);
  const int k = kind.firstNonFinite ? kind.firstNonFinite(in, built) : -1;
  if (k >= 0)
    dravcore::logWarning(
        ("[Node:Medium]: ScalarParameters element " + std::to_string(k) + " gives values that are not finite numbers!")
            .c_str());
  setRoot(stream, built);
  return true;
}

const vlx::nodeLife_t kLife{"Medium", vlx::kFatalTextsWideTerm, vlx::kKeepPoolOnTerm};
// Evaluate names the output it was asked for in its fault line.
const vlx::nodeLife_t kScalarLife{"ScalarMedium", vlx::kFatalTexts, vlx::kKeepPoolOnTerm};
const vlx::nodeLife_t kColorLife{"ColorMedium", vlx::kFatalTexts, vlx::kKeepPoolOnTerm};

}  // namespace

CStatus VLX_Medium_Register(PluginRegistrar& reg) {
  ICENodeDef def;
  vlx::createIceNodeDef(def, "VLX_Medium", true);
  vlx::addInputPort(def, kPortMediumId, DataLong, StructSingle, ContextSingleton, "MediumID");
  vlx::addInputPort(def, kPortIntegers, DataLong, StructAny, ContextSingleton, "IntegerParameters", CValue(int32_t(0)));
  vlx::addInputPort(def, kPortScalars, DataFloat, StructAny, ContextSingleton, "ScalarParameters", CValue(0.0f));
  vlx::addCustomInputPort(def, kPortScalarMediums, vlx::kScalarMediumType, StructAny, ContextSingleton,
                          "InScalarMediums", "InScalarMediums");
  vlx::addCustomInputPort(def, kPortColourMediums, vlx::kColorMediumType, StructAny, ContextSingleton, "InColorMediums",
                          "InColorMediums");
  vlx::addCustomInputPort(def, kPortFields, vlx::kFieldStreamType, StructAny, ContextSingleton, "Fields", "Fields");
  vlx::addCustomOutputPort(def, kPortOutScalar, vlx::kScalarMediumType, StructSingle, ContextSingleton,
                           "OutScalarMedium", "OutScalarMedium");
  vlx::addCustomOutputPort(def, kPortOutColour, vlx::kColorMediumType, StructSingle, ContextSingleton, "OutColorMedium",
                           "OutColorMedium");
  return vlx::registerNode(reg, def);
}

VLX_EXPORT CStatus VLX_Medium_Init(CRef& in_ctxt) { return vlx::initState<mediumNodeState_t>(in_ctxt, kLife); }

VLX_EXPORT CStatus VLX_Medium_Evaluate(ICENodeContext& in_ctxt) {
  const uint32_t port = in_ctxt.GetEvaluatedOutputPortID();
  if (port != kPortOutScalar && port != kPortOutColour) return CStatus::OK;
  if (!vlx::arrayPorts(in_ctxt, {kPortIntegers, kPortScalars})) {
    if (port == kPortOutColour) {
      COutputDataArray<CCustomValue> out(in_ctxt);
      out.SetCustomTypeData(0, nullptr, 0);
    }
    return CStatus::OK;
  }
  auto* state = vlx::stateOnEval<mediumNodeState_t>(in_ctxt, port == kPortOutScalar ? kScalarLife : kColorLife);
  if (!state) return CStatus::Fail;

  const int32_t id = dravcore::clampTo(vlx::readSingle<int32_t>(in_ctxt, kPortMediumId, 0), 0, kMediumIds - 1);

  nodeInputs_t in;
  vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortScalars, in.packs);
  in.fields = vlx::getFieldRefInputs(in_ctxt, kPortFields);
  in.scalars = vlx::getScalarMediumInputs(in_ctxt, kPortScalarMediums);
  in.colours = vlx::getColorMediumInputs(in_ctxt, kPortColourMediums);

  if (port == kPortOutScalar) {
    if (!applyKind(kScalarKinds[id], in, state->scalar, dravcore::setScalarMedium)) return CStatus::OK;
    vlx::writeCustomOutput(in_ctxt, &state->scalar);
  } else {
    if (!applyKind(kColourKinds[id], in, state->colour, dravcore::setColourMedium)) return CStatus::OK;
    vlx::writeCustomOutput(in_ctxt, &state->colour);
  }
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_Medium_Term(CRef& in_ctxt) { return vlx::termState<mediumNodeState_t>(in_ctxt, kLife); }
