// NodeInstance: one node's callbacks, inputs, outputs, user data and time.
#include <algorithm>

#include "internal.h"

namespace XSI {
namespace Host {
namespace {

// The structure the evaluated output takes: its declared one, or for "any" the structure of
// the input it is tied to (same structure constraint), else of the first "any" input.
uint32_t OutputStructure(const PortDesc& out, const std::vector<detail::InputSlot>& inputs) {
  // E.g. an "any" output whose structure constraint matches that of the second input takes that
  // input's current structure. An output with no constraint skips straight to the first "any"
  // input, and Single is the last resort.
  if (out.structure != StructAny) return out.structure;
  for (const detail::InputSlot& in : inputs)
    if (out.structureConstraint != kNoPortGroupRef &&
        in.desc->structureConstraint == out.structureConstraint)
      return in.value->structure;
  for (const detail::InputSlot& in : inputs)
    if (in.desc->structure == StructAny) return in.value->structure;
  return StructSingle;
}

// Elements of the evaluation: the largest non-constant per-point input, 1 without any.
uint32_t ElementCount(const std::vector<detail::InputSlot>& inputs) {
  bool any = false;
  uint32_t n = 0;
  for (const detail::InputSlot& in : inputs) {
    const PortValue& v = *in.value;
    // Singleton inputs and geometry never set the count.
    if (in.desc->context != ContextPerPoint || v.dataType == DataGeometry) continue;
    // For an array the flag lives on the value itself, for a single on sub-array 0; a single with
    // no sub-arrays counts as constant.
    bool constant =
        v.structure == StructArray ? v.constant : (v.subs.empty() || v.subs[0].constant);
    if (constant) continue;
    any = true;
    // E.g. per-point inputs of 8 and 5 elements plus a constant one give 8.
    n = std::max(n, CountOf(v));
  }
  return any ? n : 1;
}

PortValue FreshOutput(const PortDesc& out, uint32_t structure, uint32_t count) {
  PortValue v;
  v.dataType = out.dataType;
  v.structure = structure;
  // A geometry output has no sub-arrays.
  if (out.dataType == DataGeometry) return v;
  if (structure == StructSingle) {
    v.subs.emplace_back();
    // A single output is one sub-array of count elements; an array output is count empty
    // sub-arrays, one per element.
    detail::ResizeSubArray(v.subs[0], out.dataType, count);
  } else {
    v.subs.resize(count);
  }
  return v;
}

}  // namespace

NodeInstance::NodeInstance(std::string name, const NodeDesc& desc, NodeCallbacks callbacks)
    : mName(std::move(name)), mDesc(desc), mCallbacks(callbacks) {}

NodeInstance::~NodeInstance() = default;

CStatus NodeInstance::Init() {
  // Without a callback this gives OK and builds no context; the context lives only for the call.
  if (!mCallbacks.init) return CStatus::OK;
  return detail::RunCallback("node \"" + mName + "\", Init", [&] {
    detail::ContextState st;
    st.userData = &mUserData;
    CRef ref(&st);
    return mCallbacks.init(ref);
  });
}

CStatus NodeInstance::Term() {
  if (!mCallbacks.term) return CStatus::OK;
  return detail::RunCallback("node \"" + mName + "\", Term", [&] {
    detail::ContextState st;
    st.userData = &mUserData;
    CRef ref(&st);
    return mCallbacks.term(ref);
  });
}

CStatus NodeInstance::SetInput(uint32_t port, PortValue value) {
  const PortDesc* p = mDesc.FindPort(port);
  if (!p || p->isOutput) return CStatus::Fail;
  // Data type 0 clears the input, so evaluation falls back to its default.
  if (value.dataType == 0) {
    ClearInput(port);
    return CStatus::OK;
  }
  if (value.dataType != p->dataType) return CStatus::Fail;
  if (value.dataType != DataGeometry) {
    bool single = value.structure == StructSingle;
    // A single value needs exactly one sub-array, and anything that is not single must be an
    // array; an "any" port takes either.
    if ((single && value.subs.size() != 1) || (!single && value.structure != StructArray))
      return CStatus::Fail;
    if ((p->structure == StructSingle && !single) || (p->structure == StructArray && single))
      return CStatus::Fail;
  }
  mInputs[port] = std::move(value);
  return CStatus::OK;
}

void NodeInstance::ClearInput(uint32_t port) { mInputs.erase(port); }

const PortValue* NodeInstance::GetInput(uint32_t port) const {
  auto it = mInputs.find(port);
  return it == mInputs.end() ? nullptr : &it->second;
}

CStatus NodeInstance::Evaluate(uint32_t port) {
  const PortDesc* out = mDesc.FindPort(port);
  if (!out || !out->isOutput || !mCallbacks.evaluate) return CStatus::Fail;

  // Resolve every input: what was set, or the unconnected default.
  detail::EvalState st;
  st.userData = &mUserData;
  st.desc = &mDesc;
  st.outputDesc = out;
  st.time = mTime;
  for (const PortDesc& in : mDesc.inputs) {
    auto it = mInputs.find(in.id);
    // The defaults sit in a deque, so emplace_back keeps the addresses already stored in st.inputs
    // valid.
    const PortValue* value =
        it != mInputs.end() ? &it->second : &st.defaults.emplace_back(DefaultValueOf(in));
    st.inputs.push_back({&in, value});
  }
  st.elementCount = ElementCount(st.inputs);
  // A singleton output always has one element.
  uint32_t count = out->context == ContextPerPoint ? st.elementCount : 1;
  st.output = FreshOutput(*out, OutputStructure(*out, st.inputs), count);

  CStatus status =
      detail::RunCallback("node \"" + mName + "\", Evaluate of port " + std::to_string(port), [&] {
        ICENodeContext ctx(&st);
        return mCallbacks.evaluate(ctx);
      });
  // The output is stored even when the callback failed or threw.
  mOutputs[port] = std::move(st.output);
  // Once any evaluation reports time variance, the flag stays set.
  mTimeVarying = mTimeVarying || st.timeVarying;
  return status;
}

const PortValue& NodeInstance::GetOutput(uint32_t port) const {
  static const PortValue kEmpty;
  auto it = mOutputs.find(port);
  // A port never evaluated yields a shared empty value.
  return it == mOutputs.end() ? kEmpty : it->second;
}

}  // namespace Host
}  // namespace XSI
