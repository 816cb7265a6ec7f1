// Replacing a whole file in one step, through a temporary beside it (CTemporaryFile in
// temporary_file.h); a failure is told as the temporary tells it (file_failure.h).
#pragma once

#include <cstddef>
#include <string>

#include "core_system/file_failure.h"

namespace dravcore {

// Writes `size` bytes to a new temporary beside `path` (CTemporaryFile::create) and renames
// it over `path` (CTemporaryFile::commit); a failed write, flush or close removes the
// temporary. What failed (step kCreate and kRename as for those two, kWrite with the write's
// errno), or step kNone when the file is in place; whatever is under `path` is left as it was
// unless the file is in place.
fileFailure_t writeWholeFile(const std::string& path, const void* data, size_t size);

}  // namespace dravcore
