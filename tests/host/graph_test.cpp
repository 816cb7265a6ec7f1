// Plug-in loading, commands, node instances and graphs, driven through the test plug-in.
#include <gtest/gtest.h>
#include <xsi/host_runtime.h>

#include "host_test_util.h"

using namespace XSI;

namespace {

// Opens the test plug-in library named by VLXHOST_TEST_PLUGIN and loads it before each test,
// failing the test on either step. mPlugin owns the plug-in for the test.
class TestPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    mPlugin = Host::Plugin::Open(VLXHOST_TEST_PLUGIN, error);
    ASSERT_NE(mPlugin, nullptr) << error;
    ASSERT_TRUE(mPlugin->Load().Succeeded());
  }

  // Adds an instance of a registered node type to g, with that type's callbacks from the plug-in.
  // An unregistered type is recorded as a test failure.
  Host::NodeInstance* Add(Host::Graph& g, const std::string& name, const std::string& type) {
    const Host::NodeDesc* desc = mPlugin->Registrations().FindNode(type);
    EXPECT_NE(desc, nullptr) << type;
    return g.AddNode(name, *desc, mPlugin->CallbacksOf(type));
  }

  // Resolves a port name to its id, searching inputs before outputs. When neither has the name it
  // records a failure and returns 0.
  static uint32_t Port(const Host::NodeInstance* n, const std::string& name) {
    const Host::PortDesc* p = n->Desc().FindInput(name);
    if (!p) p = n->Desc().FindOutput(name);
    EXPECT_NE(p, nullptr) << name;
    return p ? p->id : 0;
  }

  hosttest::QuietHost mQuiet;
  std::unique_ptr<Host::Plugin> mPlugin;
};

}  // namespace

TEST_F(TestPlugin, LoadRegistersInOrderAndUnloadLogs) {
  const Host::Registrar& r = mPlugin->Registrations();
  EXPECT_EQ(r.Name(), "HostTest");
  EXPECT_EQ(r.VersionMinor(), 3);
  std::vector<std::string> nodes;
  for (const Host::NodeDesc& n : r.Nodes()) nodes.push_back(n.name);
  EXPECT_EQ(nodes,
            (std::vector<std::string>{"HT_Producer", "HT_Consumer", "HT_ArrayOps", "HT_PerPoint",
                                      "HT_GeometryInfo", "HT_Clock", "HT_Text"}));
  // Ten registered items in all, kept in registration order. Item 7 is a display and item 9 a
  // command.
  ASSERT_EQ(r.Order().size(), 10u);
  EXPECT_EQ(r.Order()[7].kind, Host::RegisteredItem::Display);
  EXPECT_EQ(r.Order()[9].kind, Host::RegisteredItem::Command);
  EXPECT_EQ(r.Nodes()[0].categories, "HostTest");
  EXPECT_EQ(r.Commands()[0].description, "Returns the folder of the test plug-in");  // Init ran
  EXPECT_EQ(Host::GetAssertRecord().failures, 0u);

  EXPECT_FALSE(mPlugin->Load().Succeeded());  // once only
  EXPECT_TRUE(mPlugin->Unload().Succeeded());
  // The log holds exactly the plug-in's loading line at severity 8 and the unload line at severity
  // 16.
  std::vector<Host::LogEntry> log = Host::GetLogEntries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].severity, 8);
  EXPECT_EQ(log[0].text, "[HT]: loading");
  EXPECT_EQ(log[1].severity, 16);
  EXPECT_EQ(log[1].text, "HostTest has been unloaded.");
}

// HT_GetOrigin returns the plug-in's folder ending in a slash. A command without callbacks and an
// unregistered name both fail.
TEST_F(TestPlugin, CommandsReturnTheirValue) {
  CValue result;
  ASSERT_TRUE(mPlugin->RunCommand("HT_GetOrigin", result).Succeeded());
  std::string origin = Host::FolderOf(VLXHOST_TEST_PLUGIN);
  EXPECT_EQ(result.GetString().GetUtf8(), origin);
  EXPECT_EQ(origin.back(), '/');
  EXPECT_FALSE(mPlugin->RunCommand("HT_NoCallbacks", result).Succeeded());
  EXPECT_FALSE(mPlugin->RunCommand("HT_Missing", result).Succeeded());
}

TEST(Plugin, OpenReportsWhyAFileCannotLoad) {
  std::string error;
  EXPECT_EQ(Host::Plugin::Open("/nonexistent/libNope.so", error), nullptr);
  EXPECT_TRUE(hosttest::Contains(error, "libNope.so")) << error;
}

TEST_F(TestPlugin, SeveralConnectionsFormSubArrayZeroInConnectionOrder) {
  Host::Graph g;
  Host::NodeInstance* a = Add(g, "a", "HT_Producer");
  Host::NodeInstance* b = Add(g, "b", "HT_Producer");
  Host::NodeInstance* sum = Add(g, "sum", "HT_Consumer");
  a->SetInput(Port(a, "Value"), Host::Single(1.5f));
  b->SetInput(Port(b, "Value"), Host::Single(2.0f));
  // b is connected before a, so b evaluates first and its value comes first in sub-array 0.
  ASSERT_TRUE(g.Connect(*b, 200, *sum, 0).Succeeded());
  ASSERT_TRUE(g.Connect(*a, 200, *sum, 0).Succeeded());
  std::vector<std::string> order;
  g.SetEvaluateObserver([&](const Host::NodeInstance& n, uint32_t port, CStatus) {
    order.push_back(n.Name() + ":" + std::to_string(port));
  });
  ASSERT_TRUE(g.InitAll().Succeeded());

  g.SetTime(CTime(1.0));
  ASSERT_TRUE(g.Pull(*sum, Port(sum, "Sum")).Succeeded());
  ASSERT_TRUE(g.Pull(*sum, Port(sum, "Count")).Succeeded());  // producers already done this frame
  // Pulling Sum runs b, a, then sum's port 200. Pulling Count runs only port 201. The sum is 1.5 +
  // 2.0 = 3.5 and the count is 2.
  EXPECT_EQ(order, (std::vector<std::string>{"b:200", "a:200", "sum:200", "sum:201"}));
  EXPECT_EQ(Host::ElementOf<float>(sum->GetOutput(200), 0, 0), 3.5f);
  EXPECT_EQ(Host::ElementOf<int32_t>(sum->GetOutput(201), 0, 0), 2);

  // The consumer saw the producers' own objects, in connection order.
  const Host::PortValue* refs = sum->GetInput(0);
  ASSERT_NE(refs, nullptr);
  EXPECT_EQ(refs->structure, uint32_t(StructArray));
  // Each element is a custom pointer equal to that producer's user data.
  EXPECT_EQ(Host::CustomPointerOf(*refs, 0, 0), b->GetUserData().GetPointer());
  EXPECT_EQ(Host::CustomPointerOf(*refs, 0, 1), a->GetUserData().GetPointer());

  g.SetTime(CTime(2.0));  // a new frame evaluates again
  g.Pull(*sum, 200);
  // At time 2.0, b, a and sum:200 run again, taking the order from 4 entries to 7.
  EXPECT_EQ(order.size(), 7u);
  EXPECT_TRUE(g.TermAll().Succeeded());
  // TermAll leaves each instance's user data empty.
  EXPECT_TRUE(a->GetUserData().IsEmpty());
}

TEST_F(TestPlugin, ArrayProducersContributeTheirWholeSubArray) {
  // Sub-array 0 of "Numbers" = x's [1, 2] (scaled by 1), then the clock's frame, then y's [3].
  Host::Graph g;
  Host::NodeInstance* x = Add(g, "x", "HT_ArrayOps");
  Host::NodeInstance* y = Add(g, "y", "HT_ArrayOps");
  Host::NodeInstance* clock = Add(g, "clock", "HT_Clock");
  Host::NodeInstance* sum = Add(g, "sum", "HT_ArrayOps");
  x->SetInput(0, Host::Array<float>({1, 2}));
  y->SetInput(0, Host::Array<float>({3}));
  ASSERT_TRUE(g.Connect(*x, 200, *sum, 0).Succeeded());
  ASSERT_TRUE(g.Connect(*clock, 200, *sum, 0).Succeeded());
  ASSERT_TRUE(g.Connect(*y, 200, *sum, 0).Succeeded());
  g.SetTime(CTime(7.0));
  // The pull evaluates all three producers, and the clock contributes the frame 7 set above.
  ASSERT_TRUE(g.Pull(*sum, 200).Succeeded());
  EXPECT_EQ(Host::Describe(*sum->GetInput(0)), "[1, 2, 7, 3]");
  EXPECT_EQ(Host::Describe(sum->GetOutput(200)), "[1, 2, 7, 3]");
}

// With exactly one connection the "any" input stays single, and the consumer's output is the
// producer's 4.0.
TEST_F(TestPlugin, OneConnectionIntoAnAnyPortStaysSingle) {
  Host::Graph g;
  Host::NodeInstance* a = Add(g, "a", "HT_Producer");
  Host::NodeInstance* use = Add(g, "use", "HT_Consumer");
  a->SetInput(Port(a, "Value"), Host::Single(4.0f));
  ASSERT_TRUE(g.Connect(*a, 200, *use, 0).Succeeded());
  g.InitAll();
  ASSERT_TRUE(g.Pull(*use, 200).Succeeded());
  EXPECT_EQ(use->GetInput(0)->structure, uint32_t(StructSingle));
  EXPECT_EQ(Host::ElementOf<float>(use->GetOutput(200), 0, 0), 4.0f);

  // A producer of another kind is skipped by the consumer's kind test.
  a->SetInput(Port(a, "Kind"), Host::Single<int32_t>(2));
  // BeginFrame starts a new frame at the same time, so the pull below evaluates the producer again
  // with Kind 2.
  g.BeginFrame();
  g.Pull(*use, 201);
  EXPECT_EQ(Host::ElementOf<int32_t>(use->GetOutput(201), 0, 0), 0);
  g.TermAll();
}

TEST_F(TestPlugin, ConnectRefusesWhatCannotFit) {
  Host::Graph g;
  Host::NodeInstance* prod = Add(g, "prod", "HT_Producer");
  Host::NodeInstance* ops = Add(g, "ops", "HT_ArrayOps");
  Host::NodeInstance* clock = Add(g, "clock", "HT_Clock");
  Host::NodeInstance* use = Add(g, "use", "HT_Consumer");
  Host::NodeDesc other = hosttest::MakeNode("Other", [](ICENodeDef& d) {
    d.AddOutputPort(200, 100, CStringArray{"T_Ref"}, StructSingle, ContextSingleton, "Ref", "Ref");
  });
  Host::NodeInstance* foreign = g.AddNode("foreign", other, hosttest::ProbeCallbacks());
  // Fills prod's input 1 first, so the "already has one" case can be reached.
  ASSERT_TRUE(g.Connect(*clock, 200, *prod, 1).Succeeded());

  const struct {
    Host::NodeInstance* src;
    uint32_t srcPort;
    Host::NodeInstance* dst;
    uint32_t dstPort;
    const char* reason;
  } cases[] = {
      {clock, 200, use, 0, "data types differ"},
      {foreign, 200, use, 0, "share no custom type"},
      {ops, 200, prod, 1, "array output cannot feed a single-value input"},
      {clock, 201, prod, 1, "already has one"},
      {prod, 0, ops, 0, "not an output"},
      {clock, 200, prod, 200, "not an input"},
  };
  // Each refused connection must fail and write a reason containing the expected text.
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_FALSE(g.Connect(*c.src, c.srcPort, *c.dst, c.dstPort, &reason).Succeeded()) << c.reason;
    EXPECT_TRUE(hosttest::Contains(reason, c.reason)) << reason;
  }
  EXPECT_EQ(g.AddNode("prod", other, hosttest::ProbeCallbacks()), nullptr);  // name taken
}

// z→x alone is acyclic. Adding x→y and y→x closes a cycle, reported as node names with the first
// name repeated at the end.
TEST_F(TestPlugin, CyclesAreFoundAndNeverEvaluated) {
  Host::Graph g;
  Host::NodeInstance* x = Add(g, "x", "HT_ArrayOps");
  Host::NodeInstance* y = Add(g, "y", "HT_ArrayOps");
  Host::NodeInstance* z = Add(g, "z", "HT_ArrayOps");
  ASSERT_TRUE(g.Connect(*z, 200, *x, 0).Succeeded());
  EXPECT_TRUE(g.FindCycle().empty());
  ASSERT_TRUE(g.Connect(*x, 200, *y, 0).Succeeded());
  ASSERT_TRUE(g.Connect(*y, 200, *x, 0).Succeeded());
  EXPECT_EQ(g.FindCycle(), (std::vector<std::string>{"x", "y", "x"}));
  // Pulling a node on the cycle fails and records a fault instead of evaluating.
  EXPECT_FALSE(g.Pull(*y, 200).Succeeded());
  EXPECT_FALSE(Host::GetFaults().empty());
}

// A second Init of the same instance returns E_FAIL and logs at severity 1.
TEST_F(TestPlugin, InitTwiceFailsAndTimeReachesTheNode) {
  Host::Graph g;
  Host::NodeInstance* prod = Add(g, "prod", "HT_Producer");
  Host::NodeInstance* clock = Add(g, "clock", "HT_Clock");
  ASSERT_TRUE(prod->Init().Succeeded());
  EXPECT_EQ(prod->Init().GetCode(), uint32_t(CStatus::E_FAIL));
  EXPECT_EQ(Host::GetLogEntries().back().severity, 1);

  // Frame 12 at 24 per second: the clock gives 12 on port 200 and 12 / 24 = 0.5 on port 201.
  g.SetTime(CTime(12.0, 24.0));
  g.Pull(*clock, 200);
  g.Pull(*clock, 201);
  EXPECT_EQ(Host::ElementOf<float>(clock->GetOutput(200), 0, 0), 12.0f);
  EXPECT_EQ(Host::ElementOf<float>(clock->GetOutput(201), 0, 0), 0.5f);
  EXPECT_TRUE(prod->Term().Succeeded());
}

// A chain deeper than any call stack could follow: built, searched for cycles and pulled with
// the graph's own stacks, each node evaluated once; closing it gives the whole cycle.
TEST_F(TestPlugin, DeepChainsLoadSearchAndPullWithoutRecursion) {
  constexpr int kDepth = 100000;
  Host::Graph g;
  std::vector<Host::NodeInstance*> chain;
  for (int k = 0; k < kDepth; ++k) chain.push_back(Add(g, "n" + std::to_string(k), "HT_ArrayOps"));
  // Find resolves an instance by its name.
  ASSERT_EQ(g.Find("n77777"), chain[77777]);
  // Only n0 receives a value. Each later node's Numbers input is fed by the previous node's Scaled
  // output.
  chain[0]->SetInput(Port(chain[0], "Numbers"), Host::Array<float>({1.0f, 2.0f}));
  const uint32_t in = Port(chain[0], "Numbers"), out = Port(chain[0], "Scaled");
  for (int k = 1; k < kDepth; ++k)
    ASSERT_TRUE(g.Connect(*chain[k - 1], out, *chain[k], in).Succeeded());
  EXPECT_TRUE(g.FindCycle().empty());

  int evaluations = 0;
  g.SetEvaluateObserver([&](const Host::NodeInstance&, uint32_t, CStatus) { ++evaluations; });
  ASSERT_TRUE(g.Pull(*chain.back(), out).Succeeded());
  // Each of the 100000 nodes runs exactly once for the pull.
  EXPECT_EQ(evaluations, kDepth);
  const Host::PortValue& last = chain.back()->GetOutput(out);
  // Element 1 still reads 2, the value set on n0, after passing through the whole chain.
  EXPECT_EQ(Host::ElementOf<float>(last, 0, 1), 2.0f);
  ASSERT_TRUE(g.Pull(*chain.back(), out).Succeeded());
  EXPECT_EQ(evaluations, kDepth);  // once a frame

  // Connecting the last node back to n0 forms one cycle through every node. The list holds kDepth
  // names plus n0 repeated at the end.
  ASSERT_TRUE(g.Connect(*chain.back(), out, *chain[0], in).Succeeded());
  const std::vector<std::string> cycle = g.FindCycle();
  ASSERT_EQ(cycle.size(), size_t(kDepth) + 1);
  EXPECT_EQ(cycle.front(), "n0");
  EXPECT_EQ(cycle.back(), "n0");
}
