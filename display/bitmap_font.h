// The fixed bitmap font of the text labels: 96 glyphs for the characters 32 to 127, each
// 14 columns by 16 rows, row 0 at the bottom, baseline on row 3; capitals fill rows 3 to
// 12 and descenders reach rows 1 and 2. Each glyph advances by its own width.
#pragma once

#include <cstdint>

namespace dravcore {

constexpr int kGlyphCount = 96;
constexpr int kGlyphRows = 16;
constexpr int kGlyphColumns = 14;

// Glyph index of a character: the byte taken as signed minus 32; bytes that give a negative
// index (0 to 31, and 128 up) draw as the space.
inline int glyphIndex(char c) {
  const int i = static_cast<int>(static_cast<signed char>(c)) - 32;
  return i < 0 ? 0 : i;
}

// Width in pixels of a glyph, which is also the distance to the next character.
int glyphAdvance(int index);
// Whether glyph `index` is lit at (row, column).
bool glyphLit(int index, int row, int column);

}  // namespace dravcore
