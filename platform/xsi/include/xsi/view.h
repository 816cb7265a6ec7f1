// Views, the custom display context and window handles.
//
// A view is a window of the windowing stand-in owned by the host. Setting its attribute
// "targetcontent" to a custom display's name opens the display in it: the host calls
// <Display>_Init with a view context whose parent window is the view's window, then sizes
// the display's window to the view. Notifications, resizing and closing are host actions
// (xsi/host_runtime.h).
#pragma once

#include <cstdint>

#include "xsi/export.h"
#include "xsi/status.h"
#include "xsi/string.h"
#include "xsi/value.h"

namespace XSI {

namespace detail {
struct ViewState;
}

// An opaque window handle (a native window of the windowing stand-in).
using WindowHandle = void*;

class XSI_API View {
 public:
  View() = default;
  explicit View(detail::ViewState* state) : mState(state) {}
  CStatus Move(int32_t x, int32_t y);
  CStatus Resize(int32_t width, int32_t height);
  CStatus PutAttributeValue(const CString& name, const CValue& value);

 private:
  detail::ViewState* mState = nullptr;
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

  bool IsValid() const;
  WindowHandle GetParentWindowHandle() const;
  CValue GetUserData() const;
  CStatus PutUserData(const CValue& value);
  CStatus SetFlags(int32_t flags);
  CStatus GetNotificationData(int32_t& code, CValue& data) const;

 private:
  detail::ViewState* mState = nullptr;
};

}  // namespace XSI
