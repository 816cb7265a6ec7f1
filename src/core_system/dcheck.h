// Invariant checks for debug and sanitizer builds. With VLX_DCHECK_ENABLED (the VLX_DCHECKS
// build option) a failed check writes the condition, its operands' values and the place to
// standard error and aborts; otherwise the checks compile to nothing (the operands are not
// evaluated), so release plug-ins never end their host over one.
//
//   VLX_DCHECK(cond)                     the condition holds
//   VLX_DCHECK_EQ/NE/LT/LE/GT/GE(a, b)   a == b, ...; a failure prints both values
//
// Operands must be printable with operator<< on a std::ostream.
#pragma once

#if defined(VLX_DCHECK_ENABLED) && VLX_DCHECK_ENABLED

#include <sstream>
#include <string>

namespace dravcore {
namespace dcheck {

// Writes "<file>:<line>: check failed: <what>" and the detail to standard error, then aborts.
[[noreturn]] void fail(const char* file, int line, const char* what, const std::string& detail);

template <typename A, typename B>
[[noreturn]] void failCompare(const char* file, int line, const char* what, const A& a, const B& b) {
  std::ostringstream s;
  s << "(" << a << " vs. " << b << ")";
  fail(file, line, what, s.str());
}

}  // namespace dcheck
}  // namespace dravcore

#define VLX_DCHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::dravcore::dcheck::fail(__FILE__, __LINE__, #cond, std::string()))
#define VLX_DCHECK_OP_(a, op, b)                                                                        \
  do {                                                                                                  \
    const auto& vlxDcheckA_ = (a);                                                                      \
    const auto& vlxDcheckB_ = (b);                                                                      \
    if (!(vlxDcheckA_ op vlxDcheckB_))                                                                  \
      ::dravcore::dcheck::failCompare(__FILE__, __LINE__, #a " " #op " " #b, vlxDcheckA_, vlxDcheckB_); \
  } while (false)

#else

// Not evaluated, but still compiled, so a check cannot rot in builds without it.
#define VLX_DCHECK(cond) static_cast<void>(sizeof(!(cond)))
#define VLX_DCHECK_OP_(a, op, b) static_cast<void>(sizeof((a)op(b)))

#endif

#define VLX_DCHECK_EQ(a, b) VLX_DCHECK_OP_(a, ==, b)
#define VLX_DCHECK_NE(a, b) VLX_DCHECK_OP_(a, !=, b)
#define VLX_DCHECK_LT(a, b) VLX_DCHECK_OP_(a, <, b)
#define VLX_DCHECK_LE(a, b) VLX_DCHECK_OP_(a, <=, b)
#define VLX_DCHECK_GT(a, b) VLX_DCHECK_OP_(a, >, b)
#define VLX_DCHECK_GE(a, b) VLX_DCHECK_OP_(a, >=, b)
