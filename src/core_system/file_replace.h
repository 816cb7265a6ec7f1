// Replacing a file in one step: the new content is written under a temporary name in the
// same folder and renamed over the final name only when it is complete, so a failed or
// interrupted write never leaves a partial file under the final name (and a reader that
// has the old file open keeps reading the old content).
#pragma once

#include <string>

namespace dravcore {

// A name beside `path`, unique within this process and among processes:
// "<path>.tmp<pid>_<counter>". Temporaries of this form beside `path` whose process no
// longer runs (killed during a write) are removed first.
std::string temporaryPathFor(const std::string& path);

// Renames `temporary` over `path`. On failure the temporary file is removed and the result
// is false; an existing file under `path` is then left as it was.
bool replaceWithTemporary(const std::string& temporary, const std::string& path);

// Removes a temporary file left by a failed write (nothing when it does not exist).
void removeTemporary(const std::string& temporary);

}  // namespace dravcore
