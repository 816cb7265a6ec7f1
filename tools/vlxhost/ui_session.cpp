// The UI side of a run: the UI thread, commands and input around frames, dumps, closing.
#include "ui_session.h"

#include <cstdio>
#include <filesystem>

#include "core_system/shown_text.h"

namespace vlxhost {

UiSession::UiSession(UiScript script, DumpOptions dump)
    : mScript(std::move(script)), mDump(std::move(dump)) {}

UiSession::~UiSession() { CloseViews(); }

bool UiSession::Start(std::string& error, bool always) {
  if (!always && mScript.Empty() && mDump.dir.empty()) return true;
  if (!mDump.dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(mDump.dir, ec);
    if (!std::filesystem::is_directory(mDump.dir)) {
      error = "--window-dump: cannot make the folder " + dravcore::shownText(mDump.dir);
      return false;
    }
  }
  mUi = std::make_unique<UiThread>();
  if (!mUi->Ready()) {
    // No view can open (the OpenGL library missing, the UI thread refused under the user's
    // thread limit, say): the run goes on without its UI actions and dumps, and this counts as
    // one failure in the exit status.
    if (!mUi->StartError().empty())
      std::fprintf(stderr,
                   "vlxhost: the UI thread could not start (%s); no view opens, the rest of the "
                   "scene runs\n",
                   mUi->StartError().c_str());
    else
      std::fprintf(stderr,
                   "vlxhost: the host's window or rendering context could not be made; no view "
                   "opens, the rest of the scene runs\n");
    mUi.reset();
    ++mFailures;
  }
  return true;
}

std::unique_lock<std::mutex> UiSession::Batch() {
  return std::unique_lock<std::mutex>(mUi ? mUi->HostLock() : mNoUi);
}

bool UiSession::RunCommand(XSI::Host::Plugin& plugin, const std::string& name, XSI::CValue& result,
                           XSI::CStatus& status) {
  if (!mUi) return false;
  mUi->Run([&] { status = plugin.RunCommand(name, result); });
  return true;
}

void UiSession::BeforeFrame(int64_t frame) {
  if (!mUi) return;
  for (; mNextCommand < mScript.commands.size() && mScript.commands[mNextCommand].frame <= frame;
       ++mNextCommand) {
    const UiCommand& c = mScript.commands[mNextCommand];
    XSI::CValue result;
    XSI::CStatus st;
    RunCommand(*c.plugin, c.name, result, st);
    if (!st.Succeeded()) {
      ++mFailures;
      std::fprintf(stderr, "vlxhost: frame %lld: command \"%s\" failed\n",
                   static_cast<long long>(frame), c.name.c_str());
    }
  }
  for (; mNextEvent < mScript.events.size() && mScript.events[mNextEvent].frame <= frame;
       ++mNextEvent) {
    const UiEvent& e = mScript.events[mNextEvent];
    if (e.frame < frame) continue;  // before the run's first frame: its views were not open
    std::string error;
    mUi->Run([&] { SendUiEvent(e, error); });
    if (!error.empty()) {
      ++mFailures;
      std::fprintf(stderr, "vlxhost: frame %lld: input: %s\n", static_cast<long long>(frame),
                   dravcore::shownText(error).c_str());
    }
  }
}

void UiSession::Dump(int64_t frame) {
  if (!mUi || mDump.dir.empty()) return;
  std::vector<std::string> errors;
  mUi->Run([&] { DumpViews(mDump.dir, frame, errors); });
  for (const std::string& e : errors)
    std::fprintf(stderr, "vlxhost: --window-dump: %s\n", dravcore::shownText(e).c_str());
  mFailures += static_cast<int>(errors.size());
}

void UiSession::AfterFrame(int64_t frame, int64_t start) {
  if (mDump.every > 0 && (frame - start) % mDump.every == 0) Dump(frame);
}

void UiSession::CloseViews() {
  if (mUi) mUi->Run([] { XSI::Host::CloseAllViews(); });
}

}  // namespace vlxhost
