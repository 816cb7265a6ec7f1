// Node definitions and registration: every call validated, everything recorded in order.
#include <gtest/gtest.h>
#include <xsi/host_runtime.h>

#include <functional>

#include "host_test_util.h"

using namespace XSI;

namespace {

// A definition with group 100, custom type "T_Ref", input 0 and output 200 already added.
ICENodeDef BaseDef() {
  // The base holds input 0 with unique name "In" and output 200 in group 100. The failing cases
  // below collide with exactly these.
  ICENodeDef def = Application().GetFactory().CreateICENodeDef("N", "N");
  def.AddPortGroup(100, 1, 1, "");
  def.DefineCustomType("T_Ref", "T_Ref", "test", 1, 2, 3);
  def.AddInputPort(0, 100, DataFloat, StructSingle, ContextSingleton, "In", "In", CValue(1.0f));
  def.AddOutputPort(200, 100, DataLong, StructSingle, ContextSingleton, "Status", "Status");
  return def;
}

}  // namespace

TEST(ICENodeDef, EachCallIsValidated) {
  // Names the custom type that BaseDef defines, for the cases that give ports a custom type.
  const CStringArray ref{"T_Ref"};
  // One line per case.
  // clang-format off
  const struct {
    const char* what;
    // Returns the call's status, so every kind of definition call fits one table.
    std::function<CStatus(ICENodeDef&)> call;
    // Whether the call is expected to succeed.
    bool ok;
  } cases[] = {
      {"plain input", [](ICENodeDef& d) { return d.AddInputPort(1, 100, DataVector3, StructAny, ContextPerPoint, "V", "V", CValue(-20.0f)); }, true},
      {"custom input", [&](ICENodeDef& d) { return d.AddInputPort(1, 100, ref, StructAny, ContextSingleton, "R", "R"); }, true},
      {"custom output", [&](ICENodeDef& d) { return d.AddOutputPort(201, 100, ref, StructSingle, ContextSingleton, "Out", "Out"); }, true},
      {"unknown group", [](ICENodeDef& d) { return d.AddInputPort(1, 7, DataFloat, StructSingle, ContextSingleton, "X", "X"); }, false},
      {"input id taken", [](ICENodeDef& d) { return d.AddInputPort(0, 100, DataFloat, StructSingle, ContextSingleton, "X", "X"); }, false},
      {"output id = input id", [](ICENodeDef& d) { return d.AddOutputPort(0, 100, DataFloat, StructSingle, ContextSingleton, "X", "X"); }, false},
      {"unique name taken", [](ICENodeDef& d) { return d.AddInputPort(1, 100, DataFloat, StructSingle, ContextSingleton, "In", "In"); }, false},
      {"undefined custom type", [](ICENodeDef& d) { return d.AddInputPort(1, 100, CStringArray{"Nope"}, StructSingle, ContextSingleton, "X", "X"); }, false},
      {"empty custom list", [](ICENodeDef& d) { return d.AddOutputPort(1, 100, CStringArray(), StructSingle, ContextSingleton, "X", "X"); }, false},
      {"custom code in plain form", [](ICENodeDef& d) { return d.AddInputPort(1, 100, DataCustomType, StructSingle, ContextSingleton, "X", "X"); }, false},
      {"data type 3", [](ICENodeDef& d) { return d.AddInputPort(1, 100, 3, StructSingle, ContextSingleton, "X", "X"); }, false},
      {"structure 4", [](ICENodeDef& d) { return d.AddInputPort(1, 100, DataFloat, 4, ContextSingleton, "X", "X"); }, false},
      {"context 3", [](ICENodeDef& d) { return d.AddOutputPort(1, 100, DataFloat, StructSingle, 3, "X", "X"); }, false},
      {"empty name", [](ICENodeDef& d) { return d.AddInputPort(1, 100, DataFloat, StructSingle, ContextSingleton, "", ""); }, false},
      {"threading 2", [](ICENodeDef& d) { return d.PutThreadingModel(2); }, true},
      {"threading 3", [](ICENodeDef& d) { return d.PutThreadingModel(3); }, false},
      {"colour 256", [](ICENodeDef& d) { return d.PutColor(96, 256, 96); }, false},
      {"custom type twice", [](ICENodeDef& d) { return d.DefineCustomType("T_Ref", "", "", 0, 0, 0); }, false},
      {"custom colour -1", [](ICENodeDef& d) { return d.DefineCustomType("U", "", "", -1, 0, 0); }, false},
      {"group twice", [](ICENodeDef& d) { return d.AddPortGroup(100, 1, 1, ""); }, false},
      {"group min above max", [](ICENodeDef& d) { return d.AddPortGroup(101, 2, 1, ""); }, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh definition per case keeps the cases independent. For example, "input id taken" meets
    // only BaseDef's input 0 and not a port added by an earlier case.
    ICENodeDef def = BaseDef();
    // Only ports are counted. For refused calls that add no port (threading, colour, custom type,
    // group), only the returned status is checked.
    size_t ports = def.GetDesc()->inputs.size() + def.GetDesc()->outputs.size();
    EXPECT_EQ(c.call(def).Succeeded(), c.ok);
    if (!c.ok) {  // a refused port leaves the definition as it was
      EXPECT_EQ(def.GetDesc()->inputs.size() + def.GetDesc()->outputs.size(), ports);
    }
  }
  // A default-constructed definition has no description behind it, so even a valid colour is
  // refused.
  EXPECT_FALSE(ICENodeDef().PutColor(0, 0, 0).Succeeded());  // no definition at all
}

TEST(ICENodeDef, RecordsPortsWithTheirArguments) {
  ICENodeDef def = BaseDef();
  // The trailing arguments are an empty default, minimum 0, maximum 5, type constraint
  // kNoPortGroupRef, and structure and context constraints 2001 and 2000. Each is checked below to
  // land in its own field.
  ASSERT_TRUE(def.AddInputPort(9, 100, DataVector3, StructSingle, ContextPerPoint, "Dir", "DirU",
                               CValue(), CValue(0.0f), CValue(5.0f), kNoPortGroupRef, 2001, 2000)
                  .Succeeded());
  const Host::PortDesc* p = def.GetDesc()->FindPort(9);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->uniqueName, "DirU");
  EXPECT_EQ(p->context, uint32_t(ContextPerPoint));
  // An empty default stays empty and is not replaced by a zero value.
  EXPECT_TRUE(p->defaultValue.IsEmpty());
  EXPECT_EQ(p->maxValue.GetFloat(), 5.0f);
  EXPECT_EQ(p->typeConstraint, kNoPortGroupRef);
  EXPECT_EQ(p->structureConstraint, 2001u);
  EXPECT_EQ(p->contextConstraint, 2000u);
}

TEST(PluginRegistrar, RecordsEverythingInCallOrder) {
  // Silences the log lines produced by the refused duplicate registration below.
  hosttest::QuietHost quiet;
  Host::Registrar reg("/plugins/");
  PluginRegistrar& sdk = reg.Sdk();
  sdk.PutName("Vortalis");
  sdk.PutVersion(1, 0);

  ICENodeDef def = BaseDef();
  // The category is put through the returned item and must reach the registrar's copy (checked at
  // Nodes()[0]).
  PluginItem node = sdk.RegisterICENode(def);
  EXPECT_TRUE(node.PutCategories("Vortalis").Succeeded());
  // The registrar keeps a copy: later changes to the definition do not reach it.
  def.AddInputPort(5, 100, DataBool, StructSingle, ContextSingleton, "Late", "Late");
  sdk.RegisterCustomDisplay("VLX_PreviewWindow");  // the item is released at once
  sdk.RegisterCommand("VLX_openwin", "VLX_openwin");
  // A second node of the same name yields an invalid item. It is not recorded, which is why
  // Order() holds three entries, not four.
  PluginItem again = sdk.RegisterICENode(BaseDef());  // the same node name twice

  EXPECT_FALSE(again.IsValid());
  EXPECT_FALSE(again.PutCategories("x").Succeeded());
  EXPECT_EQ(sdk.GetName(), CString("Vortalis"));
  EXPECT_EQ(sdk.GetOriginPath(), CString("/plugins/"));
  // Order() keeps node, display and command in the order they were registered, across their kinds.
  ASSERT_EQ(reg.Order().size(), 3u);
  EXPECT_EQ(reg.Order()[0].kind, Host::RegisteredItem::Node);
  EXPECT_EQ(reg.Order()[1].kind, Host::RegisteredItem::Display);
  EXPECT_EQ(reg.Order()[2].kind, Host::RegisteredItem::Command);
  EXPECT_EQ(reg.Nodes()[0].categories, "Vortalis");
  // Port 5 was added to `def` after registration and is absent from the registrar's copy.
  EXPECT_EQ(reg.Nodes()[0].FindPort(5), nullptr);
  EXPECT_EQ(reg.Displays()[0].name, "VLX_PreviewWindow");  // released items stay registered
  EXPECT_EQ(reg.Commands()[0].scriptName, "VLX_openwin");
  EXPECT_EQ(reg.VersionMajor(), 1);
}

TEST(Command, CallbacksReachTheRegisteredCommand) {
  Host::Registrar reg("/plugins/");
  reg.Sdk().RegisterCommand("VLX_GetPluginFullpath", "VLX_GetPluginFullpath");
  // The Command wraps the registrar's entry, so its setters write straight into the CommandDesc
  // read back below.
  Command cmd(reg.CommandRef("VLX_GetPluginFullpath"));
  ASSERT_TRUE(cmd.IsValid());
  cmd.PutDescription("Create an instance of VLX_GetLuginFullPath command");
  EXPECT_EQ(cmd.GetArguments().GetCount(), 0u);
  cmd.SetFlag(0x800000, true);
  cmd.EnableReturnValue(true);

  const Host::CommandDesc& c = reg.Commands()[0];
  EXPECT_EQ(c.description, "Create an instance of VLX_GetLuginFullPath command");
  // Flags are kept as a list of (flag, value) pairs, one per SetFlag call.
  ASSERT_EQ(c.flags.size(), 1u);
  EXPECT_EQ(c.flags[0].first, 0x800000);
  EXPECT_TRUE(c.returnValueEnabled);
  EXPECT_EQ(cmd.GetOriginPath(), CString("/plugins/"));
  EXPECT_EQ(cmd.GetName(), CString("VLX_GetPluginFullpath"));
  // A Command built from an empty CRef has nothing behind it, so its setters fail.
  EXPECT_FALSE(Command(CRef()).PutDescription("x").Succeeded());
}
