// Views and the custom display host: a view is a window of the windowing stand-in; its
// "targetcontent" opens a registered custom display in it.
#include "xsi/view.h"

#include <deque>
#include <map>
#include <mutex>

#include "internal.h"
#include "win32gl/inspect.h"
#include "win32gl/windows.h"
#include "xsi/application.h"

namespace XSI {
namespace detail {

// One view: its window, what it shows and what the display stored in it.
struct ViewState : HostObject {
  // The view's position in the host's views, used as its id by every Host:: view function.
  uint32_t index = 0;
  // Records are copied out whole by Host::Views.
  Host::ViewRecord record;
  // Whatever the display stored; cleared when the view closes.
  CValue userData;
  int32_t code = 0;  // the notification being delivered
  // True only while NotifyView runs the display's _Notify; GetNotificationData fails at any other
  // time.
  bool delivering = false;
};

namespace {

const wchar_t* const kViewClass = L"VlxHostViewClass";

struct viewHost_t {
  // Recursive, so a display callback running under the lock can call back into these functions on
  // the same thread without deadlock.
  std::recursive_mutex lock;
  // Views are never erased in this file; a closed view stays with `open` false, so indices stay
  // fixed.
  std::deque<ViewState> views;  // addresses stay valid
  // Callbacks by display name, as registered by loaded plug-ins.
  std::map<std::string, DisplayCallbacks> displays;
};

viewHost_t& host() {
  // Heap-allocated and never deleted, so no destructor runs at exit.
  static viewHost_t* h = new viewHost_t();  // outlives plug-ins unloaded at exit
  return *h;
}

// Every message gets default handling.
LRESULT viewProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

HWND makeViewWindow(int32_t w, int32_t h) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(cls);
  cls.lpfnWndProc = viewProc;
  cls.lpszClassName = kViewClass;
  // The result is ignored; on later calls the class already exists and CreateWindowExW uses it.
  RegisterClassExW(&cls);  // once
  // Created with no parent, at the origin, with style 0.
  return CreateWindowExW(0, kViewClass, L"view", 0, 0, 0, w, h, nullptr, nullptr, nullptr, nullptr);
}

ViewState* viewAt(uint32_t index) {
  viewHost_t& h = host();
  // Null for ids out of range and for closed views, so Host functions reject both.
  return index < h.views.size() && h.views[index].record.open ? &h.views[index] : nullptr;
}

// Runs a display callback with the view as its context, then checks that the calling
// thread has its rendering context and cursor back.
void callDisplay(ViewState& view, DisplayCallback fn, const char* label) {
  if (!fn) return;
  // Captured before the callback so it can be checked afterwards.
  HGLRC context = wglGetCurrentContext();
  HDC dc = wglGetCurrentDC();
  HCURSOR cursor = GetCursor();
  RunCallback("view " + std::to_string(view.index) + ", " + view.record.display + label, [&] {
    CRef ref(&view);
    fn(ref);
    // The display callback's own result is not used; the wrapped call always reports OK.
    return CStatus(CStatus::OK);
  });
  // A callback that leaves another context current or changes the cursor is recorded as a fault;
  // the previous state is not restored.
  if (wglGetCurrentContext() != context || wglGetCurrentDC() != dc || GetCursor() != cursor)
    RecordFault("view " + std::to_string(view.index) + ", " + view.record.display + label +
                ": the host's rendering context or cursor was not given back");
}

// Sizes the display's windows to the view (each gets WM_SIZE).
bool fitContent(ViewState& view) {
  // `all` comes after the call, so every child is resized even after one fails.
  bool all = true;
  for (HWND child : win32gl::childWindows(static_cast<HWND>(view.record.window)))
    all = SetWindowPos(child, nullptr, 0, 0, view.record.width, view.record.height,
                       SWP_NOMOVE | SWP_NOZORDER) &&
          all;
  return all;
}

DisplayCallbacks callbacksOf(const ViewState& view) {
  // A display that is unknown gives all-null callbacks, which callDisplay skips.
  auto it = host().displays.find(view.record.display);
  return it == host().displays.end() ? DisplayCallbacks() : it->second;
}

void closeView(ViewState& view) {
  // Closing an already closed view does nothing.
  if (!view.record.open) return;
  // Term runs before the window is destroyed, so the display can still tear down its child
  // windows.
  if (!view.record.display.empty()) callDisplay(view, callbacksOf(view).term, "_Term");
  view.record.open = false;
  if (view.record.window) DestroyWindow(static_cast<HWND>(view.record.window));
  view.record.window = nullptr;
  // Cleared so that a reused display starts with nothing stored.
  view.userData = CValue();
}

}  // namespace

void RegisterDisplay(const std::string& name, const DisplayCallbacks& callbacks) {
  std::lock_guard<std::recursive_mutex> g(host().lock);
  // Re-registering replaces the callbacks. callbacksOf looks them up by name on each call, so open
  // views use the new ones.
  host().displays[name] = callbacks;
}

void UnregisterDisplay(const std::string& name) {
  std::lock_guard<std::recursive_mutex> g(host().lock);
  for (ViewState& v : host().views)
    if (v.record.open && v.record.display == name) closeView(v);
  host().displays.erase(name);
}

}  // namespace detail

using detail::ViewState;

Desktop Application::GetDesktop() const { return Desktop(); }

CStatus Layout::CreateView(const CString& type, const CString& name, View& out) {
  std::lock_guard<std::recursive_mutex> g(detail::host().lock);
  // Every view starts at 500×400; if the window cannot be made, no view is added.
  HWND window = detail::makeViewWindow(500, 400);
  if (!window) return CStatus::Fail;
  auto& views = detail::host().views;
  views.emplace_back();
  ViewState& v = views.back();
  // The index equals the deque position, which is what viewAt looks up.
  v.index = static_cast<uint32_t>(views.size() - 1);
  v.record.open = true;
  v.record.type = type.GetUtf8();
  v.record.name = name.GetUtf8();
  v.record.width = 500;
  v.record.height = 400;
  v.record.window = window;
  // The View keeps a pointer into the deque, which stays valid because adding at the end does not
  // move existing elements.
  out = View(&v);
  return CStatus::OK;
}

CStatus View::Move(int32_t x, int32_t y) {
  std::lock_guard<std::recursive_mutex> g(detail::host().lock);
  if (!mState || !mState->record.open) return CStatus::Fail;
  // Only the recorded position changes; the window itself is not moved.
  mState->record.x = x;
  mState->record.y = y;
  return CStatus::OK;
}

CStatus View::Resize(int32_t width, int32_t height) {
  if (!mState) return CStatus::Fail;
  // ResizeView takes the lock itself.
  return Host::ResizeView(mState->index, width, height);
}

CStatus View::PutAttributeValue(const CString& name, const CValue& value) {
  std::lock_guard<std::recursive_mutex> g(detail::host().lock);
  // "targetcontent" is the only attribute accepted.
  if (!mState || !mState->record.open || name.GetUtf8() != "targetcontent") return CStatus::Fail;
  if (value.GetType() != CValue::String) return CStatus::Fail;
  const std::string display = value.GetString().GetUtf8();
  auto it = detail::host().displays.find(display);
  // The display must be registered, and a view accepts content only once.
  if (it == detail::host().displays.end() || !mState->record.display.empty()) return CStatus::Fail;
  mState->record.display = display;
  // Init runs before the fit, so windows created in Init receive WM_SIZE with the view's size.
  detail::callDisplay(*mState, it->second.init, "_Init");
  detail::fitContent(*mState);
  return CStatus::OK;
}

// dynamic_cast gives null for any other object, and IsValid then returns false.
ViewContext::ViewContext(const CRef& ref) : mState(dynamic_cast<ViewState*>(ref.GetObject())) {}

bool ViewContext::IsValid() const { return mState && mState->record.open; }

WindowHandle ViewContext::GetParentWindowHandle() const {
  return IsValid() ? mState->record.window : nullptr;
}

CValue ViewContext::GetUserData() const { return IsValid() ? mState->userData : CValue(); }

CStatus ViewContext::PutUserData(const CValue& value) {
  if (!IsValid()) return CStatus::Fail;
  mState->userData = value;
  return CStatus::OK;
}

CStatus ViewContext::SetFlags(int32_t flags) {
  if (!IsValid()) return CStatus::Fail;
  mState->record.flags = flags;
  return CStatus::OK;
}

CStatus ViewContext::GetNotificationData(int32_t& code, CValue& data) const {
  // `data` is always returned empty; `code` is 0 whenever this fails.
  data = CValue();
  if (!IsValid() || !mState->delivering) {
    code = 0;
    return CStatus::Fail;
  }
  code = mState->code;
  return CStatus::OK;
}

namespace Host {

std::vector<ViewRecord> Views() {
  std::lock_guard<std::recursive_mutex> g(detail::host().lock);
  std::vector<ViewRecord> out;
  // Closed views are included, with `open` false.
  for (const ViewState& v : detail::host().views) out.push_back(v.record);
  return out;
}

CStatus NotifyView(uint32_t view, int32_t code) {
  std::lock_guard<std::recursive_mutex> g(detail::host().lock);
  ViewState* v = detail::viewAt(view);
  if (!v || v->record.display.empty()) return CStatus::Fail;
  // The code is stored for GetNotificationData to read during the callback.
  v->code = code;
  v->delivering = true;
  detail::callDisplay(*v, detail::callbacksOf(*v).notify, "_Notify");
  v->delivering = false;
  return CStatus::OK;
}

CStatus ResizeView(uint32_t view, int32_t width, int32_t height) {
  std::lock_guard<std::recursive_mutex> g(detail::host().lock);
  ViewState* v = detail::viewAt(view);
  // Negative sizes are rejected; a size of 0 is allowed.
  if (!v || width < 0 || height < 0) return CStatus::Fail;
  // The view's surface first (a size it cannot hold leaves the view as it was), then the
  // display's windows, each told by WM_SIZE.
  if (!SetWindowPos(static_cast<HWND>(v->record.window), nullptr, 0, 0, width, height,
                    SWP_NOMOVE | SWP_NOZORDER))
    return CStatus::Fail;
  v->record.width = width;
  v->record.height = height;
  // The WM_SIZE messages sent by fitContent run display code, so the same context and cursor check
  // as in callDisplay applies.
  HGLRC context = wglGetCurrentContext();
  HDC dc = wglGetCurrentDC();
  HCURSOR cursor = GetCursor();
  const bool fitted = detail::fitContent(*v);
  if (wglGetCurrentContext() != context || wglGetCurrentDC() != dc || GetCursor() != cursor)
    detail::RecordFault("view " + std::to_string(view) +
                        ", resize: the host's rendering context or cursor was not given back");
  // Fails if any child window could not be resized, though the new size is already recorded.
  return fitted ? CStatus::OK : CStatus::Fail;
}

CStatus CloseView(uint32_t view) {
  std::lock_guard<std::recursive_mutex> g(detail::host().lock);
  ViewState* v = detail::viewAt(view);
  if (!v) return CStatus::Fail;
  detail::closeView(*v);
  return CStatus::OK;
}

void CloseAllViews() {
  std::lock_guard<std::recursive_mutex> g(detail::host().lock);
  // Closes every view; views that are already closed are skipped by closeView.
  for (ViewState& v : detail::host().views) detail::closeView(v);
}

std::vector<void*> ViewContentWindows(uint32_t view) {
  std::lock_guard<std::recursive_mutex> g(detail::host().lock);
  std::vector<void*> out;
  ViewState* v = detail::viewAt(view);
  // A closed or unknown view gives an empty list.
  if (!v) return out;
  for (HWND child : win32gl::childWindows(static_cast<HWND>(v->record.window)))
    out.push_back(child);
  return out;
}

}  // namespace Host
}  // namespace XSI
