// A write whose folder is switched under it: in a scratch folder, the folders "first" and
// "second" and a link "out" to "first"; just before the program's next rename the link is
// pointed at "second", as a user who switches an output link while a frame is written does.
// The test program's renameat is stood in for here (the system's is called after the step).
#pragma once

#include <string>
#include <vector>

#include "tests/common/scratch_dir.h"

namespace vlxtest {

class SwitchedFolder {
 public:
  explicit SwitchedFolder(const std::string& tag);
  ~SwitchedFolder();
  SwitchedFolder(const SwitchedFolder&) = delete;
  SwitchedFolder& operator=(const SwitchedFolder&) = delete;

  // The link's path ("<scratch>/out"), and the path of `name` through it.
  std::string out() const { return dir_.file("out"); }
  std::string out(const std::string& name) const { return dir_.file("out/" + name); }
  // Points the link at "second"; with a `refusedName`, a folder is also put under that name
  // in "first", so that a rename over it there is refused.
  void switchNow(const std::string& refusedName = std::string()) const;
  // The same, just before the next rename of this program.
  void switchAtNextRename(const std::string& refusedName = std::string()) const;
  // The path of `name` in "first", past the link.
  std::string inFirst(const std::string& name) const { return dir_.file("first/" + name); }
  // The entries of "first" and of "second", sorted.
  std::vector<std::string> first() const;
  std::vector<std::string> second() const;

 private:
  ScratchDir dir_;
};

}  // namespace vlxtest
