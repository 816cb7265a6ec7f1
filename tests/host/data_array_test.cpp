// Data arrays as Evaluate sees them: defaults of unconnected ports, the constant flag,
// structures, outputs, misuse, and geometry.
#include <gtest/gtest.h>
#include <xsi/host_runtime.h>

#include <cstring>

#include "host_test_util.h"

using namespace XSI;
using hosttest::EvaluateWith;

namespace {

// Input port ids, numbered from zero in declaration order, so kF is 0 and kM is 8.
enum : uint32_t { kF, kFA, kAny, kAnyD, kS, kC, kPP, kG, kM };
// Output port ids start at 200, so kOut is 200, the port named in each misuse fault as "Evaluate
// of port 200".
enum : uint32_t { kOut = 200, kArr, kRef, kTxt, kAnyOut };

// Builds the probe description once, as a function-local static, so every test evaluates the same
// node. Each input covers one data type, structure, context or default that the tests read back.
const Host::NodeDesc& ProbeNode() {
  static const Host::NodeDesc desc = hosttest::MakeNode("P", [](ICENodeDef& d) {
    // Adds one input port and records a failed add with the port's name. Every port passes the
    // same 100 as its second argument.
    auto in = [&](uint32_t id, uint32_t type, uint32_t s, uint32_t c, const char* n, CValue v) {
      EXPECT_TRUE(d.AddInputPort(id, 100, type, s, c, n, n, v).Succeeded()) << n;
    };
    in(kF, DataFloat, StructSingle, ContextSingleton, "F", CValue(1.5f));
    in(kFA, DataFloat, StructArray, ContextSingleton, "FA", CValue());
    in(kAny, DataLong, StructAny, ContextSingleton, "Any", CValue());
    in(kAnyD, DataLong, StructAny, ContextSingleton, "AnyD", CValue(int32_t(7)));
    in(kS, DataString, StructSingle, ContextSingleton, "S", CValue("abc"));
    // The custom-type port is declared by a list of type names instead of a data type, and it has
    // no default value, so it is added outside the helper.
    EXPECT_TRUE(
        d.AddInputPort(kC, 100, CStringArray{"T_Ref"}, StructSingle, ContextSingleton, "C", "C")
            .Succeeded());
    // The only per-point input. In OutputsAreSizedByTheEvaluation its element count sizes the
    // per-point output.
    in(kPP, DataVector3, StructSingle, ContextPerPoint, "PP", CValue());
    in(kG, DataGeometry, StructSingle, ContextSingleton, "G", CValue());
    in(kM, DataMatrix44, StructSingle, ContextSingleton, "M", CValue());
    // kOut is per-point, so the element count of the evaluation sets its output count.
    d.AddOutputPort(kOut, 100, DataFloat, StructSingle, ContextPerPoint, "Out", "Out");
    d.AddOutputPort(kArr, 100, DataFloat, StructArray, ContextSingleton, "Arr", "Arr");
    d.AddOutputPort(kRef, 100, CStringArray{"T_Ref"}, StructSingle, ContextSingleton, "Ref", "Ref");
    d.AddOutputPort(kTxt, 100, DataString, StructSingle, ContextSingleton, "Txt", "Txt");
    // The "any" output, whose structure follows what is connected to kAny.
    d.AddOutputPort(kAnyOut, 100, DataLong, StructAny, ContextSingleton, "AnyOut", "AnyOut");
  });
  return desc;
}

// Keeps only the structure from GetPortInfo and discards type and context. If the call fails, the
// test records a failure and the zero-initialised structure is returned.
uint32_t StructureOf(ICENodeContext& ctx, uint32_t port) {
  uint32_t type = 0, structure = 0, context = 0;
  EXPECT_TRUE(ctx.GetPortInfo(port, type, structure, context).Succeeded());
  return structure;
}

}  // namespace

// No inputs are connected, so every read below sees a declared default, or the empty value when a
// port has none.
TEST(DataArray, UnconnectedPortsReadTheirDefaults) {
  hosttest::QuietHost quiet;
  EvaluateWith(ProbeNode(), {}, kOut, [](ICENodeContext& ctx) {
    CDataArray<float> f(ctx, kF);
    EXPECT_EQ(f.GetCount(), 1u);
    // A default value arrives as a constant one-element array.
    EXPECT_TRUE(f.IsConstant());
    EXPECT_EQ(f[0], 1.5f);

    // An array port with no default presents one empty sub-array rather than no sub-arrays.
    EXPECT_EQ(StructureOf(ctx, kFA), uint32_t(StructArray));
    CDataArray2D<float> fa(ctx, kFA);
    EXPECT_EQ(fa.GetCount(), 1u);
    EXPECT_EQ(fa[0].GetCount(), 0u);

    EXPECT_EQ(StructureOf(ctx, kAny), uint32_t(StructArray));  // "any" without a default
    // Given a default, the same kind of "any" port reports a single structure and reads that
    // default.
    EXPECT_EQ(StructureOf(ctx, kAnyD), uint32_t(StructSingle));
    EXPECT_EQ(CDataArray<int32_t>(ctx, kAnyD)[0], 7);

    const wchar_t* text = nullptr;
    uint32_t length = 0;
    EXPECT_TRUE(CDataArray<CString>(ctx, kS).GetStringData(0, text, length).Succeeded());
    EXPECT_EQ(std::wstring(text, length), L"abc");

    // data starts pointing at itself and size at 99, so the checks below show that both were
    // overwritten with null and zero.
    const void* data = &data;
    uint32_t size = 99;
    CDataArray<CCustomValue>(ctx, kC).GetCustomTypeData(0, data, size);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);

    CDataArray<CVector3f> pp(ctx, kPP);
    EXPECT_TRUE(pp.IsConstant());
    // Index 5 on an unconnected per-point port still reads zero, because a constant array maps
    // every index to element 0.
    EXPECT_EQ(pp[5], CVector3f(0, 0, 0));
    EXPECT_EQ(CDataArray<CMatrix4f>(ctx, kM)[0][0][0], 0.0f);  // no default: zero, not identity
    EXPECT_EQ(CICEGeometry(ctx, kG).GetGeometryType(), CICEGeometry::None);
    // With only unconnected inputs the evaluation has one element.
    EXPECT_EQ(ctx.GetElementCount(), 1u);
    return CStatus::OK;
  });
  // None of the reads above may record a host fault.
  EXPECT_TRUE(Host::GetFaults().empty());
}

// The constant flag can sit on a sub-array or on the outer array. A constant outer array sends
// every sub-array index to sub-array 0, and a constant sub-array sends every element index to
// element 0.
TEST(DataArray, ConstantFlagMakesEveryIndexReadElementZero) {
  hosttest::QuietHost quiet;
  const struct {
    const char* what;
    Host::PortValue value;
    uint32_t sub, index;
    float expected;
  } cases[] = {
      {"plain sub-array", Host::Array<float>({4, 5, 6}), 0, 2, 6},
      {"constant sub-array", Host::Array<float>({4, 5, 6}, true), 0, 2, 4},
      {"constant outer array", Host::Arrays<float>({{1, 2}, {3, 9}}, true), 1, 1, 2},
      {"plain outer array", Host::Arrays<float>({{1, 2}, {3, 9}}), 1, 1, 9},
  };
  // Worked example: with the outer array constant, GetSubArray(1) returns {1, 2}, so index 1 reads
  // 2. Without the flag it returns {3, 9} and reads 9.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EvaluateWith(ProbeNode(), {{kFA, c.value}}, kOut, [&](ICENodeContext& ctx) {
      CDataArray2D<float> a(ctx, kFA);
      EXPECT_EQ(a.GetSubArray(c.sub)[c.index], c.expected);
      return CStatus::OK;
    });
  }
  // A constant per-point input keeps its count of 2, but index 1 reads element 0.
  EvaluateWith(ProbeNode(), {{kPP, Host::PerElement<CVector3f>({{1, 1, 1}, {2, 2, 2}}, true)}},
               kOut, [](ICENodeContext& ctx) {
                 CDataArray<CVector3f> pp(ctx, kPP);
                 EXPECT_EQ(pp.GetCount(), 2u);
                 EXPECT_EQ(pp[1], CVector3f(1, 1, 1));
                 EXPECT_EQ(ctx.GetElementCount(),
                           1u);  // constant inputs do not size the evaluation
                 return CStatus::OK;
               });
  EXPECT_TRUE(Host::GetFaults().empty());
}

// Acquiring with the 1-D call on an array port, or the 2-D call on a single port, succeeds but
// yields an empty array and records no fault.
TEST(DataArray, ReadingTheOtherStructureGivesNoData) {
  hosttest::QuietHost quiet;
  EvaluateWith(ProbeNode(), {{kAny, Host::Array<int32_t>({1, 2})}}, kOut, [](ICENodeContext& ctx) {
    CDataArray<int32_t> oneD;
    EXPECT_TRUE(ctx.AcquireInputDataArray(oneD, kAny).Succeeded());
    EXPECT_EQ(oneD.GetCount(), 0u);
    CDataArray2D<float> twoD;
    EXPECT_TRUE(ctx.AcquireInputDataArray2D(twoD, kF).Succeeded());
    EXPECT_EQ(twoD.GetCount(), 0u);
    return CStatus::OK;
  });
  EXPECT_TRUE(Host::GetFaults().empty());
}

// Each case misuses the API inside one Evaluate and expects exactly one fault, naming the node,
// the port being evaluated and the misuse.
TEST(DataArray, MisuseFailsAndIsRecordedAsAFault) {
  hosttest::QuietHost quiet;
  const struct {
    const char* what;
    std::function<void(ICENodeContext&)> misuse;
    const char* fault;
  } cases[] = {
      {"wrong element type",
       [](ICENodeContext& ctx) {
         CDataArray<int32_t> a;
         // kF holds floats, so acquiring it as int32_t fails and leaves the array empty.
         EXPECT_FALSE(ctx.AcquireInputDataArray(a, kF).Succeeded());
         EXPECT_EQ(a.GetCount(), 0u);
       },
       "acquired as data type"},
      {"port-group instance 1",
       [](ICENodeContext& ctx) {
         CDataArray<float> a;
         // The third argument selects a port-group instance, and instance 1 is refused.
         EXPECT_FALSE(ctx.AcquireInputDataArray(a, kF, 1).Succeeded());
       },
       "instance 1"},
      {"output port as input",
       [](ICENodeContext& ctx) {
         CDataArray<float> a;
         EXPECT_FALSE(ctx.AcquireInputDataArray(a, kOut).Succeeded());
       },
       "not an input"},
      {"index past the end",
       [](ICENodeContext& ctx) {
         EXPECT_EQ(CDataArray<int32_t>(ctx, kAnyD)[0], 7);  // constant: any index reads element 0
         // kFA unconnected has one empty sub-array, so index 3 is out of range. The read returns
         // 0.0 and records this case's only fault.
         EXPECT_EQ(CDataArray2D<float>(ctx, kFA)[0][3], 0.0f);
       },
       "read outside an input array: index 3, count 0"},
      {"output of the wrong structure",
       [](ICENodeContext& ctx) {
         COutputDataArray2D<float> o;
         // kOut is single-structured, so acquiring its output as 2-D fails.
         EXPECT_FALSE(ctx.AcquireOutputDataArray2D(o).Succeeded());
       },
       "acquired as a 2-D array"},
      {"write past the end",
       [](ICENodeContext& ctx) {
         COutputDataArray<float> o(ctx);
         // With no inputs the per-point output has one element, so index 1 is past the end.
         o[1] = 5.0f;
       },
       "write outside an output array: index 1, count 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults are cleared before each case, so the size check counts only this case's fault.
    Host::ClearFaults();
    EvaluateWith(ProbeNode(), {}, kOut, [&](ICENodeContext& ctx) {
      c.misuse(ctx);
      return CStatus::OK;
    });
    std::vector<std::string> faults = Host::GetFaults();
    ASSERT_EQ(faults.size(), 1u);
    // Every fault is prefixed with the node name and the port whose Evaluate was running.
    EXPECT_TRUE(hosttest::Contains(faults[0], "node \"probe\", Evaluate of port 200: "))
        << faults[0];
    EXPECT_TRUE(hosttest::Contains(faults[0], c.fault)) << faults[0];
  }
}

TEST(DataArray, OutputsAreSizedByTheEvaluation) {
  hosttest::QuietHost quiet;
  // A per-point output takes the element count of the non-constant per-point inputs.
  Host::PortValue pp = Host::PerElement<CVector3f>({{1, 0, 0}, {2, 0, 0}, {3, 0, 0}});
  // EvaluateWith returns the written output. The inputs' x values 1, 2 and 3 times 10 give 10, 20
  // and 30, so element 2 reads 30.
  Host::PortValue out = EvaluateWith(ProbeNode(), {{kPP, pp}}, kOut, [](ICENodeContext& ctx) {
    CDataArray<CVector3f> in(ctx, kPP);
    COutputDataArray<float> o(ctx);
    EXPECT_EQ(o.GetCount(), 3u);
    for (uint32_t i = 0; i < o.GetCount(); ++i) o[i] = in[i].GetX() * 10.0f;
    return CStatus::OK;
  });
  EXPECT_EQ(Host::CountOf(out), 3u);
  EXPECT_EQ(Host::ElementOf<float>(out, 0, 2), 30.0f);

  out = EvaluateWith(ProbeNode(), {}, kArr, [](ICENodeContext& ctx) {
    COutputDataArray2D<float> o(ctx);
    EXPECT_EQ(o.GetCount(), 1u);
    // The 2-D output starts with one empty sub-array. Resize(0, 2) gives sub-array 0 two elements
    // and returns a writable view of it.
    COutputDataArrayView<float> s = o.Resize(0, 2);
    s[0] = 0.5f;
    s[1] = 1.5f;
    return CStatus::OK;
  });
  EXPECT_EQ(Host::Describe(out), "[0.5, 1.5]");

  // Custom values: 8 writable bytes, or the empty value.
  int object = 0;
  out = EvaluateWith(ProbeNode(), {}, kRef, [&](ICENodeContext& ctx) {
    COutputDataArray<CCustomValue> o(ctx);
    // The 8 resized bytes receive the address of a local int, which CustomPointerOf reads back as
    // a pointer.
    void* bytes = o.ResizeCustomTypeData(0, 8);
    const void* address = &object;
    std::memcpy(bytes, &address, 8);
    return CStatus::OK;
  });
  EXPECT_EQ(Host::CustomPointerOf(out, 0, 0), &object);
  out = EvaluateWith(ProbeNode(), {}, kRef, [](ICENodeContext& ctx) {
    COutputDataArray<CCustomValue> o(ctx);
    o.ResizeCustomTypeData(0, 8);
    // Setting null with size 0 after the resize empties the value again, and that call's status
    // becomes the Evaluate result.
    return o.SetCustomTypeData(0, nullptr, 0);
  });
  EXPECT_EQ(Host::ElementOf<CCustomValue>(out, 0, 0).size, 0u);

  out = EvaluateWith(ProbeNode(), {}, kTxt, [](ICENodeContext& ctx) {
    // A wide string is stored as UTF-8, so é becomes the two bytes C3 A9.
    return COutputDataArray<CString>(ctx).SetString(0, CString(L"caf\u00e9"));
  });
  EXPECT_EQ(Host::ElementOf<CString>(out, 0, 0), CString("caf\xc3\xa9"));

  // An "any" output follows the structure of the "any" input.
  out = EvaluateWith(ProbeNode(), {{kAny, Host::Single<int32_t>(3)}}, kAnyOut,
                     [](ICENodeContext& ctx) {
                       // The structure is already single before the output is acquired.
                       EXPECT_EQ(StructureOf(ctx, kAnyOut), uint32_t(StructSingle));
                       COutputDataArray<int32_t> o(ctx);
                       o[0] = 4;
                       return CStatus::OK;
                     });
  EXPECT_EQ(out.structure, uint32_t(StructSingle));
  EXPECT_TRUE(Host::GetFaults().empty());
}

// ReleaseDataArray succeeds only on a currently acquired array, and a released array reads as
// empty.
TEST(DataArray, ReleaseHandsTheArrayBackOnce) {
  hosttest::QuietHost quiet;
  EvaluateWith(ProbeNode(), {}, kOut, [](ICENodeContext& ctx) {
    CDataArray<float> a;
    EXPECT_FALSE(ctx.ReleaseDataArray(a).Succeeded());  // never acquired
    ctx.AcquireInputDataArray(a, kF);
    EXPECT_TRUE(ctx.ReleaseDataArray(a).Succeeded());
    EXPECT_FALSE(ctx.ReleaseDataArray(a).Succeeded());
    EXPECT_EQ(a.GetCount(), 0u);
    return CStatus::OK;
  });
}

TEST(CICEGeometry, MeshesAndGroups) {
  hosttest::QuietHost quiet;
  // A unit triangle, local space; the second copy moved by (10, 0, 0).
  Host::Geometry tri;
  tri.points =
      std::make_shared<const std::vector<double>>(std::vector<double>{0, 0, 0, 1, 0, 0, 0, 1, 0});
  tri.triangles = std::make_shared<const std::vector<int32_t>>(std::vector<int32_t>{0, 1, 2});
  Host::Geometry moved = tri;
  moved.transform[3][0] = 10.0f;
  Host::Geometry group;
  group.type = CICEGeometry::Group;
  group.members = {tri, moved};

  // A mesh returns its points in local space and its transform separately. Point 1 keeps x = 1
  // while the matrix holds the offset of 10.
  EvaluateWith(ProbeNode(), {{kG, Host::GeometryValue(moved)}}, kOut, [](ICENodeContext& ctx) {
    CICEGeometry g(ctx, kG);
    CDoubleArray p;
    CMatrix4f m;
    EXPECT_EQ(g.GetGeometryType(), CICEGeometry::Mesh);
    g.GetPointPositions(p);
    g.GetTransformation(m);
    EXPECT_EQ(p[3], 1.0);  // local
    EXPECT_EQ(m[3][0], 10.0f);
    return CStatus::OK;
  });
  // A group reports its members as sub-geometries and also answers the geometry calls itself.
  EvaluateWith(ProbeNode(), {{kG, Host::GeometryValue(group)}}, kOut, [](ICENodeContext& ctx) {
    CICEGeometry g(ctx, kG);
    EXPECT_EQ(g.GetGeometryType(), CICEGeometry::Group);
    EXPECT_EQ(g.GetSubGeometryCount(), 2u);
    EXPECT_EQ(g.GetSubGeometry(1).GetGeometryType(), CICEGeometry::Mesh);
    // Sub-geometry 2 is past the two members and reads as None.
    EXPECT_EQ(g.GetSubGeometry(2).GetGeometryType(), CICEGeometry::None);
    // The group's own data: both meshes in world space, indices shifted, identity transform.
    CDoubleArray p;
    CLongArray t;
    CMatrix4f m;
    // Seeds a non-identity entry so the final check shows GetTransformation replaced the whole
    // matrix.
    m[0][1] = 9.0f;
    g.GetPointPositions(p);
    g.GetTrianglePointIndices(t);
    g.GetTransformation(m);
    EXPECT_EQ(g.GetPointPositionCount(), 6u);
    // Worked numbers: the moved copy's points start at index 9. Its first point (0, 0, 0) moved by
    // 10 gives x = 10, and its second point (1, 0, 0) gives x = 11 at index 12.
    EXPECT_EQ(p[9], 10.0);
    EXPECT_EQ(p[12], 11.0);
    CLongArray expected;
    // The second triangle's indices are shifted by the first mesh's 3 points, so 0, 1, 2 are
    // followed by 3, 4, 5.
    for (int32_t i : {0, 1, 2, 3, 4, 5}) expected.Add(i);
    EXPECT_EQ(t, expected);
    EXPECT_EQ(m, CMatrix4f());
    return CStatus::OK;
  });
  EXPECT_TRUE(Host::GetFaults().empty());
}
