// Port values: element storage, builders, defaults of unconnected ports, blending of keyed
// values and readable listings.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace XSI {

namespace detail {

// Bytes per element in SubArray::bytes. A matrix is 16 floats, giving 64. Strings, custom values
// and unknown types get 0 because they are kept outside `bytes`.
uint32_t ElementSize(uint32_t dataType) {
  switch (dataType) {
    case DataBool:
      return 1;
    case DataLong:
      return 4;
    case DataFloat:
      return 4;
    case DataVector3:
      return 12;
    case DataMatrix44:
      return 64;
    case DataColor4:
      return 16;
    default:
      return 0;
  }
}

}  // namespace detail

namespace Host {
namespace {

using detail::SubArray;

// The run holding element j of sub-array `sub` after the constant rules, or null outside.
const SubArray* RunOf(const PortValue& v, uint32_t sub, uint32_t& j) {
  // A constant value keeps one sub-array for every index, and a constant sub-array keeps one
  // element for every position. `j` is rewritten in place so the caller reads the stored element;
  // for example, a constant run with count 1 and j=7 gives j=0.
  if (v.constant) sub = 0;
  if (sub >= v.subs.size()) return nullptr;
  const SubArray& s = v.subs[sub];
  if (s.constant) j = 0;
  // Null when `sub` or `j` lies beyond what is stored; readers then return zero or empty.
  return j < s.count ? &s : nullptr;
}

bool IsFloatType(uint32_t t) {
  // These types are made only of 4-byte floats, so Lerp can blend them component by component.
  return t == DataFloat || t == DataVector3 || t == DataMatrix44 || t == DataColor4;
}

// Requires the same type, structure, number of sub-arrays and element count in each sub-array, so
// the byte offsets of `a` and `b` line up.
bool SameShape(const PortValue& a, const PortValue& b) {
  if (a.dataType != b.dataType || a.structure != b.structure || a.subs.size() != b.subs.size())
    return false;
  for (size_t i = 0; i < a.subs.size(); ++i)
    if (a.subs[i].count != b.subs[i].count) return false;
  return true;
}

// In double: the difference of two finite floats cannot overflow there, and a blend between
// them stays within the float range.
float LerpFloat(float a, float b, double t) {
  // For example, LerpFloat(0, 10, 0.25) gives 2.5. A `t` outside [0,1] extrapolates.
  return static_cast<float>(static_cast<double>(a) + (static_cast<double>(b) - a) * t);
}

// The run of one element of a default value: `dflt` converted to the port's data type.
SubArray DefaultElement(uint32_t dataType, const CValue& dflt) {
  SubArray s;
  // Read once and shared by every float-based case.
  float f = dflt.GetFloat();
  switch (dataType) {
    case DataBool: {
      bool b = dflt.GetBool();
      detail_builders::AppendElement(s, dataType, &b);
      break;
    }
    case DataLong: {
      int32_t l = dflt.GetLong();
      detail_builders::AppendElement(s, dataType, &l);
      break;
    }
    case DataFloat:
      detail_builders::AppendElement(s, dataType, &f);
      break;
    case DataVector3: {
      // Every component gets the same number; a default of 2 gives (2, 2, 2).
      CVector3f v(f, f, f);
      detail_builders::AppendElement(s, dataType, &v);
      break;
    }
    case DataColor4: {
      CColor4f c(f, f, f, f);
      detail_builders::AppendElement(s, dataType, &c);
      break;
    }
    case DataMatrix44: {
      CMatrix4f m;  // a number default scales the identity; none gives zero
      for (uint32_t r = 0; r < 4; ++r) m[r][r] = f;
      detail_builders::AppendElement(s, dataType, &m);
      break;
    }
    case DataString:
      // Strings are appended to `strings`, not to `bytes`.
      detail_builders::AppendText(s, dflt.GetString());
      break;
    case DataCustomType:
      // A custom type always gets one empty custom value, whatever `dflt` holds.
      detail_builders::AppendCustom(s, CCustomValue());
      break;
    // Other types, such as geometry, append nothing, so the run keeps a count of 0.
    default:
      break;
  }
  // Marked constant so that RunOf maps every index to this single element.
  s.constant = true;
  return s;
}

std::string FormatFloat(float f) {
  char buf[32];
  // Nine significant digits are enough to print any float so it reads back unchanged; for example,
  // 0.1f prints as 0.100000001.
  std::snprintf(buf, sizeof buf, "%.9g", f);
  return buf;
}

std::string FormatFloats(const float* f, int n, const char* open, const char* close) {
  std::string out = open;
  // For example, {1, 2.5} with "(" and ")" gives "(1, 2.5)".
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + FormatFloat(f[i]);
  return out + close;
}

std::string FormatElement(const PortValue& v, const SubArray& s, uint32_t j) {
  // The byte offset applies only to fixed-size types; strings and custom values are indexed by `j`
  // directly.
  const unsigned char* p =
      s.bytes.data() + static_cast<size_t>(j) * detail::ElementSize(v.dataType);
  // Sixteen floats hold the largest element, a 4×4 matrix.
  float f[16];
  switch (v.dataType) {
    case DataBool:
      return *p ? "true" : "false";
    case DataLong: {
      int32_t l;
      std::memcpy(&l, p, 4);
      return std::to_string(l);
    }
    case DataFloat:
      std::memcpy(f, p, 4);
      return FormatFloat(f[0]);
    case DataVector3:
      std::memcpy(f, p, 12);
      return FormatFloats(f, 3, "(", ")");
    case DataColor4:
      std::memcpy(f, p, 16);
      return FormatFloats(f, 4, "rgba(", ")");
    case DataMatrix44:
      std::memcpy(f, p, 64);
      return FormatFloats(f, 16, "matrix(", ")");
    case DataString:
      return "\"" + CString(s.strings[j]).GetUtf8() + "\"";
    case DataCustomType:
      return s.customs[j].empty() ? "<empty>"
                                  : "<" + std::to_string(s.customs[j].size()) + " bytes>";
    default:
      return "?";
  }
}

std::string FormatRun(const PortValue& v, const SubArray& s) {
  constexpr uint32_t kShown = 16;
  // At most 16 elements are listed; with a count of 20 the text ends with ", ... (4 more)".
  std::string out = s.constant ? "constant [" : "[";
  for (uint32_t j = 0; j < s.count && j < kShown; ++j)
    out += (j ? ", " : "") + FormatElement(v, s, j);
  if (s.count > kShown) out += ", ... (" + std::to_string(s.count - kShown) + " more)";
  return out + "]";
}

std::string FormatGeometry(const Geometry* g) {
  if (!g) return "<no geometry>";
  if (g->type == CICEGeometry::Group) return "<group of " + std::to_string(g->members.size()) + ">";
  // Points and triangles are stored flat, with three numbers per point or triangle.
  size_t points = g->points ? g->points->size() / 3 : 0;
  size_t triangles = g->triangles ? g->triangles->size() / 3 : 0;
  return "<mesh: " + std::to_string(points) + " points, " + std::to_string(triangles) +
         " triangles>";
}

}  // namespace

// ------------------------------------------------------------------------- builders

namespace detail_builders {

void AppendElement(SubArray& sub, uint32_t dataType, const void* element) {
  // The caller's `element` must hold at least ElementSize bytes. Types of size 0 still raise the
  // count without storing bytes.
  uint32_t size = detail::ElementSize(dataType);
  const auto* p = static_cast<const unsigned char*>(element);
  sub.bytes.insert(sub.bytes.end(), p, p + size);
  ++sub.count;
}

void AppendText(SubArray& sub, const CString& text) {
  sub.strings.push_back(text.GetWideString());
  ++sub.count;
}

void AppendCustom(SubArray& sub, const CCustomValue& value) {
  const auto* p = static_cast<const unsigned char*>(value.data);
  // Null data gives an empty entry, whatever `size` says.
  sub.customs.emplace_back(p, p + (p ? value.size : 0));
  ++sub.count;
}

// `out` must have room for ElementSize bytes. An index outside the stored data zero-fills it.
void ReadElement(const PortValue& value, uint32_t sub, uint32_t j, void* out) {
  uint32_t size = detail::ElementSize(value.dataType);
  const SubArray* s = RunOf(value, sub, j);
  if (s)
    std::memcpy(out, s->bytes.data() + static_cast<size_t>(j) * size, size);
  else
    std::memset(out, 0, size);
}

CString ReadText(const PortValue& value, uint32_t sub, uint32_t j) {
  if (value.dataType != DataString) return CString();
  const SubArray* s = RunOf(value, sub, j);
  // Non-string values and indices out of range both give an empty CString.
  return s ? CString(s->strings[j]) : CString();
}

CCustomValue ReadCustom(const PortValue& value, uint32_t sub, uint32_t j) {
  CCustomValue out;
  if (value.dataType != DataCustomType) return out;
  if (const SubArray* s = RunOf(value, sub, j)) {
    // An empty entry reads back as null data with size 0. Otherwise `data` points into the value's
    // own storage.
    out.data = s->customs[j].empty() ? nullptr : s->customs[j].data();
    out.size = static_cast<uint32_t>(s->customs[j].size());
  }
  return out;
}

}  // namespace detail_builders

// One empty sub-array with a count of 0.
PortValue NoData(uint32_t dataType) {
  PortValue v;
  v.dataType = dataType;
  v.subs.emplace_back();
  return v;
}

// The custom value describes the bytes of the pointer itself, not the object it points at;
// CustomPointerOf reverses this.
PortValue CustomPointer(const void* object) { return Single(CCustomValue{&object, sizeof object}); }

PortValue CustomPointerArray(const std::vector<const void*>& objects) {
  std::vector<CCustomValue> values;
  // `p` refers to the element inside `objects`, so each custom value describes that element's
  // pointer bytes.
  for (const void* const& p : objects) values.push_back(CCustomValue{&p, sizeof p});
  return Array(values);
}

PortValue GeometryValue(Geometry geometry) {
  PortValue v;
  v.dataType = DataGeometry;
  // Held as a shared const object, so copies of the value share one geometry. Lerp makes a new one
  // rather than changing it.
  v.geometry = std::make_shared<const Geometry>(std::move(geometry));
  return v;
}

const void* CustomPointerOf(const PortValue& value, uint32_t sub, uint32_t j) {
  CCustomValue c = detail_builders::ReadCustom(value, sub, j);
  const void* p = nullptr;
  // Only a custom value exactly the size of a pointer is read back; any other size gives null.
  if (c.size == sizeof p) std::memcpy(&p, c.data, sizeof p);
  return p;
}

uint32_t CountOf(const PortValue& value) {
  // For arrays this is the number of sub-arrays; otherwise it is the first sub-array's element
  // count, or 0 if there is none.
  if (value.structure == StructArray) return static_cast<uint32_t>(value.subs.size());
  return value.subs.empty() ? 0 : value.subs[0].count;
}

PortValue DefaultValueOf(const PortDesc& port) {
  PortValue v;
  v.dataType = port.dataType;
  // Geometry ports have no element default, so this returns a value with no sub-arrays and no
  // geometry.
  if (port.dataType == DataGeometry) return v;
  bool hasDefault = !port.defaultValue.IsEmpty();
  v.structure =
      port.structure == StructAny ? (hasDefault ? StructSingle : StructArray) : port.structure;
  if (v.structure == StructSingle) {
    v.subs.push_back(DefaultElement(port.dataType, port.defaultValue));
  } else {
    // An array default is a constant value holding one empty sub-array, so every index reads zero
    // or empty.
    v.constant = true;
    v.subs.emplace_back();
  }
  return v;
}

bool Lerp(const PortValue& a, const PortValue& b, double t, PortValue& out) {
  out = a;
  if (a.dataType == DataGeometry && b.dataType == DataGeometry) {
    // When either geometry is missing, the blend succeeds only if both are missing, and the result
    // is `a`.
    if (!a.geometry || !b.geometry) return a.geometry == b.geometry;
    // Buffers are compared by pointer. Different points or triangles cannot be blended, so the
    // result jumps from `a` to `b` once t reaches 1.
    if (a.geometry->points != b.geometry->points ||
        a.geometry->triangles != b.geometry->triangles) {
      if (t >= 1.0) out = b;
      return true;
    }
    // Only the transform is blended; the points and triangles buffers are shared with `a`.
    Geometry g = *a.geometry;
    for (uint32_t r = 0; r < 4; ++r)
      for (uint32_t c = 0; c < 4; ++c)
        g.transform[r][c] = LerpFloat(a.geometry->transform[r][c], b.geometry->transform[r][c], t);
    out.geometry = std::make_shared<const Geometry>(std::move(g));
    return true;
  }
  // Non-geometry values must have the same shape so the byte offsets of `a`, `b` and `out` match.
  if (!SameShape(a, b)) return false;
  if (IsFloatType(a.dataType)) {
    for (size_t i = 0; i < a.subs.size(); ++i) {
      // Counts every float component; for example, a vector3 run with 2 elements holds 24 bytes,
      // giving 6 floats.
      size_t n = a.subs[i].bytes.size() / sizeof(float);
      for (size_t k = 0; k < n; ++k) {
        float fa, fb;
        std::memcpy(&fa, a.subs[i].bytes.data() + 4 * k, 4);
        std::memcpy(&fb, b.subs[i].bytes.data() + 4 * k, 4);
        float f = LerpFloat(fa, fb, t);
        std::memcpy(out.subs[i].bytes.data() + 4 * k, &f, 4);
      }
    }
  } else if (a.dataType == DataLong) {
    for (size_t i = 0; i < a.subs.size(); ++i) {
      for (uint32_t k = 0; k < a.subs[i].count; ++k) {
        int32_t la, lb;
        std::memcpy(&la, a.subs[i].bytes.data() + 4 * k, 4);
        std::memcpy(&lb, b.subs[i].bytes.data() + 4 * k, 4);
        // Rounds to the nearest integer with halves away from zero; for example, la=1, lb=2, t=0.5
        // gives 1.5 and then 2.
        auto l = static_cast<int32_t>(std::llround(la + (static_cast<double>(lb) - la) * t));
        std::memcpy(out.subs[i].bytes.data() + 4 * k, &l, 4);
      }
    }
  } else if (t >= 1.0) {
    out = b;
  }
  return true;
}

std::string Describe(const PortValue& value) {
  // A data type of 0 marks a value that was never set.
  if (value.dataType == 0) return "<no value>";
  if (value.dataType == DataGeometry) return FormatGeometry(value.geometry.get());
  if (value.structure == StructSingle) {
    if (value.subs.empty()) return "[]";
    const SubArray& s = value.subs[0];
    // A single value with one element prints bare, for example "2.5"; otherwise it prints as a
    // run.
    return s.count == 1 ? FormatElement(value, s, 0) : FormatRun(value, s);
  }
  if (value.subs.size() == 1)
    return (value.constant ? "constant " : "") + FormatRun(value, value.subs[0]);
  // Several sub-arrays print as nested lists, for example "[[1, 2], [3]]".
  std::string out = value.constant ? "constant [" : "[";
  for (size_t i = 0; i < value.subs.size(); ++i)
    out += (i ? ", " : "") + FormatRun(value, value.subs[i]);
  return out + "]";
}

}  // namespace Host
}  // namespace XSI
