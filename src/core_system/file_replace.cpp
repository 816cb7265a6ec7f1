// Whole files replaced in one step through a temporary.
#include "core_system/file_replace.h"

#include <cerrno>
#include <cstdio>

#include "core_system/temporary_file.h"

namespace dravcore {

fileFailure_t writeWholeFile(const std::string& path, const void* data, size_t size) {
  CTemporaryFile temporary;
  std::FILE* f = temporary.create(path);
  if (!f) return temporary.failure();
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  ok = std::fflush(f) == 0 && ok;
  ok = !std::ferror(f) && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {  // the temporary goes with its owner
    fileFailure_t failure;
    failure.step = fileFailure_t::step_t::kWrite;
    failure.error = errno;
    return failure;
  }
  temporary.commit();
  return temporary.failure();
}

}  // namespace dravcore
