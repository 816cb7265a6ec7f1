// Triangle KD-tree against Embree 3 on meshes generated in code: build time and memory, the
// build's growth from 100k to 1M triangles, and closest-hit throughput of 8-ray packets (random
// incoherent rays; coherent parallel-light sweeps, oblique and axis-aligned), with the share of
// packets that mix octants (walked as one sub-packet per octant). Every line carries the
// machine's load; every ray set is checked against Embree's hits. Last, a Lighter's light-map
// solve of a 128^3 fog past a 300k-triangle occluder that moves every frame, the tree rebuilt
// each frame, with a digest of each frame's map (equal digests: equal maps).
//
// usage: bench_kdtree [growth | torus | lighter | build]   (one section alone; none: everything;
// build: the build lines of every mesh and the growth, without the walks)
#include <embree3/rtcore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_load.h"
#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "core_system/thread_pool.h"
#include "mediums/kdtree.h"
#include "mediums/mediums.h"
#include "tests/mediums/kdtree_scenes.h"

using namespace dravcore;
using namespace kdscenes;

namespace {

constexpr int kThreads = 8;
std::atomic<int64_t> g_embreeBytes{0};

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string s;
  std::getline(f, s);
  return s;
}

double load() { return vlxbench::loadAverage(); }

struct embreeScene_t {
  RTCScene scene = nullptr;
  double buildSeconds = 0;
  int64_t bytes = 0;
};

embreeScene_t buildEmbree(RTCDevice device, const GArray<triangle_t>& tris, RTCBuildQuality quality) {
  embreeScene_t out;
  const int64_t before = g_embreeBytes.load();
  const auto t0 = std::chrono::steady_clock::now();
  out.scene = rtcNewScene(device);
  rtcSetSceneBuildQuality(out.scene, quality);
  RTCGeometry geom = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  rtcSetGeometryBuildQuality(geom, quality);
  auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                        3 * sizeof(float), static_cast<size_t>(3 * tris.size)));
  auto* idx = static_cast<unsigned*>(rtcSetNewGeometryBuffer(geom, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                             3 * sizeof(unsigned), static_cast<size_t>(tris.size)));
  vlxbench::requireAllocated(v && idx);
  for (int64_t i = 0; i < tris.size; ++i) {
    for (int c = 0; c < 3; ++c) {
      v[9 * i + 3 * c] = tris[i].v[c].x, v[9 * i + 3 * c + 1] = tris[i].v[c].y, v[9 * i + 3 * c + 2] = tris[i].v[c].z;
      idx[3 * i + c] = static_cast<unsigned>(3 * i + c);
    }
  }
  rtcCommitGeometry(geom);
  rtcAttachGeometry(out.scene, geom);
  rtcReleaseGeometry(geom);
  rtcCommitScene(out.scene);
  vlxbench::requireAllocated(rtcGetDeviceError(device) != RTC_ERROR_OUT_OF_MEMORY);
  out.buildSeconds = seconds(t0);
  out.bytes = g_embreeBytes.load() - before;
  return out;
}

// Packets of one ray set, traced by kThreads threads; returns Mrays/s.
template <typename Trace>
double throughput(const std::vector<rayPacket8_t>& packets, Trace trace) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<int64_t> next{0};
  // Where the system would not start a thread, those started finish the packets, then the failure
  // ends the run (a figure of fewer threads would not be the one named).
  vlxbench::startThreads(
      threads, 0, kThreads,
      [&](int) {
        for (int64_t k; (k = next.fetch_add(64)) < static_cast<int64_t>(packets.size());)
          for (int64_t j = k; j < std::min<int64_t>(k + 64, packets.size()); ++j) trace(packets[j]);
      },
      [] {});
  for (auto& th : threads) th.join();
  return 8.0 * static_cast<double>(packets.size()) / seconds(t0) / 1e6;
}

void traceEmbree(RTCScene scene, const rayPacket8_t& p, bool coherent, rayHit_t* out) {
  alignas(32) RTCRayHit8 rh;
  for (int i = 0; i < 8; ++i) {
    rh.ray.org_x[i] = p.org[0][i], rh.ray.org_y[i] = p.org[1][i], rh.ray.org_z[i] = p.org[2][i];
    rh.ray.dir_x[i] = p.dir[0][i], rh.ray.dir_y[i] = p.dir[1][i], rh.ray.dir_z[i] = p.dir[2][i];
    rh.ray.tnear[i] = 0.0f, rh.ray.tfar[i] = FLT_MAX, rh.ray.mask[i] = ~0u, rh.ray.time[i] = 0, rh.ray.flags[i] = 0;
    rh.ray.id[i] = 0;
    rh.hit.geomID[i] = RTC_INVALID_GEOMETRY_ID;
  }
  RTCIntersectContext ctx;
  rtcInitIntersectContext(&ctx);
  if (coherent) ctx.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
  alignas(32) int valid[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  rtcIntersect8(valid, scene, &ctx, &rh);
  if (out)
    for (int i = 0; i < 8; ++i)
      out[i] = rh.hit.geomID[i] == RTC_INVALID_GEOMETRY_ID
                   ? noHit()
                   : rayHit_t{rh.hit.primID[i] | 0x80000000u, 0, 0, rh.ray.tfar[i]};
}

// Packets whose rays point into more than one octant: they walk as one sub-packet per octant.
bool mixesOctants(const rayPacket8_t& p) {
  for (int k = 0; k < 3; ++k) {
    int neg = 0;
    for (int i = 0; i < 8; ++i) neg += std::signbit(p.dir[k][i]) ? 1 : 0;
    if (neg != 0 && neg != 8) return true;
  }
  return false;
}

std::vector<rayPacket8_t> randomPackets(const bbox_t<float>& b, int64_t rays, uint64_t seed) {
  rng_t r(seed);
  std::vector<rayPacket8_t> out(static_cast<size_t>(rays / 8));
  const vec3_t<float> ext = b.max - b.min;
  // Origins spread over the box grown by its extent on each side; an axis without extent (a
  // flat mesh) takes the largest, so that the rays cross the mesh's plane instead of lying in it.
  const float largest = std::max(ext.x, std::max(ext.y, ext.z));
  const vec3_t<float> spread(ext.x > 0 ? ext.x : largest, ext.y > 0 ? ext.y : largest, ext.z > 0 ? ext.z : largest);
  for (auto& p : out) {
    for (int i = 0; i < 8; ++i) {
      const vec3_t<float> o(b.min.x - spread.x + (ext.x + 2 * spread.x) * r.uniform(),
                            b.min.y - spread.y + (ext.y + 2 * spread.y) * r.uniform(),
                            b.min.z - spread.z + (ext.z + 2 * spread.z) * r.uniform());
      const vec3_t<float> t(b.min.x + ext.x * r.uniform(), b.min.y + ext.y * r.uniform(),
                            b.min.z + ext.z * r.uniform());
      setRay(p, i, o, t - o);
    }
    finish(p);
  }
  return out;
}

// A parallel light swept over a face of the scene's box: rows of 8 neighbouring points, each ray
// starting well outside the box along -direction (as the shadow solve's face sweeps do).
std::vector<rayPacket8_t> sweepPackets(const bbox_t<float>& b, vec3_t<float> dir, int side) {
  const float len = length(dir);
  dir = dir / len;
  const vec3_t<float> ext = b.max - b.min;
  const float diag = length(ext);
  std::vector<rayPacket8_t> out;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; x += 8) {
      rayPacket8_t p{};
      for (int i = 0; i < 8; ++i) {
        const vec3_t<float> target(b.min.x + ext.x * (x + i + 0.5f) / side, b.min.y + ext.y * (y + 0.5f) / side,
                                   b.min.z);
        setRay(p, i, target - dir * (1.05f * diag), dir);
      }
      finish(p);
      out.push_back(p);
    }
  return out;
}

// The builds of one mesh, then (with walks) its three ray sets.
void runScene(const char* name, const GArray<triangle_t>& tris, RTCDevice device, bool walks = true) {
  std::printf("\n== %s: %lld triangles\n", name, static_cast<long long>(tris.size));
  CKDTree tree;
  const double loadBuild = load();
  // Builds: the best of three each, ours and Embree's taking turns, since the machine is shared.
  bool ok = true;
  double ours = 1e30;
  embreeScene_t medium;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    ok = tree.build(tris, false) && ok;
    ours = std::min(ours, seconds(t0));
    embreeScene_t e = buildEmbree(device, tris, RTC_BUILD_QUALITY_MEDIUM);
    if (rep == 0 || e.buildSeconds < medium.buildSeconds) std::swap(medium, e);
    if (e.scene) rtcReleaseScene(e.scene);
  }
  const embreeScene_t high = buildEmbree(device, tris, RTC_BUILD_QUALITY_HIGH);
  const CKDTree::stats_t st = tree.statistics();
  std::printf(
      "build    ours %.3f s (%s, %.1f MB, depth %d, %lld leaves) | embree MEDIUM %.3f s %.1f MB | HIGH %.3f s "
      "%.1f MB | ours/MEDIUM time %.2f, memory %.2f | load %.1f\n",
      ours, ok ? "ok" : "FAILED", tree.memoryBytes() / 1e6, st.maxDepth, static_cast<long long>(st.leaves),
      medium.buildSeconds, medium.bytes / 1e6, high.buildSeconds, high.bytes / 1e6, ours / medium.buildSeconds,
      static_cast<double>(tree.memoryBytes()) / static_cast<double>(medium.bytes), loadBuild);
  if (!walks) {
    rtcReleaseScene(medium.scene);
    rtcReleaseScene(high.scene);
    return;
  }

  // The brute-force nearest hit over every triangle (the leaves' own test) settles where we and
  // Embree differ.
  const bruteForce_t oracle(tris);
  struct set_t {
    const char* name;
    std::vector<rayPacket8_t> packets;
    bool coherent;
  };
  set_t sets[] = {{"random incoherent (4M rays)", randomPackets(tree.bounds, 4 << 20, 7), false},
                  {"oblique parallel light sweep", sweepPackets(tree.bounds, {0.3f, 0.45f, -1.0f}, 1024), true},
                  {"axis-aligned parallel light sweep", sweepPackets(tree.bounds, {0, 0, -1}, 1024), true}};
  for (const set_t& s : sets) {
    int64_t mixed = 0, mismatches = 0, checked = 0, oursRight = 0;
    for (const auto& p : s.packets) mixed += mixesOctants(p);
    for (size_t k = 0; k < s.packets.size(); k += 4) {
      checked += 8;
      rayHit_t a[8], b[8];
      for (auto& h : a) h = noHit();
      tree.intersectPacket(s.packets[k], a);
      traceEmbree(high.scene, s.packets[k], s.coherent, b);
      for (int i = 0; i < 8; ++i) {
        const bool differ = (a[i].hitId == kNoHit) != (b[i].hitId == kNoHit) ||
                            (b[i].hitId != kNoHit && std::fabs(a[i].t - b[i].t) > 1e-4f * std::max(1.0f, b[i].t));
        if (!differ) continue;
        ++mismatches;
        // Which of the two the brute-force search over every triangle agrees with.
        kdray_t ray;
        extractRay(s.packets[k], ray, i);
        rayHit_t o = noHit();
        oracle.trace(ray, o);
        oursRight += (o.hitId == kNoHit) == (a[i].hitId == kNoHit) &&
                     (o.hitId == kNoHit || std::fabs(o.t - a[i].t) <= 1e-5f * std::max(1.0f, o.t));
      }
    }
    // The best of three each, ours and Embree's taking turns, since the machine is shared.
    const double loadWalk = load();
    double oursRate = 0, embreeRate = 0;
    for (int rep = 0; rep < 3; ++rep) {
      oursRate = std::max(oursRate, throughput(s.packets, [&](const rayPacket8_t& p) {
                            rayHit_t h[8];
                            for (auto& x : h) x = noHit();
                            tree.intersectPacket(p, h);
                          }));
      embreeRate = std::max(embreeRate, throughput(s.packets, [&](const rayPacket8_t& p) {
                              traceEmbree(high.scene, p, s.coherent, nullptr);
                            }));
    }
    std::printf(
        "%-36s ours %7.2f Mrays/s | embree %7.2f Mrays/s | ours/embree %.2f | mixed octants %.1f%% | "
        "differ from embree %lld of %lld rays (oracle sides with ours on %lld) | load %.1f\n",
        s.name, oursRate, embreeRate, oursRate / embreeRate,
        100.0 * static_cast<double>(mixed) / static_cast<double>(s.packets.size()), static_cast<long long>(mismatches),
        static_cast<long long>(checked), static_cast<long long>(oursRight), loadWalk);
  }
  rtcReleaseScene(medium.scene);
  rtcReleaseScene(high.scene);
}

// Build time over n log2 n on tori of 100k, 300k and 1M triangles: flat when the build grows
// no faster than n log n.
void growth(RTCDevice device) {
  std::printf("\n== build growth (bumpy torus)\n");
  for (int side : {224, 390, 710}) {
    GArray<triangle_t> t;
    bumpyTorus(t, side, side, 10.0f, 3.0f);
    const double n = static_cast<double>(t.size), nlogn = n * std::log2(n);
    const double loadBuild = load();
    CKDTree tree;
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      tree.build(t, false);
      best = std::min(best, seconds(t0));
    }
    double embreeBest = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      const embreeScene_t e = buildEmbree(device, t, RTC_BUILD_QUALITY_MEDIUM);
      embreeBest = std::min(embreeBest, e.buildSeconds);
      rtcReleaseScene(e.scene);
    }
    std::printf(
        "%8lld triangles: ours %.3f s (%.2f ns per n log2 n) | embree MEDIUM %.3f s (%.2f ns) | "
        "ours/MEDIUM %.2f | load %.1f\n",
        static_cast<long long>(t.size), best, 1e9 * best / nlogn, embreeBest, 1e9 * embreeBest / nlogn,
        best / embreeBest, loadBuild);
  }
}

// The Lighter end to end: per frame the occluder (the 300k bumpy torus, turned a little more
// each frame over a 128^3 fog) is rebuilt, then one parallel and one point light are solved
// into the light map on every participant. Prints the rebuild, the solve and their sum per
// frame (means over the frames), the load, and a digest of each frame's light map.
void lighter() {
  using namespace dravcore::mediums;
  constexpr int64_t kSide = 128;
  constexpr float kVoxel = 0.25f;  // the fog spans [0, 32)^3
  constexpr int kFrames = 6;
  auto fog = std::make_shared<fieldGrid_t>();
  if (!fog->resize(kVoxel, 0, 0, 0, kSide, kSide, kSide, 2)) return;
  for (int64_t k = 0; k < kSide; ++k)
    for (int64_t j = 0; j < kSide; ++j)
      for (int64_t i = 0; i < kSide; ++i) {
        const double x = (i - 64.0) / 40.0, y = (j - 64.0) / 40.0, z = (k - 50.0) / 30.0;
        const double r2 = x * x + y * y + z * z;
        fog->at(i, j, k) =
            r2 < 1.0 ? static_cast<float>(0.6 * (1.0 - r2) * (1.0 + 0.3 * std::sin(7.0 * x + 5.0 * y))) : 0.0f;
      }
  const mdFieldSingle_t absorption(fog, 1.0f);
  GArray<triangle_t> torus;
  bumpyTorus(torus, 390, 390, 10.0f, 3.0f);
  std::printf("\n== Lighter: %lld^3 fog past a %lld-triangle occluder moving every frame, %d frames\n",
              static_cast<long long>(kSide), static_cast<long long>(torus.size), kFrames);
  const double loadBefore = load();
  double rebuild = 0, solve = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    // Turned about the x axis and lifted over the fog's centre.
    const double a = 0.15 * frame;
    const float c = static_cast<float>(std::cos(a)), sn = static_cast<float>(std::sin(a));
    GArray<triangle_t> moved;
    if (!moved.resize(torus.size)) return;
    for (int64_t t = 0; t < torus.size; ++t)
      for (int v = 0; v < 3; ++v) {
        const vec3_t<float>& p = torus[t].v[v];
        moved[t].v[v] = vec3_t<float>(p.x + 16.0f, c * p.y - sn * p.z + 16.0f, sn * p.y + c * p.z + 26.0f);
      }
    GArray<lighterLight_t> points, parallels;
    parallels.push_back({vec3_t<float>(0.2f, 0.1f, -1.0f), vec3_t<float>(1.0f)});
    points.push_back({vec3_t<float>(20.0f, 12.0f, 40.0f), vec3_t<float>(0.5f)});
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<const lighterOccluder_t> occluder = makeLighterOccluder(moved);
    const double built = seconds(t0);
    const lighterGeometryRef_t geometry = makeLighterGeometry(points, parallels, occluder);
    auto lightMap = std::make_shared<fieldGrid_t>(), auxMap = std::make_shared<fieldGrid_t>();
    const std::unique_ptr<mdScalarBase_t, mediumDeleter_t> map(
        createShadowmap(0, &absorption, kVoxel, fog->worldBounds(), lightMap, auxMap, geometry));
    vlxbench::requireAllocated(occluder && geometry && map);
    const auto t1 = std::chrono::steady_clock::now();
    globalThreadPool().runOnAllThreads([&] { map->prepare(); });
    const double solved = seconds(t1);
    rebuild += built;
    solve += solved;
    // FNV-1a over the map's bits.
    uint64_t digest = 1469598103934665603ull;
    for (int64_t i = 0; i < lightMap->data.size; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &lightMap->data[i], sizeof bits);
      digest = (digest ^ bits) * 1099511628211ull;
    }
    std::printf("frame %d: rebuild %.3f s, solve %.3f s, light map digest %016llx\n", frame, built, solved,
                static_cast<unsigned long long>(digest));
  }
  std::printf("mean per frame: rebuild %.3f s + solve %.3f s = %.3f s | load %.1f before, %.1f after\n",
              rebuild / kFrames, solve / kFrames, (rebuild + solve) / kFrames, loadBefore, load());
}

// --help prints this; anything else it does not take is refused (bench/frame/bench_usage.h).
const char kUsage[] =
    "usage: bench_kdtree [growth | torus | lighter | build]\n"
    "  the triangle KD-tree against Embree 3: one section alone; none: everything; build: the build\n"
    "  lines of every mesh and the growth, without the walks\n";

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerCommandLine(argc, argv, kUsage, 1);
  if (argc > 1 && std::string(argv[1]) != "growth" && std::string(argv[1]) != "torus" &&
      std::string(argv[1]) != "lighter" && std::string(argv[1]) != "build")
    vlxbench::refuseArgument(argv[0], argv[1], kUsage);
  const bool growthOnly = argc > 1 && std::string(argv[1]) == "growth";
  globalThreadPool().resize(kThreads);
  RTCDevice device = rtcNewDevice("threads=8");
  // Embree makes no device when its first block of memory (128 MiB) cannot be mapped: out of
  // memory ends the run with the frame's line, any other failure with its own.
  if (!device) {
    if (rtcGetDeviceError(nullptr) == RTC_ERROR_OUT_OF_MEMORY) throw std::bad_alloc();
    throw std::runtime_error("Embree could not make its device");
  }
  rtcSetDeviceMemoryMonitorFunction(
      device,
      [](void*, ssize_t bytes, bool) {
        g_embreeBytes += bytes;
        return true;
      },
      nullptr);
  std::printf("kdtree vs Embree 3, %d threads; load before: %s\n", kThreads, loadavg().c_str());
  if (argc > 1 && std::string(argv[1]) == "lighter") {
    lighter();
    rtcReleaseDevice(device);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "torus") {
    GArray<triangle_t> t;
    bumpyTorus(t, 390, 390, 10.0f, 3.0f);
    runScene("bumpy torus", t, device);
    rtcReleaseDevice(device);
    return 0;
  }
  if (growthOnly) {
    growth(device);
    rtcReleaseDevice(device);
    return 0;
  }
  const bool walks = !(argc > 1 && std::string(argv[1]) == "build");
  {
    GArray<triangle_t> t;
    bumpySphere(t, 7, {0, 0, 0}, 10.0f);
    runScene("bumpy closed sphere", t, device, walks);
  }
  {
    GArray<triangle_t> t;
    flatGrid(t, 224, 0.0f);
    runScene("flat grid", t, device, walks);
  }
  {
    GArray<triangle_t> t;
    bumpyTorus(t, 390, 390, 10.0f, 3.0f);
    runScene("bumpy torus", t, device, walks);
  }
  {
    GArray<triangle_t> t;
    bumpyTorus(t, 710, 710, 10.0f, 3.0f);
    runScene("bumpy torus 1M", t, device, walks);
  }
  growth(device);
  if (walks) lighter();
  rtcReleaseDevice(device);
  std::printf("\nload after: %s (shared machine: other builds run beside this)\n", loadavg().c_str());
  return 0;
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
