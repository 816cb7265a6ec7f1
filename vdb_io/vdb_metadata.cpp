// Reading a .vdb file's metadata blocks as OpenVDB will, checking each value first.
#include "vdb_io/vdb_metadata.h"

#include <string>

#include "vdb_io/openvdb_headers.h"
#include "vdb_io/vdb_transform_scan.h"

namespace dravcore {
namespace {

// OpenVDB pads arrays shorter than this before it compresses them.
constexpr int64_t kBloscPadding = 128;

// The scan of one block: each step is false once it found the block cut short or damaged, and
// `found` then says which.
class CMetadataScan {
 public:
  CMetadataScan(CVdbBytes& bytes, int64_t fileBytes) : m_bytes(bytes), m_fileBytes(fileBytes) {}

  vdbMetadataScan_t found = vdbMetadataScan_t::kWhole;

  bool block() {
    uint32_t count = 0;
    if (!m_bytes.read(count)) return cutShort();
    for (uint32_t m = 0; m < count; ++m) {
      uint32_t typeBytes = 0;
      if (!m_bytes.string(kAnyLength) || !m_bytes.read(typeBytes) || typeBytes > m_bytes.left()) return cutShort();
      std::string type(typeBytes <= kLongestVdbTypeName ? typeBytes : 0, '\0');
      if (!(type.empty() ? m_bytes.skip(typeBytes) : m_bytes.read(type.data(), typeBytes))) return cutShort();
      bool valueRead = true;
      if (type == openvdb::io::DelayedLoadMetadata::staticTypeName()) {
        valueRead = delayedLoad();
      } else if (!type.empty() && type != openvdb::StringMetadata::staticTypeName() &&
                 openvdb::Metadata::isRegisteredType(type)) {
        valueRead = fixedSize(*openvdb::Metadata::createMetadata(type));
      } else if (!m_bytes.string(kAnyLength)) {
        return cutShort();
      }
      if (!valueRead) return false;
    }
    return true;
  }

 private:
  bool cutShort() {
    found = vdbMetadataScan_t::kCutShort;
    return false;
  }
  bool damaged() {
    found = vdbMetadataScan_t::kDamaged;
    return false;
  }

  // A value of a registered type of fixed size, `kind`.
  bool fixedSize(const openvdb::Metadata& kind) {
    uint32_t size = 0;
    if (!m_bytes.read(size)) return cutShort();
    if (size != kind.size()) return damaged();
    if (size > m_bytes.left()) return cutShort();
    if (kind.typeName() == openvdb::BoolMetadata::staticTypeName()) {
      uint8_t b = 0;
      if (!m_bytes.read(b)) return cutShort();
      if (b > 1) return damaged();
      --size;
    }
    return m_bytes.skip(size) || cutShort();
  }
  // A delayed-load value: its size; a count (one mask byte and one compressed size per leaf);
  // the mask, raw (a word 0, then count bytes) or Blosc-compressed (its byte count, then the
  // chunk); the compressed sizes: none (a word 0xFFFFFFFF), raw (0, then count 8-byte sizes) or
  // Blosc-compressed. OpenVDB sizes its arrays by the count and copies what a chunk's header says
  // it holds, both unchecked: the count must be one the file can hold, each chunk's header must
  // give the size the count asks for, and the parts must fill the value exactly.
  bool delayedLoad() {
    uint32_t size = 0;
    if (!m_bytes.read(size) || size > m_bytes.left()) return cutShort();
    if (size == 0) return true;
    const int64_t end = m_bytes.position() + size;
    uint32_t count = 0, stored = 0, sizes = 0;
    if (!valueWord(end, count) || count > m_fileBytes) return damaged();
    if (!valueWord(end, stored) || !chunk(end, stored, count) || !valueWord(end, sizes)) return false;
    if (sizes != UINT32_MAX && !chunk(end, sizes, int64_t(count) * 8)) return false;
    return m_bytes.position() == end || damaged();
  }
  // A word of a metadata value that ends at `end`.
  bool valueWord(int64_t end, uint32_t& v) {
    if (end - m_bytes.position() < 4 || !m_bytes.read(v)) return damaged();
    return true;
  }
  // Skips an array of `raw` bytes stored raw (`stored` 0) or as a Blosc chunk of `stored` bytes
  // whose header agrees: all of it compressed, short arrays padded by OpenVDB before they are;
  // inside a value that ends at `end`.
  bool chunk(int64_t end, uint32_t stored, int64_t raw) {
    if ((stored == 0 ? raw : stored) > end - m_bytes.position()) return damaged();
    if (stored == 0) return m_bytes.skip(raw) || cutShort();
    uint8_t header[kBloscHeaderBytes];
    if (!readBloscHeader(m_bytes, stored, raw, raw + kBloscPadding, header)) return damaged();
    return m_bytes.skip(stored - kBloscHeaderBytes) || cutShort();
  }

  CVdbBytes& m_bytes;
  const int64_t m_fileBytes;
};

}  // namespace

vdbMetadataScan_t scanVdbMetadata(CVdbBytes& bytes, int64_t fileBytes) {
  CMetadataScan scan(bytes, fileBytes);
  scan.block();
  return scan.found;
}

}  // namespace dravcore
