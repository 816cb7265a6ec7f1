// The life cycle every stateful node shares through the node skeleton: Term without a state,
// Evaluate without one, a second Init over a state and a clean Term, each with the node's own
// fatal line, word for word.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node_support/node_helpers.h"
#include "nodes/node_registry.h"
#include "xsi/host_runtime.h"

using namespace XSI;

// Declares the Init, Evaluate and Term entry points of node N with the exported signature, so the
// test can hand the plugin's own functions to Host::NodeInstance and drive them in any order it
// chooses.
#define DECLARE_CALLBACKS(N)                                  \
  VLX_EXPORT CStatus VLX_##N##_Init(CRef& in_ctxt);           \
  VLX_EXPORT CStatus VLX_##N##_Evaluate(ICENodeContext& ctx); \
  VLX_EXPORT CStatus VLX_##N##_Term(CRef& in_ctxt);
DECLARE_CALLBACKS(AdvectField)
DECLARE_CALLBACKS(DisplayScalarSlice)
DECLARE_CALLBACKS(DisplayVectorSlice)
DECLARE_CALLBACKS(DisplaySDF)
DECLARE_CALLBACKS(Field)
DECLARE_CALLBACKS(GeneralFluidSimulator)
DECLARE_CALLBACKS(GeometryToSDF)
DECLARE_CALLBACKS(Lighter)
DECLARE_CALLBACKS(Preview)
DECLARE_CALLBACKS(PrimShapeSDF)
DECLARE_CALLBACKS(ResizeField)
DECLARE_CALLBACKS(SolveMultipleScattering)
DECLARE_CALLBACKS(StampSDFScalar)
DECLARE_CALLBACKS(StampSDFVector)
DECLARE_CALLBACKS(VorticityCascade)
#undef DECLARE_CALLBACKS

CStatus VLX_DisplayScalarSlice_Register(PluginRegistrar& reg);
CStatus VLX_DisplayVectorSlice_Register(PluginRegistrar& reg);
CStatus VLX_DisplaySDF_Register(PluginRegistrar& reg);
CStatus VLX_Preview_Register(PluginRegistrar& reg);

namespace {

const std::string kSuffix = "| file=src/core_system/logging.h; line=1236";
constexpr int32_t kFatal = 1;

// Packs node N's three callbacks in Init, Evaluate, Term order, matching the macro above, into the
// Host::NodeCallbacks the instance calls.
#define CALLBACKS(N) \
  Host::NodeCallbacks { VLX_##N##_Init, VLX_##N##_Evaluate, VLX_##N##_Term }

// One row per stateful node. The expected lines are built from tag and text, so a node that logs
// under a different tag or with different wording fails the comparison.
struct lifeCase_t {
  const char* type;
  Host::NodeCallbacks cb;
  uint32_t port;     // the port whose evaluation looks for the state
  const char* tag;   // "[Node:<tag>]"
  const char* init;  // the texts after "[Node:<tag>]: "
  const char* eval;  // null: the state is looked for only once inputs are connected
  const char* term;
};

// Keeps only severity-1 entries, in the order they were logged, so the comparison checks which
// fatal lines appear and also their order.
std::vector<std::string> fatalLines() {
  std::vector<std::string> out;
  for (const auto& e : Host::GetLogEntries())
    if (e.severity == kFatal) out.push_back(e.text);
  return out;
}

TEST(NodeLifeCycle, EachNodeKeepsItsFaultLines) {
  // Log and fault state is process-wide, so it is reset before registering; the per-node ClearLog
  // in the loop then limits each comparison to one node's lines.
  Host::SetLogEcho(nullptr);
  Host::ClearFaults();
  // Each Register call adds a node description to this registrar, and FindNode later looks it up
  // by the type name in the cases table.
  Host::Registrar registrar("/plugins/");
  for (auto reg : {VLX_AdvectField_Register, VLX_DisplayScalarSlice_Register, VLX_DisplayVectorSlice_Register,
                   VLX_DisplaySDF_Register, VLX_Field_Register, VLX_GeneralFluidSimulator_Register,
                   VLX_GeometryToSDF_Register, VLX_Lighter_Register, VLX_Preview_Register, VLX_PrimShapeSDF_Register,
                   VLX_ResizeField_Register, VLX_SolveMultipleScattering_Register, VLX_StampSDFScalar_Register,
                   VLX_StampSDFVector_Register, VLX_VorticityCascade_Register})
    reg(registrar.Sdk());

  const char* unknown = "Fatal, unknow data is present on initialization";
  const char* noEval = "Fatal, unable to find cache data on eval";
  const char* noTerm = "Fatal, no data on termination";
  // The leading space is part of the logged text for the nodes that use it, so their full line has
  // two spaces after "]:".
  const char* wideNoTerm = " Fatal, no data on termination";
  const lifeCase_t cases[] = {
      {"VLX_AdvectField", CALLBACKS(AdvectField), 200, "AdvectField", unknown, noEval, wideNoTerm},
      {"VLX_DisplayScalarSlice", CALLBACKS(DisplayScalarSlice), 200, "DispScalarSlice", unknown, noEval, wideNoTerm},
      {"VLX_DisplayVectorSlice", CALLBACKS(DisplayVectorSlice), 200, "DispVectorSlice", unknown, noEval, wideNoTerm},
      {"VLX_DisplaySDF", CALLBACKS(DisplaySDF), 200, "DispSDF", unknown, noEval, wideNoTerm},
      {"VLX_Field", CALLBACKS(Field), 200, "Field", unknown, noEval, noTerm},
      {"VLX_GeneralFluidSimulator", CALLBACKS(GeneralFluidSimulator), 200, "GeneralFluidSimulator", unknown, noEval,
       noTerm},
      {"VLX_GeometryToSDF", CALLBACKS(GeometryToSDF), 200, "GeoToSolid", unknown, noEval, noTerm},
      {"VLX_Lighter", CALLBACKS(Lighter), 200, "Lighter", unknown, nullptr, wideNoTerm},
      {"VLX_Preview", CALLBACKS(Preview), 200, "Preview", unknown, noEval, wideNoTerm},
      {"VLX_PrimShapeSDF", CALLBACKS(PrimShapeSDF), 9, "PrimShapeSDF", unknown, noEval, noTerm},
      {"VLX_ResizeField", CALLBACKS(ResizeField), 200, "ResizeField", unknown, nullptr, noTerm},
      {"VLX_SolveMultipleScattering", CALLBACKS(SolveMultipleScattering), 200, "MScatter", unknown, noEval, wideNoTerm},
      {"VLX_StampSDFScalar", CALLBACKS(StampSDFScalar), 5, "StampSDFScalar", unknown, noEval, noTerm},
      {"VLX_StampSDFVector", CALLBACKS(StampSDFVector), 5, "StampSDFVector", unknown, noEval, noTerm},
      {"VLX_VorticityCascade", CALLBACKS(VorticityCascade), 200, "VorticityCascade",
       "Unknow data is present on initialization", nullptr, "No data on termination"},
  };
  for (const lifeCase_t& c : cases) {
    SCOPED_TRACE(c.type);
    // Without this, the fatal lines of earlier nodes would be prepended to this node's expected
    // three.
    Host::ClearLog();
    const Host::NodeDesc* desc = registrar.FindNode(c.type);
    ASSERT_NE(desc, nullptr);
    // A fresh instance starts with no state, which is what the first Term and Evaluate depend on.
    Host::NodeInstance node(c.type, *desc, c.cb);
    // For example, tag "Field" with noTerm gives "[VLX][Node:Field]: Fatal, no data on
    // termination" followed by kSuffix, compared as a whole string.
    const auto line = [&](const char* text) { return std::string("[VLX][Node:") + c.tag + "]: " + text + kSuffix; };
    std::vector<std::string> expected;

    // Term before any Init finds no state, fails and logs the term text, which is always the first
    // expected line.
    EXPECT_FALSE(node.Term().Succeeded());
    expected.push_back(line(c.term));
    // Skipped for Lighter, ResizeField and VorticityCascade: with no inputs connected their
    // evaluation never looks for the state, so it logs no fatal line.
    if (c.eval) {
      EXPECT_FALSE(node.Evaluate(c.port).Succeeded());
      expected.push_back(line(c.eval));
    }
    // The first Init creates the state; the second finds it already present, fails and logs the
    // init text.
    ASSERT_TRUE(node.Init().Succeeded());
    EXPECT_FALSE(node.Init().Succeeded());
    expected.push_back(line(c.init));
    // Term with a state succeeds and adds no fatal line, so the expected order stays term, eval
    // (if any), init.
    ASSERT_TRUE(node.Term().Succeeded());
    EXPECT_EQ(fatalLines(), expected);
  }
}

}  // namespace
