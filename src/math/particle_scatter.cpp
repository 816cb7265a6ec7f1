// Particles scattered in a field's voxels with a density that follows its values.
#include "math/particle_scatter.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>

#include "core_system/thread_pool.h"

namespace dravcore {
namespace {

// Points a participant collects before it adds them to the shared total; the total may pass
// the cap by at most this much per participant before everyone stops.
constexpr int64_t kReportBatch = 1024;

// 15-bit draws of the classic C runtime generator.
struct lcg15_t {
  uint32_t state;
  int32_t next() {
    state = state * 214013u + 2531011u;
    return static_cast<int32_t>((state >> 16) & 0x7FFFu);
  }
};

// Keep threshold of a value: trunc(t × d) with t the value's place in [lo, hi]; 0 for NaN,
// at most 32768 (every draw is below it).
int32_t keepThreshold(float value, float lo, float hi, float d) {
  if (!(value >= lo)) value = lo;
  else if (value > hi) value = hi;
  const float x = ((value - lo) / (hi - lo)) * d;
  if (!(x > 0.0f)) return 0;
  return x >= 32768.0f ? 32768 : static_cast<int32_t>(x);
}

struct scatterShared_t {
  const CDataField3D<float>& field;
  float J, lo, hi, d;
  int64_t cap;
  GArray<GArray<vec3_t<float>>>& points;
  std::atomic<int64_t> total{0};
  std::atomic<bool> full{false};
};

void scatterWorker(scatterShared_t& job) {
  CThreadPool& pool = globalThreadPool();
  const int64_t q = pool.currentWorkerIndex();
  const bool valid = q >= 0 && q < job.points.size;
  const uint32_t seed = static_cast<uint32_t>(static_cast<uint64_t>(q) * 12345u);
  std::mt19937 twister(seed);
  lcg15_t lcg{seed};
  GArray<vec3_t<float>>* mine = valid ? &job.points[q] : nullptr;
  int64_t unreported = 0;

  const fieldTopology_t& t = job.field.topology;
  const float s = t.voxel;
  const float oxs = static_cast<float>(t.ox) * s, oys = static_cast<float>(t.oy) * s,
              ozs = static_cast<float>(t.oz) * s;
  constexpr float kTwoPow32Inv = 0x1p-32f;

  pool.parallelFor(0, t.nz, 1, [&](int64_t& first, int64_t& last) {
    if (!mine) return;
    for (int64_t z = first; z < last; ++z) {
      for (int64_t y = 0; y < t.ny; ++y) {
        if (job.full.load(std::memory_order_relaxed)) return;
        const vec3_t<float> row(0.0f, static_cast<float>(y) * s + oys, static_cast<float>(z) * s + ozs);
        for (int64_t x = 0; x < t.nx; ++x) {
          const float px = static_cast<float>(x) * s + oxs;
          const float ua = static_cast<float>(twister()) * kTwoPow32Inv;
          const float ub = static_cast<float>(twister()) * kTwoPow32Inv;
          const float uc = static_cast<float>(twister()) * kTwoPow32Inv;
          const vec3_t<float> P(px + (2.0f * uc - 1.0f) * job.J, row.y + (2.0f * ub - 1.0f) * job.J,
                                row.z + (2.0f * ua - 1.0f) * job.J);
          const int32_t threshold = keepThreshold(sampleNearest(job.field, P), job.lo, job.hi, job.d);
          if (lcg.next() >= threshold) continue;
          if (!mine->push_back(P)) continue;  // a point that cannot be stored is dropped
          if (++unreported == kReportBatch) {
            if (job.total.fetch_add(unreported) + unreported > job.cap) job.full.store(true);
            unreported = 0;
          }
        }
      }
    }
  });
  if (unreported > 0 && job.total.fetch_add(unreported) + unreported > job.cap) job.full.store(true);
}

}  // namespace

float sampleNearest(const CDataField3D<float>& field, const vec3_t<float>& p) {
  const fieldTopology_t& t = field.topology;
  if (t.count == 0) return 0.0f;
  const float r = 1.0f / t.voxel;
  const float g[3] = {p.x * r - static_cast<float>(t.ox), p.y * r - static_cast<float>(t.oy),
                      p.z * r - static_cast<float>(t.oz)};
  const int64_t n[3] = {t.nx, t.ny, t.nz};
  int64_t idx[3];
  for (int a = 0; a < 3; ++a) {
    if (!(g[a] >= 0.0f) || !(g[a] < static_cast<float>(n[a]) - 1.01f)) return 0.0f;
    const float f = std::floor(g[a]);
    idx[a] = static_cast<int64_t>(f) + (g[a] - f >= 0.5f ? 1 : 0);
  }
  return field.data.data[field.index(idx[0], idx[1], idx[2])];
}

scatterResult_t scatterParticles(const CDataField3D<float>& field, const scatterParams_t& params,
                                 GArray<vec3_t<float>>& out, int64_t cap) {
  scatterResult_t result;
  const float d = params.density * 32768.0f;
  if (field.empty() || !(d >= 0.00001f)) return result;

  // Sized first: the calling thread becomes participant 0 and every participant has an array.
  CThreadPool& pool = globalThreadPool();
  pool.resize(0);
  GArray<GArray<vec3_t<float>>> points;
  if (!points.resize(pool.workerCount() + 1)) {
    result.noMemory = true;
    return result;
  }
  scatterShared_t job{field, params.jitter * field.topology.voxel, params.lo, params.hi, d, cap < 0 ? 0 : cap, points};
  pool.runOnAllThreads([&job] { scatterWorker(job); });

  int64_t total = 0;
  for (const auto& p : points) total += p.size;
  result.ran = true;
  if (total > job.cap) {
    result.capped = true;
    total = job.cap;
  }
  out.size = 0;
  if (!out.resize(total)) {
    result.ran = false;
    result.noMemory = true;
    return result;
  }
  int64_t at = 0;
  for (const auto& p : points) {
    const int64_t n = p.size < total - at ? p.size : total - at;
    if (n > 0) std::memcpy(static_cast<void*>(out.data + at), p.data, static_cast<size_t>(n) * sizeof(vec3_t<float>));
    at += n;
  }
  return result;
}

}  // namespace dravcore
