// What the node tests ask of the host's log.
#pragma once

#include <string>

#include "xsi/host_runtime.h"

namespace vlxtest {

// True when a line of the host's log holds `text`.
inline bool logged(const std::string& text) {
  for (const XSI::Host::LogEntry& e : XSI::Host::GetLogEntries())
    if (e.text.find(text) != std::string::npos) return true;
  return false;
}

// True when a line of error severity holds `text` (what fails a host's run).
inline bool loggedError(const std::string& text) {
  for (const XSI::Host::LogEntry& e : XSI::Host::GetLogEntries())
    if (e.severity == XSI::SeverityError && e.text.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace vlxtest
