// Number-to-text formatting and text helpers over the framework's text type
// (GArray<char>). Used for log lines and file names.
#pragma once

#include <cstdint>
#include <string>

#include "core_system/garray.h"

namespace dravcore {

// Replaces `text` by v in decimal, right-aligned in at least `width` characters filled
// with `fill`; a minus sign goes to position 0 ('-005'). False (empty text) when out of memory.
bool formatInteger(text_t& text, int64_t v, int64_t width, char fill);
bool formatUnsigned(text_t& text, uint64_t v, int64_t width, char fill);

// Replaces `text` by v with at least `width` integer digits, `fraction` fraction digits
// (truncated, never rounded) and a point that is always written: (3.7, 1, 0) gives '3.'.
// NaN gives "NAN", infinities "+INF" / "-INF".
bool formatDouble(text_t& text, double v, int64_t width, int64_t fraction, char fill);

// Appends v (minimum width 1, fill '0').
bool appendInteger(text_t& text, int64_t v);
// Appends v with no fraction digits: 12.7 appends '12.'.
bool appendDouble(text_t& text, double v);
// A new text holding v formatted as formatDouble does; the empty text on failure.
text_t floatToText(float v, int64_t width, int64_t fraction, char fill);

// A new text from a NUL-terminated string (the empty text on failure).
text_t textFromCString(const char* s);
// A new text: a followed by b.
text_t concat(const text_t& a, const text_t& b);

// `s` with every ASCII letter in lower case (other bytes unchanged).
std::string lowerCased(const std::string& s);

}  // namespace dravcore
