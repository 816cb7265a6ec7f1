// Reading a .vdb file's bytes within a bound: one reader for the archive's layout, a grid's
// transform, topology and leaf buffers, each count it is given checked against what lies before
// the bound; the check of the header Blosc puts in front of each chunk it compresses; and the
// file's text as the lines of its refusals show it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <string>

#include "core_system/shown_text.h"

namespace dravcore {

// The `longest` of CVdbBytes::string for a string whose length only the bound limits.
constexpr uint32_t kAnyLength = UINT32_MAX;

// Reads a stream's bytes from its current position up to a file offset `end`, through the
// stream's buffer itself: it keeps its own position and checks every count against the end, and
// never sets the stream's state (a read or skip that does not lie before the end is false, and
// reads nothing). Without a read-ahead block the stream stays where the reader is, so that a
// caller may read on with the stream; with one, the stream is read a block at a time and may be
// left past the end.
class CVdbBytes {
 public:
  static constexpr int64_t kReadThroughBytes = 4096;
  static constexpr int64_t kReadAheadBytes = int64_t(1) << 20;

  CVdbBytes(std::istream& is, int64_t end, bool readAhead = false);

  // The file offset of the next byte, and the bound.
  int64_t position() const { return m_pos; }
  int64_t end() const { return m_end; }
  // How many bytes lie between the next byte and the bound.
  int64_t left() const { return m_end - m_pos; }

  bool read(void* to, int64_t n) {
    if (!take(n)) return false;
    if (!m_block) return m_buffer.sgetn(static_cast<char*>(to), n) == n;
    for (char* out = static_cast<char*>(to); n > 0;) {
      if (m_at == m_have && !refill()) return false;
      const int64_t part = std::min(n, m_have - m_at);
      std::memcpy(out, m_block.get() + m_at, size_t(part));
      m_at += part;
      out += part;
      n -= part;
    }
    return true;
  }
  template <typename T>
  bool read(T& value) {
    return read(&value, int64_t(sizeof(T)));
  }
  // With a read-ahead block, short skips move inside it; without, a short skip is read through
  // (a seek drops what the stream has buffered) and a long one seeks.
  bool skip(int64_t n) {
    if (!take(n)) return false;
    if (m_block) {
      const int64_t inBlock = std::min(n, m_have - m_at);
      m_at += inBlock;
      n -= inBlock;
      if (n == 0) return true;
      if (n >= kReadAheadBytes) return seek(n);  // the block is used up: the stream is where it ends
      if (!refill() || n > m_have) return false;
      m_at = n;
      return true;
    }
    if (n <= kReadThroughBytes) return m_buffer.sgetn(m_scratch, n) == n;
    return seek(n);
  }
  // A length-prefixed string (a 32-bit length, then its bytes) of at most `longest` bytes, read
  // into `text` (up to `longest` bytes long) or, when `text` is null, skipped.
  bool string(uint32_t longest, std::string* text = nullptr);

 private:
  bool take(int64_t n) {
    if (n < 0 || n > m_end - m_pos) return false;
    m_pos += n;
    return true;
  }
  bool seek(int64_t n);
  bool refill();

  std::unique_ptr<char[]> m_block;  // the read-ahead block, and in it
  int64_t m_at = 0, m_have = 0;     // the next byte and the end of what was read
  std::streambuf& m_buffer;
  int64_t m_pos;
  const int64_t m_end;
  char m_scratch[kReadThroughBytes];
};

// A name from a file (or one asked for) as a line shows it (core_system/shown_text.h): in double
// quotes, at most kLongestShownName bytes of it.
std::string quotedVdbName(const std::string& name);

// Blosc's chunk header: version, format version, flags and type size, then (little-endian) the
// uncompressed size, the block size and the compressed size, the header included. Its
// decompressor trusts these sizes in place of the chunk's own.
constexpr int kBloscHeaderBytes = 16;

// Reads the header at the front of a Blosc chunk of `stored` bytes into `header`: true when the
// chunk holds the header, and the header gives `stored` as its compressed size and an
// uncompressed size from `rawLeast` to `rawMost`.
bool readBloscHeader(CVdbBytes& bytes, int64_t stored, int64_t rawLeast, int64_t rawMost,
                     uint8_t (&header)[kBloscHeaderBytes]);

}  // namespace dravcore
