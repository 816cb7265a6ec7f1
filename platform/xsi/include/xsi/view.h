// Views, the custom display context and window handles.
//
// Placeholder: the custom display host (a view that shows a plug-in's display, its window,
// the notifications sent to <Display>_Init/_Notify/_Term) comes with the preview work. Until
// then these classes exist so plug-ins compile; every call fails (CStatus::Fail) and
// ViewContext is never valid.
#pragma once

#include <cstdint>

#include "xsi/export.h"
#include "xsi/status.h"
#include "xsi/string.h"
#include "xsi/value.h"

namespace XSI {

// An opaque window handle (a native window of the windowing stand-in).
using WindowHandle = void*;

class XSI_API View {
 public:
  CStatus Move(int32_t x, int32_t y);
  CStatus Resize(int32_t width, int32_t height);
  CStatus PutAttributeValue(const CString& name, const CValue& value);
};

class XSI_API Layout {
 public:
  CStatus CreateView(const CString& type, const CString& name, View& out);
};

class XSI_API Desktop {
 public:
  Layout GetActiveLayout() const { return Layout(); }
};

// What a custom display's callbacks wrap their CRef in.
class XSI_API ViewContext {
 public:
  ViewContext() = default;
  explicit ViewContext(const CRef& ref);

  bool IsValid() const { return false; }
  WindowHandle GetParentWindowHandle() const { return nullptr; }
  CValue GetUserData() const;
  CStatus PutUserData(const CValue& value);
  CStatus SetFlags(int32_t flags);
  CStatus GetNotificationData(int32_t& code, CValue& data) const;
};

}  // namespace XSI
