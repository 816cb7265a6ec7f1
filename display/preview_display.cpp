// Opening, notifying and closing the preview window of a host view.
#include "display/preview_display.h"

#include <new>

#include "core_system/logging.h"
#include "core_system/memory.h"
#include "core_system/thread_pool.h"
#include "display/window_list.h"

namespace dravcore {

namespace {

previewWindowHolder_t* allocHolder() {
  void* block = alignedAlloc(sizeof(previewWindowHolder_t));  // 64-byte aligned
  // The holder is built in place with no window and no manager mute. The result is null when the
  // block could not be had.
  return block ? new (block) previewWindowHolder_t{nullptr, 0} : nullptr;
}

void freeHolder(previewWindowHolder_t* holder) {
  // Only the block is freed. The caller deletes the window first.
  if (holder) alignedFree(holder);
}

}  // namespace

previewWindowHolder_t* openPreviewWindow(HWND parent) {
  previewWindowHolder_t* holder = allocHolder();
  if (!holder) {
    logWarning("[PreviewWindow]: Unable to alloc internal storage!");
    return nullptr;
  }
  // With nothrow, a failed allocation gives null instead of an exception, and the same cleanup
  // path handles it.
  auto* window = new (std::nothrow) COpenGLWindow_win32(COpenGLWindow_win32::windowProcedure, parent);
  // A window whose creation failed is never listed: its null handle would sort first and
  // become the window whose camera the Preview node uses.
  if (!window || !window->created()) {
    delete window;
    freeHolder(holder);
    return nullptr;
  }
  // The list is keyed by window handle. A false `second` means the handle is already listed: the
  // new window is deleted, and the list keeps its old entry.
  if (!CWindowsRefArray::instance().windows.emplace(window->hwnd(), window).second) {
    logError("[PreviewWindow]: This window is already existing!");
    delete window;
    freeHolder(holder);
    return nullptr;
  }
  holder->window = window;
  holder->mutedByManager = 0;
  return holder;
}

void notifyPreviewWindow(previewWindowHolder_t& holder, int32_t code) {
  COpenGLWindow_win32& window = *holder.window;
  if (code == kViewMaximized) {
    // mutedByManager records that the mute came from a minimise. Maximising lifts only that mute,
    // so a mute set elsewhere survives a minimise/maximise cycle.
    if (holder.mutedByManager) {
      holder.mutedByManager = 0;
      window.muted = 0;
      logInfo("Maximized and unmuted by win manager!");
    } else {
      logInfo("Maximized being muted not by win manager!");
    }
  } else if (code == kViewMinimized) {
    if (!window.muted) {
      window.muted = 1;
      holder.mutedByManager = 1;
      logInfo("Minimizied and muted by win manager!");
    } else {
      logInfo("Minimizied being already muted!");
    }
  }
  // Only maximise and the two redraw codes draw, and only while unmuted. A minimise always leaves
  // the window muted, so it never draws here.
  if ((code == kViewMaximized || code == kViewRedraw2 || code == kViewRedraw) && !window.muted)
    window.redraw(true, true);
}

void closePreviewWindow(previewWindowHolder_t* holder) {
  if (!holder) return;
  COpenGLWindow_win32* window = holder->window;
  if (window) {
    // The list entry is removed before the window is deleted, so the list does not keep the
    // pointer after it is freed.
    if (CWindowsRefArray::instance().windows.erase(window->hwnd()) == 0)
      logError("[PreviewWindow]: This window is not registered to be destroyed!");
    delete window;
  }
  freeHolder(holder);
  // The global thread pool is stopped on every close that gets this far, including holders without
  // a window.
  stopGlobalThreadPool();
}

}  // namespace dravcore
