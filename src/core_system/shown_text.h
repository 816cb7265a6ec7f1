// Text from outside (a file's path, a name stored in a file, a library's message about a file) as
// a line shows it: the one rule of every line that names a file or what it holds.
#pragma once

#include <cstddef>
#include <string>

namespace dravcore {

constexpr size_t kLongestShownName = 64;    // a name stored in a file
constexpr size_t kLongestShownText = 4096;  // a path's longest, and a message's

// Control bytes as '?', bytes past ASCII as \xNN, at most `longest` bytes of it and "..." after
// those.
std::string shownText(const std::string& text, size_t longest = kLongestShownText);

// A file as a line names it: "the file " and its path, shown by the rule above.
std::string shownFileText(const std::string& path);

}  // namespace dravcore
