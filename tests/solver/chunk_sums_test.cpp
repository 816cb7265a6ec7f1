// Sums of collective loops kept per chunk: whichever participant runs which chunk, and however
// many participants there are, a total has the same bits.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "pressure_test_util.h"
#include "solver/solver_kernels.h"

namespace pressure_test {
namespace {

using dravcore::CChunkSums;
using dravcore::globalThreadPool;
using dravcore::lanes4_t;

// a.a over a chunk, with one participant held back on each of its chunks (the others then take
// most of its share); records which participant ran each chunk.
struct heldBackDot {
  lanes4_t* lanes;
  const float* const* a;
  int64_t late;
  int64_t* ranBy;
  int64_t grain;
  void operator()(int64_t& first, int64_t& last) const {
    const int64_t me = globalThreadPool().currentWorkerIndex();
    if (me == late) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ranBy[first / grain] = me;
    dravcore::dotProductRange{lanes, a, a}(first, last);
  }
};

TEST(ChunkSums, ArrivalOrderLeavesTheBitsAlone) {
  // Magnitudes from 1e-6 to 1e6: a sum of these depends on the order of its terms.
  const int64_t grain = 512, chunks = 96, n = grain * chunks;
  std::vector<float> values(n);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
  std::uniform_int_distribution<int> exponent(-6, 3);
  for (float& v : values) v = mantissa(rng) * std::pow(10.0f, static_cast<float>(exponent(rng)));
  const float* data = values.data();

  // The reference: one chunk after the other on this thread.
  lanes4_t perChunk, ordered{};
  for (int64_t c = 0; c < chunks; ++c) {
    perChunk = lanes4_t{};
    int64_t b = c * grain, e = b + grain;
    dravcore::dotProductRange{&perChunk, &data, &data}(b, e);
    for (int k = 0; k < 4; ++k) ordered.v[k] += perChunk.v[k];
  }
  const double expected = (ordered.v[0] + ordered.v[1]) + (ordered.v[2] + ordered.v[3]);

  std::vector<std::vector<int64_t>> assignments;
  for (int64_t participants : {4, 3, 8}) {
    for (int64_t late = 0; late < participants; ++late) {
      std::vector<int64_t> ranBy(chunks, -1);
      std::vector<double> totals(participants, 0.0);
      runOnPool(
          [&] {
            CChunkSums sums(globalThreadPool(), chunks);
            dravcore::sumChunks(globalThreadPool(), 0, n, grain, sums,
                                heldBackDot{nullptr, &data, late, ranBy.data(), grain});
            totals[globalThreadPool().currentWorkerIndex()] = sums.total();
          },
          participants);
      for (double total : totals) {
        uint64_t got, want;
        std::memcpy(&got, &total, sizeof(got));
        std::memcpy(&want, &expected, sizeof(want));
        EXPECT_EQ(got, want) << participants << " participants, " << late << " held back";
      }
      assignments.push_back(ranBy);
    }
  }
  // The rounds did share the chunks out differently.
  bool differ = false;
  for (const auto& a : assignments) differ = differ || a != assignments.front();
  EXPECT_TRUE(differ);
}

}  // namespace
}  // namespace pressure_test
