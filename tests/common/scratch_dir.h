// A scratch folder for tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vlxtest {

// A fresh folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes `text` to the file `name` in the folder (its folders made) and returns its path.
  std::string write(const std::string& name, const std::string& text) const;
  // Names of the entries of the folder (not recursive), sorted.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path path_;
};

}  // namespace vlxtest
