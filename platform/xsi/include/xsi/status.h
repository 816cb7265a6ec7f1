// CStatus: the result code of every SDK call and plug-in callback.
#pragma once

#include <cstdint>

#include "xsi/export.h"

namespace XSI {

class CString;

class XSI_API CStatus {
 public:
  enum Code : uint32_t {
    OK = 0,
    Fail = 0x80004005u,
    E_FAIL = 0x80004005u,  // the same code under its conventional name
  };

  CStatus(uint32_t code = OK) : mCode(code) {}

  uint32_t GetCode() const { return mCode; }
  // Codes below 0x80000000 are successes.
  bool Succeeded() const { return (mCode & 0x80000000u) == 0; }

  // A failed status is recorded (a count and the last message, readable through
  // Host::GetAssertRecord in xsi/host_runtime.h) and echoed on the diagnostic channel.
  // Never aborts: a failed step of a node definition must not stop the steps after it.
  void AssertSucceeded(const CString& message) const;
  void AssertSucceeded() const;

  bool operator==(const CStatus& o) const { return mCode == o.mCode; }
  bool operator!=(const CStatus& o) const { return mCode != o.mCode; }

 private:
  uint32_t mCode;
};

}  // namespace XSI
