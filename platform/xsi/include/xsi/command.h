// Command (what Context::GetSource gives in command callbacks) and its argument list.
#pragma once

#include <cstdint>

#include "xsi/export.h"
#include "xsi/plugin.h"
#include "xsi/status.h"
#include "xsi/string.h"
#include "xsi/value.h"

namespace XSI {

namespace detail {
struct CommandData;
}

class XSI_API ArgumentArray {
 public:
  ArgumentArray() = default;
  explicit ArgumentArray(detail::CommandData* command) : mCommand(command) {}

  CStatus Add(const CString& name, const CValue& defaultValue = CValue());
  uint32_t GetCount() const;

 private:
  detail::CommandData* mCommand = nullptr;
};

// GetName is the command's name; GetOriginPath the folder of the plug-in that registered it.
class XSI_API Command : public SIObject {
 public:
  Command() = default;
  // Not a command (or an invalid reference): IsValid() is false and every call fails.
  Command(const CRef& ref);

  CStatus PutDescription(const CString& text);
  ArgumentArray GetArguments();
  CStatus SetFlag(int32_t flag, bool on);
  CStatus EnableReturnValue(bool on);

 private:
  detail::CommandData* Data() const;
};

}  // namespace XSI
