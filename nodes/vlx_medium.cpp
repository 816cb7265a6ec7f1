// VLX_Medium: builds one medium of a graph per evaluation. "MediumID" (0..10) and the two
// parameter arrays choose the class; the inputs are other nodes' medium streams and field
// streams, which every built medium clones (fields are referenced weakly). The node owns one
// scalar and one colour stream and publishes their addresses on its two outputs.
//
// An input stream with an empty root makes the medium built on it empty as well (a null root
// is published); a row whose counts are not met leaves the output and the streams alone.
#include <cmath>
#include <new>
#include <string>

#include "core_system/garray.h"
#include "core_system/logging.h"
#include "math/field_stream.h"
#include "mediums/mediums.h"
#include "node_support/node_helpers.h"
#include "node_support/node_skeleton.h"
#include "nodes/node_registry.h"

using namespace XSI;
using dravcore::fieldStream_t;
using dravcore::GArray;
using dravcore::mediumStream_t;
using namespace dravcore::mediums;

namespace {

enum : uint32_t {
  kPortMediumId = 0,
  kPortIntegers = 1,
  kPortScalars = 2,
  kPortScalarMediums = 3,
  kPortColourMediums = 4,
  kPortFields = 5,
  kPortOutScalar = 200,
  kPortOutColour = 201,
};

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

enum class row_t { kNotMet, kBuilt, kNoRow };

template <class Medium>
struct built_t {
  row_t row;
  Medium* medium;
};

bool isMinOrMax(int32_t op) { return op == 4 || op == 5; }

built_t<mdScalarBase_t> buildScalar(int32_t id, const nodeInputs_t& in) {
  const row_t notMet = row_t::kNotMet;
  switch (id) {
    case 0:
      if (in.floats() != kValueCount) return {notMet, nullptr};
      return {row_t::kBuilt, create<mdScalarConstant_t>(in.f(kValue))};
    case 1:
      if (in.fields.size < 1 || in.floats() != kValueCount) return {notMet, nullptr};
      return {row_t::kBuilt, create<mdFieldSingle_t>(in.field(0), in.f(kValue))};
    case 2: {
      if (in.scalars.size < 1 || in.floats() != kScalarTableCount) return {notMet, nullptr};
      CScalarGradient table;
      if (table.resize(kTableSize))
        for (uint32_t k = 0; k < kTableSize; ++k) table.entries[k] = in.f(kTableEntries + k);
      table.low = in.f(kTableLow);
      table.high = in.f(kTableHigh);
      return {row_t::kBuilt, create<mdScalarLUTFilter>(in.s(0), table, in.f(kTableMultiplier))};
    }
    case 3: {
      if (in.ints() != 1 || in.floats() != kValueCount || in.scalars.size < 1) return {notMet, nullptr};
      const int32_t op = in.i(kOp);
      const uint64_t code = static_cast<uint64_t>(static_cast<int64_t>(op));
      if (in.scalars.size == 2) return {row_t::kBuilt, create<mdScalarMath>(in.s(0), in.s(1), in.f(kValue), code)};
      if (isMinOrMax(op)) {
        const mdScalarNull_t none;
        return {row_t::kBuilt, create<mdScalarMath>(in.s(0), &none, in.f(kValue), code)};
      }
      return {row_t::kBuilt, in.s(0) ? in.s(0)->clone() : nullptr};
    }
    case 4:
      if (in.ints() != 1 || in.floats() != kValueCount || in.scalars.size != 1) return {notMet, nullptr};
      return {row_t::kBuilt,
              create<mdScalarUnaryMath>(in.s(0), in.f(kValue), static_cast<uint64_t>(static_cast<int64_t>(in.i(kOp))))};
    case 5: {
      if (in.colours.size != 1 || in.ints() != 1) return {notMet, nullptr};
      const int32_t channel = in.i(kChannel) < 0 ? 0 : (in.i(kChannel) > 2 ? 2 : in.i(kChannel));
      return {row_t::kBuilt, create<mdVector2Scalar>(in.c(0), static_cast<uint64_t>(channel))};
    }
    case 6: {
      if (in.ints() != kNoiseInts || in.floats() != kNoiseFloats) return {notMet, nullptr};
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
      if (in.colours.size >= 1) {
        // A connected coordinates stream with an empty root gives an empty medium.
        if (!in.c(0)) return {row_t::kBuilt, nullptr};
        return {row_t::kBuilt, create<mdNoiseScalar_t>(p, in.c(0))};
      }
      return {row_t::kBuilt, create<mdNoiseScalar_t>(p, nullptr)};
    }
    default: return {row_t::kNoRow, nullptr};
  }
}

built_t<mdVectorBase_t> buildColour(int32_t id, const nodeInputs_t& in) {
  const row_t notMet = row_t::kNotMet;
  switch (id) {
    case 0:
      if (in.floats() != kColourCount) return {notMet, nullptr};
      return {row_t::kBuilt, create<mdVectorConstant_t>(in.f(kColour), in.f(kColour + 1), in.f(kColour + 2))};
    case 2: {
      if (in.fields.size < 1 || in.floats() != kColourCount) return {notMet, nullptr};
      const dravcore::vec3_t<float> tint(in.f(kColour), in.f(kColour + 1), in.f(kColour + 2));
      return {row_t::kBuilt, create<md1FieldtoRGB_t>(in.field(0), tint)};
    }
    case 3:
      if (in.fields.size != 3) return {notMet, nullptr};
      return {row_t::kBuilt, create<md3FieldtoRGB_t>(in.field(0), in.field(1), in.field(2))};
    case 4: {
      if (in.ints() != 1 || in.floats() != kValueCount || in.colours.size < 1) return {notMet, nullptr};
      const int32_t op = in.i(kOp);
      const uint64_t code = static_cast<uint64_t>(static_cast<int64_t>(op));
      if (in.scalars.size >= 1)
        return {row_t::kBuilt, create<mdVectorScalarMath>(in.c(0), in.s(0), in.f(kValue), code)};
      if (isMinOrMax(op)) {
        const mdScalarNull_t none;
        return {row_t::kBuilt, create<mdVectorScalarMath>(in.c(0), &none, in.f(kValue), code)};
      }
      return {row_t::kBuilt, in.c(0) ? in.c(0)->clone() : nullptr};
    }
    case 5: {
      if (in.ints() != 1 || in.floats() != kValueCount || in.colours.size < 1) return {notMet, nullptr};
      const int32_t op = in.i(kOp);
      const uint64_t code = static_cast<uint64_t>(static_cast<int64_t>(op));
      if (in.colours.size == 2) return {row_t::kBuilt, create<mdVectorMath>(in.c(0), in.c(1), in.f(kValue), code)};
      if (isMinOrMax(op)) {
        const mdVectorNull_t none;
        return {row_t::kBuilt, create<mdVectorMath>(in.c(0), &none, in.f(kValue), code)};
      }
      return {row_t::kBuilt, in.c(0) ? in.c(0)->clone() : nullptr};
    }
    case 6:
      if (in.floats() != kBodyFloats || in.scalars.size != 1) return {notMet, nullptr};
      return {row_t::kBuilt, create<mdBlackbody>(in.s(0), in.f(kBodyLow), in.f(kBodyHigh), in.f(kBodyGamma),
                                                 in.f(kBodyBlend), in.f(kBodyMultiplier))};
    case 7: {
      if (in.scalars.size < 1 || in.floats() != kColourTableCount) return {notMet, nullptr};
      dravcore::CColorGradient table;
      const uint32_t red = kTableEntries, green = red + kTableSize, blue = green + kTableSize;
      if (table.fill(kTableSize, dravcore::vec3_t<float>(0.0f)))
        for (uint32_t k = 0; k < kTableSize; ++k) table.colours[k] = {in.f(red + k), in.f(green + k), in.f(blue + k)};
      table.lo = in.f(kTableLow);
      table.hi = in.f(kTableHigh);
      return {row_t::kBuilt, create<mdRGBLUTFilter>(in.s(0), table, in.f(kTableMultiplier))};
    }
    case 8:
      if (in.scalars.size < 1) return {notMet, nullptr};
      return {row_t::kBuilt, create<md1Scalar2Vector>(in.s(0))};
    case 9:
      if (in.scalars.size != 3) return {notMet, nullptr};
      return {row_t::kBuilt, create<md3Scalar2Vector>(in.s(0), in.s(1), in.s(2))};
    default: return {row_t::kNoRow, nullptr};
  }
}

// Results of ordinary inputs (values from -2 to 2) through the row's parameters: the index
// into ScalarParameters of the first parameter that makes one not a finite number, or -1.
// Table rows check every weighted entry; Blackbody its table (gamma, blend, multiplier).
int nonFiniteParameter(int32_t id, bool colour, const nodeInputs_t& in, const void* built) {
  const float inputs[] = {-2.0f, -1.0f, 0.0f, 1.0f, 2.0f};
  // Blames the weight only where a weight of 1 gives a finite number (not a division by 0).
  const auto opGivesNonFinite = [&](binaryOp8_t fn, float w) {
    const auto at = [&](float a, float b, float x) {
      return fn(dravcore::avxsf(a), dravcore::avxsf(b), dravcore::avxsf(x))[0];
    };
    for (float a : inputs)
      for (float b : inputs)
        if (std::isfinite(at(a, b, 1.0f)) && !std::isfinite(at(a, b, w))) return true;
    return false;
  };
  // An entry times the weight: the larger of the two is named.
  const auto blameEntryOrWeight = [&](int entry) {
    if (entry < 0) return -1;
    const float weight = in.f(kTableMultiplier);
    return std::isfinite(in.f(entry)) && std::fabs(weight) > std::fabs(in.f(entry)) ? int{kTableMultiplier} : entry;
  };
  const auto scaled = [&](uint32_t first, uint32_t count, float by) {
    for (uint32_t k = first; k < first + count && k < in.floats(); ++k)
      if (!std::isfinite(in.f(k) * by)) return static_cast<int>(k);
    return -1;
  };
  // A range whose width is not a finite number blames its upper end.
  const auto range = [&](uint32_t low, uint32_t high) {
    return std::isfinite(in.f(high) - in.f(low)) ? -1 : static_cast<int>(high);
  };
  const int value = kValue;
  const uint64_t op = in.ints() >= 1 ? static_cast<uint64_t>(static_cast<int64_t>(in.i(kOp))) : 0;
  if (!colour) {
    switch (id) {
      case 0: return scaled(kValue, kValueCount, 1.0f);
      case 1: return scaled(kValue, kValueCount, 2.0f);
      case 2: {
        if (range(kTableLow, kTableHigh) >= 0) return range(kTableLow, kTableHigh);
        return blameEntryOrWeight(scaled(kTableEntries, kTableSize, in.f(kTableMultiplier)));
      }
      case 3: return opGivesNonFinite(binaryOp8(op), in.f(kValue)) ? value : -1;
      case 4: {  // the parameter is the second operand
        const binaryOp8_t fn = unaryOp8(op);
        for (float a : inputs) {
          const float one = fn(dravcore::avxsf(a), dravcore::avxsf(1.0f), dravcore::avxsf::zero())[0];
          const float p = fn(dravcore::avxsf(a), dravcore::avxsf(in.f(kValue)), dravcore::avxsf::zero())[0];
          if (std::isfinite(one) && !std::isfinite(p)) return value;
        }
        return -1;
      }
      case 6: return range(kBodyLow, kBodyHigh);
      default: return -1;
    }
  }
  switch (id) {
    case 0: return scaled(kColour, kColourCount, 1.0f);
    case 2: return scaled(kColour, kColourCount, 2.0f);
    case 4: return opGivesNonFinite(colourScalarOp8(op), in.f(kValue)) ? value : -1;
    case 5: return opGivesNonFinite(binaryOp8(op), in.f(kValue)) ? value : -1;
    case 6: {
      if (range(kBodyLow, kBodyHigh) >= 0) return range(kBodyLow, kBodyHigh);
      const auto* bb = static_cast<const mdBlackbody*>(static_cast<const mdVectorBase_t*>(built));
      if (!bb) return -1;
      // A table that is not finite blames the gamma, or the multiplier when that is above 1 or not finite.
      const float multiplier = in.f(kBodyMultiplier);
      for (const dravcore::vec3_t<float>& c : bb->table().colours)
        if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.z))
          return std::isfinite(multiplier) && std::fabs(multiplier) <= 1.0f ? int{kBodyGamma} : int{kBodyMultiplier};
      return -1;
    }
    case 7: {
      if (range(kTableLow, kTableHigh) >= 0) return range(kTableLow, kTableHigh);
      return blameEntryOrWeight(scaled(kTableEntries, 3 * kTableSize, in.f(kTableMultiplier)));
    }
    default: return -1;
  }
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

  int32_t id = vlx::readSingle<int32_t>(in_ctxt, kPortMediumId, 0);
  id = id < 0 ? 0 : (id > 10 ? 10 : id);

  nodeInputs_t in;
  vlx::readParameterPacks(in_ctxt, kPortIntegers, kPortScalars, in.packs);
  in.fields = vlx::getFieldRefInputs(in_ctxt, kPortFields);
  in.scalars = vlx::getScalarMediumInputs(in_ctxt, kPortScalarMediums);
  in.colours = vlx::getColorMediumInputs(in_ctxt, kPortColourMediums);

  // Parameters whose results are not finite numbers are used as given, but never silently.
  const auto warnNonFinite = [&](const void* built) {
    const int k = nonFiniteParameter(id, port == kPortOutColour, in, built);
    if (k >= 0)
      dravcore::logWarning(("[Node:Medium]: ScalarParameters element " + std::to_string(k) +
                            " gives values that are not finite numbers!")
                               .c_str());
  };
  if (port == kPortOutScalar) {
    const built_t<mdScalarBase_t> b = buildScalar(id, in);
    if (b.row == row_t::kNotMet) return CStatus::OK;
    if (b.row == row_t::kBuilt) warnNonFinite(static_cast<const void*>(b.medium));
    if (b.row == row_t::kBuilt) dravcore::setScalarMedium(state->scalar, b.medium);
    vlx::writeCustomOutput(in_ctxt, &state->scalar);
  } else {
    const built_t<mdVectorBase_t> b = buildColour(id, in);
    if (b.row == row_t::kNotMet) return CStatus::OK;
    if (b.row == row_t::kBuilt) warnNonFinite(b.medium);
    if (b.row == row_t::kBuilt) dravcore::setColourMedium(state->colour, b.medium);
    vlx::writeCustomOutput(in_ctxt, &state->colour);
  }
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_Medium_Term(CRef& in_ctxt) { return vlx::termState<mediumNodeState_t>(in_ctxt, kLife); }
