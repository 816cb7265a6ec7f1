// Named per-voxel attributes of an SDF pool: the obstacle velocity "velocity" and any
// user attribute, one value per voxel of the pool's distance field, in its voxel order.
//
// An attribute's type is decided by its type-name text ("float", "vec3_t<float>"), not by
// its class: code that copies attributes between pools compares the texts and moves whole
// values of the attribute's element size through the untyped data pointers.
//
// Attribute objects are allocated through the framework's aligned allocator (so tests can
// make the allocation fail) and are owned by their pool, which deletes them through the
// virtual destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "core_system/garray.h"
#include "math/vec.h"

namespace dravcore {

struct attrBase_t {
  // Frees the values.
  virtual ~attrBase_t() = default;
  // The number of values becomes count; new values take the default. False when memory
  // runs out (or count < 0); the values are then unchanged.
  virtual bool resize(int64_t count) = 0;
  // When the capacity is below count, grows it by exactly count - capacity; true otherwise.
  // False when memory runs out; the values are then unchanged.
  virtual bool reserve(int64_t count) = 0;
  // The first value, for copies of whole elements.
  virtual void* data() = 0;
  virtual const void* constData() const = 0;
  // A new attribute of the same type, element size and default, with no values; null when
  // it cannot be allocated.
  virtual attrBase_t* cloneEmpty() const = 0;
  // "float" or "vec3_t<float>"; the empty text when it cannot be built.
  virtual GArray<char> typeName() const = 0;
  // Every value set to the default.
  virtual void fillDefault() = 0;
  // Number of values.
  virtual int64_t size() const = 0;

  // Type checks by type-name text.
  bool isVec3Float() const;
  bool isFloat() const;

  // Attributes live in aligned framework storage; the nothrow form gives null on failure.
  static void* operator new(std::size_t bytes);
  static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept;

 protected:
  attrBase_t() = default;
  attrBase_t(const attrBase_t&) = delete;
  attrBase_t& operator=(const attrBase_t&) = delete;
};

// Defined for float and vec3_t<float>.
template <typename T>
struct attr_t final : attrBase_t {
  uint64_t elementSize;  // bytes per value: 4 for float, 12 for vec3_t<float>
  T defaultValue;        // given to new values
  GArray<T> values;      // one per voxel of the owning pool's distance field

  explicit attr_t(const T& defaultValue);

  // A new attribute with no values; null when it cannot be allocated.
  static attr_t* create(const T& defaultValue);

  bool resize(int64_t count) override;
  bool reserve(int64_t count) override;
  void* data() override { return values.data; }
  const void* constData() const override { return values.data; }
  attrBase_t* cloneEmpty() const override;
  GArray<char> typeName() const override;
  void fillDefault() override;
  int64_t size() const override { return values.size; }
};

extern template struct attr_t<float>;
extern template struct attr_t<vec3_t<float>>;

// "float".
GArray<char> typeNameFloat();
// "vec3_t<" + the text of float + ">", that is "vec3_t<float>"; the empty text when it
// cannot be built.
GArray<char> typeNameVec3Float();

// Bytes per value of an attribute of one of the two types (4 or 12); 0 for anything else.
uint64_t attributeElementSize(const attrBase_t& attribute);

}  // namespace dravcore
