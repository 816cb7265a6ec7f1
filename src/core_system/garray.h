// GArray: the framework's one container. 64-byte aligned storage, a fixed growth
// rule for appends (capacity grows by 2 + floor(1.7 * capacity)), exact sizes for
// explicit resizes, shrinking never reallocates, and failure reported by a false
// result instead of an exception. GArray<char> is the framework's text type: its
// size counts the terminating NUL, and the empty text is one NUL.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "core_system/memory.h"

namespace dravcore {

// New elements get zero bytes (plain data).
struct filler_zero {};
// New elements are constructed in place (objects such as nested arrays or pool slots).
struct filler_construct {};

template <typename T>
struct default_filler {
  using type = std::conditional_t<std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>, filler_zero,
                                  filler_construct>;
};

template <typename T, typename Fill = typename default_filler<T>::type>
struct GArray {
  T* data = nullptr;
  int64_t size = 0;
  int64_t capacity = 0;

  GArray() = default;
  ~GArray() { release(); }
  GArray(const GArray&) = delete;
  GArray& operator=(const GArray&) = delete;
  GArray(GArray&& o) noexcept : data(o.data), size(o.size), capacity(o.capacity) {
    o.data = nullptr;
    o.size = o.capacity = 0;
  }
  GArray& operator=(GArray&& o) noexcept {
    if (this != &o) {
      release();
      data = o.data;
      size = o.size;
      capacity = o.capacity;
      o.data = nullptr;
      o.size = o.capacity = 0;
    }
    return *this;
  }

  // Text from a NUL-terminated string; the empty text when it cannot be allocated.
  explicit GArray(const char* s) {
    static_assert(std::is_same_v<T, char>, "text constructor");
    if (!assign(s, s ? static_cast<int64_t>(std::strlen(s)) : 0)) makeEmpty();
  }

  // ---------------------------------------------------------------- element access
  T& operator[](int64_t i) { return data[i]; }
  const T& operator[](int64_t i) const { return data[i]; }
  T* begin() { return data; }
  T* end() { return data + size; }
  const T* begin() const { return data; }
  const T* end() const { return data + size; }
  bool empty() const { return size == 0; }

  // ---------------------------------------------------------------- array operations
  // Appends one element, growing capacity by 2 + floor(1.7 * capacity) when full.
  bool push_back(const T& v) {
    if (size >= capacity) {
      T copy(v);  // v may live in the storage about to be replaced
      const double grown = static_cast<double>(capacity) + 2.0 + std::floor(1.7 * static_cast<double>(capacity));
      if (!(grown < 9.0e18) || !relocate(static_cast<int64_t>(grown))) return false;
      new (data + size) T(std::move(copy));
    } else {
      new (data + size) T(v);
    }
    ++size;
    return true;
  }

  // Grows capacity by exactly n elements; n = 0 does nothing.
  bool reserve(int64_t n) {
    if (n == 0) return true;
    if (n < 0 || capacity > std::numeric_limits<int64_t>::max() - n) return false;
    return relocate(capacity + n);
  }

  // Sets the size to n; new elements are filled by the fill policy. Shrinking keeps the storage.
  bool resize(int64_t n) {
    if (!prepareResize(n)) return false;
    for (int64_t i = size; i < n; ++i) fillOne(data + i);
    if constexpr (std::is_same_v<Fill, filler_zero>) {
      if (n > size) std::memset(static_cast<void*>(data + size), 0, static_cast<size_t>(n - size) * sizeof(T));
    }
    size = n;
    return true;
  }

  // The same, new elements set to v.
  bool resize(int64_t n, const T& v) {
    if (n == size) return true;
    T copy(v);
    if (!prepareResize(n)) return false;
    for (int64_t i = size; i < n; ++i) new (data + i) T(copy);
    size = n;
    return true;
  }

  // Copies another array of plain values: size 0, grow when needed, copy, take its size.
  bool copyFrom(const GArray& o) {
    static_assert(std::is_trivially_copyable_v<T>, "copyFrom copies bytes");
    if (&o == this) return true;
    if (capacity < o.size && !reserve(o.size - capacity)) return false;
    if (o.size > 0) std::memcpy(static_cast<void*>(data), o.data, static_cast<size_t>(o.size) * sizeof(T));
    size = o.size;
    return true;
  }

  // Destroys the elements and frees the storage.
  void release() {
    destroyRange(0, size);
    if (data) alignedFree(data);
    data = nullptr;
    size = capacity = 0;
  }

  // ---------------------------------------------------------------- text operations (T = char)
  const char* c_str() const {
    static_assert(std::is_same_v<T, char>, "text operation");
    return size > 0 ? data : "";
  }
  int64_t length() const { return size > 0 ? size - 1 : 0; }
  std::string str() const { return std::string(c_str(), static_cast<size_t>(length())); }

  // Makes the empty text (one NUL).
  bool makeEmpty() {
    static_assert(std::is_same_v<T, char>, "text operation");
    size = size > 1 ? 1 : size;
    if (!resize(1)) return false;
    data[0] = 0;
    return true;
  }

  // Replaces the text by n characters.
  bool assign(const char* s, int64_t n) {
    static_assert(std::is_same_v<T, char>, "text operation");
    if (n < 0 || n == std::numeric_limits<int64_t>::max()) return failText();
    if (n > 0 && s >= data && s < data + capacity) {  // assigning a piece of ourselves
      GArray tmp;
      if (!tmp.assign(s, n)) return failText();
      *this = std::move(tmp);
      return true;
    }
    size = 0;
    if (!resize(n + 1)) return failText();
    if (n > 0) std::memcpy(data, s, static_cast<size_t>(n));
    data[n] = 0;
    return true;
  }
  bool assign(const char* s) { return assign(s, s ? static_cast<int64_t>(std::strlen(s)) : 0); }

  // Copies another text; on failure this text is left unchanged.
  bool assign(const GArray& o) {
    static_assert(std::is_same_v<T, char>, "text operation");
    if (&o == this) return true;
    const int64_t n = o.size > 0 ? o.size : 1;
    if (capacity >= n) {
      if (o.size > 0) std::memcpy(data, o.data, static_cast<size_t>(n));
      else data[0] = 0;
      size = n;
      return true;
    }
    T* fresh = allocate(n);
    if (!fresh) return false;
    if (o.size > 0) std::memcpy(fresh, o.data, static_cast<size_t>(n));
    else fresh[0] = 0;
    if (data) alignedFree(data);
    data = fresh;
    size = capacity = n;
    return true;
  }

  // Appends another text (its characters go over our NUL); appending the empty text does nothing.
  bool append(const GArray& o) {
    static_assert(std::is_same_v<T, char>, "text operation");
    if (o.size <= 1) return true;
    if (&o == this) {
      GArray tmp;
      if (!tmp.assign(o)) return failText();
      return append(tmp);
    }
    const int64_t base = size > 0 ? size - 1 : 0;
    if (!resize(base + o.size)) return failText();
    std::memcpy(data + base, o.data, static_cast<size_t>(o.size));
    data[size - 1] = 0;
    return true;
  }
  // Appends a C string, a std::string or a string held through a pointer; chains.
  GArray& append(const char* s) {
    GArray tmp(s);
    append(tmp);
    return *this;
  }
  GArray& append(const std::string& s) {
    GArray tmp;
    if (!tmp.assign(s.data(), static_cast<int64_t>(s.size()))) tmp.makeEmpty();
    append(tmp);
    return *this;
  }
  GArray& append(const std::string* s) { return s ? append(*s) : *this; }

  // Appends one character by the growth rule.
  bool appendChar(char c) {
    static_assert(std::is_same_v<T, char>, "text operation");
    if (size == 0 && !makeEmpty()) return false;
    if (!push_back(0)) return failText();
    data[size - 2] = c;
    data[size - 1] = 0;
    return true;
  }

  // Resizes to n bytes with new bytes set to fill and the last byte a NUL.
  bool resizeText(int64_t n, char fill) {
    static_assert(std::is_same_v<T, char>, "text operation");
    if (n < 1 || !resize(n, fill)) return failText();
    data[n - 1] = 0;
    return true;
  }

 private:
  static T* allocate(int64_t n) {
    if (n <= 0 || static_cast<uint64_t>(n) > std::numeric_limits<size_t>::max() / sizeof(T)) return nullptr;
    return static_cast<T*>(alignedAlloc(static_cast<size_t>(n) * sizeof(T)));
  }

  // Moves the elements into new storage of exactly newCapacity elements.
  bool relocate(int64_t newCapacity) {
    T* fresh = allocate(newCapacity);
    if (!fresh) return false;
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (size > 0) std::memcpy(static_cast<void*>(fresh), data, static_cast<size_t>(size) * sizeof(T));
    } else {
      for (int64_t i = 0; i < size; ++i) {
        new (fresh + i) T(std::move(data[i]));
        data[i].~T();
      }
    }
    if (data) alignedFree(data);
    data = fresh;
    capacity = newCapacity;
    return true;
  }

  bool prepareResize(int64_t n) {
    if (n < 0) return false;
    if (n < size) {
      destroyRange(n, size);
      size = n;
      return true;
    }
    if (n > capacity) return relocate(n);
    return true;
  }

  void fillOne(T* p) {
    if constexpr (std::is_same_v<Fill, filler_construct>) new (p) T();
    else (void)p;  // zero-filled in bulk
  }

  void destroyRange(int64_t from, int64_t to) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (int64_t i = from; i < to; ++i) data[i].~T();
    } else {
      (void)from;
      (void)to;
    }
  }

  bool failText() {
    makeEmpty();
    return false;
  }
};

using text_t = GArray<char>;

}  // namespace dravcore
