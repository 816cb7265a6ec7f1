// Drives the UI side of a run: the UI thread, the scene's commands and input around each
// frame, the window dumps after it, and closing the views before the nodes' Term.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ui_script.h"
#include "ui_thread.h"

namespace vlxhost {

struct DumpOptions {
  std::string dir;  // empty: no dumps
  int64_t every = 1;
};

class UiSession {
 public:
  UiSession(UiScript script, DumpOptions dump);
  ~UiSession();  // closes what is still open

  // Starts the UI thread when there is anything for it to do (or `always`). False with a
  // message when the dump folder cannot be made. When the host's context cannot be made, a
  // line says so, Failures() counts it, and the session goes on without a UI thread.
  bool Start(std::string& error, bool always = false);
  // The main thread holds this around each callback batch (Init, a frame, Term).
  std::unique_lock<std::mutex> Batch();
  // Before frame `frame`: the commands due by then, then the input of that frame, each a
  // UI action.
  void BeforeFrame(int64_t frame);
  // After frame `frame`: the window dumps, every `every` frames from `start`.
  void AfterFrame(int64_t frame, int64_t start);
  // Closes every open view (the displays' Term) on the UI thread.
  void CloseViews();
  // Runs one command now, on the UI thread.
  bool RunCommand(XSI::Host::Plugin& plugin, const std::string& name, XSI::CValue& result,
                  XSI::CStatus& status);
  // Dumps now, under frame number `frame`.
  void Dump(int64_t frame);
  // Commands that failed, events that found no view, dumps that could not be written.
  int Failures() const { return mFailures; }

 private:
  UiScript mScript;
  DumpOptions mDump;
  std::unique_ptr<UiThread> mUi;
  std::mutex mNoUi;  // the batch lock when there is no UI thread
  size_t mNextCommand = 0, mNextEvent = 0;
  int mFailures = 0;
};

}  // namespace vlxhost
