// Window classes, windows, messages, focus, cursor, titles and message boxes.
#include <algorithm>
#include <cstring>

#include "gl_library.h"
#include "state.h"

namespace win32gl {

namespace {

// Holds the last-error code for each thread separately. It is written by setLastError,
// SetLastError and the failing calls below, and read by GetLastError, so one thread never sees
// another thread's code.
thread_local DWORD tLastError = 0;
// The cursor is also kept per thread, so SetCursor returns only the calling thread's previous
// cursor.
thread_local HCURSOR tCursor = nullptr;

// Marks the thread's queue dead when the thread ends, so senders waiting on it return.
struct threadExit_t {
  // Set by callingQueue the first time this thread gets a queue. A thread that never got one
  // leaves it null, and the destructor then does nothing.
  std::shared_ptr<threadQueue_t> queue;
  // Runs at thread end under the state lock. It marks every message still waiting in the sent list
  // done and wakes all waiters, so SendMessageW callers blocked on this thread stop waiting. It
  // also erases the queue from the map, so later sends and posts to this thread's windows find no
  // target.
  ~threadExit_t() {
    if (!queue) return;
    state_t& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    queue->alive = false;
    for (sentMessage_t* m : queue->sent) m->done = true;
    queue->sent.clear();
    s.queues.erase(std::this_thread::get_id());
    s.changed.notify_all();
  }
};
thread_local threadExit_t tExit;

std::string narrow(LPCWSTR text) {
  std::string out;
  if (!text) return out;
  for (; *text; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
  return out;
}

// Null means the thread never called callingQueue, or its queue was erased when it ended. Caller
// holds the lock.
std::shared_ptr<threadQueue_t> queueOf(std::thread::id thread) {
  auto it = state().queues.find(thread);
  return it == state().queues.end() ? nullptr : it->second;
}

// Walks depth-first, root first, so each parent comes before its descendants in the output. Each
// level scans the whole window map. Caller holds the lock.
void collectTree(HWND root, std::vector<HWND>& out) {
  out.push_back(root);
  for (auto& [k, w] : state().windows)
    if (w.parent == root) collectTree(reinterpret_cast<HWND>(k), out);
}

// Zero sides pass this check; surfaceBytes still reserves one pixel for them.
bool validSize(int w, int h) { return w >= 0 && h >= 0 && w <= kMaxSurfaceSide && h <= kMaxSurfaceSide; }

// Zeroed back and front surfaces of w x h pixels; false when the memory cannot be had (the
// caller fails as the real call does when it is out of memory, nothing thrown).
bool allocateSurface(int w, int h, std::shared_ptr<pixels_t>& back, pixels_t& front) {
  try {
    // surfaceBytes(0, 5) gives 1 * 5 * 4 = 20 bytes, filled with zeros.
    back = std::make_shared<pixels_t>(surfaceBytes(w, h), 0);
    front.assign(surfaceBytes(w, h), 0);
    return true;
  } catch (const std::bad_alloc&) {
    back.reset();
    // Swapping with a temporary releases front's capacity. The caller allocates into locals, so
    // its window record is untouched when this returns false.
    pixels_t().swap(front);
    return false;
  }
}

// Calls a window procedure outside the lock.
LRESULT callProc(std::unique_lock<std::mutex>& held, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  windowRec_t* w = findWindow(hwnd);
  if (!w || !w->proc) return 0;
  WNDPROC proc = w->proc;
  // Unlocking lets the procedure call back into these functions without deadlock. Because the maps
  // can change meanwhile, any record pointer the caller held before this call may be stale
  // afterwards.
  held.unlock();
  LRESULT r = proc(hwnd, msg, wp, lp);
  held.lock();
  return r;
}

}  // namespace

state_t& state() {
  static state_t* s = new state_t();  // lives until process exit; never destroyed under late users
  return *s;
}

void setLastError(DWORD code) { tLastError = code; }

windowRec_t* findWindow(HWND hwnd) {
  auto it = state().windows.find(key(hwnd));
  return it == state().windows.end() ? nullptr : &it->second;
}

// The lock argument is unused and only shows that the caller holds the lock. On the thread's first
// call this creates its queue and hands it to tExit, so the queue is torn down when the thread
// ends.
std::shared_ptr<threadQueue_t> callingQueue(std::unique_lock<std::mutex>&) {
  auto& q = state().queues[std::this_thread::get_id()];
  if (!q) {
    q = std::make_shared<threadQueue_t>();
    tExit.queue = q;
  }
  return q;
}

// One-shot fault injection: reports whether failNext armed this point and disarms it. Only the
// next call through this point fails. Caller holds the lock.
bool takeFailure(failPoint point) {
  bool& f = state().failing[static_cast<int>(point)];
  const bool was = f;
  f = false;
  return was;
}

// Each message is popped before its procedure runs unlocked. Messages sent during that call are
// picked up because the loop re-checks the queue. Setting done and notifying releases the sender,
// whose sentMessage_t lives on its own stack.
void handleSentMessages(std::unique_lock<std::mutex>& held, threadQueue_t& queue) {
  while (!queue.sent.empty()) {
    sentMessage_t* m = queue.sent.front();
    queue.sent.pop_front();
    m->result = callProc(held, m->msg.hwnd, m->msg.message, m->msg.wParam, m->msg.lParam);
    m->done = true;
    state().changed.notify_all();
  }
}

size_t surfaceBytes(int w, int h) {
  // Uses four bytes per pixel with each side at least 1. For example, 640x480 gives 1,228,800
  // bytes and 0x0 gives 4.
  return static_cast<size_t>(std::max(w, 1)) * static_cast<size_t>(std::max(h, 1)) * 4u;
}

}  // namespace win32gl

using namespace win32gl;

// Returns the same handle whatever name is passed.
HMODULE GetModuleHandleW(LPCWSTR) { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000)); }
DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD code) { tLastError = code; }

ATOM RegisterClassExW(const WNDCLASSEXW* cls) {
  // cbSize must equal the structure size exactly.
  if (!cls || !cls->lpszClassName || cls->cbSize != sizeof(WNDCLASSEXW)) {
    tLastError = ERROR_INVALID_HANDLE;
    return 0;
  }
  state_t& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  std::wstring name(cls->lpszClassName);
  if (s.classes.count(name)) {
    tLastError = ERROR_CLASS_ALREADY_EXISTS;
    return 0;
  }
  classRec_t& c = s.classes[name];
  c.desc = *cls;
  c.desc.lpszClassName = nullptr;  // the name is the map key; the caller's string may go
  // Derived from the class count after insertion, masked to 14 bits. The first registration
  // returns 0xC000 + 1.
  return static_cast<ATOM>(0xC000 + (s.classes.size() & 0x3fff));
}

BOOL UnregisterClassW(LPCWSTR name, HINSTANCE) {
  if (!name) return FALSE;
  state_t& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.classes.find(name);
  if (it == s.classes.end()) {
    tLastError = ERROR_CLASS_DOES_NOT_EXIST;
    return FALSE;
  }
  if (it->second.windows > 0) {
    tLastError = ERROR_CLASS_HAS_WINDOWS;
    return FALSE;
  }
  s.classes.erase(it);
  return TRUE;
}

// The name pointer itself becomes the handle, so equal pointers give equal handles and nothing is
// loaded.
HICON LoadIcon(HINSTANCE, LPCWSTR name) { return reinterpret_cast<HICON>(const_cast<wchar_t*>(name)); }
HCURSOR LoadCursor(HINSTANCE, LPCWSTR name) { return reinterpret_cast<HCURSOR>(const_cast<wchar_t*>(name)); }
// Each stock object index maps to its own handle.
HGDIOBJ GetStockObject(int object) { return reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(0x1000 + object)); }

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y, int w, int h,
                     HWND parent, HMENU, HINSTANCE, void*) {
  state_t& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  // Checks run in order: injected failure, class, WS_CHILD parent, size, then allocation. Nothing
  // in the state changes until all of them pass.
  if (takeFailure(failPoint::createWindow)) {
    tLastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  auto cls = className ? s.classes.find(className) : s.classes.end();
  if (cls == s.classes.end()) {
    tLastError = 1407;  // cannot find the window class
    return nullptr;
  }
  if ((style & WS_CHILD) && !findWindow(parent)) {
    tLastError = ERROR_INVALID_WINDOW_HANDLE;
    return nullptr;
  }
  if (!validSize(w, h)) {
    tLastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  std::shared_ptr<pixels_t> back;
  pixels_t front;
  if (!allocateSurface(w, h, back, front)) {
    tLastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  // Gives the creating thread, recorded as owner below, a queue, so messages sent or posted to
  // this window have a target.
  callingQueue(g);
  HWND hwnd = reinterpret_cast<HWND>(s.nextHandle++);
  windowRec_t& rec = s.windows[key(hwnd)];
  rec.className = className;
  rec.parent = parent;
  rec.style = style;
  rec.exStyle = exStyle;
  rec.x = x;
  rec.y = y;
  rec.width = w;
  rec.height = h;
  rec.title = narrow(title);
  rec.proc = cls->second.desc.lpfnWndProc;
  rec.owner = std::this_thread::get_id();
  rec.back = std::move(back);
  rec.front = std::move(front);
  ++cls->second.windows;
  // The result of WM_CREATE is ignored. The handle is returned even if the procedure destroyed the
  // window.
  callProc(g, hwnd, WM_CREATE, 0, 0);
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  state_t& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  windowRec_t* w = findWindow(hwnd);
  if (!w) {
    tLastError = ERROR_INVALID_WINDOW_HANDLE;
    return FALSE;
  }
  if (w->owner != std::this_thread::get_id()) {
    tLastError = 5;  // access denied: only the owning thread destroys a window
    return FALSE;
  }
  std::vector<HWND> tree;
  collectTree(hwnd, tree);
  // Every window in the tree gets WM_DESTROY, parents first, before any record is removed, so
  // handlers can still look up their children.
  for (HWND h : tree) callProc(g, h, WM_DESTROY, 0, 0);
  for (HWND h : tree) {
    windowRec_t* r = findWindow(h);
    if (!r) continue;  // destroyed from inside a WM_DESTROY handler
    // Clears the device context from contexts not current on it, erases its record and unlinks it
    // from windows.
    if (r->dc) dropDeviceContext(r->dc);
    auto cls = s.classes.find(r->className);
    if (cls != s.classes.end()) --cls->second.windows;
    if (s.focus == h) s.focus = nullptr;
    // Removes this window's posted messages from every thread's queue, so a later DispatchMessageW
    // cannot reach the erased handle.
    for (auto& [tid, q] : s.queues) {
      q->posted.erase(std::remove_if(q->posted.begin(), q->posted.end(), [h](const MSG& m) { return m.hwnd == h; }),
                      q->posted.end());
    }
    s.windows.erase(key(h));
  }
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  std::lock_guard<std::mutex> g(state().lock);
  return findWindow(hwnd) ? TRUE : FALSE;
}

HWND GetParent(HWND hwnd) {
  std::lock_guard<std::mutex> g(state().lock);
  windowRec_t* w = findWindow(hwnd);
  return w ? w->parent : nullptr;
}

BOOL ShowWindow(HWND hwnd, int cmd) {
  std::lock_guard<std::mutex> g(state().lock);
  windowRec_t* w = findWindow(hwnd);
  if (!w) return FALSE;
  const BOOL was = w->visible ? TRUE : FALSE;
  // Returns the earlier visibility. Every command except SW_HIDE shows the window.
  w->visible = cmd != SW_HIDE;
  return was;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  std::lock_guard<std::mutex> g(state().lock);
  windowRec_t* w = findWindow(hwnd);
  if (!w || !rect || takeFailure(failPoint::getClientRect)) {
    tLastError = ERROR_INVALID_WINDOW_HANDLE;
    return FALSE;
  }
  *rect = RECT{0, 0, w->width, w->height};
  return TRUE;
}

BOOL SetWindowPos(HWND hwnd, HWND, int x, int y, int w, int h, UINT) {
  state_t& s = state();
  {
    std::unique_lock<std::mutex> g(s.lock);
    windowRec_t* rec = findWindow(hwnd);
    if (!rec) {
      tLastError = ERROR_INVALID_WINDOW_HANDLE;
      return FALSE;
    }
    std::shared_ptr<pixels_t> back;
    pixels_t front;
    // The new surfaces are allocated before any field changes, so a failure leaves position, size
    // and buffers as they were.
    if (!validSize(w, h) || !allocateSurface(w, h, back, front)) {
      tLastError = ERROR_NOT_ENOUGH_MEMORY;
      return FALSE;  // the window keeps its size and surfaces
    }
    rec->x = x;
    rec->y = y;
    rec->width = w;
    rec->height = h;
    rec->back = std::move(back);
    rec->front = std::move(front);
    // A context current here on this window's device context draws into the new surface.
    if (rec->dc) {
      for (auto& [k, c] : s.contexts) {
        // Only contexts current on the calling thread are rebound to the new back buffer. For
        // contexts current on other threads, only their bound pointer keeps the old buffer alive.
        if (c.current && c.dc == rec->dc && c.thread == std::this_thread::get_id()) {
          c.bound = rec->back;
          glLibrary().makeCurrent.load(std::memory_order_acquire)(c.mesa, c.bound->data(), GL_UNSIGNED_BYTE,
                                                                  std::max(w, 1), std::max(h, 1));
        }
      }
    }
  }
  // Sent after the lock is released, since SendMessageW takes the lock itself. MAKELPARAM puts the
  // width in the low word and the height in the high word.
  SendMessageW(hwnd, WM_SIZE, 0, MAKELPARAM(w, h));
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int w, int h, BOOL) { return SetWindowPos(hwnd, nullptr, x, y, w, h, 0); }

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  std::lock_guard<std::mutex> g(state().lock);
  windowRec_t* w = findWindow(hwnd);
  // Only GWLP_USERDATA is stored; any other index returns 0 and changes nothing.
  if (!w || index != GWLP_USERDATA) return 0;
  const LONG_PTR was = w->userData;
  w->userData = value;
  return was;
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  std::lock_guard<std::mutex> g(state().lock);
  windowRec_t* w = findWindow(hwnd);
  return w && index == GWLP_USERDATA ? w->userData : 0;
}

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
  std::lock_guard<std::mutex> g(state().lock);
  windowRec_t* w = findWindow(hwnd);
  if (!w) return FALSE;
  w->title = text ? text : "";
  return TRUE;
}

int GetWindowTextA(HWND hwnd, char* text, int max) {
  std::lock_guard<std::mutex> g(state().lock);
  windowRec_t* w = findWindow(hwnd);
  if (!w || !text || max <= 0) return 0;
  // Copies at most max - 1 bytes and always terminates. Title "Hello" with max 4 gives "Hel" and
  // returns 3.
  const int n = std::min(static_cast<int>(w->title.size()), max - 1);
  std::memcpy(text, w->title.data(), static_cast<size_t>(n));
  text[n] = 0;
  return n;
}

HWND SetFocus(HWND hwnd) {
  std::lock_guard<std::mutex> g(state().lock);
  // Focus is one value for the whole process. Null clears it, and an unknown window returns null
  // without changing it.
  if (hwnd && !findWindow(hwnd)) return nullptr;
  HWND was = state().focus;
  state().focus = hwnd;
  return was;
}

HWND GetFocus() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().focus;
}

HCURSOR SetCursor(HCURSOR cursor) {
  HCURSOR was = tCursor;
  tCursor = cursor;
  return was;
}

HCURSOR GetCursor() { return tCursor; }

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  std::lock_guard<std::mutex> g(state().lock);
  // The box is only recorded for messageBoxes(), and IDOK is always returned.
  state().boxes.push_back({owner, text ? text : "", caption ? caption : "", type});
  return IDOK;
}

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  state_t& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  windowRec_t* w = findWindow(hwnd);
  if (!w) return 0;
  // On the owning thread the procedure is called directly. Otherwise the message goes to the
  // owner's sent list and waits until the owner drains it, in PeekMessageW, WaitMessage or its own
  // SendMessageW, or ends. A missing or dead owner gives 0.
  if (w->owner == std::this_thread::get_id()) return callProc(g, hwnd, msg, wp, lp);
  std::shared_ptr<threadQueue_t> target = queueOf(w->owner);
  if (!target || !target->alive) return 0;
  std::shared_ptr<threadQueue_t> mine = callingQueue(g);
  sentMessage_t m;
  m.msg = MSG{hwnd, msg, wp, lp, 0, {0, 0}};
  target->sent.push_back(&m);
  s.changed.notify_all();
  // While waiting, answer what others send to this thread, so two threads sending to
  // each other do not wait forever.
  while (!m.done) {
    handleSentMessages(g, *mine);
    if (m.done) break;
    // Waiting releases the lock. notify_all wakes every waiter on each change, and each one
    // re-checks its own state.
    s.changed.wait(g);
  }
  return m.result;
}

BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  state_t& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  std::shared_ptr<threadQueue_t> target;
  // A null window posts to the calling thread's own queue, which PostQuitMessage relies on.
  // Otherwise the message goes to the owner's queue.
  if (hwnd) {
    windowRec_t* w = findWindow(hwnd);
    if (!w) {
      tLastError = ERROR_INVALID_WINDOW_HANDLE;
      return FALSE;
    }
    target = queueOf(w->owner);
  } else {
    target = callingQueue(g);
  }
  if (!target || !target->alive) return FALSE;
  target->posted.push_back(MSG{hwnd, msg, wp, lp, 0, {0, 0}});
  s.changed.notify_all();
  return TRUE;
}

void PostQuitMessage(int code) { PostMessageW(nullptr, WM_QUIT, static_cast<WPARAM>(code), 0); }

BOOL PeekMessageW(MSG* msg, HWND, UINT, UINT, UINT remove) {
  state_t& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  std::shared_ptr<threadQueue_t> q = callingQueue(g);
  // Sent messages are handled first. The window and range filters are ignored, and without
  // PM_REMOVE the oldest posted message stays at the front.
  handleSentMessages(g, *q);
  if (q->posted.empty()) return FALSE;
  if (msg) *msg = q->posted.front();
  if (remove & PM_REMOVE) q->posted.pop_front();
  return TRUE;
}

BOOL WaitMessage() {
  state_t& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  std::shared_ptr<threadQueue_t> q = callingQueue(g);
  while (q->posted.empty() && q->sent.empty()) s.changed.wait(g);
  handleSentMessages(g, *q);
  return TRUE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  // Thread messages with a null window, such as WM_QUIT, are not dispatched.
  if (!msg || !msg->hwnd) return 0;
  std::unique_lock<std::mutex> g(state().lock);
  return callProc(g, msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

namespace win32gl {

std::vector<messageBox_t> messageBoxes() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().boxes;
}

void clearMessageBoxes() {
  std::lock_guard<std::mutex> g(state().lock);
  state().boxes.clear();
}

void failNext(failPoint point) {
  std::lock_guard<std::mutex> g(state().lock);
  // The next takeFailure at this point returns true, then the point is disarmed.
  state().failing[static_cast<int>(point)] = true;
}

void clearFailures() {
  std::lock_guard<std::mutex> g(state().lock);
  for (bool& f : state().failing) f = false;
}

size_t windowCount() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().windows.size();
}

bool classRegistered(const wchar_t* name) {
  std::lock_guard<std::mutex> g(state().lock);
  return name && state().classes.count(name) > 0;
}

std::vector<HWND> childWindows(HWND parent) {
  std::lock_guard<std::mutex> g(state().lock);
  std::vector<HWND> out;
  for (auto& [k, w] : state().windows)
    if (w.parent == parent && parent) out.push_back(reinterpret_cast<HWND>(k));
  return out;
}

bool isOwnedByCallingThread(HWND hwnd) {
  std::lock_guard<std::mutex> g(state().lock);
  windowRec_t* w = findWindow(hwnd);
  return w && w->owner == std::this_thread::get_id();
}

}  // namespace win32gl
