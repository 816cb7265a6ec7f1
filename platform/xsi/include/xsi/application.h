// Application (the host log, the factory, the desktop) and Factory.
#pragma once

#include <cstdint>

#include "xsi/export.h"
#include "xsi/node_def.h"
#include "xsi/status.h"
#include "xsi/string.h"

namespace XSI {

class Desktop;

// Severities of Application::LogMessage.
enum siSeverity : int32_t {
  SeverityFatal = 1,
  SeverityError = 2,
  SeverityWarning = 4,
  SeverityInfo = 8,
  SeverityVerbose = 16,
};

class XSI_API Factory {
 public:
  // A new, empty node definition with its name and display name.
  ICENodeDef CreateICENodeDef(const CString& name, const CString& displayName) const;
};

// Cheap to construct anywhere: `Application().LogMessage(...)`.
class XSI_API Application {
 public:
  // Thread-safe: pool workers log concurrently. Each line is kept with its severity (see
  // Host::GetLogEntries) and echoed whole, never interleaved with another line.
  CStatus LogMessage(const CString& text, int32_t severity = SeverityInfo) const;

  Factory GetFactory() const { return Factory(); }

  // Placeholder until the view work lands (see xsi/view.h).
  Desktop GetDesktop() const;
};

}  // namespace XSI
