// A scratch folder of its own for each test, removed with everything in it.
#include "tests/common/scratch_dir.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

namespace vlxtest {

namespace fs = std::filesystem;

// The name joins the tag, this process's id and a counter shared by every ScratchDir of the
// process, so two folders of one tag in one process get different suffixes, as in "vlx_io_4242_0"
// and "vlx_io_4242_1".
ScratchDir::ScratchDir(const std::string& tag) {
  static std::atomic<int> counter{0};
  path_ =
      fs::temp_directory_path() / ("vlx_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  // A folder of the same name left by an earlier process with this id is removed first, so each
  // test starts empty.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ScratchDir::write(const std::string& name, const std::string& text) const {
  const fs::path path = path_ / name;
  fs::create_directories(path.parent_path());
  // With trunc, writing a name again replaces its old contents.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return path.string();
}

std::vector<std::string> ScratchDir::entries() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vlxtest
