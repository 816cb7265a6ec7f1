// CValue (a small variant: port defaults, user data, command return values) and CRef (an
// opaque handle to a host object, as callbacks receive it).
#pragma once

#include <cstdint>

#include "xsi/export.h"
#include "xsi/string.h"

namespace XSI {

namespace detail {
class HostObject;
}

class XSI_API CValue {
 public:
  enum Type { Empty, Bool, Long, Float, Double, String, Pointer };

  CValue() = default;
  CValue(bool v) : mType(Bool) { mNumber.b = v; }
  CValue(int32_t v) : mType(Long) { mNumber.l = v; }
  CValue(float v) : mType(Float) { mNumber.f = v; }
  CValue(double v) : mType(Double) { mNumber.d = v; }
  CValue(const CString& v) : mType(String), mString(v) {}
  CValue(const char* v) : mType(String), mString(v) {}  // keeps literals from becoming bool
  CValue(const wchar_t* v) : mType(String), mString(v) {}
  CValue(void* v) : mType(Pointer) { mNumber.p = v; }

  Type GetType() const { return mType; }
  bool IsEmpty() const { return mType == Empty; }
  bool IsNumber() const {
    return mType == Bool || mType == Long || mType == Float || mType == Double;
  }

  // Typed reads. Numbers convert among each other (a non-finite or out-of-range value read
  // as Long gives 0; truncation toward zero otherwise); any other mismatch gives false, 0,
  // the empty text or null.
  bool GetBool() const;
  int32_t GetLong() const;
  float GetFloat() const;
  double GetDouble() const;
  CString GetString() const;
  void* GetPointer() const;

  // Same type and same value (text compared byte by byte, numbers by ==).
  bool operator==(const CValue& o) const;
  bool operator!=(const CValue& o) const { return !(*this == o); }

  // Readable form for listings: "true", "42", "0.5", "\"text\"", "<pointer 0x...>", "<empty>".
  CString GetAsText() const;

 private:
  Type mType = Empty;
  union {
    bool b;
    int32_t l;
    float f;
    double d;
    void* p;
  } mNumber{};
  CString mString;
};

// Handle to a host object: the callback context of Init, Term and command callbacks, or a
// command (Context::GetSource). Wrap it in Context or Command to use it. Does not own.
class XSI_API CRef {
 public:
  CRef() = default;
  explicit CRef(detail::HostObject* object) : mObject(object) {}

  bool IsValid() const { return mObject != nullptr; }
  detail::HostObject* GetObject() const { return mObject; }

 private:
  detail::HostObject* mObject = nullptr;
};

}  // namespace XSI
