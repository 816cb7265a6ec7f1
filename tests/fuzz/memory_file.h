// The fuzz input as a file with a path, held in memory, for readers that take a path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzutil {

inline void require(bool condition) {
  if (!condition) __builtin_trap();
}

class CMemoryFile {
 public:
  explicit CMemoryFile(const char* tag) : fd_(memfd_create(tag, 0)) {
    require(fd_ >= 0);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& path() const { return path_; }
  // Makes the file hold exactly these bytes.
  void set(const uint8_t* data, size_t size) const {
    require(ftruncate(fd_, 0) == 0);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      require(n > 0);
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace fuzzutil
