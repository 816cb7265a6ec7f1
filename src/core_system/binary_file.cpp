// CBinaryFile: chunked writes and count-prefixed blobs for the framework's own files.
#include "core_system/binary_file.h"

#include <cerrno>
#include <cstring>

namespace dravcore {
namespace {
// Each fwrite or fread count stays below 2^32.
constexpr uint64_t kChunkBytes = 4000000000ull;
}

CBinaryFile::CBinaryFile() : m_handle(nullptr), m_mode(kClosed) { m_path.makeEmpty(); }

// The result of close is dropped here.
CBinaryFile::~CBinaryFile() {
  close();
  m_path.release();
}

bool CBinaryFile::open(const char* path, int8_t mode) {
  if (!path) return false;
  // The same file reopened in the same mode is kept, so a write file is not truncated again.
  if (m_handle && m_mode == mode && std::strcmp(m_path.c_str(), path) == 0) return true;
  close();
  FILE* f = std::fopen(path, mode == kWrite ? "wb" : "rb");
  if (!f) return false;
  m_handle = f;
  m_mode = mode;
  // The old file's close may have recorded a failure. It is cleared here so writeFailure describes
  // only the new file.
  m_writeFailure = fileFailure_t();
  // If the path cannot be copied, the file stays open with an empty path.
  if (!m_path.assign(path)) m_path.makeEmpty();
  return true;
}

bool CBinaryFile::adoptWrite(FILE* stream, const char* path) {
  if (!stream) return false;
  close();
  m_handle = stream;
  m_mode = kWrite;
  m_writeFailure = fileFailure_t();
  if (!path || !m_path.assign(path)) m_path.makeEmpty();
  return true;
}

bool CBinaryFile::openWrite(const text_t& path) { return open(path.c_str(), kWrite); }
bool CBinaryFile::openWrite(const char* path) { return open(path, kWrite); }
bool CBinaryFile::openRead(const text_t& path) { return open(path.c_str(), kRead); }
bool CBinaryFile::openRead(const char* path) { return open(path, kRead); }

void CBinaryFile::keepWriteFailure() {
  // Only the first failure is kept; later ones keep its errno.
  if (m_writeFailure.failed()) return;
  m_writeFailure.step = fileFailure_t::step_t::kWrite;
  m_writeFailure.error = errno;
}

bool CBinaryFile::close() {
  errno = 0;  // a reason kept below is this call's, never an earlier one's
  const bool ok = m_handle == nullptr || std::fclose(m_handle) == 0;
  // Only write-mode closes record a failure. The record survives the close so writeFailure can
  // still report it.
  if (!ok && m_mode == kWrite) keepWriteFailure();
  m_handle = nullptr;
  m_mode = kClosed;
  m_path.makeEmpty();
  return ok;
}

// n = 0 writes nothing and returns true. For example, n = 9e9 is written as chunks of 4e9, 4e9 and
// 1e9.
bool CBinaryFile::writeBytes(const void* bytes, uint64_t n) {
  if (!m_handle || m_mode != kWrite) return false;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  while (n > 0) {
    const uint64_t chunk = n < kChunkBytes ? n : kChunkBytes;
    // The errno kept on failure then belongs to this fwrite.
    errno = 0;
    if (std::fwrite(p, 1, static_cast<size_t>(chunk), m_handle) != chunk) {
      keepWriteFailure();
      return false;
    }
    p += chunk;
    n -= chunk;
  }
  return true;
}

bool CBinaryFile::flush() {
  if (!m_handle || m_mode != kWrite) return false;
  errno = 0;
  if (std::fflush(m_handle) != 0) keepWriteFailure();
  // The result is false also when an earlier write failed or the stream's error flag is set.
  return !m_writeFailure.failed() && !std::ferror(m_handle);
}

bool CBinaryFile::writeFloats(const float* values, uint64_t count) {
  // Without this check, count * 4 could wrap around.
  if (count > UINT64_MAX / sizeof(float)) return false;
  return writeBytes(values, count * sizeof(float));
}

bool CBinaryFile::writeBlobBytes(const void* bytes, uint64_t n) {
  if (!m_handle || m_mode != kWrite) return false;
  unsigned char count[8];
  // For example, n = 300 gives the bytes 0x2C, 0x01 and six zeros.
  for (int i = 0; i < 8; ++i) count[i] = static_cast<unsigned char>(n >> (8 * i));  // little-endian
  // The bytes are written only after all eight count bytes were written.
  return writeBytes(count, 8) && writeBytes(bytes, n);
}

bool CBinaryFile::readBytes(void* out, uint64_t n) {
  if (!m_handle || m_mode != kRead) return false;
  // Requests larger than the rest of the file fail before anything is read.
  if (n > remainingBytes()) return false;
  unsigned char* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const uint64_t chunk = n < kChunkBytes ? n : kChunkBytes;
    // A short read still moves the file position.
    if (std::fread(p, 1, static_cast<size_t>(chunk), m_handle) != chunk) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

bool CBinaryFile::readCount(uint64_t& n) {
  unsigned char count[8];
  if (!readBytes(count, 8)) return false;
  n = 0;
  // Bytes are taken from the most significant (index 7) down, which undoes the little-endian order
  // of writeBlobBytes.
  for (int i = 7; i >= 0; --i) n = (n << 8) | count[i];
  return true;
}

// The position is found by seeking to the end and back. Any failure gives 0, so every read of n >
// 0 bytes is then refused.
uint64_t CBinaryFile::remainingBytes() {
  if (!m_handle) return 0;
  const long here = std::ftell(m_handle);
  if (here < 0 || std::fseek(m_handle, 0, SEEK_END) != 0) return 0;
  const long end = std::ftell(m_handle);
  std::fseek(m_handle, here, SEEK_SET);
  return end > here ? static_cast<uint64_t>(end - here) : 0;
}

}  // namespace dravcore
