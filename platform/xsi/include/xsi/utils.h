// CUtils: host utilities.
#pragma once

#include "xsi/export.h"
#include "xsi/string.h"
#include "xsi/time.h"

namespace XSI {

class XSI_API CUtils {
 public:
  // Resolves the host's path tokens in `text` at `time`. This host has no tokens of its own:
  // the text comes back unchanged (the plug-ins resolve "$F" and friends themselves).
  static CString ResolveTokenString(const CString& text, const CTime& time, bool flag,
                                    const CStringArray& names, const CStringArray& values);
};

}  // namespace XSI
