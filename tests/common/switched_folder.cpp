// The switched output folder of the write tests, and the renameat that switches it.
#include "tests/common/switched_folder.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

namespace {

namespace fs = std::filesystem;

std::mutex stepLock;
std::function<void()> nextStep;  // run before the next rename, then dropped

std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Points `link` at `target` in one step (a new link renamed over it, by the system's call).
void repoint(const std::string& link, const std::string& target) {
  const std::string fresh = link + ".new";
  fs::remove(fresh);
  fs::create_directory_symlink(target, fresh);
  ::syscall(SYS_renameat2, AT_FDCWD, fresh.c_str(), AT_FDCWD, link.c_str(), 0);
}

}  // namespace

// Visible, so that it stands in for the system's in the whole program.
extern "C" __attribute__((visibility("default"))) int renameat(int oldFolder, const char* oldName, int newFolder,
                                                               const char* newName) {
  std::function<void()> step;
  {
    const std::lock_guard<std::mutex> hold(stepLock);
    std::swap(step, nextStep);
  }
  if (step) step();
  return static_cast<int>(::syscall(SYS_renameat2, oldFolder, oldName, newFolder, newName, 0));
}

namespace vlxtest {

SwitchedFolder::SwitchedFolder(const std::string& tag) : dir_(tag) {
  fs::create_directory(dir_.file("first"));
  fs::create_directory(dir_.file("second"));
  fs::create_directory_symlink("first", out());
}

SwitchedFolder::~SwitchedFolder() {
  const std::lock_guard<std::mutex> hold(stepLock);
  nextStep = nullptr;
}

void SwitchedFolder::switchNow(const std::string& refusedName) const {
  repoint(out(), "second");
  if (!refusedName.empty()) fs::create_directory(dir_.file("first/" + refusedName));
}

void SwitchedFolder::switchAtNextRename(const std::string& refusedName) const {
  const std::lock_guard<std::mutex> hold(stepLock);
  nextStep = [this, refusedName] { switchNow(refusedName); };
}

std::vector<std::string> SwitchedFolder::first() const { return entriesOf(dir_.file("first")); }
std::vector<std::string> SwitchedFolder::second() const { return entriesOf(dir_.file("second")); }

}  // namespace vlxtest
