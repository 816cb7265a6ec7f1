// The FieldMath and FieldAnalysis nodes through the host: families chosen by the field count,
// table mode, matching of other grids, stamps, the refusals and their log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using dravcore::fieldStream_t;

VLX_EXPORT CStatus VLX_FieldMath_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_FieldMath_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_FieldMath_Term(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_FieldAnalysis_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_FieldAnalysis_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_FieldAnalysis_Term(CRef& in_ctxt);

namespace analysisPorts = vlx::fieldAnalysisPorts;
namespace mathPorts = vlx::fieldMathPorts;

namespace {

using Field = dravcore::CDataField3D<float>;

// A stream whose field is on a cube grid filled with one value.
struct stream_t {
  fieldStream_t s;
  explicit stream_t(float value, int64_t n = 6, float voxel = 1.0f, int64_t origin = 0) {
    EXPECT_TRUE(s.field->resize(voxel, origin, origin, origin, n, n, n, 2));
    for (float& x : s.field->data) x = value;
    s.changeStamp = 1;
  }
  Field& f() { return *s.field; }
  bool stamped() const { return s.changeStamp != 1; }
};

Host::PortValue streamsValue(const std::vector<stream_t*>& streams) {
  std::vector<const void*> objects;
  for (stream_t* s : streams) objects.push_back(&s->s);
  return Host::CustomPointerArray(objects);
}

std::vector<std::string> linesOf(int32_t severity) {
  std::vector<std::string> out;
  for (const Host::LogEntry& e : Host::GetLogEntries())
    if (e.severity == severity) out.push_back(e.text);
  return out;
}

class FieldNodeRig : public ::testing::Test {
 protected:
  void SetUp() override {
    Host::SetLogEcho(nullptr);
    Host::ClearLog();
    Host::ClearFaults();
    registrar_ = std::make_unique<Host::Registrar>("/plugins/");
    VLX_FieldMath_Register(registrar_->Sdk());
    VLX_FieldAnalysis_Register(registrar_->Sdk());
    math_ = std::make_unique<Host::NodeInstance>(
        "math", *registrar_->FindNode("VLX_FieldMath"),
        Host::NodeCallbacks{VLX_FieldMath_Init, VLX_FieldMath_Evaluate, VLX_FieldMath_Term});
    analysis_ = std::make_unique<Host::NodeInstance>(
        "analysis", *registrar_->FindNode("VLX_FieldAnalysis"),
        Host::NodeCallbacks{VLX_FieldAnalysis_Init, VLX_FieldAnalysis_Evaluate, VLX_FieldAnalysis_Term});
  }
  void TearDown() override { EXPECT_TRUE(Host::GetFaults().empty()) << Host::GetFaults()[0]; }

  // FieldMath with these fields, op and value (a number or an array).
  void math(const std::vector<stream_t*>& fields, int32_t op, Host::PortValue value) {
    ASSERT_TRUE(math_->SetInput(mathPorts::kPortFields, streamsValue(fields)).Succeeded());
    ASSERT_TRUE(math_->SetInput(mathPorts::kPortOp, Host::Single(op)).Succeeded());
    ASSERT_TRUE(math_->SetInput(mathPorts::kPortValue, std::move(value)).Succeeded());
    ASSERT_TRUE(math_->Evaluate(200).Succeeded());
    EXPECT_EQ(Host::ElementOf<int32_t>(math_->GetOutput(200), 0, 0), 0);
  }
  void analysis(const std::vector<stream_t*>& fields, const std::vector<int32_t>& ints,
                const std::vector<float>& floats) {
    ASSERT_TRUE(analysis_->SetInput(analysisPorts::kPortFields, streamsValue(fields)).Succeeded());
    ASSERT_TRUE(analysis_->SetInput(analysisPorts::kPortIntarg, Host::Array(ints)).Succeeded());
    ASSERT_TRUE(analysis_->SetInput(analysisPorts::kPortFLtarg, Host::Array(floats)).Succeeded());
    ASSERT_TRUE(analysis_->Evaluate(200).Succeeded());
  }

  std::unique_ptr<Host::Registrar> registrar_;
  std::unique_ptr<Host::NodeInstance> math_, analysis_;
};

}  // namespace

TEST_F(FieldNodeRig, DefinitionsHaveTheirPorts) {
  struct portCase_t {
    const char* node;
    const char* port;
    uint32_t dataType, structure;
  };
  const portCase_t ports[] = {
      {"VLX_FieldMath", "Fields", DataCustomType, StructAny},
      {"VLX_FieldMath", "Bypass", DataBool, StructSingle},
      {"VLX_FieldMath", "Op", DataLong, StructSingle},
      {"VLX_FieldMath", "Value", DataFloat, StructAny},
      {"VLX_FieldAnalysis", "Fields", DataCustomType, StructAny},
      {"VLX_FieldAnalysis", "Intarg", DataLong, StructAny},
      {"VLX_FieldAnalysis", "FLtarg", DataFloat, StructAny},
  };
  for (const portCase_t& p : ports) {
    const Host::PortDesc* d = registrar_->FindNode(p.node)->FindInput(p.port);
    ASSERT_NE(d, nullptr) << p.node << " " << p.port;
    EXPECT_EQ(d->dataType, p.dataType);
    EXPECT_EQ(d->structure, p.structure);
  }
  EXPECT_EQ(registrar_->FindNode("VLX_FieldMath")->FindInput("Value")->defaultValue.GetFloat(), 1.0f);
  EXPECT_EQ(registrar_->FindNode("VLX_FieldMath")->threadingModel, 1u);
  EXPECT_EQ(registrar_->FindNode("VLX_FieldAnalysis")->FindOutput("Status")->id, 200u);
  EXPECT_EQ(registrar_->FindNode("VLX_FieldAnalysis")->categories, "Vortalis");
}

TEST_F(FieldNodeRig, FieldMathFamiliesByFieldCount) {
  // One field: a scalar op, stamped.
  stream_t a(3.0f), b(5.0f), c(1.0f), d(1.0f), e(1.0f);
  math({&a}, 3, Host::Single(2.0f));
  EXPECT_EQ(a.f().data[0], 6.0f);
  EXPECT_TRUE(a.stamped());

  // Two fields: b is added into a; only a's stream is stamped. An unknown op still stamps a.
  a.s.changeStamp = 1;
  math({&a, &b}, 1, Host::Single(2.0f));
  EXPECT_EQ(a.f().data[7], 16.0f);
  EXPECT_TRUE(a.stamped());
  EXPECT_FALSE(b.stamped());
  a.s.changeStamp = 1;
  math({&a, &b}, 20, Host::Single(2.0f));
  EXPECT_EQ(a.f().data[7], 16.0f);
  EXPECT_TRUE(a.stamped());

  // Five fields: no family, nothing happens.
  a.s.changeStamp = 1;
  math({&a, &b, &c, &d, &e}, 0, Host::Single(9.0f));
  EXPECT_EQ(a.f().data[0], 16.0f);
  EXPECT_FALSE(a.stamped());

  // Bypass: nothing.
  ASSERT_TRUE(math_->SetInput(mathPorts::kPortBypass, Host::Single(true)).Succeeded());
  math({&a}, 0, Host::Single(9.0f));
  EXPECT_EQ(a.f().data[0], 16.0f);
  EXPECT_FALSE(a.stamped());
}

TEST_F(FieldNodeRig, FieldMathTableModeAndShortArrays) {
  stream_t a(0.5f, 4);
  a.f().at(1, 1, 1) = 0.1f;
  math({&a}, 0, Host::Array(std::vector<float>{0, 1, 10, 20, 30, 40}));
  EXPECT_EQ(a.f().at(2, 2, 2), 30.0f);
  EXPECT_EQ(a.f().at(1, 1, 1), 10.0f);
  EXPECT_EQ(a.f().at(2, 2, 0), 0.5f);  // first layer kept
  EXPECT_FALSE(a.stamped());

  // Two entries are no table and no value either.
  math({&a}, 0, Host::Array(std::vector<float>{7, 8}));
  EXPECT_EQ(a.f().at(2, 2, 2), 30.0f);
  EXPECT_FALSE(a.stamped());
}

TEST_F(FieldNodeRig, FieldMathResamplesOtherGridsOntoTheFirstField) {
  stream_t x(1.0f, 8, 0.5f), y(2.0f, 4, 1.0f), z(3.0f, 8, 0.5f);
  math({&x, &y, &z}, 1, Host::Single(1.0f));
  EXPECT_TRUE(Field::sameTopology(x.f(), y.f()));
  EXPECT_EQ(y.f().at(2, 2, 2), 3.0f);  // resampled 2, plus 1
  EXPECT_EQ(x.f().at(2, 2, 2), 2.0f);
  EXPECT_EQ(x.f().at(2, 2, 0), 1.0f);  // the end layers are not visited
  EXPECT_TRUE(x.stamped() && y.stamped() && z.stamped());
}

TEST_F(FieldNodeRig, AStreamWithoutAFieldIsSkipped) {
  stream_t a(1.0f), b(1.0f);
  b.s.field.reset();
  math({&a, &b}, 0, Host::Single(4.0f));
  EXPECT_EQ(a.f().data[0], 1.0f);
  EXPECT_FALSE(a.stamped());
  analysis({&a, &b, &b, &b}, {0, 0}, {1.0f});
  ASSERT_EQ(linesOf(SeverityWarning).size(), 2u);
  EXPECT_EQ(linesOf(SeverityWarning)[0], "[VLX][Node:FieldMath]: A connected field stream holds no field!");
}

TEST_F(FieldNodeRig, FieldAnalysisGradientAndRefusals) {
  stream_t s(0.0f, 8), gx(9.0f, 4), gy(9.0f, 4), gz(9.0f, 4);
  for (int64_t k = 0; k < 8; ++k)
    for (int64_t j = 0; j < 8; ++j)
      for (int64_t i = 0; i < 8; ++i) s.f().at(i, j, k) = 2.0f * float(i) + float(k);
  analysis({&s, &gx, &gy, &gz}, {0, 0}, {1.0f});
  ASSERT_TRUE(Field::sameTopology(s.f(), gx.f()));
  EXPECT_EQ(gx.f().at(3, 3, 3), 2.0f);
  EXPECT_EQ(gz.f().at(3, 3, 3), 1.0f);
  EXPECT_TRUE(s.stamped() && gx.stamped());

  // Unknown op, wrong field count, one Intarg entry: nothing, no log.
  gx.f().at(3, 3, 3) = -1.0f;
  analysis({&s, &gx, &gy, &gz}, {5, 0}, {1.0f});
  analysis({&s, &gx, &gy, &gz}, {2, 0}, {1.0f});
  analysis({&s, &gx, &gy, &gz}, {0}, {1.0f});
  EXPECT_EQ(gx.f().at(3, 3, 3), -1.0f);

  // One field in two roles is refused with a warning.
  analysis({&s, &gx, &gx, &gz}, {0, 0}, {1.0f});
  EXPECT_EQ(gx.f().at(3, 3, 3), -1.0f);
  EXPECT_EQ(linesOf(SeverityWarning),
            std::vector<std::string>{"[VLX][Node:FieldAnalysis]: One field is connected in two roles!"});
  EXPECT_TRUE(linesOf(SeverityError).empty());
}

// Diffusion: the result holds one implicit step of the source (solved to the node's tolerance
// 0.01), the source stays as it was and unstamped; a zero coefficient hands the source over.
TEST_F(FieldNodeRig, FieldAnalysisDiffusionLeavesTheSourceIntact) {
  stream_t s(2.0f, 8), r(5.0f, 4), w1(0.0f, 8), w2(0.0f, 8), w3(0.0f, 3);
  s.f().at(4, 4, 4) = 100.0f;
  const std::vector<float> before(s.f().data.begin(), s.f().data.end());
  analysis({&s, &r, &w1, &w2, &w3}, {7, 0}, {0.1f, 1.0f, 1.0f});
  EXPECT_EQ(std::vector<float>(s.f().data.begin(), s.f().data.end()), before);
  EXPECT_FALSE(s.stamped());
  EXPECT_TRUE(r.stamped());
  ASSERT_TRUE(Field::sameTopology(s.f(), r.f()));
  // (1 + 6a) x - a (sum of the six neighbours) = b inside, with a = 0.1 and b = 0 on the faces.
  const float a = 0.1f;
  double worst = 0.0;
  for (int64_t k = 1; k < 7; ++k)
    for (int64_t j = 1; j < 7; ++j)
      for (int64_t i = 1; i < 7; ++i) {
        const Field& x = r.f();
        const double sum = double(x.at(i - 1, j, k)) + x.at(i + 1, j, k) + x.at(i, j - 1, k) + x.at(i, j + 1, k) +
                           x.at(i, j, k - 1) + x.at(i, j, k + 1);
        worst = std::max(worst, std::fabs((1.0 + 6.0 * a) * x.at(i, j, k) - a * sum - s.f().at(i, j, k)));
      }
  EXPECT_LE(worst, 0.011);
  EXPECT_LT(r.f().at(4, 4, 4), 80.0f);
  EXPECT_GT(r.f().at(4, 4, 4), 50.0f);
  EXPECT_EQ(r.f().at(0, 4, 4), 0.0f);

  // Coefficient 0: the result takes the source's values exactly.
  analysis({&s, &r, &w1, &w2, &w3}, {7, 0}, {0.0f, 1.0f, 1.0f});
  EXPECT_EQ(std::vector<float>(r.f().data.begin(), r.f().data.end()), before);
  EXPECT_EQ(std::vector<float>(s.f().data.begin(), s.f().data.end()), before);

  // FLtarg without exactly three entries: nothing happens.
  r.f().at(4, 4, 4) = -1.0f;
  analysis({&s, &r, &w1, &w2, &w3}, {7, 0}, {0.1f, 1.0f});
  EXPECT_EQ(r.f().at(4, 4, 4), -1.0f);
  EXPECT_TRUE(linesOf(SeverityError).empty());
  EXPECT_TRUE(linesOf(SeverityWarning).empty());
}
