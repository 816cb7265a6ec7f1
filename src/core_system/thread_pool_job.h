// What the thread pool's tables are made of: the job kind that runs one callable on every
// participant, the 128-byte slot that keeps each table element on cache lines of its own, and
// the 128-byte scratch entry of the reductions.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <type_traits>
#include <utility>

namespace dravcore {
namespace threadpool {

// The job kind that runs one callable on every participant.
struct CJobSingle {
  // A job as the workers see it.
  class IJobbase {
   public:
    // Ends the instance's use of the callable; run does nothing afterwards.
    virtual void destroy() = 0;
    virtual void run() = 0;
    // The same address for every job of one callable type, that is, of one call site.
    virtual const void* kind() const = 0;

   protected:
    ~IJobbase() = default;
  };

  // Runs the caller's callable; does not own it (it lives in the caller's frame for the job).
  template <typename F>
  class CJobinstance final : public IJobbase {
   public:
    explicit CJobinstance(F* callable) noexcept : m_callable(callable) {}
    void destroy() override { m_callable = nullptr; }
    void run() override {
      if (m_callable) (*m_callable)();
    }
    const void* kind() const override { return &s_kind; }

   private:
    static inline char s_kind = 0;  // written never; a variable, so no two types share it
    F* m_callable;
  };
};

// One table element on a 128-byte slot of its own (two whole cache lines: storage is
// 64-byte aligned), so no two participants' flags share a line.
template <typename T>
T relocatedValue(T& v) {
  if constexpr (std::is_move_constructible_v<T>) return std::move(v);
  else return T();
}

template <typename T>
struct alignas(64) pad128 {
  static_assert(sizeof(T) < 128, "a slot holds less than 128 bytes");
  T value;
  unsigned char pad[128 - sizeof(T)];

  pad128() : value(), pad() {}
  // The pool's tables are reserved once and never relocated while their elements are in use;
  // an element that cannot move is replaced by a fresh one.
  pad128(pad128&& o) noexcept : value(relocatedValue(o.value)), pad() {}
};
static_assert(sizeof(pad128<std::thread>) == 128 && sizeof(pad128<std::atomic<uint8_t>>) == 128,
              "worker and participant table elements are 128-byte slots");

// One 128-byte scratch entry.
struct alignas(64) scratchEntry_t {
  unsigned char bytes[128];
};
static_assert(sizeof(scratchEntry_t) == 128, "scratch entries are 128 bytes");

}  // namespace threadpool
}  // namespace dravcore
