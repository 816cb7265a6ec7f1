// Settings read from the environment. A variable that is set but cannot be read is never
// ignored without a word: the reader names it in one warning with the value used instead.
#pragma once

#include <cstdint>

namespace dravcore {

// The variable's value, or nullptr when it is not set.
const char* environmentSetting(const char* name);

// The one rule by which every numeric setting reads its number: the value starts with the
// number itself, one or more decimal digits, with no blank and no sign before it. Reads the
// digits into `value` and sets `end` past them. False when `text` is null, does not start
// with a digit, or holds a number above INT64_MAX; the reader then warns about the value.
bool readSettingNumber(const char* text, int64_t& value, const char*& end);

// Writes "[Settings]: <name>=\"<value>\" cannot be read (<expected>); <usedInstead> is used instead." on
// the warning channel, once in a run for each value of each name: the libraries of one process
// (the plug-ins a host loads) share the mark, so only the first to read the value names it.
// `expected` says what a readable value looks like.
void warnUnreadableSetting(const char* name, const char* value, const char* expected, const char* usedInstead);

}  // namespace dravcore
