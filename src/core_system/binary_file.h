// CBinaryFile: a small file object for the framework's own files (packed medium
// graphs, preview images, native field files). Writes in chunks, writes
// length-prefixed blobs (u64 little-endian byte count + bytes) and reads them back.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core_system/file_failure.h"
#include "core_system/garray.h"

namespace dravcore {

class CBinaryFile {
 public:
  static constexpr int8_t kClosed = -1;
  static constexpr int8_t kWrite = 0;
  static constexpr int8_t kRead = 1;

  CBinaryFile();
  ~CBinaryFile();
  CBinaryFile(const CBinaryFile&) = delete;
  CBinaryFile& operator=(const CBinaryFile&) = delete;

  // Opens for writing ("wb": created or truncated). Already open for writing on the
  // same path: nothing happens and the result is true.
  bool openWrite(const text_t& path);
  bool openWrite(const char* path);
  // Takes over a stream opened for writing elsewhere (closed with the file); `path` names it.
  bool adoptWrite(FILE* stream, const char* path);
  // Opens for reading ("rb"), with the same rule for the same path.
  bool openRead(const text_t& path);
  bool openRead(const char* path);
  // Closes the file; false when the close failed (buffered data may not have reached it).
  bool close();

  // Writing: false unless open for writing; chunks of at most 4,000,000,000 bytes; any
  // short write gives false (what was written stays in the file).
  bool writeBytes(const void* bytes, uint64_t n);
  // Hands everything buffered to the system; false when that, or an earlier write, failed.
  bool flush();
  bool writeFloats(const float* values, uint64_t count);
  template <typename T, typename F>
  bool writeBlob(const GArray<T, F>& array) {
    static_assert(sizeof(T) == 1, "blobs are byte arrays");
    return writeBlobBytes(array.data, array.size > 0 ? static_cast<uint64_t>(array.size) : 0);
  }
  bool writeBlobBytes(const void* bytes, uint64_t n);

  // Reading: false unless open for reading or when fewer than n bytes remain.
  bool readBytes(void* out, uint64_t n);
  // Bytes from the current position to the end of the file (0 when not open).
  uint64_t remainingBytes();
  // Reads one blob; refuses counts larger than what the file still holds, leaving `out` unchanged.
  template <typename T, typename F>
  bool readBlob(GArray<T, F>& out) {
    static_assert(sizeof(T) == 1, "blobs are byte arrays");
    uint64_t n = 0;
    if (!readCount(n) || n > remainingBytes() || n > static_cast<uint64_t>(INT64_MAX)) return false;
    GArray<T, F> tmp;
    if (!tmp.resize(static_cast<int64_t>(n))) return false;
    if (n > 0 && !readBytes(tmp.data, n)) return false;
    out = std::move(tmp);
    return true;
  }

  // Why a write, flush or close since the file was opened failed (step kWrite, with the errno of
  // the first call that failed: EFBIG past the file-size limit, ENOSPC on a full disk), for the
  // writer's line; step kNone when none did. Kept after the close.
  const fileFailure_t& writeFailure() const { return m_writeFailure; }

  bool isOpen() const { return m_handle != nullptr; }
  int8_t mode() const { return m_mode; }
  const text_t& path() const { return m_path; }
  FILE* handle() const { return m_handle; }

  // Set by the caller; the field-file reader warns of a file it cannot open only when it is set.
  uint8_t report = 0;

 private:
  bool readCount(uint64_t& n);
  bool open(const char* path, int8_t mode);
  // Records errno as the reason of the first write call that failed.
  void keepWriteFailure();

  FILE* m_handle;
  int8_t m_mode;
  text_t m_path;
  fileFailure_t m_writeFailure;
};

}  // namespace dravcore
