// The Register functions of the plug-in's nodes, called by XSILoadPlugin in a fixed order.
#pragma once

#include "xsi/sdk.h"

// Declared at global scope, outside vlx, where VLX_AdvectField_Register is also defined.
// XSILoadPlugin calls these functions in the order of its kNodes table, not in the order given
// here, and it ignores the status each one returns.
XSI::CStatus VLX_Field_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_AdvectField_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_GeneralFluidSimulator_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_NoiseScalar_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_NoiseVector_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_ScatterParticles_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_StampParticlesScalar_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_StampParticlesVector_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_FieldMath_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_FieldAnalysis_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_FieldUtility_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_GetFieldData_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_GetFieldDataAtPos_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_MatchTopology_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_ResizeField_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_SwapBuffers_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_StampSDFScalar_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_StampSDFVector_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_GeometryToSDF_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_PrimShapeSDF_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_VorticityCascade_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_Medium_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_PackMediumGraph_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_Preview_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_DisplayScalarSlice_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_DisplayVectorSlice_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_DisplaySDF_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_SolveMultipleScattering_Register(XSI::PluginRegistrar& reg);
// All 29 functions declared here appear in kNodes. A new node needs a declaration here and also an
// entry in that table before it is registered.
XSI::CStatus VLX_Lighter_Register(XSI::PluginRegistrar& reg);
