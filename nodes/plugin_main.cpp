// The main plug-in's frame: binding the log channels to the host log while the library
// loads, the load and unload entry points, and the command VLX_GetPluginFullpath.
#include "node_support/node_helpers.h"
#include "nodes/node_registry.h"

using namespace XSI;

namespace {

// Runs while the library loads, before the host calls any export: every channel gets the
// prefix "[VLX]" and a sink that writes to the host log. Creating all channels here, on the
// loading thread, means no later first use races on a channel's creation.
struct installHostLogSinks {
  installHostLogSinks() { vlx::bindLogChannelsToHost("[VLX]"); }
};
const installHostLogSinks g_installHostLogSinks;

using registerFn = CStatus (*)(PluginRegistrar&);

// The nodes in registration order; a null entry is a node this build does not carry yet.
struct nodeEntry_t {
  const char* name;
  registerFn reg;
};
const nodeEntry_t kNodes[] = {
    {"VLX_Field", VLX_Field_Register},
    {"VLX_GetFieldData", VLX_GetFieldData_Register},
    {"VLX_GetFieldDataAtPos", VLX_GetFieldDataAtPos_Register},
    {"VLX_ResizeField", VLX_ResizeField_Register},
    {"VLX_NoiseScalar", VLX_NoiseScalar_Register},
    {"VLX_NoiseVector", VLX_NoiseVector_Register},
    {"VLX_FieldUtility", VLX_FieldUtility_Register},
    {"VLX_AdvectField", VLX_AdvectField_Register},
    {"VLX_SwapBuffers", VLX_SwapBuffers_Register},
    {"VLX_MatchTopology", VLX_MatchTopology_Register},
    {"VLX_StampParticlesScalar", VLX_StampParticlesScalar_Register},
    {"VLX_StampParticlesVector", VLX_StampParticlesVector_Register},
    {"VLX_StampSDFScalar", VLX_StampSDFScalar_Register},
    {"VLX_StampSDFVector", VLX_StampSDFVector_Register},
    {"VLX_GeometryToSDF", VLX_GeometryToSDF_Register},
    {"VLX_PrimShapeSDF", VLX_PrimShapeSDF_Register},
    {"VLX_FieldAnalysis", VLX_FieldAnalysis_Register},
    {"VLX_VorticityCascade", VLX_VorticityCascade_Register},
    {"VLX_ScatterParticles", VLX_ScatterParticles_Register},
    {"VLX_FieldMath", VLX_FieldMath_Register},
    {"VLX_Lighter", VLX_Lighter_Register},
    {"VLX_Medium", VLX_Medium_Register},
    {"VLX_SolveMultipleScattering", VLX_SolveMultipleScattering_Register},
    {"VLX_PackMediumGraph", VLX_PackMediumGraph_Register},
    {"VLX_GeneralFluidSimulator", VLX_GeneralFluidSimulator_Register},
    {"VLX_DisplayScalarSlice", VLX_DisplayScalarSlice_Register},
    {"VLX_DisplayVectorSlice", VLX_DisplayVectorSlice_Register},
    {"VLX_DisplaySDF", VLX_DisplaySDF_Register},
    {"VLX_Preview", VLX_Preview_Register},
};

}  // namespace

VLX_EXPORT CStatus XSILoadPlugin(PluginRegistrar& reg) {
  Application app;
  // The kernels are built for AVX; on a processor without it they would fault at first use.
  if (!__builtin_cpu_supports("avx")) {
    app.LogMessage("[VLX]: This processor has no AVX; the plug-in cannot run", SeverityError);
    return CStatus::Fail;
  }
  app.LogMessage("[VLX]: Using AVX", SeverityInfo);
  app.LogMessage("[VLX][Win64]: Build 1.007", SeverityInfo);

  reg.PutName("Vortalis");
  reg.PutVersion(1, 0);
  reg.PutAuthor("Vortalis developers");
  reg.PutEmail("dev@vortalis.invalid");
  reg.PutURL("https://vortalis.invalid");

  for (const nodeEntry_t& node : kNodes)
    if (node.reg) node.reg(reg);

  reg.RegisterCustomDisplay("VLX_PreviewWindow");
  reg.RegisterCommand("VLX_openwin", "VLX_openwin");
  reg.RegisterCommand("VLX_printinfo", "VLX_printinfo");
  reg.RegisterCommand("VLX_GetPluginFullpath", "VLX_GetPluginFullpath");
  return CStatus::OK;
}

VLX_EXPORT CStatus XSIUnloadPlugin(const PluginRegistrar& reg) {
  Application().LogMessage(reg.GetName() + " has been unloaded.", SeverityVerbose);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_GetPluginFullpath_Init(CRef& in_ctxt) {
  Context ctxt(in_ctxt);
  Command cmd(ctxt.GetSource());
  cmd.PutDescription("Create an instance of VLX_GetLuginFullPath command");
  cmd.GetArguments();
  cmd.SetFlag(0x800000, true);
  cmd.EnableReturnValue(true);
  return CStatus::OK;
}

VLX_EXPORT CStatus VLX_GetPluginFullpath_Execute(CRef& in_ctxt) {
  Context ctxt(in_ctxt);
  Command cmd(ctxt.GetSource());
  ctxt.PutAttribute("ReturnValue", CValue(cmd.GetOriginPath()));
  return CStatus::OK;
}
