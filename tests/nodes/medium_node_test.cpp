// VLX_Medium through the host: the rows of both outputs (counts met and not met), the
// MediumID clamp, the published stream, and the life-cycle faults.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "math/field_stream.h"
#include "mediums/mediums.h"
#include "node_support/node_helpers.h"
#include "nodes/node_registry.h"
#include "tests/common/run_command.h"
#include "tests/common/scratch_dir.h"
#include "tests/nodes/host_log.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using namespace dravcore::mediums;
using dravcore::fieldStream_t;
using dravcore::mediumStream_t;

VLX_EXPORT CStatus VLX_Medium_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_Medium_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_Medium_Term(CRef& in_ctxt);

namespace {

constexpr uint32_t kId = 0, kInts = 1, kFloats = 2, kScalars = 3, kColours = 4, kFields = 5;
constexpr uint32_t kOutScalar = 200, kOutColour = 201;

class MediumNode : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    Host::ClearFaults();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_Medium_Register(registrar_->Sdk());
    for (auto& f : fields_) {
      f = std::make_unique<fieldStream_t>();
      f->field->resize(0.5f, 0, 0, 0, 4, 4, 4, 2);
    }
    setScalarMedium(scalarIn_[0], create<mdScalarConstant_t>(2.0f));
    setScalarMedium(scalarIn_[1], create<mdScalarConstant_t>(5.0f));
    setScalarMedium(scalarIn_[2], create<mdScalarConstant_t>(-1.0f));
    setColourMedium(colourIn_[0], create<mdVectorConstant_t>(1.0f, -2.0f, 3.0f));
    setColourMedium(colourIn_[1], create<mdVectorConstant_t>(4.0f, 4.0f, 4.0f));
  }
  void TearDown() override { EXPECT_TRUE(Host::GetFaults().empty()); }

  std::unique_ptr<Host::NodeInstance> makeNode() {
    auto n = std::make_unique<Host::NodeInstance>(
        "medium", *registrar_->FindNode("VLX_Medium"),
        Host::NodeCallbacks{VLX_Medium_Init, VLX_Medium_Evaluate, VLX_Medium_Term});
    EXPECT_TRUE(n->Init().Succeeded());
    return n;
  }
  void connect(Host::NodeInstance& n, int id, std::vector<int32_t> ints, std::vector<float> floats, int scalars,
               int colours, int fields) {
    n.SetInput(kId, Host::Single<int32_t>(id));
    n.SetInput(kInts, Host::Array<int32_t>(ints));
    n.SetInput(kFloats, Host::Array<float>(floats));
    std::vector<const void*> s, c, f;
    for (int k = 0; k < scalars; ++k) s.push_back(&scalarIn_[k]);
    for (int k = 0; k < colours; ++k) c.push_back(&colourIn_[k]);
    for (int k = 0; k < fields; ++k) f.push_back(fields_[k].get());
    n.SetInput(kScalars, Host::CustomPointerArray(s));
    n.SetInput(kColours, Host::CustomPointerArray(c));
    n.SetInput(kFields, Host::CustomPointerArray(f));
  }
  // The stream published on `port`, or null when the output was left untouched.
  const mediumStream_t* evaluate(Host::NodeInstance& n, uint32_t port) {
    EXPECT_TRUE(n.Evaluate(port).Succeeded());
    return static_cast<const mediumStream_t*>(Host::CustomPointerOf(n.GetOutput(port), 0, 0));
  }

  std::unique_ptr<Host::Registrar> registrar_;
  mediumStream_t scalarIn_[3] = {mediumStream_t(3), mediumStream_t(3), mediumStream_t(3)};
  mediumStream_t colourIn_[2] = {mediumStream_t(4), mediumStream_t(4)};
  std::unique_ptr<fieldStream_t> fields_[3];
};

std::vector<float> counted(int n, float v = 0.5f) { return std::vector<float>(size_t(n), v); }

}  // namespace

TEST_F(MediumNode, RowsOfBothOutputs) {
  constexpr uint64_t kUntouched = ~0ull, kEmptyRoot = 0;
  const struct {
    uint32_t port;
    int id;
    std::vector<int32_t> ints;
    std::vector<float> floats;
    int scalars, colours, fields;
    uint64_t kind;  // of the published root
    float value;    // its value at the origin (red for colours); NaN: not checked
  } rows[] = {
      {kOutScalar, 0, {}, {3.5f}, 0, 0, 0, 2, 3.5f},
      {kOutScalar, 0, {}, {3.5f, 1}, 0, 0, 0, kUntouched, 0},
      {kOutScalar, -3, {}, {3.5f}, 0, 0, 0, 2, 3.5f},  // clamped to 0
      {kOutScalar, 1, {}, {2}, 0, 0, 1, 3, 0},
      {kOutScalar, 1, {}, {2}, 0, 0, 0, kUntouched, 0},
      {kOutScalar, 2, {}, counted(131), 1, 0, 0, 4, 0.25f},
      {kOutScalar, 2, {}, counted(130), 1, 0, 0, kUntouched, 0},
      {kOutScalar, 3, {0}, {2}, 2, 0, 0, 7, 12.0f},
      {kOutScalar, 3, {4}, {2}, 1, 0, 0, 7, 0.0f},  // min(2, 0)
      {kOutScalar, 3, {0}, {2}, 1, 0, 0, 2, 2.0f},  // a copy of s0
      {kOutScalar, 3, {0}, {2}, 3, 0, 0, 2, 2.0f},  // three inputs: not a pair, a copy of s0
      {kOutScalar, 3, {5}, {2}, 3, 0, 0, 7, 2.0f},  // three inputs, max(2, 0)
      {kOutScalar, 3, {0, 1}, {2}, 2, 0, 0, kUntouched, 0},
      {kOutScalar, 4, {2}, {3}, 1, 0, 0, 8, 6.0f},
      {kOutScalar, 4, {2}, {3}, 2, 0, 0, kUntouched, 0},
      {kOutScalar, 5, {7}, {}, 0, 1, 0, 9, 3.0f},  // channel clamped to 2
      {kOutScalar, 5, {-7}, {}, 0, 1, 0, 9, 1.0f},
      {kOutScalar, 5, {1}, {}, 0, 2, 0, kUntouched, 0},
      {kOutScalar, 6, {0, 3, 2}, counted(8), 0, 0, 0, 10, NAN},
      {kOutScalar, 6, {0, 3}, counted(8), 0, 0, 0, kUntouched, 0},
      {kOutScalar, 7, {}, {}, 0, 0, 0, kEmptyRoot, 0},  // no row: the stream as it is
      {kOutScalar, 42, {}, {}, 0, 0, 0, kEmptyRoot, 0},
      {kOutColour, 0, {}, {1, 2, 3}, 0, 0, 0, 2, 1.0f},
      {kOutColour, 0, {}, {1, 2}, 0, 0, 0, kUntouched, 0},
      {kOutColour, 1, {}, {}, 0, 0, 0, kEmptyRoot, 0},
      {kOutColour, 2, {}, {1, 2, 3}, 0, 0, 1, 3, 0},
      {kOutColour, 3, {}, {}, 0, 0, 3, 4, 0},
      {kOutColour, 3, {}, {}, 0, 0, 2, kUntouched, 0},
      {kOutColour, 4, {0}, {2}, 1, 1, 0, 8, 5.0f},
      {kOutColour, 4, {5}, {2}, 0, 1, 0, 8, 1.0f},  // max(c0, 0)
      {kOutColour, 4, {0}, {2}, 0, 1, 0, 2, 1.0f},  // a copy of c0
      {kOutColour, 5, {0}, {1}, 0, 2, 0, 10, 5.0f},
      {kOutColour, 5, {4}, {1}, 0, 1, 0, 10, 0.0f},  // min(c0, 0)
      {kOutColour, 5, {0}, {1}, 0, 0, 0, kUntouched, 0},
      {kOutColour, 6, {}, counted(5), 1, 0, 0, 9, NAN},
      {kOutColour, 6, {}, counted(5), 2, 0, 0, kUntouched, 0},
      {kOutColour, 7, {}, counted(387, 1.0f), 1, 0, 0, 5, 1.0f},
      {kOutColour, 7, {}, counted(386, 1.0f), 1, 0, 0, kUntouched, 0},
      {kOutColour, 8, {}, {}, 1, 0, 0, 6, 2.0f},
      {kOutColour, 9, {}, {}, 3, 0, 0, 7, 2.0f},
      {kOutColour, 9, {}, {}, 2, 0, 0, kUntouched, 0},
      {kOutColour, 42, {}, {}, 0, 0, 0, kEmptyRoot, 0},
  };
  for (const auto& r : rows) {
    const std::string label = "port " + std::to_string(r.port) + " id " + std::to_string(r.id) + " floats " +
                              std::to_string(r.floats.size()) + " scalars " + std::to_string(r.scalars);
    auto node = makeNode();
    connect(*node, r.id, r.ints, r.floats, r.scalars, r.colours, r.fields);
    const mediumStream_t* s = evaluate(*node, r.port);
    if (r.kind == kUntouched) {
      EXPECT_EQ(s, nullptr) << label;
    } else if (!s) {
      ADD_FAILURE() << label << ": nothing published";
    } else if (r.kind == kEmptyRoot) {
      EXPECT_EQ(s->scalar, nullptr) << label;
    } else if (r.port == kOutScalar) {
      ASSERT_NE(s->scalarRoot(), nullptr) << label;
      EXPECT_EQ(s->scalarRoot()->kind(), r.kind) << label;
      if (r.value == r.value) {
        EXPECT_EQ(s->scalarRoot()->sample({0, 0, 0}), r.value) << label;
      }
    } else {
      ASSERT_NE(s->colourRoot(), nullptr) << label;
      EXPECT_EQ(s->colourRoot()->kind(), r.kind) << label;
      if (r.value == r.value) {
        EXPECT_EQ(s->colourRoot()->sample({0, 0, 0}).x, r.value) << label;
      }
    }
    EXPECT_TRUE(node->Term().Succeeded());
  }
}

TEST_F(MediumNode, PublishesOneStreamWhoseStampChangesWithTheRoot) {
  auto node = makeNode();
  connect(*node, 0, {}, {1.0f}, 0, 0, 0);
  const mediumStream_t* first = evaluate(*node, kOutScalar);
  ASSERT_NE(first, nullptr);
  const uint32_t stamp = first->stamp;
  EXPECT_EQ(evaluate(*node, kOutScalar), first);
  EXPECT_NE(first->stamp, stamp);
  // The published graph is the node's own: it outlives the input it was built from.
  connect(*node, 8, {}, {}, 1, 0, 0);
  const mediumStream_t* colour = evaluate(*node, kOutColour);
  setScalarMedium(scalarIn_[0], nullptr);
  EXPECT_EQ(colour->colourRoot()->sample({0, 0, 0}), dravcore::vec3_t<float>(2.0f));
  // An input whose root is empty gives an empty root, never a dereference.
  EXPECT_EQ(evaluate(*node, kOutColour)->colourRoot(), nullptr);
  EXPECT_TRUE(node->Term().Succeeded());
}

TEST_F(MediumNode, ParameterPortsThatAreNotArraysAndLifeCycleFaults) {
  auto node = makeNode();
  connect(*node, 0, {}, {1, 2, 3}, 0, 0, 0);
  node->SetInput(kFloats, Host::Single<float>(1.0f));
  EXPECT_EQ(evaluate(*node, kOutScalar), nullptr);
  EXPECT_TRUE(node->Evaluate(kOutColour).Succeeded());
  EXPECT_EQ(Host::CountOf(node->GetOutput(kOutColour)), 1u);
  EXPECT_EQ(Host::CustomPointerOf(node->GetOutput(kOutColour), 0, 0), nullptr);

  EXPECT_FALSE(node->Init().Succeeded());  // user data already present
  EXPECT_TRUE(node->Term().Succeeded());
  EXPECT_FALSE(node->Term().Succeeded());
  bool initLine = false, termLine = false;
  for (const Host::LogEntry& e : Host::GetLogEntries()) {
    initLine |= e.text.find("[Node:Medium]: Fatal, unknow data is present on initialization") != std::string::npos;
    termLine |= e.text.find("[Node:Medium]:  Fatal, no data on termination") != std::string::npos;
  }
  EXPECT_TRUE(initLine);
  EXPECT_TRUE(termLine);
}

TEST_F(MediumNode, ParametersGivingValuesThatAreNotFiniteAreNamedOncePerEvaluation) {
  constexpr float kHuge = 3e38f;
  std::vector<float> lut = counted(131);
  lut[3 + 7] = kHuge;  // entry 7
  lut[2] = 2.0f;       // the weight
  std::vector<float> rgbLut = counted(387);
  rgbLut[2] = kHuge;
  rgbLut[3 + 5] = 2.0f;
  const struct {
    uint32_t port;
    int id;
    std::vector<int32_t> ints;
    std::vector<float> floats;
    int scalars, colours;
    int element;  // named in the warning; -1: no warning
  } rows[] = {
      {kOutColour, 6, {}, {0, 1, 0, 0, 1}, 1, 0, 2},   // Blackbody gamma 0
      {kOutColour, 6, {}, {0, 1, -1, 0, 1}, 1, 0, 2},  // gamma -1
      {kOutColour, 6, {}, {0, 1, 1, 0, 1}, 1, 0, -1},
      {kOutColour, 6, {}, {-kHuge, kHuge, 1, 0, 1}, 1, 0, 1},  // high - low
      {kOutScalar, 2, {}, lut, 1, 0, 10},                      // the entry times the weight
      {kOutColour, 7, {}, rgbLut, 1, 0, 2},                    // the weight times an entry
      {kOutColour, 7, {}, counted(387), 1, 0, -1},
      {kOutScalar, 3, {0}, {kHuge}, 2, 0, 0},  // a + b w
      {kOutScalar, 3, {3}, {1}, 2, 0, -1},     // a / b: the input's zero, not the weight's
      {kOutScalar, 4, {3}, {0}, 1, 0, 0},      // a / 0
      {kOutColour, 5, {2}, {kHuge}, 0, 2, 0},
      {kOutColour, 4, {0}, {2}, 1, 1, -1},
      {kOutScalar, 6, {0, 3, 2}, {-kHuge, kHuge, 0, 1, 1, 1, 0.5f, 2}, 0, 0, 1},  // noise range
      {kOutColour, 0, {}, {1, 2, 3}, 0, 0, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("port " + std::to_string(r.port) + ", MediumID " + std::to_string(r.id));
    Host::ClearLog();
    auto node = makeNode();
    connect(*node, r.id, r.ints, r.floats, r.scalars, r.colours, 0);
    ASSERT_NE(evaluate(*node, r.port), nullptr);
    int warnings = 0;
    std::string lines;
    for (const Host::LogEntry& e : Host::GetLogEntries()) {
      warnings += e.text.find("gives values that are not finite numbers!") != std::string::npos;
      lines += e.text + "\n";
    }
    EXPECT_EQ(warnings, r.element >= 0 ? 1 : 0) << lines;
    if (r.element >= 0) {
      EXPECT_NE(lines.find("[Node:Medium]: ScalarParameters element " + std::to_string(r.element) +
                           " gives values that are not finite numbers!"),
                std::string::npos)
          << lines;
    }
    EXPECT_TRUE(node->Term().Succeeded());
  }
}

// A chain as deep as a medium graph may be, each node taking the one before and one constant
// node: the mediums share their inputs (copies would grow with the square of the length), and
// the chain lets go of them in a loop, first node first. One node more is refused, with its
// line. A chain that takes the node before twice counts it once (each medium evaluates it
// once), so it is as deep as it is long and is built whole.
TEST_F(MediumNode, DeepChainsShareTheirInputsAndLetGoWithoutRecursion) {
  const struct {
    int depth;
    bool twice;
    int refusedFrom;  // the first node whose medium is refused; -1: none
  } cases[] = {
      {int(kMaxMediumDepth), false, -1}, {int(kMaxMediumDepth) + 2, false, int(kMaxMediumDepth)}, {40, true, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + (c.twice ? " taking the one before twice" : ""));
    Host::ClearLog();
    Host::Graph graph;
    const Host::NodeCallbacks callbacks{VLX_Medium_Init, VLX_Medium_Evaluate, VLX_Medium_Term};
    const auto add = [&](const std::string& name, int id, std::vector<float> floats) {
      Host::NodeInstance* n = graph.AddNode(name, *registrar_->FindNode("VLX_Medium"), callbacks);
      n->SetInput(kId, Host::Single<int32_t>(id));
      n->SetInput(kInts, Host::Array<int32_t>({4}));  // min(a, b w)
      n->SetInput(kFloats, Host::Array<float>(floats));
      return n;
    };
    Host::NodeInstance* constant = add("constant", 0, {1, 2, 3});
    std::vector<Host::NodeInstance*> chain{add("m0", 0, {4, 5, 6})};
    for (int k = 1; k < c.depth; ++k) {
      chain.push_back(add("m" + std::to_string(k), 5, {1}));
      ASSERT_TRUE(graph.Connect(*chain[k - 1], kOutColour, *chain[k], kColours).Succeeded());
      ASSERT_TRUE(graph.Connect(c.twice ? *chain[k - 1] : *constant, kOutColour, *chain[k], kColours).Succeeded());
    }
    ASSERT_TRUE(graph.InitAll().Succeeded());
    ASSERT_TRUE(graph.Pull(*chain.back(), kOutColour).Succeeded());

    const auto rootOf = [&](Host::NodeInstance* n) {
      const auto* s = static_cast<const mediumStream_t*>(Host::CustomPointerOf(n->GetOutput(kOutColour), 0, 0));
      return s ? s->colourRoot() : nullptr;
    };
    const int last = c.refusedFrom < 0 ? c.depth - 1 : c.refusedFrom - 1;  // the deepest built
    const auto* deepest = dynamic_cast<const mdVectorMath*>(rootOf(chain[last]));
    ASSERT_NE(deepest, nullptr);
    EXPECT_EQ(deepest->inputA(), rootOf(chain[last - 1]));
    EXPECT_EQ(deepest->inputB(), c.twice ? rootOf(chain[last - 1]) : rootOf(constant));
    EXPECT_EQ(deepest->graphDepth(), last + 1);
    if (c.refusedFrom >= 0) {
      EXPECT_EQ(rootOf(chain[c.refusedFrom]), nullptr);
    }
    EXPECT_EQ(vlxtest::logged("[Medium]: A medium graph deeper than 4096 levels or of more than 1048576 nodes is "
                              "refused!"),
              c.refusedFrom >= 0);
    for (Host::NodeInstance* n : chain) EXPECT_TRUE(n->Term().Succeeded());
    EXPECT_TRUE(constant->Term().Succeeded());
  }
}

// The same through vlxhost: a scene of the deepest chain of Medium nodes loads, evaluates and
// ends with exit status 0; one node deeper ends with the refusal's line and the exit status of
// a logged error. Named so that the host's order (by name) is the chain's reversed, the nodes'
// Term runs first node first and the last one lets go of the whole chain.
TEST(MediumChainScene, TheDeepestChainRunsAndADeeperOneEndsWithItsLine) {
  const std::string host = std::string(VLX_BINARY_DIR) + "/bin/vlxhost";
  if (!std::filesystem::exists(host)) GTEST_SKIP() << "vlxhost is not built";
  vlxtest::ScratchDir dir("medium_chain_scene");
  for (const int depth : {int(kMaxMediumDepth), int(kMaxMediumDepth) + 1}) {
    SCOPED_TRACE(depth);
    const auto name = [](int k) { return "m" + std::to_string(1000000 - k); };
    std::string scene =
        R"({"plugins": ["SoftimageVortalis"], "frames": {"start": 1, "end": 2, "rate": 24}, "nodes": {)";
    std::string connections;
    for (int k = 0; k < depth; ++k) {
      scene += (k ? ",\n" : "\n") + ("\"" + name(k) + "\": {\"type\": \"VLX_Medium\", \"ports\": ") +
               (k == 0 ? R"({"MediumID": 0, "IntegerParameters": [0], "ScalarParameters": [1, 2, 3]}})"
                       : R"({"MediumID": 5, "IntegerParameters": [4], "ScalarParameters": [1]}})");
      if (k > 0)
        connections += std::string(k > 1 ? ",\n" : "\n") + "[\"" + name(k - 1) + "\", \"OutColorMedium\", \"" +
                       name(k) + "\", \"InColorMediums\"]";
    }
    scene +=
        "}, \"connections\": [" + connections + "], \"evaluate\": [[\"" + name(depth - 1) + "\", \"OutColorMedium\"]]}";
    dir.write("scene.json", scene);
    std::string output;
    const bool deeper = depth > kMaxMediumDepth;
    EXPECT_EQ(vlxtest::runCommand("cd '" + dir.str() + "' && '" + host + "' run scene.json --print-values", output),
              deeper ? 4 : 0)
        << output;
    EXPECT_EQ(output.find("[Medium]: A medium graph deeper than 4096 levels") != std::string::npos, deeper) << output;
    // The last node publishes its stream either way (its root empty when refused).
    EXPECT_NE(output.find("value frame 2 " + name(depth - 1) + ".OutColorMedium = <8 bytes>"), std::string::npos)
        << output;
  }
}
