// The bounded reader of a .vdb file's bytes, the check of Blosc's chunk header, and file text shown in lines.
#include "vdb_io/vdb_bytes.h"

#include <string>

namespace dravcore {

CVdbBytes::CVdbBytes(std::istream& is, int64_t end, bool readAhead)
    : m_block(readAhead ? new char[kReadAheadBytes] : nullptr), m_buffer(*is.rdbuf()), m_pos(is.tellg()), m_end(end) {
  if (m_pos < 0) m_pos = m_end;  // a stream that failed: nothing left to read
}

bool CVdbBytes::string(uint32_t longest, std::string* text) {
  uint32_t n = 0;
  if (!read(n) || n > longest || n > left()) return false;
  if (!text) return skip(n);
  text->resize(n);
  return read(text->data(), n);
}

bool CVdbBytes::seek(int64_t n) {
  return m_buffer.pubseekoff(n, std::ios::cur, std::ios::in) != std::streampos(std::streamoff(-1));
}

bool CVdbBytes::refill() {
  m_have = m_buffer.sgetn(m_block.get(), kReadAheadBytes);
  m_at = 0;
  return m_have > 0;
}

bool readBloscHeader(CVdbBytes& bytes, int64_t stored, int64_t rawLeast, int64_t rawMost,
                     uint8_t (&header)[kBloscHeaderBytes]) {
  if (stored < kBloscHeaderBytes || !bytes.read(header, kBloscHeaderBytes)) return false;
  auto word = [&](int at) {
    return int64_t(header[at]) | int64_t(header[at + 1]) << 8 | int64_t(header[at + 2]) << 16 |
           int64_t(header[at + 3]) << 24;
  };
  const int64_t raw = word(4);
  return raw >= rawLeast && raw <= rawMost && word(12) == stored;
}

std::string quotedVdbName(const std::string& name) { return "\"" + shownText(name, kLongestShownName) + "\""; }

}  // namespace dravcore
