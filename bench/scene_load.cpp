// Reading a scene file of a long node chain: the checked one-pass reading the hosts use
// (document order kept, keys given twice and deep nesting refused) beside nlohmann-json's
// own parsers on the same text: `ordered_json::parse` (document order, a search through the
// object per key added: how the host built its documents before) and `json::parse` (sorted
// keys, no checks).
//
// The text is a `vlxhost run` scene of N nodes, each taking the one before ("nodes" holds N
// keys, "connections" N-1 arrays). Figures: seconds per reading (the least of the
// iterations), with the machine's 1-minute load average.
// Run: bench_scene_load [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_load.h"
#include "platform/scene_json/checked_json.h"

namespace {

const std::string& chainScene(int64_t n) {
  static std::map<int64_t, std::string> texts;
  std::string& text = texts[n];
  if (!text.empty()) return text;
  text = R"({"plugins": ["SoftimageVortalis"], "nodes": {)";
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

void setCounters(benchmark::State& state, size_t nodes) {
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["MB"] = static_cast<double>(chainScene(state.range(0)).size()) / 1e6;
}

void BM_Checked_Ordered(benchmark::State& state) {
  const std::string& text = chainScene(state.range(0));
  size_t nodes = 0;
  for (auto _ : state) {
    nlohmann::ordered_json doc;
    std::string error;
    if (!vlxjson::parseChecked(text, doc, error)) state.SkipWithError(error.c_str());
    nodes = doc["nodes"].size();
  }
  setCounters(state, nodes);
}

void BM_Checked_Sorted(benchmark::State& state) {
  const std::string& text = chainScene(state.range(0));
  size_t nodes = 0;
  for (auto _ : state) {
    nlohmann::json doc;
    std::string error;
    if (!vlxjson::parseChecked(text, doc, error)) state.SkipWithError(error.c_str());
    nodes = doc["nodes"].size();
  }
  setCounters(state, nodes);
}

void BM_Nlohmann_Ordered(benchmark::State& state) {
  const std::string& text = chainScene(state.range(0));
  size_t nodes = 0;
  for (auto _ : state) nodes = nlohmann::ordered_json::parse(text)["nodes"].size();
  setCounters(state, nodes);
}

void BM_Nlohmann_Sorted(benchmark::State& state) {
  const std::string& text = chainScene(state.range(0));
  size_t nodes = 0;
  for (auto _ : state) nodes = nlohmann::json::parse(text)["nodes"].size();
  setCounters(state, nodes);
}

BENCHMARK(BM_Checked_Ordered)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Nlohmann_Ordered)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Checked_Sorted)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Nlohmann_Sorted)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps each run's real time per iteration for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1e3;
  }
  std::map<std::string, double> seconds;
};

void printRatio(const RatioReporter& rep, const std::string& ours, const std::string& peer, int64_t n) {
  const std::string arg = "/" + std::to_string(n) + "/iterations:";
  double a = 0, b = 0;
  for (const auto& [name, t] : rep.seconds) {
    if (name.rfind(ours + arg, 0) == 0) a = t;
    if (name.rfind(peer + arg, 0) == 0) b = t;
  }
  if (a <= 0 || b <= 0) return;
  std::printf("  %7lld nodes  %-20s %8.3f s   %-20s %8.3f s   peer/ours %.2f\n", static_cast<long long>(n),
              ours.c_str(), a, peer.c_str(), b, b / a);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const double loadBefore = vlxbench::loadAverage();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nSummary (seconds per reading of a chain scene; peer/ours > 1: ours faster):\n");
  for (int64_t n : {25000, 100000}) {
    printRatio(reporter, "BM_Checked_Ordered", "BM_Nlohmann_Ordered", n);
    printRatio(reporter, "BM_Checked_Sorted", "BM_Nlohmann_Sorted", n);
  }
  std::printf("Load average (1 min): %.2f before, %.2f after\n", loadBefore, vlxbench::loadAverage());
  benchmark::Shutdown();
  return 0;
}
