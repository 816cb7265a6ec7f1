// The host log (Application::LogMessage), recorded assertion failures and host faults.
// All of it may be used from any thread.
#include <cstdio>
#include <exception>
#include <mutex>

#include "internal.h"

namespace XSI {
namespace {

// Log entries, the capture switch and the echo, all guarded by the one mutex. The default echo
// writes the severity in brackets and then the text to stderr.
struct LogState {
  std::mutex mutex;
  std::vector<Host::LogEntry> entries;
  // When false, LogMessage stops appending entries but still echoes.
  bool capture = true;
  Host::LogEcho echo = [](int32_t severity, const std::string& text) {
    std::fprintf(stderr, "[%d] %s\n", severity, text.c_str());
  };
};

// Assertion counters, recorded fault lines and the diagnostic echo, all guarded by the one mutex.
struct DiagnosticState {
  std::mutex mutex;
  Host::AssertRecord asserts;
  std::vector<std::string> faults;
  Host::DiagnosticEcho echo = [](const std::string& text) {
    std::fprintf(stderr, "vlxhost: %s\n", text.c_str());
  };
};

// Function-local statics: plug-ins may log from their static initialisers, before this
// library's own globals would be constructed.
LogState& Log() {
  static LogState* state = new LogState;  // never destroyed: workers may log during exit
  return *state;
}
DiagnosticState& Diagnostics() {
  static DiagnosticState* state = new DiagnosticState;
  return *state;
}

// Points at the label of the innermost live CallbackScope on this thread, or is null outside any
// callback.
thread_local const std::string* tCallback = nullptr;

}  // namespace

CStatus Application::LogMessage(const CString& text, int32_t severity) const {
  LogState& log = Log();
  std::lock_guard<std::mutex> lock(log.mutex);
  // The echo runs while the log mutex is held, so an echo must not call LogMessage or any Host log
  // function on the same thread.
  if (log.capture) log.entries.push_back({severity, text.GetUtf8()});
  if (log.echo) log.echo(severity, text.GetUtf8());
  return CStatus::OK;
}

void CStatus::AssertSucceeded() const { AssertSucceeded(CString()); }

void CStatus::AssertSucceeded(const CString& message) const {
  // A successful status records and echoes nothing.
  if (Succeeded()) return;
  DiagnosticState& d = Diagnostics();
  std::lock_guard<std::mutex> lock(d.mutex);
  ++d.asserts.failures;
  // Only the latest failure's code and message are kept, while failures counts every one.
  d.asserts.lastCode = mCode;
  d.asserts.lastMessage = message.GetUtf8();
  if (d.echo) {
    char code[16];
    // The code is printed as eight hex digits, so code 5 with message "load" echoes "assertion
    // failed (0x00000005): load", and the ": ..." part is left out when the message is empty.
    std::snprintf(code, sizeof code, "0x%08X", mCode);
    d.echo(std::string("assertion failed (") + code + ")" +
           (message.IsEmpty() ? std::string() : ": " + message.GetUtf8()));
  }
}

namespace detail {

// Saves the outer label so that the destructor restores it, which lets scopes nest as long as they
// end in reverse order.
CallbackScope::CallbackScope(std::string label) : mLabel(std::move(label)), mPrevious(tCallback) {
  tCallback = &mLabel;
}

CallbackScope::~CallbackScope() { tCallback = mPrevious; }

void RecordFault(const std::string& text) {
  std::string line = text;
  // The innermost scope's label becomes the prefix, e.g. "node \"sim\", Init: exception: boom".
  if (tCallback) line = *tCallback + ": " + text;
  DiagnosticState& d = Diagnostics();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.faults.push_back(line);
  if (d.echo) d.echo("fault: " + line);
}

// The call's own status comes back unchanged. The scope stays alive through the catch blocks, so
// recorded exceptions carry the label.
CStatus RunCallback(const std::string& label, const std::function<CStatus()>& call) {
  CallbackScope scope(label);
  try {
    return call();
  } catch (const std::exception& e) {
    RecordFault(std::string("exception: ") + e.what());
  } catch (...) {
    RecordFault("unknown exception");
  }
  return CStatus::Fail;
}

void EchoDiagnostic(const std::string& text) {
  DiagnosticState& d = Diagnostics();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.echo) d.echo(text);
}

// ReportFault("GetData", 7, 5) records "GetData: index 7, count 5".
void ReportFault(const char* what, uint32_t index, uint32_t count) {
  RecordFault(std::string(what) + ": index " + std::to_string(index) + ", count " +
              std::to_string(count));
}

// Hands out one 16-aligned, 64-byte buffer per thread. Each call zeroes it again, so anything
// written through an earlier pointer on this thread is wiped.
void* ScratchElement() {
  alignas(16) static thread_local unsigned char scratch[64];
  for (unsigned char& b : scratch) b = 0;
  return scratch;
}

}  // namespace detail

namespace Host {

// Returns a copy taken under the lock, so later logging does not change it.
std::vector<LogEntry> GetLogEntries() {
  std::lock_guard<std::mutex> lock(Log().mutex);
  return Log().entries;
}

void ClearLog() {
  std::lock_guard<std::mutex> lock(Log().mutex);
  Log().entries.clear();
}

void SetLogCapture(bool keep) {
  std::lock_guard<std::mutex> lock(Log().mutex);
  Log().capture = keep;
}

void SetLogEcho(LogEcho echo) {
  std::lock_guard<std::mutex> lock(Log().mutex);
  Log().echo = std::move(echo);
}

AssertRecord GetAssertRecord() {
  std::lock_guard<std::mutex> lock(Diagnostics().mutex);
  return Diagnostics().asserts;
}

void ResetAssertRecord() {
  std::lock_guard<std::mutex> lock(Diagnostics().mutex);
  // Resets failures, code and message to a default-constructed record.
  Diagnostics().asserts = AssertRecord();
}

std::vector<std::string> GetFaults() {
  std::lock_guard<std::mutex> lock(Diagnostics().mutex);
  return Diagnostics().faults;
}

void ClearFaults() {
  std::lock_guard<std::mutex> lock(Diagnostics().mutex);
  Diagnostics().faults.clear();
}

void SetDiagnosticEcho(DiagnosticEcho echo) {
  std::lock_guard<std::mutex> lock(Diagnostics().mutex);
  Diagnostics().echo = std::move(echo);
}

}  // namespace Host
}  // namespace XSI
