// The command "VLX_openwin": opens a host view showing the custom display "VLX_PreviewWindow".
#include "node_support/node_helpers.h"
#include "xsi/sdk.h"

using namespace XSI;

VLX_EXPORT CStatus VLX_openwin_Init(CRef& in_ctxt) {
  Context ctxt(in_ctxt);
  Command cmd(ctxt.GetSource());
  cmd.PutDescription("Create an instance of VLX_OpenPrevWin command");
  cmd.GetArguments();
  cmd.SetFlag(0x800000, true);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_openwin_Execute(CRef&) {
  Layout layout = Application().GetDesktop().GetActiveLayout();
  View view;
  layout.CreateView("Custom Display Host", "VLX_PreviewWindow", view);
  view.Move(400, 400);
  view.Resize(500, 400);
  // Makes the host open the custom display in the view (its Init).
  view.PutAttributeValue("targetcontent", CValue("VLX_PreviewWindow"));
  return CStatus::OK;
}
