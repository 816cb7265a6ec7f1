// The custom display "VLX_PreviewWindow": one preview window per host view. The host calls
// these on its UI thread, never during an evaluation.
#include "display/preview_display.h"
#include "node_support/node_helpers.h"
#include "xsi/sdk.h"

using namespace XSI;

namespace {

constexpr int32_t kSeverityError = 2;

dravcore::previewWindowHolder_t* holderOf(const ViewContext& view) {
  const CValue v = view.GetUserData();
  return v.IsEmpty() ? nullptr : static_cast<dravcore::previewWindowHolder_t*>(v.GetPointer());
}

// The view's window holder, or null after logging why the callback is bypassed; `when` names
// the callback in the missing-window line ("notification" or "termination").
dravcore::previewWindowHolder_t* listedHolder(const ViewContext& view, const char* when) {
  if (!view.IsValid()) {
    Application().LogMessage("[VLX][PreviewWindow]: Invalid view context on notification, bypassed", kSeverityError);
    return nullptr;
  }
  dravcore::previewWindowHolder_t* holder = holderOf(view);
  if (!holder || !holder->window) {
    Application().LogMessage(
        CString("[VLX][PreviewWindow]: Unable to find ray-marcher object on ") + when + ", bypassed", kSeverityError);
    return nullptr;
  }
  return holder;
}

}  // namespace

VLX_EXPORT void VLX_PreviewWindow_Init(CRef& in_ctxt) {
  ViewContext view(in_ctxt);
  dravcore::previewWindowHolder_t* holder =
      dravcore::openPreviewWindow(static_cast<HWND>(view.GetParentWindowHandle()));
  // Without a listed window the view keeps no user data, so Term has nothing to free.
  view.PutUserData(holder ? CValue(static_cast<void*>(holder)) : CValue());
  view.SetFlags(4);
}

VLX_EXPORT void VLX_PreviewWindow_Notify(CRef& in_ctxt) {
  ViewContext view(in_ctxt);
  dravcore::previewWindowHolder_t* holder = listedHolder(view, "notification");
  if (!holder) return;
  int32_t code = 0;
  CValue data;
  view.GetNotificationData(code, data);
  dravcore::notifyPreviewWindow(*holder, code);
}

VLX_EXPORT void VLX_PreviewWindow_Term(CRef& in_ctxt) {
  ViewContext view(in_ctxt);
  dravcore::previewWindowHolder_t* holder = listedHolder(view, "termination");
  if (!holder) return;
  view.PutUserData(CValue());
  dravcore::closePreviewWindow(holder);
}
