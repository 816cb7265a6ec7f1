// Data arrays: how a node's Evaluate reads its input ports and writes the evaluated output.
//
//   Element type T          port data type     element access
//   bool                    DataBool           const bool& a[i]
//   int32_t                 DataLong           const int32_t& a[i]
//   float                   DataFloat          const float& a[i]
//   CVector3f               DataVector3        const CVector3f& a[i]
//   CMatrix4f               DataMatrix44       const CMatrix4f& a[i]
//   CColor4f                DataColor4         const CColor4f& a[i]
//   CString                 DataString         GetStringData(i, text, length) (wide text); a[i]
//   CCustomValue            DataCustomType     GetCustomTypeData(i, data, size); a[i]
//
// Inputs (read-only views, valid until the end of the Evaluate call):
//   CDataArray<T> a(ctx, port);                1-D: one value per element of the evaluation
//     or ctx.AcquireInputDataArray(a, port);
//   a.GetCount(); a.IsConstant(); a[i]
//   CDataArray2D<T> b(ctx, port);              2-D: one sub-array per element of the evaluation
//     or ctx.AcquireInputDataArray2D(b, port);
//   b.GetCount(); b.IsConstant(); CDataArrayView<T> s = b.GetSubArray(i) (or b[i]);
//   s.GetCount(); s.IsConstant(); s[j]; b.GetCustomTypeData2D(i, j, data, size);
//   b.GetStringData2D(i, j, text, length)
//
// The constant flag: when set, every index reads element 0 (a 2-D array: every sub-array
// index reads sub-array 0). A singleton port read 1-D has count 1. An unconnected port reads
// its default value as a constant array of one element (zero of the type without a default);
// an unconnected array port has one empty sub-array. Reading a port of array structure 1-D,
// or a single-valued port 2-D, gives no data (count 0). Acquiring with the wrong element type,
// a port that is not an input, or a port-group instance other than 0 fails and gives no data.
//
// Outputs (the port being evaluated; fresh and zeroed for every Evaluate call):
//   COutputDataArray<T> o(ctx);                structure single: GetCount() elements
//     (declare it: a statement starting "COutputDataArray<T>(ctx)[0] = v;" declares an array)
//     or ctx.AcquireOutputDataArray(o);
//   o[i] = v; o.SetString(i, text); void* p = o.ResizeCustomTypeData(i, 8);
//   o.SetCustomTypeData(i, nullptr, 0)         (an empty custom value)
//   COutputDataArray2D<T> o2(ctx);             structure array: GetCount() sub-arrays
//   COutputDataArrayView<T> s = o2.Resize(i, n); s[j] = v;
//
// Every acquired array may be handed back with ctx.ReleaseDataArray(a) (it then reads as no
// data); arrays also need no release, they own nothing. An index outside an array reads zero
// (writes go nowhere) and is recorded as a host fault (Host::GetFaults): it is a plug-in bug.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "xsi/detail/port_data.h"
#include "xsi/math.h"
#include "xsi/node_def.h"
#include "xsi/status.h"
#include "xsi/string.h"

namespace XSI {

class ICENodeContext;

// One custom-typed value: its bytes (null when empty) and its size.
struct CCustomValue {
  const void* data = nullptr;
  uint32_t size = 0;
};

namespace detail {

template <class T>
struct DataTypeOf;
template <>
struct DataTypeOf<bool> {
  static constexpr uint32_t value = DataBool;
};
template <>
struct DataTypeOf<int32_t> {
  static constexpr uint32_t value = DataLong;
};
template <>
struct DataTypeOf<float> {
  static constexpr uint32_t value = DataFloat;
};
template <>
struct DataTypeOf<CVector3f> {
  static constexpr uint32_t value = DataVector3;
};
template <>
struct DataTypeOf<CMatrix4f> {
  static constexpr uint32_t value = DataMatrix44;
};
template <>
struct DataTypeOf<CColor4f> {
  static constexpr uint32_t value = DataColor4;
};
template <>
struct DataTypeOf<CString> {
  static constexpr uint32_t value = DataString;
};
template <>
struct DataTypeOf<CCustomValue> {
  static constexpr uint32_t value = DataCustomType;
};

template <class T>
constexpr bool kIsFixedSize =
    !std::is_same<T, CString>::value && !std::is_same<T, CCustomValue>::value;

template <class T, class U>
using EnableIfSame = typename std::enable_if<std::is_same<T, U>::value, int>::type;
template <class T>
using EnableIfFixed = typename std::enable_if<kIsFixedSize<T>, int>::type;

// Index of the element that index i reads, or false when i lies outside.
inline bool ResolveIndex(const SubArray* s, uint32_t& i) {
  if (!s) return false;
  if (s->constant) i = 0;
  return i < s->count;
}

// Grows or shrinks one run of elements; new elements are zero, empty texts or empty values.
inline void ResizeSubArray(SubArray& s, uint32_t dataType, uint32_t count) {
  s.count = count;
  if (dataType == DataString)
    s.strings.resize(count);
  else if (dataType == DataCustomType)
    s.customs.resize(count);
  else
    s.bytes.resize(static_cast<size_t>(count) * ElementSize(dataType), 0);
}

}  // namespace detail

// ---------------------------------------------------------------------------------- inputs

// A read-only run of elements: a 1-D input, or one sub-array of a 2-D input.
template <class T>
class CDataArrayView {
 public:
  CDataArrayView() = default;
  explicit CDataArrayView(const detail::SubArray* sub) : mSub(sub) {}

  uint32_t GetCount() const { return mSub ? mSub->count : 0; }
  bool IsConstant() const { return mSub && mSub->constant; }

  template <class U = T, detail::EnableIfFixed<U> = 0>
  const U& operator[](uint32_t i) const {
    uint32_t k = i;
    if (!detail::ResolveIndex(mSub, k)) {
      detail::ReportFault("read outside an input array", i, GetCount());
      return *static_cast<const U*>(detail::ScratchElement());
    }
    return reinterpret_cast<const U*>(mSub->bytes.data())[k];
  }

  // Wide text of element i (not NUL-terminated: use length). Outside: empty text, Fail.
  template <class U = T, detail::EnableIfSame<U, CString> = 0>
  CStatus GetStringData(uint32_t i, const wchar_t*& text, uint32_t& length) const {
    uint32_t k = i;
    if (!detail::ResolveIndex(mSub, k)) {
      detail::ReportFault("read outside an input array", i, GetCount());
      text = L"";
      length = 0;
      return CStatus::Fail;
    }
    text = mSub->strings[k].c_str();
    length = static_cast<uint32_t>(mSub->strings[k].size());
    return CStatus::OK;
  }
  template <class U = T, detail::EnableIfSame<U, CString> = 0>
  CString operator[](uint32_t i) const {
    const wchar_t* text = nullptr;
    uint32_t length = 0;
    GetStringData(i, text, length);
    return CString(std::wstring(text, length));
  }

  // Address and size of the bytes of custom value i; (null, 0) for an empty value.
  // Outside: (null, 0), Fail.
  template <class U = T, detail::EnableIfSame<U, CCustomValue> = 0>
  CStatus GetCustomTypeData(uint32_t i, const void*& data, uint32_t& size) const {
    uint32_t k = i;
    if (!detail::ResolveIndex(mSub, k)) {
      detail::ReportFault("read outside an input array", i, GetCount());
      data = nullptr;
      size = 0;
      return CStatus::Fail;
    }
    const auto& bytes = mSub->customs[k];
    data = bytes.empty() ? nullptr : bytes.data();
    size = static_cast<uint32_t>(bytes.size());
    return CStatus::OK;
  }
  template <class U = T, detail::EnableIfSame<U, CCustomValue> = 0>
  CCustomValue operator[](uint32_t i) const {
    CCustomValue v;
    GetCustomTypeData(i, v.data, v.size);
    return v;
  }

 protected:
  const detail::SubArray* mSub = nullptr;
};

// A 1-D input port array.
template <class T>
class CDataArray : public CDataArrayView<T> {
 public:
  CDataArray() = default;
  // Acquires input `port` (see ICENodeContext::AcquireInputDataArray).
  CDataArray(const ICENodeContext& ctx, uint32_t port, uint32_t instance = 0);

  // Host side of acquire and release.
  void Attach(const detail::SubArray* sub, bool acquired) {
    this->mSub = sub;
    mAcquired = acquired;
  }
  bool Release() {
    bool was = mAcquired;
    Attach(nullptr, false);
    return was;
  }

 private:
  bool mAcquired = false;
};

// A 2-D input port array: one sub-array per element of the evaluation.
template <class T>
class CDataArray2D {
 public:
  CDataArray2D() = default;
  CDataArray2D(const ICENodeContext& ctx, uint32_t port, uint32_t instance = 0);

  uint32_t GetCount() const { return mData ? static_cast<uint32_t>(mData->subs.size()) : 0; }
  bool IsConstant() const { return mData && mData->constant; }

  // Sub-array i (sub-array 0 when the array is constant); outside: an empty view, a fault.
  CDataArrayView<T> GetSubArray(uint32_t i) const {
    uint32_t k = mData && mData->constant ? 0 : i;
    if (k >= GetCount()) {
      detail::ReportFault("sub-array outside an input array", i, GetCount());
      return CDataArrayView<T>();
    }
    return CDataArrayView<T>(&mData->subs[k]);
  }
  CDataArrayView<T> operator[](uint32_t i) const { return GetSubArray(i); }

  template <class U = T, detail::EnableIfSame<U, CString> = 0>
  CStatus GetStringData2D(uint32_t i, uint32_t j, const wchar_t*& text, uint32_t& length) const {
    return GetSubArray(i).GetStringData(j, text, length);
  }
  template <class U = T, detail::EnableIfSame<U, CCustomValue> = 0>
  CStatus GetCustomTypeData2D(uint32_t i, uint32_t j, const void*& data, uint32_t& size) const {
    return GetSubArray(i).GetCustomTypeData(j, data, size);
  }

  void Attach(const detail::PortData* data, bool acquired) {
    mData = data;
    mAcquired = acquired;
  }
  bool Release() {
    bool was = mAcquired;
    Attach(nullptr, false);
    return was;
  }

 private:
  const detail::PortData* mData = nullptr;
  bool mAcquired = false;
};

// --------------------------------------------------------------------------------- outputs

// A writable run of elements: the single-structure output, or one sub-array of a 2-D output.
// Element references stay valid until the run is resized.
template <class T>
class COutputDataArrayView {
 public:
  COutputDataArrayView() = default;
  explicit COutputDataArrayView(detail::SubArray* sub) : mSub(sub) {}

  uint32_t GetCount() const { return mSub ? mSub->count : 0; }

  template <class U = T, detail::EnableIfFixed<U> = 0>
  U& operator[](uint32_t i) {
    if (!mSub || i >= mSub->count) {
      detail::ReportFault("write outside an output array", i, GetCount());
      return *static_cast<U*>(detail::ScratchElement());
    }
    return reinterpret_cast<U*>(mSub->bytes.data())[i];
  }

  template <class U = T, detail::EnableIfSame<U, CString> = 0>
  CStatus SetString(uint32_t i, const CString& text) {
    if (!mSub || i >= mSub->count) {
      detail::ReportFault("write outside an output array", i, GetCount());
      return CStatus::Fail;
    }
    mSub->strings[i] = text.GetWideString();
    return CStatus::OK;
  }

  // Makes value i `size` zeroed bytes and returns them for writing (null when size is 0).
  template <class U = T, detail::EnableIfSame<U, CCustomValue> = 0>
  void* ResizeCustomTypeData(uint32_t i, uint32_t size) {
    if (!mSub || i >= mSub->count) {
      detail::ReportFault("write outside an output array", i, GetCount());
      return nullptr;
    }
    mSub->customs[i].assign(size, 0);
    return size ? mSub->customs[i].data() : nullptr;
  }
  // Copies `size` bytes into value i; (null, 0) makes it the empty value.
  template <class U = T, detail::EnableIfSame<U, CCustomValue> = 0>
  CStatus SetCustomTypeData(uint32_t i, const void* data, uint32_t size) {
    if (size != 0 && data == nullptr) return CStatus::Fail;
    void* dst = ResizeCustomTypeData(i, size);
    if (size != 0 && !dst) return CStatus::Fail;
    if (size) std::memcpy(dst, data, size);
    return CStatus::OK;
  }

 protected:
  detail::SubArray* mSub = nullptr;
};

// The evaluated output when its structure is single.
template <class T>
class COutputDataArray : public COutputDataArrayView<T> {
 public:
  COutputDataArray() = default;
  // Acquires the evaluated output (see ICENodeContext::AcquireOutputDataArray).
  explicit COutputDataArray(ICENodeContext& ctx);

  void Attach(detail::SubArray* sub, bool acquired) {
    this->mSub = sub;
    mAcquired = acquired;
  }
  bool Release() {
    bool was = mAcquired;
    Attach(nullptr, false);
    return was;
  }

 private:
  bool mAcquired = false;
};

// The evaluated output when its structure is array: one sub-array per element of the
// evaluation (one in singleton context), each empty until resized.
template <class T>
class COutputDataArray2D {
 public:
  COutputDataArray2D() = default;
  explicit COutputDataArray2D(ICENodeContext& ctx);

  uint32_t GetCount() const { return mData ? static_cast<uint32_t>(mData->subs.size()) : 0; }

  // Sizes sub-array i to `count` elements (kept ones stay, new ones are zero) and returns it.
  COutputDataArrayView<T> Resize(uint32_t i, uint32_t count) {
    if (i >= GetCount()) {
      detail::ReportFault("sub-array outside an output array", i, GetCount());
      return COutputDataArrayView<T>();
    }
    detail::ResizeSubArray(mData->subs[i], mData->dataType, count);
    return COutputDataArrayView<T>(&mData->subs[i]);
  }
  COutputDataArrayView<T> GetSubArray(uint32_t i) {
    if (i >= GetCount()) {
      detail::ReportFault("sub-array outside an output array", i, GetCount());
      return COutputDataArrayView<T>();
    }
    return COutputDataArrayView<T>(&mData->subs[i]);
  }

  void Attach(detail::PortData* data, bool acquired) {
    mData = data;
    mAcquired = acquired;
  }
  bool Release() {
    bool was = mAcquired;
    Attach(nullptr, false);
    return was;
  }

 private:
  detail::PortData* mData = nullptr;
  bool mAcquired = false;
};

}  // namespace XSI

// The acquiring constructors above are defined with ICENodeContext.
#include "xsi/context.h"
