// Why a file could not be written (through a temporary, temporary_file.h, and by the file
// objects that write it, binary_file.h) or its folder could not be made (paths.h): one value
// that carries the step that failed with the system's reason, or the refusal of a final name
// that is not a regular file, and the one function that puts it into a writer's line.
#pragma once

#include <string>

namespace dravcore {

struct fileFailure_t {
  enum class step_t { kNone, kFolder, kCreate, kWrite, kRename };
  step_t step = step_t::kNone;  // kNone: nothing failed
  int error = 0;                // errno of the call that failed; 0 for a refusal
  // "<path> is a folder; only a regular file is replaced, it is left as it is" when the final
  // name is not a regular file (at create or at rename); empty otherwise.
  std::string refusal;

  bool failed() const { return step != step_t::kNone; }
  // The failure in a writer's line: the refusal as it stands, else `words` (the writer's own
  // for the step) and `tail`, followed, after a folder that could not be made, a temporary that
  // could not be created or a write that failed, by the system's reason (" (Permission denied)",
  // " (File too large)", " (Not a directory)").
  std::string text(const std::string& words, const std::string& tail = std::string()) const;
};

}  // namespace dravcore
