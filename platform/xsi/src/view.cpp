// Placeholders for views and the custom display context (see xsi/view.h).
#include "xsi/view.h"

#include "xsi/application.h"

namespace XSI {

Desktop Application::GetDesktop() const { return Desktop(); }

CStatus View::Move(int32_t, int32_t) { return CStatus::Fail; }
CStatus View::Resize(int32_t, int32_t) { return CStatus::Fail; }
CStatus View::PutAttributeValue(const CString&, const CValue&) { return CStatus::Fail; }
CStatus Layout::CreateView(const CString&, const CString&, View&) { return CStatus::Fail; }

ViewContext::ViewContext(const CRef&) {}
CValue ViewContext::GetUserData() const { return CValue(); }
CStatus ViewContext::PutUserData(const CValue&) { return CStatus::Fail; }
CStatus ViewContext::SetFlags(int32_t) { return CStatus::Fail; }
CStatus ViewContext::GetNotificationData(int32_t& code, CValue& data) const {
  code = 0;
  data = CValue();
  return CStatus::Fail;
}

}  // namespace XSI
