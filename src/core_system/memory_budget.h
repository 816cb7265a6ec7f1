// The memory one node evaluation may plan to allocate. One parameter (a voxel size, a picture
// size) can size many buffers at once, each within the per-grid voxel limit; so before the
// big allocations of an evaluation their sizes are added up and the sum checked against one
// limit, and an evaluation above it allocates nothing and says how much it would have needed.
//
// The limit is the VLX_MEMORY_LIMIT environment variable (a whole number of MiB, read once),
// or half of the machine's physical memory.
#pragma once

#include <cstdint>
#include <string>

namespace dravcore {

// The limit in bytes.
int64_t evaluationMemoryLimit();
// Sets the limit (values below 1 MiB become 1 MiB); returns the previous one. For tests.
int64_t setEvaluationMemoryLimit(int64_t bytes);

// The bytes one evaluation will allocate, added up without overflow (an overflow or a
// negative size makes the total unknown, which is above any limit).
class memoryEstimate_t {
 public:
  // `count` buffers of `elements` elements of `elementBytes` bytes each.
  memoryEstimate_t& add(int64_t count, int64_t elements, int64_t elementBytes);
  // -1 when unknown.
  int64_t bytes() const { return m_bytes; }
  bool withinLimit() const;
  // "<tag>: One evaluation needs <n> MiB, above the memory limit of <limit> MiB
  // (VLX_MEMORY_LIMIT)!"
  std::string limitMessage(const char* tag) const;
  // withinLimit, logging limitMessage as an error when not.
  bool check(const char* tag) const;

 private:
  int64_t m_bytes = 0;
};

}  // namespace dravcore
