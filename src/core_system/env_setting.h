// Settings read from the environment. A variable that is set but cannot be read is never
// ignored without a word: the reader names it in one warning with the value used instead.
#pragma once

namespace dravcore {

// The variable's value, or nullptr when it is not set.
const char* environmentSetting(const char* name);

// Writes "[Settings]: <name>=\"<value>\" cannot be read (<expected>); <usedInstead> is used instead." on
// the warning channel. `expected` says what a readable value looks like.
void warnUnreadableSetting(const char* name, const char* value, const char* expected, const char* usedInstead);

}  // namespace dravcore
