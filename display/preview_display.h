// One preview window per host view: the work behind the custom display's Init, Notify and
// Term, apart from the host's view context (the plug-in's exports wrap these).
#pragma once

#include <cstdint>

#include "display/preview_window.h"

namespace dravcore {

// The view's user data: its window (owned) and whether the host's minimise muted it.
struct alignas(16) previewWindowHolder_t {
  COpenGLWindow_win32* window;
  uint8_t mutedByManager;
};
static_assert(sizeof(previewWindowHolder_t) == 16, "the holder is a 16-byte block");

// Notification codes of the view.
constexpr int32_t kViewRedraw = 0x20510012;
constexpr int32_t kViewRedraw2 = 0x2051001f;
constexpr int32_t kViewMaximized = 0x20510020;
constexpr int32_t kViewMinimized = 0x20510021;

// Creates and lists the window of a view parented to `parent`. Null (nothing listed,
// nothing to store) when the holder cannot be allocated, the window could not be created
// (a message box said why) or its handle is already listed.
previewWindowHolder_t* openPreviewWindow(HWND parent);
// Mutes on minimise, unmutes on maximise when the minimise had muted it, and redraws
// unmuted windows on the redraw and maximise codes; other codes do nothing.
void notifyPreviewWindow(previewWindowHolder_t& holder, int32_t code);
// Unlists and deletes the window, frees the holder and stops the thread pool's workers
// (the next evaluation that sizes the pool starts them again).
void closePreviewWindow(previewWindowHolder_t* holder);

}  // namespace dravcore
