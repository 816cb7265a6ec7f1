// CValue reads and comparisons.
#include "xsi/value.h"

#include <cmath>
#include <cstdio>

namespace XSI {

// Numbers are true when non-zero, which includes NaN. Strings, pointers and empty values read as
// false.
bool CValue::GetBool() const {
  switch (mType) {
    case Bool:
      return mNumber.b;
    case Long:
      return mNumber.l != 0;
    case Float:
      return mNumber.f != 0.0f;
    case Double:
      return mNumber.d != 0.0;
    default:
      return false;
  }
}

// Truncates toward zero, so -2.7 gives -2. Strings, pointers and empty values give 0.
int32_t CValue::GetLong() const {
  if (mType == Bool) return mNumber.b ? 1 : 0;
  if (mType == Long) return mNumber.l;
  if (mType != Float && mType != Double) return 0;
  double d = std::trunc(GetDouble());
  // Out of range (and NaN) would be undefined behaviour as a cast.
  if (!(d >= -2147483648.0 && d <= 2147483647.0)) return 0;
  return static_cast<int32_t>(d);
}

// Goes through double, so large integers may round; for example, 16777217 becomes 16777216.
float CValue::GetFloat() const { return static_cast<float>(GetDouble()); }

double CValue::GetDouble() const {
  switch (mType) {
    case Bool:
      return mNumber.b ? 1.0 : 0.0;
    case Long:
      return mNumber.l;
    case Float:
      return mNumber.f;
    case Double:
      return mNumber.d;
    default:
      return 0.0;
  }
}

// Non-string values return an empty string rather than a text form; GetAsText gives the text form.
CString CValue::GetString() const { return mType == String ? mString : CString(); }

void* CValue::GetPointer() const { return mType == Pointer ? mNumber.p : nullptr; }

bool CValue::operator==(const CValue& o) const {
  // Values of different types are never equal, even Long 1 and Double 1.0. A float NaN is never
  // equal to itself.
  if (mType != o.mType) return false;
  switch (mType) {
    case Empty:
      return true;
    case Bool:
      return mNumber.b == o.mNumber.b;
    case Long:
      return mNumber.l == o.mNumber.l;
    case Float:
      return mNumber.f == o.mNumber.f;
    case Double:
      return mNumber.d == o.mNumber.d;
    case String:
      return mString == o.mString;
    case Pointer:
      return mNumber.p == o.mNumber.p;
  }
  return false;
}

CString CValue::GetAsText() const {
  char buf[64];
  switch (mType) {
    case Empty:
      return "<empty>";
    case Bool:
      return mNumber.b ? "true" : "false";
    case Long:
      std::snprintf(buf, sizeof buf, "%d", mNumber.l);
      break;
    case Float:
      // Nine and seventeen significant digits let a float and a double read back unchanged.
      std::snprintf(buf, sizeof buf, "%.9g", mNumber.f);
      break;
    case Double:
      std::snprintf(buf, sizeof buf, "%.17g", mNumber.d);
      break;
    case String:
      // Strings are quoted, so the string "1" is distinct from the number 1.
      return CString("\"") + mString + "\"";
    case Pointer:
      std::snprintf(buf, sizeof buf, "<pointer %p>", mNumber.p);
      break;
  }
  return CString(buf);
}

}  // namespace XSI
