// Outside text as lines show it.
#include "core_system/shown_text.h"

namespace dravcore {

std::string shownText(const std::string& text, size_t longest) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (size_t c = 0; c < text.size() && c < longest; ++c) {
    const unsigned char b = static_cast<unsigned char>(text[c]);
    // Bytes below 0x20 and DEL (0x7f) become '?', so a newline or escape in outside text cannot
    // break the line.
    if (b < 0x20 || b == 0x7f) {
      shown += '?';
    } else if (b < 0x80) {
      shown += char(b);
    } else {
      // 0xE9, for one, shows as \xe9: its high four bits pick 'e', its low four bits '9'.
      shown += "\\x";
      shown += kHex[b >> 4];
      shown += kHex[b & 15];
    }
  }
  // `longest` counts input bytes, so the result can be up to four times longer; "..." is added
  // only when bytes were cut off.
  return text.size() > longest ? shown + "..." : shown;
}

std::string shownFileText(const std::string& path) { return "the file " + shownText(path); }

}  // namespace dravcore
