// Context, ICENodeContext, CTime and CUtils.
#include <cmath>
#include <cstdio>
#include <limits>

#include "internal.h"

namespace XSI {
namespace {

// Formats a code as "0x" plus uppercase hex digits, e.g. 0x10000 gives "0x10000"; the longest
// result, "0xFFFFFFFF", needs 11 bytes with its NUL, so 16 is enough.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// The value of an input acquired as `dataType`, or null (and a fault) when the acquisition is
// a plug-in error.
const detail::PortData* FindInput(const detail::EvalState* st, uint32_t port, uint32_t instance,
                                  uint32_t dataType) {
  // Only port-group instance 0 is served; any other instance is treated as a plug-in error, even
  // if the group would allow more.
  if (instance != 0) {
    detail::RecordFault("input " + std::to_string(port) + " acquired for port-group instance " +
                        std::to_string(instance) + "; only instance 0 exists");
    return nullptr;
  }
  const auto* in = st->FindInput(port);
  if (!in) {
    detail::RecordFault("acquired port " + std::to_string(port) + ", which is not an input");
    return nullptr;
  }
  // The data type must match the port's declared code exactly: a DataFloat port (4) acquired as
  // DataVector3 (16) fails with "input N of data type 0x4 acquired as data type 0x10".
  if (in->desc->dataType != dataType) {
    detail::RecordFault("input " + std::to_string(port) + " of data type " +
                        Hex(in->desc->dataType) + " acquired as data type " + Hex(dataType));
    return nullptr;
  }
  return in->value;
}

// The evaluated output acquired as `dataType` with `structure`, or null and a fault.
detail::PortData* FindOutput(detail::EvalState* st, uint32_t dataType, uint32_t structure) {
  // The data type is checked before the structure, so a call wrong in both reports only the type.
  if (st->outputDesc->dataType != dataType) {
    detail::RecordFault("output of data type " + Hex(st->outputDesc->dataType) +
                        " acquired as data type " + Hex(dataType));
    return nullptr;
  }
  if (st->output.structure != structure) {
    // The message follows the requested structure: asking for StructArray means a 2-D acquisition
    // of an output that is single, and the other way round.
    detail::RecordFault(structure == StructArray
                            ? "output of single structure acquired as a 2-D array"
                            : "output of array structure acquired as a 1-D array");
    return nullptr;
  }
  return &st->output;
}

}  // namespace

namespace detail {

// Linear search over the inputs by port id, returning the first match; outputs and unknown ids
// give null.
const InputSlot* EvalState::FindInput(uint32_t port) const {
  for (const InputSlot& in : inputs)
    if (in.desc->id == port) return &in;
  return nullptr;
}

}  // namespace detail

// ----------------------------------------------------------------------------- Context

Context::Context(const CRef& ref) : mState(dynamic_cast<detail::ContextState*>(ref.GetObject())) {}

CValue Context::GetUserData() const {
  // Gives an Empty value both when the CRef was not a ContextState (the dynamic_cast left mState
  // null) and when that context has no user-data slot.
  return mState && mState->userData ? *mState->userData : CValue();
}

CStatus Context::PutUserData(const CValue& value) {
  // Fails without storing anything when there is no user-data slot to write into.
  if (!mState || !mState->userData) return CStatus::Fail;
  *mState->userData = value;
  return CStatus::OK;
}

CRef Context::GetSource() const { return CRef(mState ? mState->source : nullptr); }

CStatus Context::PutAttribute(const CString& name, const CValue& value) {
  // Empty names are rejected; writing an existing name replaces its value.
  if (!mState || name.IsEmpty()) return CStatus::Fail;
  mState->attributes[name.GetUtf8()] = value;
  return CStatus::OK;
}

CValue Context::GetAttribute(const CString& name) const {
  if (!mState) return CValue();
  auto it = mState->attributes.find(name.GetUtf8());
  return it == mState->attributes.end() ? CValue() : it->second;
}

// ---------------------------------------------------------------------- ICENodeContext

ICENodeContext::ICENodeContext(detail::EvalState* state) { mState = state; }

detail::EvalState* ICENodeContext::GetEvalState() const {
  return static_cast<detail::EvalState*>(mState);
}

// Like the other ICENodeContext calls, this dereferences the evaluation state without a null
// check, so it needs a context built from a live EvalState.
uint32_t ICENodeContext::GetEvaluatedOutputPortID() const { return GetEvalState()->outputDesc->id; }

CStatus ICENodeContext::SetAsTimeVarying() {
  GetEvalState()->timeVarying = true;
  return CStatus::OK;
}

CStatus ICENodeContext::GetPortInfo(uint32_t port, uint32_t& dataType, uint32_t& structure,
                                    uint32_t& context) const {
  const detail::EvalState* st = GetEvalState();
  // Lookup order is inputs, then the output being evaluated, then any other port of the
  // definition; an input's structure comes from its connected value rather than its declaration.
  if (const auto* in = st->FindInput(port)) {
    dataType = in->desc->dataType;
    structure = in->value->structure;
    context = in->desc->context;
    return CStatus::OK;
  }
  if (st->outputDesc->id == port) {
    dataType = st->outputDesc->dataType;
    structure = st->output.structure;
    context = st->outputDesc->context;
    return CStatus::OK;
  }
  if (const Host::PortDesc* out = st->desc->FindPort(port)) {  // an output not evaluated now
    dataType = out->dataType;
    // An output not evaluated now reports StructAny (3) as StructSingle (1); only a declared
    // StructArray stays an array.
    structure = out->structure == StructArray ? StructArray : StructSingle;
    context = out->context;
    return CStatus::OK;
  }
  // On failure all three out-parameters are zeroed, so callers never read stale values.
  dataType = structure = context = 0;
  return CStatus::Fail;
}

CTime ICENodeContext::GetTime() const { return GetEvalState()->time; }

uint32_t ICENodeContext::GetElementCount() const { return GetEvalState()->elementCount; }

CStatus ICENodeContext::AcquireInput1D(uint32_t port, uint32_t instance, uint32_t dataType,
                                       const detail::SubArray*& out) const {
  // Reset first so every failure leaves `out` null.
  out = nullptr;
  const detail::PortData* data = FindInput(GetEvalState(), port, instance, dataType);
  if (!data) return CStatus::Fail;
  // A 1-D read of an array value sees no data.
  if (data->structure == StructSingle && !data->subs.empty()) out = &data->subs[0];
  return CStatus::OK;
}

CStatus ICENodeContext::AcquireInput2D(uint32_t port, uint32_t instance, uint32_t dataType,
                                       const detail::PortData*& out) const {
  // A shared empty PortData, so a 2-D read of a single value gets a non-null object with no
  // sub-arrays instead of null.
  static const detail::PortData kNoData;
  out = nullptr;
  const detail::PortData* data = FindInput(GetEvalState(), port, instance, dataType);
  if (!data) return CStatus::Fail;
  // A 2-D read of a single value sees no sub-arrays.
  out = data->structure == StructArray ? data : &kNoData;
  return CStatus::OK;
}

CStatus ICENodeContext::AcquireOutput1D(uint32_t dataType, detail::SubArray*& out) {
  detail::PortData* data = FindOutput(GetEvalState(), dataType, StructSingle);
  // Assumes a single-structure output always holds sub-array 0.
  out = data ? &data->subs[0] : nullptr;
  return data ? CStatus::OK : CStatus::Fail;
}

CStatus ICENodeContext::AcquireOutput2D(uint32_t dataType, detail::PortData*& out) {
  out = FindOutput(GetEvalState(), dataType, StructArray);
  return out ? CStatus::OK : CStatus::Fail;
}

// --------------------------------------------------------------------------- CTime, CUtils

double CTime::GetTime(int32_t unit) const {
  switch (unit) {
    case Seconds:
      // Frame 48 at 24 frames per second gives 2.0 seconds.
      return mFrame / mRate;
    case Frames:
      return mFrame;
    default:
      // Any unit besides Seconds and Frames yields NaN, which compares unequal to every time.
      return std::numeric_limits<double>::quiet_NaN();
  }
}

CString CUtils::ResolveTokenString(const CString& text, const CTime&, bool, const CStringArray&,
                                   const CStringArray&) {
  // The time, flag, names and values are all ignored; the text comes back as given.
  return text;
}

}  // namespace XSI
