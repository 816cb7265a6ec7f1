// Replacing a whole file in one step, through a temporary beside it (CTemporaryFile in
// temporary_file.h), and the reason text the writers add to a line on a failed open.
#pragma once

#include <cstddef>
#include <string>

namespace dravcore {

// How writeWholeFile ended.
enum class wholeWrite_t { kDone, kNotOpened, kNotWritten, kNotReplaced };
// Writes `size` bytes to a new temporary beside `path` (CTemporaryFile::create) and renames
// it over `path` (CTemporaryFile::commit); a failed write, flush or close removes the
// temporary. `why` and errno as for those two (errno also after kNotWritten); whatever is
// under `path` is left as it was unless kDone.
wholeWrite_t writeWholeFile(const std::string& path, const void* data, size_t size, std::string& why);

// " (<what errno `error` says>)", which follows a writer's line on a failed open.
std::string reasonText(int error);

}  // namespace dravcore
