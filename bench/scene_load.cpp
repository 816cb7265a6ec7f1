// Reading a scene file of a long node chain: the checked one-pass reading the hosts use
// (document order kept, keys given twice and deep nesting refused) beside nlohmann-json's
// own parsers on the same text: `ordered_json::parse` (document order, a search through the
// object per key added: how the host built its documents before) and `json::parse` (sorted
// keys, no checks). The checked reading is timed into both kinds of document (the host reads
// ordered ones, the renderer sorted ones).
//
// The text is a `vlxhost run` scene of N nodes, each taking the one before ("nodes" holds N
// keys, "connections" N-1 arrays). Figures: seconds per reading, the least of the rounds,
// with the machine's 1-minute load average before and after.
// Run: bench_scene_load [ROUNDS]   (default 3; the ordered peer reads the 100000-node text once)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/frame/bench_frame.h"
#include "bench/frame/bench_usage.h"
#include "bench_load.h"
#include "platform/scene_json/checked_json.h"

namespace {

std::string chainScene(int64_t n) {
  std::string text = R"({"plugins": ["SoftimageVortalis"], "nodes": {)";
  for (int64_t k = 0; k < n; ++k) {
    text += (k ? ", " : "") + std::string("\"n") + std::to_string(k) + "\": {\"type\": \"HT_ArrayOps\"";
    text += k ? "}" : R"(, "ports": {"Numbers": [1.0, 2.0]}})";
  }
  text += R"(}, "connections": [)";
  for (int64_t k = 1; k < n; ++k)
    text += (k > 1 ? ", " : "") + std::string("[\"n") + std::to_string(k - 1) + "\", \"Scaled\", \"n" +
            std::to_string(k) + "\", \"Numbers\"]";
  text += "], \"evaluate\": [[\"n" + std::to_string(n - 1) + "\", \"Scaled\"]]}";
  return text;
}

// The least seconds of `rounds` readings by `read`, which returns the count of nodes read.
template <typename Read>
double leastSeconds(int rounds, int64_t nodes, Read&& read) {
  double least = 0.0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const size_t got = read();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != static_cast<size_t>(nodes)) {
      std::fprintf(stderr, "read %zu nodes of %lld\n", got, static_cast<long long>(nodes));
      std::exit(1);
    }
    if (r == 0 || s < least) least = s;
  }
  return least;
}

template <typename JsonT>
size_t readChecked(const std::string& text) {
  JsonT doc;
  std::string error;
  if (!vlxjson::parseChecked(text, doc, error)) {
    std::fprintf(stderr, "refused: %s\n", error.c_str());
    std::exit(1);
  }
  return doc["nodes"].size();
}

void printRatio(int64_t n, const char* ours, double a, const char* peer, double b) {
  std::printf("  %7lld nodes  %-16s %8.3f s   %-22s %8.3f s   peer/ours %6.2f\n", static_cast<long long>(n), ours, a,
              peer, b, b / a);
}

// --help prints this; anything else it does not take is refused (bench/frame/bench_usage.h).
const char kUsage[] =
    "usage: bench_scene_load [ROUNDS]\n"
    "  reading a scene file of a long node chain beside nlohmann-json's parsers (ROUNDS 1 to 1000,\n"
    "  default 3)\n";

}  // namespace

// The program's own run, in the benchmarks' frame (main below).
static int benchMain(int argc, char** argv) {
  vlxbench::answerCommandLine(argc, argv, kUsage, 1);
  const int rounds = argc > 1 ? int(vlxbench::wholeNumber(argv[0], "ROUNDS", argv[1], 1, 1000, kUsage)) : 3;
  const double loadBefore = vlxbench::loadAverage();
  std::printf("Reading a chain scene (seconds per reading, least of %d; peer/ours > 1: ours faster)\n", rounds);
  for (int64_t n : {25000, 100000}) {
    const std::string text = chainScene(n);
    const double ordered = leastSeconds(rounds, n, [&] { return readChecked<nlohmann::ordered_json>(text); });
    const double peerOrdered =
        leastSeconds(n > 25000 ? 1 : rounds, n, [&] { return nlohmann::ordered_json::parse(text)["nodes"].size(); });
    const double sorted = leastSeconds(rounds, n, [&] { return readChecked<nlohmann::json>(text); });
    const double peerSorted = leastSeconds(rounds, n, [&] { return nlohmann::json::parse(text)["nodes"].size(); });
    std::printf("  %7lld nodes, %.1f MB of text\n", static_cast<long long>(n), static_cast<double>(text.size()) / 1e6);
    printRatio(n, "checked ordered", ordered, "ordered_json::parse", peerOrdered);
    printRatio(n, "checked sorted", sorted, "json::parse", peerSorted);
  }
  std::printf("Load average (1 min): %.2f before, %.2f after\n", loadBefore, vlxbench::loadAverage());
  return 0;
}

int main(int argc, char** argv) { return vlxbench::runInFrame(argc, argv, kUsage, benchMain); }
