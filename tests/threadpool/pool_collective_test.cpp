// Collective calls inside jobs: parallel loops, barriers, scratch reductions, the abort
// flags, and exceptions thrown by job bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core_system/thread_pool.h"
#include "math/bbox_reduce.h"
#include "pool_test_util.h"

using namespace dravcore;

namespace {

using chunk_t = std::pair<int64_t, int64_t>;
// kMax and kMin put loop bounds at the ends of the int64_t range. The expected chunks show that
// the last chunk is clipped to last and not computed by a wrapping begin + grain: kMax - 5 with
// grain 2 ends exactly at kMax.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// One parallelFor call and the chunks it must produce, listed in ascending order because
// expectChunks compares against a sorted copy of what was logged.
struct loopCase_t {
  int64_t first, last, grain;
  std::vector<chunk_t> chunks;  // what the body must see, across all participants
};

// Builds one-wide chunks [i, i + 1) for the grain-1 and grain-below-1 cases, so (3, 9) gives {3,4}
// through {8,9}; it returns an empty list when first >= last.
std::vector<chunk_t> unitChunks(int64_t first, int64_t last) {
  std::vector<chunk_t> v;
  for (int64_t i = first; i < last; ++i) v.push_back({i, i + 1});
  return v;
}

// Worked example for the first case: 10000 with grain 4096 splits at 4096 and 8192, and the last
// chunk is the 1808-wide remainder. Likewise -10..10 with grain 8 gives -10, -2 and then a 4-wide
// tail at 6. The 3000 unit chunks give participants many small pieces to compete for.
std::vector<loopCase_t> loopCases() {
  return {
      {0, 10000, 4096, {{0, 4096}, {4096, 8192}, {8192, 10000}}},
      {0, 0, 1, {}},           // empty
      {7, 3, 1, {}},           // first > last: empty, the body is not called
      {0, 1, 4096, {{0, 1}}},  // grain larger than the range
      {-10, 10, 8, {{-10, -2}, {-2, 6}, {6, 10}}},
      {3, 9, 0, unitChunks(3, 9)},  // a grain below 1 counts as 1
      {kMax - 5, kMax, 2, {{kMax - 5, kMax - 3}, {kMax - 3, kMax - 1}, {kMax - 1, kMax}}},
      {kMin, kMin + 3, kMax, {{kMin, kMin + 3}}},  // no overflow at either end
      {0, 3000, 1, unitChunks(0, 3000)},
  };
}

// Chunks seen by one run of every case, filled from any participant.
struct chunkLog_t {
  // Guards perCase, because every participant calls add at the same time.
  std::mutex mutex;
  // Indexed by case number; each inner vector holds chunks in arrival order, which changes from
  // run to run.
  std::vector<std::vector<chunk_t>> perCase;
  explicit chunkLog_t(size_t n) : perCase(n) {}
  void add(size_t c, int64_t b, int64_t e) {
    std::lock_guard<std::mutex> lock(mutex);
    perCase[c].push_back({b, e});
  }
};

void runAllCases(CThreadPool& pool, const std::vector<loopCase_t>& cases, chunkLog_t& log) {
  // Back to back, no barrier between the loops: a loop may start while another participant
  // still finishes chunks of the one before.
  for (size_t c = 0; c < cases.size(); ++c) {
    // c is captured by value, so a late chunk from an earlier loop is still filed under its own
    // case even after this participant has moved on to the next loop.
    pool.parallelFor(cases[c].first, cases[c].last, cases[c].grain,
                     [&log, c](int64_t& b, int64_t& e) { log.add(c, b, e); });
  }
}

void expectChunks(const std::vector<loopCase_t>& cases, chunkLog_t& log, const char* mode) {
  for (size_t c = 0; c < cases.size(); ++c) {
    std::vector<chunk_t> got = log.perCase[c];
    // Sorting a copy makes the check independent of scheduling. It still catches a chunk handed
    // out twice, one that is missing, or one with wrong bounds.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, cases[c].chunks) << mode << ", case " << c << ": [" << cases[c].first << ", " << cases[c].last
                                    << ") grain " << cases[c].grain;
  }
}

}  // namespace

TEST(ThreadPoolLoops, EveryChunkIsHandedOutOnce) {
  const std::vector<loopCase_t> cases = loopCases();
  CThreadPool pool;
  // The counts shrink from 4 to 1, so each resize ends workers that ran the earlier jobs. Each
  // round gets a fresh log.
  for (int64_t n : {4, 3, 1}) {
    pool.resize(n);
    for (int round = 0; round < 4; ++round) {
      chunkLog_t log(cases.size());
      // runOnAllThreads reports false when a job body throws (see the abort tests), so true here
      // also means no chunk threw.
      ASSERT_TRUE(pool.runOnAllThreads([&] { runAllCases(pool, cases, log); }));
      expectChunks(cases, log, (std::to_string(n) + " participants").c_str());
    }
  }
  // Outside a job the caller runs every chunk itself.
  chunkLog_t log(cases.size());
  runAllCases(pool, cases, log);
  expectChunks(cases, log, "outside a job");
}

TEST(ThreadPoolLoops, StdFunctionAndIndexForms) {
  CThreadPool pool;
  pool.resize(3);
  std::vector<std::atomic<int>> visits(500);
  const CThreadPool::rangeBody_t body = [&](int64_t& b, int64_t& e) {
    for (int64_t i = b; i < e; ++i) visits[static_cast<size_t>(i)].fetch_add(1);
  };
  std::atomic<int64_t> singleIndexChunks{0};
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    pool.parallelFor(0, 500, 64, body);
    // The two-argument form covers [0, 500). singleIndexChunks reaching 500 shows that every chunk
    // it hands out is exactly one index wide.
    pool.parallelFor(500, [&](int64_t& b, int64_t& e) {  // [0, last), one index per chunk
      if (e == b + 1) singleIndexChunks.fetch_add(1);
      visits[static_cast<size_t>(b)].fetch_add(1);
    });
  }));
  EXPECT_EQ(singleIndexChunks.load(), 500);
  // Each index is visited once by each of the two loops.
  for (auto& v : visits) ASSERT_EQ(v.load(), 2);
}

TEST(ThreadPoolLoops, EmptyBodyThrowsOnEveryParticipant) {
  pooltest::CLogCapture logs;
  CThreadPool pool;
  const CThreadPool::rangeBody_t none;
  // Outside a job the empty std::function reaches the caller as bad_function_call.
  EXPECT_THROW(pool.parallelFor(0, 10, 1, none), std::bad_function_call);

  pool.resize(4);
  std::atomic<int> after{0};
  // Inside a job the same throw aborts the job. after staying 0 shows that no participant
  // continued past the loop, and only one error line is logged for the whole job.
  EXPECT_FALSE(pool.runOnAllThreads([&] {
    pool.parallelFor(0, 10, 1, none);
    after.fetch_add(1);
  }));
  EXPECT_EQ(after.load(), 0);
  ASSERT_EQ(pooltest::CLogCapture::errors().size(), 1u) << "one line per aborted job";
  EXPECT_EQ(pooltest::CLogCapture::errors()[0], "[TPool]: Job aborted by an exception: bad_function_call");
}

TEST(ThreadPoolBarrier, RoundsSeeEveryonesWrites) {
  CThreadPool pool;
  pool.resize(4);
  constexpr int kRounds = 250;
  std::vector<int64_t> cells(4, -1);
  std::vector<int64_t> data(64, -1);
  std::atomic<int> mismatches{0};
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    // Each participant owns the cell at its worker index, which lies in [0, 4) for a 4-participant
    // pool.
    const size_t me = static_cast<size_t>(pool.currentWorkerIndex());
    for (int64_t round = 0; round < kRounds; ++round) {
      cells[me] = round;
      pool.barrier();
      for (int64_t c : cells) mismatches.fetch_add(c != round);
      // Keeps a fast participant from writing the next round into its cell while others are still
      // reading this round's cells.
      pool.barrier();
      pool.parallelFor(0, 64, 3, [&](int64_t& b, int64_t& e) {
        for (int64_t i = b; i < e; ++i) data[static_cast<size_t>(i)] = round;
      });
      // parallelFor alone does not wait for other participants' chunks; this barrier makes every
      // write to data visible before anyone reads it.
      pool.barrier();
      for (int64_t d : data) mismatches.fetch_add(d != round);
      // Stops the next round's parallelFor from overwriting data that a slower participant is
      // still checking.
      pool.barrier();
    }
  }));
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(ThreadPoolReduce, MaxAndSumMatchASerialPass) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  // 100003 is not a multiple of 4096: 24 full chunks, then a 1699-wide one.
  std::vector<float> values(100003);
  for (float& v : values) v = dist(rng);
  const float serialMax = *std::max_element(values.begin(), values.end());

  CThreadPool pool;
  pool.resize(4);
  std::mutex mutex;
  std::vector<float> maxima;
  std::vector<double> sums;
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    // The lowest finite float, so it is the neutral start for a max; a participant that gets no
    // chunk leaves it unchanged.
    float localMax = -3.4028235e38f;
    double localCount = 0.0;
    pool.parallelFor(0, static_cast<int64_t>(values.size()), 4096, [&](int64_t& b, int64_t& e) {
      for (int64_t i = b; i < e; ++i) localMax = std::max(localMax, values[static_cast<size_t>(i)]);
      localCount += static_cast<double>(e - b);
    });
    const float m = reduceMax(pool, localMax);
    // A sum equal to values.size() proves that the chunks covered each index exactly once across
    // the four participants.
    const double n = reduceSum(pool, localCount);
    std::lock_guard<std::mutex> lock(mutex);
    maxima.push_back(m);
    sums.push_back(n);
  }));
  ASSERT_EQ(maxima.size(), 4u);
  for (float m : maxima) EXPECT_EQ(m, serialMax);
  for (double s : sums) EXPECT_EQ(s, static_cast<double>(values.size()));
}

TEST(ThreadPoolReduce, CombinesInParticipantOrderAndNests) {
  CThreadPool pool;
  pool.resize(4);
  std::mutex mutex;
  std::vector<int64_t> ordered;
  std::vector<bbox_t<float>> boxes;
  std::vector<int64_t> depths;
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    const int64_t me = pool.currentWorkerIndex();
    // The box entry stays pushed while a second reduction uses the next depth.
    const scratchHandle_t h = pool.pushScratch();
    const float f = static_cast<float>(me);
    // Participant me gives min (me, -me, 0) and max (me + 1, 0, 2me); across 0..3 the union is min
    // (0, -3, 0) and max (4, 0, 6).
    const bbox_t<float> mine{{f, -f, 0.0f}, {f + 1.0f, 0.0f, 2.0f * f}};
    std::memcpy(h.entry(), &mine, sizeof(mine));
    // A non-commutative fold over me + 1 in participant order: ((1*10 + 2)*10 + 3)*10 + 4 = 1234.
    // Any other order gives other digits.
    const int64_t digits = reduceParticipants(pool, me + 1, [](int64_t a, int64_t b) { return a * 10 + b; });
    // Every participant's box must be in its scratch entry before reduceBBox reads the entries at
    // h.depth.
    pool.barrier();
    bbox_t<float> united = emptyBox();
    reduceBBox(pool, united, h.depth);
    // Nobody pops its entry while another participant may still be reading it.
    pool.barrier();
    pool.popScratch(h);
    const scratchHandle_t again = pool.pushScratch();
    pool.popScratch(again);
    std::lock_guard<std::mutex> lock(mutex);
    ordered.push_back(digits);
    boxes.push_back(united);
    // Zero means both depths were 0, so the slot freed by popScratch is reused by the next push.
    depths.push_back(h.depth * 10 + again.depth);
  }));
  for (int64_t d : ordered) EXPECT_EQ(d, 1234);
  for (int64_t d : depths) EXPECT_EQ(d, 0);
  for (const bbox_t<float>& b : boxes) {
    EXPECT_EQ(b.min, (vec3_t<float>{0.0f, -3.0f, 0.0f}));
    EXPECT_EQ(b.max, (vec3_t<float>{4.0f, 0.0f, 6.0f}));
  }
}

TEST(ThreadPoolReduce, AFullScratchStackFailsOnEveryParticipantAlike) {
  CThreadPool pool;
  pool.resize(3);
  std::atomic<int> wrong{0};
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    std::vector<scratchHandle_t> held;
    for (int64_t d = 0; d < CThreadPool::kScratchDepth; ++d) {
      held.push_back(pool.pushScratch());
      wrong.fetch_add(held.back().depth != d);
    }
    const scratchHandle_t over = pool.pushScratch();
    // A push past kScratchDepth yields depth -1 and a null entry on every participant, not a
    // partial success.
    wrong.fetch_add(over.depth != -1 || over.entry() != nullptr);
    pool.popScratch(over);  // nothing to remove
    while (!held.empty()) {
      pool.popScratch(held.back());
      held.pop_back();
    }
    // After every held entry is popped, the stack starts again at depth 0.
    wrong.fetch_add(pool.pushScratch().depth != 0);
  }));
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ThreadPoolReduce, OutsideAJobTheCallerReducesAlone) {
  CThreadPool pool;
  EXPECT_EQ(reduceMax(pool, 5.0f), 5.0f);
  const scratchHandle_t h = pool.pushScratch();
  ASSERT_EQ(h.depth, 0);
  const bbox_t<float> box{{1, 2, 3}, {4, 5, 6}};
  std::memcpy(h.entry(), &box, sizeof(box));
  bbox_t<float> out = emptyBox();
  // With one participant the union is just the caller's own box.
  reduceBBox(pool, out, h.depth);
  EXPECT_EQ(out.max, (vec3_t<float>{4, 5, 6}));
  pool.popScratch(h);
}

TEST(ThreadPoolAbort, FlagsRaisedInOnePhaseAbandonItEverywhere) {
  CThreadPool pool;
  pool.resize(4);
  std::atomic<int> abandoned{0}, completed{0}, sawWorkerFlag{0};
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    // Phase 1: the owner cannot continue.
    if (pool.isOwnerThread()) pool.setAllSlotFlags();
    pool.barrier();
    if (pool.testAndClearAbort()) abandoned.fetch_add(1);
    // Separates the phase 1 tests from phase 2. completed reaching 4 shows the flags were cleared
    // and not raised again.
    pool.barrier();
    // Phase 2 runs normally.
    if (!pool.testAndClearAbort()) completed.fetch_add(1);
    pool.barrier();
    // Phase 3: one worker reports through its own flag; everyone sees it after a barrier.
    if (pool.currentWorkerIndex() == 2) pool.raiseSlotFlag();
    pool.barrier();
    // All four see worker 2's flag, so anySlotFlagSet reads without clearing.
    if (pool.anySlotFlagSet()) sawWorkerFlag.fetch_add(1);
  }));
  EXPECT_EQ(abandoned.load(), 4);
  EXPECT_EQ(completed.load(), 4);
  EXPECT_EQ(sawWorkerFlag.load(), 4);
}

TEST(ThreadPoolAbort, AThrowingWorkerAbortsTheJobWithoutHangingTheOthers) {
  pooltest::CLogCapture logs;
  CThreadPool pool;
  pool.resize(4);
  std::atomic<int> sawAbort{0}, barriersPassed{0};
  std::vector<std::atomic<int>> visits(2000);
  EXPECT_FALSE(pool.runOnAllThreads([&] {
    pool.barrier();
    // Participant 2 leaves after the first barrier; the other three continue without it.
    if (pool.currentWorkerIndex() == 2) throw std::runtime_error("boom");
    for (int i = 0; i < 3; ++i) {
      pool.barrier();
      barriersPassed.fetch_add(1);
    }
    if (pool.testAndClearAbort()) sawAbort.fetch_add(1);
    pool.parallelFor(0, 2000, 16, [&](int64_t& b, int64_t& e) {
      for (int64_t i = b; i < e; ++i) visits[static_cast<size_t>(i)].fetch_add(1);
    });
  }));
  // 3 remaining participants times 3 barriers: the barriers open without the thrower.
  EXPECT_EQ(barriersPassed.load(), 9);
  // The throw raised the abort flag that each of the three survivors tests and clears.
  EXPECT_EQ(sawAbort.load(), 3);
  for (auto& v : visits) ASSERT_EQ(v.load(), 1) << "the remaining participants share the whole loop";
  ASSERT_EQ(pooltest::CLogCapture::errors().size(), 1u);
  EXPECT_EQ(pooltest::CLogCapture::errors()[0], "[TPool]: Job aborted by an exception: boom");

  // The next job starts clean: no flag raised, scratch stacks empty (the thrower left an entry pushed).
  std::atomic<int> clean{0};
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    const bool flag = pool.anySlotFlagSet();
    const scratchHandle_t h = pool.pushScratch();
    clean.fetch_add(!flag && h.depth == 0);
    pool.barrier();
    // A non-std::exception value also aborts the job and leaves this participant's scratch entry
    // pushed.
    if (pool.currentWorkerIndex() == 1) throw 42;  // leaves its entry pushed, aborts this job
    pool.popScratch(h);
  }) == false);
  ASSERT_TRUE(pool.runOnAllThreads([&] {
    const scratchHandle_t h = pool.pushScratch();
    clean.fetch_add(!pool.anySlotFlagSet() && h.depth == 0);
    pool.popScratch(h);
  }));
  // 4 clean starts in the second job plus 4 in the third.
  EXPECT_EQ(clean.load(), 8);
}

TEST(ThreadPoolAbort, TheCallerThrowingWaitsForTheWorkersFirst) {
  pooltest::CLogCapture logs;
  CThreadPool pool;
  pool.resize(4);
  std::atomic<int> workerRounds{0};
  EXPECT_FALSE(pool.runOnAllThreads([&] {
    if (pool.isOwnerThread()) throw std::runtime_error("owner failed");
    // The workers keep using the job's frame after the caller's share has thrown.
    for (int i = 0; i < 50; ++i) {
      pool.barrier();
      pool.parallelFor(0, 30, 1, [&](int64_t&, int64_t&) {});
      workerRounds.fetch_add(1);
    }
  }));
  // 3 workers times 50 rounds: runOnAllThreads returned only after every worker had finished using
  // the frame.
  EXPECT_EQ(workerRounds.load(), 150) << "runOnAllThreads returned before every worker finished";
  EXPECT_EQ(pooltest::CLogCapture::errors().size(), 1u);
}
