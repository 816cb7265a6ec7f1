// Named attributes: the two value types, their type-name texts and type checks.
#include "sdf/attributes.h"

#include <cstring>

#include "core_system/memory.h"

namespace dravcore {
namespace {

// Only the float and vec3_t<float> forms are defined, matching the two explicit instantiations of
// attr_t at the end of this file.
template <typename T>
GArray<char> typeText();
template <>
GArray<char> typeText<float>() {
  return typeNameFloat();
}
template <>
GArray<char> typeText<vec3_t<float>>() {
  return typeNameVec3Float();
}

// True when the attribute's type text equals `expected`; never for an expected text that
// could not be built.
bool typeTextIs(const attrBase_t& attribute, const GArray<char>& expected) {
  // An empty expected text means its build failed. Without this check, an attribute whose own text
  // also failed to build would compare equal to it.
  if (expected.length() == 0) return false;
  const GArray<char> own = attribute.typeName();
  return std::strcmp(own.c_str(), expected.c_str()) == 0;
}

}  // namespace

// ---------------------------------------------------------------------- type texts

GArray<char> typeNameFloat() { return GArray<char>("float"); }

// The text is built by appends so that a failed allocation at any step gives the empty text rather
// than a partial one such as "vec3_t<".
GArray<char> typeNameVec3Float() {
  GArray<char> text("vec3_t<");
  const GArray<char> inner = typeNameFloat();
  const GArray<char> close(">");
  if (text.length() == 0 || inner.length() == 0 || close.length() == 0 || !text.append(inner) || !text.append(close)) {
    text.makeEmpty();
  }
  return text;
}

bool attrBase_t::isVec3Float() const { return typeTextIs(*this, typeNameVec3Float()); }
bool attrBase_t::isFloat() const { return typeTextIs(*this, typeNameFloat()); }

// The concrete class is chosen by dynamic_cast, so any other subclass of attrBase_t gets 0.
uint64_t attributeElementSize(const attrBase_t& attribute) {
  if (const auto* f = dynamic_cast<const attr_t<float>*>(&attribute)) return f->elementSize;
  if (const auto* v = dynamic_cast<const attr_t<vec3_t<float>>*>(&attribute)) return v->elementSize;
  return 0;
}

// ---------------------------------------------------------------------- storage of attribute objects

void* attrBase_t::operator new(std::size_t bytes) {
  void* p = alignedAlloc(bytes);
  // The throwing form turns a null from the aligned allocator into std::bad_alloc.
  if (!p) throw std::bad_alloc();
  return p;
}
void* attrBase_t::operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return alignedAlloc(bytes); }
void attrBase_t::operator delete(void* p) noexcept { alignedFree(p); }
void attrBase_t::operator delete(void* p, const std::nothrow_t&) noexcept { alignedFree(p); }

// ---------------------------------------------------------------------- attr_t

template <typename T>
attr_t<T>::attr_t(const T& def) : elementSize(sizeof(T)), defaultValue(def), values() {}

template <typename T>
attr_t<T>* attr_t<T>::create(const T& def) {
  // The nothrow form gives null when allocation fails, so callers test the pointer instead of
  // catching.
  return new (std::nothrow) attr_t(def);
}

template <typename T>
bool attr_t<T>::resize(int64_t count) {
  if (count < 0) return false;
  return values.resize(count, defaultValue);
}

template <typename T>
bool attr_t<T>::reserve(int64_t count) {
  // values.reserve takes the extra amount. For example, capacity 10 and count 16 grow it by 6.
  if (values.capacity >= count) return true;
  return values.reserve(count - values.capacity);
}

template <typename T>
attrBase_t* attr_t<T>::cloneEmpty() const {
  attr_t* copy = create(defaultValue);
  if (copy) copy->elementSize = elementSize;
  return copy;
}

template <typename T>
GArray<char> attr_t<T>::typeName() const {
  return typeText<T>();
}

template <typename T>
void attr_t<T>::fillDefault() {
  // Only existing values are overwritten; the count stays the same.
  for (T& v : values) v = defaultValue;
}

// The member definitions are compiled only here; the header's extern template declarations stop
// other files from instantiating them.
template struct attr_t<float>;
template struct attr_t<vec3_t<float>>;

}  // namespace dravcore
