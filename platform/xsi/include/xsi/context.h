// Context (what Init, Term and command callbacks wrap their CRef in) and ICENodeContext
// (what Evaluate receives).
#pragma once

#include <cstdint>

#include "xsi/data_array.h"
#include "xsi/export.h"
#include "xsi/status.h"
#include "xsi/string.h"
#include "xsi/time.h"
#include "xsi/value.h"

namespace XSI {

namespace detail {
struct ContextState;
struct EvalState;
}  // namespace detail

class XSI_API Context {
 public:
  Context() = default;
  // Wraps a callback's reference; anything else gives an invalid context whose calls fail.
  explicit Context(const CRef& ref);

  bool IsValid() const { return mState != nullptr; }

  // The node instance's (or command's) user-data slot. Empty until something is put.
  CValue GetUserData() const;
  CStatus PutUserData(const CValue& value);

  // In command callbacks: the command (wrap it in Command). Elsewhere an invalid reference.
  CRef GetSource() const;

  // Named values of this callback; a command's Execute stores its result as "ReturnValue".
  CStatus PutAttribute(const CString& name, const CValue& value);
  CValue GetAttribute(const CString& name) const;

 protected:
  detail::ContextState* mState = nullptr;
};

// The context of one Evaluate call: one node instance, one output port, one time.
//
// Port values are read and written through the data arrays of xsi/data_array.h. The
// evaluation has GetElementCount() elements: 1 in singleton context; in per-point context
// the count of the per-point inputs (the largest non-constant one). Singleton outputs have
// one element, per-point outputs GetElementCount().
class XSI_API ICENodeContext : public Context {
 public:
  explicit ICENodeContext(detail::EvalState* state);

  uint32_t GetEvaluatedOutputPortID() const;
  // Marks the node as depending on time (recorded; this host evaluates every frame anyway).
  CStatus SetAsTimeVarying();
  // Data type, structure (as connected in this evaluation: 1 single, 2 array) and context of an
  // input or output port. Unknown port: Fail, all three 0.
  CStatus GetPortInfo(uint32_t port, uint32_t& dataType, uint32_t& structure,
                      uint32_t& context) const;
  CTime GetTime() const;
  uint32_t GetElementCount() const;

  template <class T>
  CStatus AcquireInputDataArray(CDataArray<T>& out, uint32_t port, uint32_t instance = 0) const {
    const detail::SubArray* sub = nullptr;
    CStatus st = AcquireInput1D(port, instance, detail::DataTypeOf<T>::value, sub);
    out.Attach(sub, st.Succeeded());
    return st;
  }
  template <class T>
  CStatus AcquireInputDataArray2D(CDataArray2D<T>& out, uint32_t port,
                                  uint32_t instance = 0) const {
    const detail::PortData* data = nullptr;
    CStatus st = AcquireInput2D(port, instance, detail::DataTypeOf<T>::value, data);
    out.Attach(data, st.Succeeded());
    return st;
  }
  // The evaluated output; fails when T or the structure (single here) does not match it.
  template <class T>
  CStatus AcquireOutputDataArray(COutputDataArray<T>& out) {
    detail::SubArray* sub = nullptr;
    CStatus st = AcquireOutput1D(detail::DataTypeOf<T>::value, sub);
    out.Attach(sub, st.Succeeded());
    return st;
  }
  template <class T>
  CStatus AcquireOutputDataArray2D(COutputDataArray2D<T>& out) {
    detail::PortData* data = nullptr;
    CStatus st = AcquireOutput2D(detail::DataTypeOf<T>::value, data);
    out.Attach(data, st.Succeeded());
    return st;
  }
  // Hands an acquired array back; Fail when it was not acquired (or released already).
  template <class A>
  CStatus ReleaseDataArray(A& array) const {
    return array.Release() ? CStatus::OK : CStatus::Fail;
  }

  // Untyped core of the acquire calls above.
  CStatus AcquireInput1D(uint32_t port, uint32_t instance, uint32_t dataType,
                         const detail::SubArray*& out) const;
  CStatus AcquireInput2D(uint32_t port, uint32_t instance, uint32_t dataType,
                         const detail::PortData*& out) const;
  CStatus AcquireOutput1D(uint32_t dataType, detail::SubArray*& out);
  CStatus AcquireOutput2D(uint32_t dataType, detail::PortData*& out);

  // Host side: the state of this evaluation.
  detail::EvalState* GetEvalState() const;
};

template <class T>
CDataArray<T>::CDataArray(const ICENodeContext& ctx, uint32_t port, uint32_t instance) {
  ctx.AcquireInputDataArray(*this, port, instance);
}
template <class T>
CDataArray2D<T>::CDataArray2D(const ICENodeContext& ctx, uint32_t port, uint32_t instance) {
  ctx.AcquireInputDataArray2D(*this, port, instance);
}
template <class T>
COutputDataArray<T>::COutputDataArray(ICENodeContext& ctx) {
  ctx.AcquireOutputDataArray(*this);
}
template <class T>
COutputDataArray2D<T>::COutputDataArray2D(ICENodeContext& ctx) {
  ctx.AcquireOutputDataArray2D(*this);
}

}  // namespace XSI
