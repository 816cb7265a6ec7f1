// Whole files replaced in one step through a temporary, and the reason text of a failed open.
#include "core_system/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core_system/temporary_file.h"

namespace dravcore {

wholeWrite_t writeWholeFile(const std::string& path, const void* data, size_t size, std::string& why) {
  CTemporaryFile temporary;
  std::FILE* f = temporary.create(path, why);
  if (!f) return wholeWrite_t::kNotOpened;
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  ok = std::fflush(f) == 0 && ok;
  ok = !std::ferror(f) && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return wholeWrite_t::kNotWritten;  // the temporary goes with its owner
  return temporary.commit(why) ? wholeWrite_t::kDone : wholeWrite_t::kNotReplaced;
}

std::string reasonText(int error) { return std::string(" (") + std::strerror(error) + ")"; }

}  // namespace dravcore
