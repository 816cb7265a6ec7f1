// A consumer node of the test suite borrows the Field node's stream through a graph,
// resizes the field and fills it; the Field node's "Reset" decides what the next frame sees.
#include <gtest/gtest.h>

#include "math/field_stream.h"
#include "node_support/node_helpers.h"
#include "nodes/node_ports.h"
#include "nodes/node_registry.h"
#include "xsi/host_runtime.h"

using namespace XSI;
using dravcore::fieldStream_t;

// The Field node's three callbacks, declared here so they can be handed to Graph::AddNode as the
// node's Init, Evaluate and Term.
VLX_EXPORT CStatus VLX_Field_Init(CRef& in_ctxt);
VLX_EXPORT CStatus VLX_Field_Evaluate(ICENodeContext& in_ctxt);
VLX_EXPORT CStatus VLX_Field_Term(CRef& in_ctxt);

namespace fieldPorts = vlx::fieldPorts;

namespace {

// Grows the borrowed field to an 8^3 box (keeping content) and adds 1 to every voxel.
CStatus evaluateFill(ICENodeContext& ctx) {
  // Only output 200, the Status port of fillDesc, is computed; a pull of any other port ID returns
  // OK and writes nothing.
  if (ctx.GetEvaluatedOutputPortID() != 200) return CStatus::OK;
  dravcore::GArray<fieldStream_t*> streams = vlx::getFieldRefInputs(ctx, 0);
  int32_t status = 1;
  // The fill runs only when exactly one stream is connected and it holds a field; otherwise Status
  // is written as 1 and the field is left alone.
  if (streams.size == 1 && streams[0]->field) {
    dravcore::fieldGrid_t& f = *streams[0]->field;
    // A voxel of 0.25 over 0 .. 1.9 gives 1.9 / 0.25 = 7.6 cells a side, and the test expects 8
    // (nx == 8).
    if (f.resizeToBox(0.25f, {0, 0, 0}, {1.9f, 1.9f, 1.9f}, true, nullptr)) {
      for (float& v : f.data) v += 1.0f;
      // The stream is touched only after a successful resize and write, in the same branch that
      // sets Status to 0.
      streams[0]->touch();
      status = 0;
    }
  }
  vlx::writeStatus(ctx, status);
  return CStatus::OK;
}

// Input 0 takes the custom type of the Field node's stream, the port the test connects to the
// Field node's output 200; output 200 is the Status port that evaluateFill checks for.
Host::NodeDesc fillDesc() {
  Host::NodeDesc d;
  d.name = "Fill";
  Host::PortDesc in;
  in.id = 0;
  in.dataType = DataCustomType;
  in.customTypes = {"VLX_Stream_1.4"};
  in.name = in.uniqueName = "Field";
  Host::PortDesc out;
  out.id = 200;
  out.isOutput = true;
  out.dataType = DataLong;
  out.name = out.uniqueName = "Status";
  d.inputs = {in};
  d.outputs = {out};
  return d;
}

}  // namespace

TEST(FieldConsumer, FieldsCarryOverOnlyWithoutReset) {
  Host::SetLogEcho(nullptr);
  Host::Registrar registrar("/plugins/");
  VLX_Field_Register(registrar.Sdk());
  for (bool reset : {true, false}) {
    Host::Graph graph;
    Host::NodeInstance* field = graph.AddNode("density", *registrar.FindNode("VLX_Field"),
                                              {VLX_Field_Init, VLX_Field_Evaluate, VLX_Field_Term});
    Host::NodeInstance* fill = graph.AddNode("fill", fillDesc(), {nullptr, evaluateFill, nullptr});
    ASSERT_TRUE(field->SetInput(fieldPorts::kPortReset, Host::Single(reset)).Succeeded());
    ASSERT_TRUE(graph.Connect(*field, 200, *fill, 0).Succeeded());
    ASSERT_TRUE(graph.InitAll().Succeeded());
    for (int frame = 1; frame <= 3; ++frame) {
      graph.SetTime(CTime(frame, 24.0));
      ASSERT_TRUE(graph.Pull(*fill, 200).Succeeded());
      EXPECT_EQ(Host::ElementOf<int32_t>(fill->GetOutput(200), 0, 0), 0);
    }
    const fieldStream_t* stream = static_cast<const fieldStream_t*>(Host::CustomPointerOf(field->GetOutput(200), 0, 0));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->field->topology.nx, 8);
    // Each of the three frames adds 1 to voxel 0: with Reset the field seen by frame 3 starts
    // again at 0 and ends at 1, without it the sums carry over to 3.
    EXPECT_EQ(stream->field->data[0], reset ? 1.0f : 3.0f) << "reset " << reset;
    ASSERT_TRUE(graph.TermAll().Succeeded());
  }
}
