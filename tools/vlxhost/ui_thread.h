// The host's UI thread of vlxhost: it owns the views and their windows, holds a rendering
// context of the host's own (as an application's UI thread does), and runs commands, input
// and window dumps. Evaluation stays on the main thread; the host lock keeps the two apart:
// the UI thread holds it around each action, the main thread around each callback batch.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vlxhost {

class UiThread {
 public:
  UiThread();   // starts the thread and makes its context current there
  ~UiThread();  // ends the thread (after its queued action)
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // False when the thread could not start (StartError() says why) or the host's window or
  // context could not be made.
  bool Ready() const { return mReady; }
  // Why the system refused the thread; empty when it started.
  const std::string& StartError() const { return mStartError; }
  // Runs `action` on the UI thread under the host lock and waits for it.
  void Run(const std::function<void()>& action);
  // The host lock, for the main thread's callback batches.
  std::mutex& HostLock() { return mHostLock; }

 private:
  void Loop();

  std::mutex mHostLock;
  std::mutex mQueueLock;
  std::condition_variable mChanged;
  std::function<void()> mAction;  // the pending action, empty when none
  bool mStarted = false, mReady = false, mQuit = false, mDone = false;
  std::string mStartError;
  std::thread mThread;
};

}  // namespace vlxhost
