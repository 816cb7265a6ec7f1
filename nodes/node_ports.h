// The port ids of the plug-in's nodes, one namespace per node; the nodes and the tests name
// ports through them.
#pragma once

#include <cstdint>

namespace vlx {

// VLX_AdvectField
namespace advectFieldPorts {
// The eight field ports run 0 to 7 without a gap: Register and Evaluate loop from kPortVelocityX
// to kPortAux3 and up to a Type's lastPort, and Register indexes kFieldPortNames by port id, so an
// inserted or moved id shifts both the names and the order of the gathered streams.
enum : uint32_t {
  kPortVelocityX = 0,
  kPortVelocityY = 1,
  kPortVelocityZ = 2,
  kPortSource = 3,
  kPortDestination = 4,
  kPortAux1 = 5,
  kPortAux2 = 6,
  kPortAux3 = 7,
  // Bypass and the scalar ports sit after the field block, so the loops over the field ports never
  // reach them.
  kPortBypass = 8,
  kPortType = 9,
  kPortDt = 10,
  kPortSpaceScale = 11,
  // Registered with StructAny and read as a list of SDF streams, which may be empty.
  kPortObstacles = 12,
};
}  // namespace advectFieldPorts

// VLX_DisplayScalarSlice
namespace displayScalarSlicePorts {
// Ids are unique only inside one namespace: kPortBypass is 1 here, 8 for VLX_AdvectField and 3 for
// VLX_DisplayVectorSlice, so a file that brings two of these namespaces in with using-directives
// gets ambiguous names.
enum : uint32_t {
  kPortField = 0,
  kPortBypass = 1,
  kPortExclusive = 2,
  kPortColorGrad = 3,
  kPortStart = 4,
  kPortEnd = 5,
  kPortAxis = 6,
  kPortPosition = 7,
  kPortWorld = 8,
  kPortShowStat = 9,
  kPortShowRuler = 10,
  kPortShowBox = 11,
  kPortChannel = 12,
};
}  // namespace displayScalarSlicePorts

// VLX_DisplaySDF
namespace displaySdfPorts {
enum : uint32_t { kPortSdf = 0, kPortBypass = 1, kPortExclusive = 2, kPortIso = 3, kPortChannel = 4 };
}  // namespace displaySdfPorts

// VLX_DisplayVectorSlice
namespace displayVectorSlicePorts {
enum : uint32_t {
  kPortFieldX = 0,
  kPortFieldY = 1,
  kPortFieldZ = 2,
  kPortBypass = 3,
  kPortExclusive = 4,
  kPortColorGrad = 5,
  kPortStart = 6,
  kPortEnd = 7,
  kPortLengthScale = 8,
  kPortAxis = 9,
  kPortPosition = 10,
  kPortWorld = 11,
  kPortShowStat = 12,
  kPortShowBox = 13,
  kPortChannel = 14,
};
}  // namespace displayVectorSlicePorts

// VLX_Field
namespace fieldPorts {
// The numbering jumps from 1 to 200; the same id 200 appears in VLX_GeometryToSDF, VLX_Lighter,
// VLX_Medium (with 201 after it), VLX_ScatterParticles and VLX_SolveMultipleScattering.
enum : uint32_t { kPortFieldName = 0, kPortReset = 1, kPortOut = 200 };
}  // namespace fieldPorts

// VLX_FieldAnalysis
namespace fieldAnalysisPorts {
enum : uint32_t { kPortFields = 0, kPortBypass = 1, kPortIntarg = 2, kPortFLtarg = 3 };
}  // namespace fieldAnalysisPorts

// VLX_FieldMath
namespace fieldMathPorts {
enum : uint32_t { kPortFields = 0, kPortBypass = 1, kPortOp = 2, kPortValue = 3 };
}  // namespace fieldMathPorts

// VLX_FieldUtility
namespace fieldUtilityPorts {
enum : uint32_t { kPortFields = 0, kPortBypass = 1, kPortIntegers = 2, kPortScalars = 3 };
}  // namespace fieldUtilityPorts

// VLX_GeneralFluidSimulator
namespace generalFluidSimulatorPorts {
enum : uint32_t {
  kPortBypass = 0,
  kPortObstacles = 1,
  kPortFactoryFields = 2,
  kPortIntegers = 3,
  kPortFloats = 4,
  kPortUserFields = 5,
  kPortUserIntegers = 6,
  kPortUserFloats = 7,
};
}  // namespace generalFluidSimulatorPorts

// VLX_GeometryToSDF
namespace geometryToSdfPorts {
// These names drop the kPort prefix, as do those of VLX_PrimShapeSDF and of the SDF stamps;
// kOutSdf is 200 here but 9 in primShapeSdfPorts, directly after its inputs.
enum : uint32_t {
  kVoxelSize = 0,
  kExactBand = 1,
  kProxyBand = 2,
  kProximityScale = 3,
  kTrimesh = 4,
  kClosedVolume = 5,
  kCollisionOffset = 6,
  kAutotrack = 7,
  kVelocityMultiplier = 8,
  kDirectVelocity = 9,
  kScalarValues = 10,
  kScalarNames = 11,
  kVectorValues = 12,
  kVectorNames = 13,
  kOutSdf = 200,
};
}  // namespace geometryToSdfPorts

// VLX_GetFieldData
namespace getFieldDataPorts {
// Every id here lies in 101 to 114, with none below 101.
enum : uint32_t {
  kPortField = 101,
  kPortFilter = 102,
  kPortStep = 103,
  kPortIsValid = 104,
  kPortName = 105,
  kPortResolution = 106,
  kPortVoxelSize = 107,
  kPortMinBox = 108,
  kPortMaxBox = 109,
  kPortVoxelPos = 110,
  kPortVoxelData = 111,
  kPortCellCount = 112,
  kPortMinValue = 113,
  kPortMaxValue = 114,
};
}  // namespace getFieldDataPorts

// VLX_GetFieldDataAtPos
namespace getFieldDataAtPosPorts {
enum : uint32_t { kPortField = 0, kPortPosition = 1, kPortVoxelData = 2 };
}  // namespace getFieldDataAtPosPorts

// VLX_Lighter
namespace lighterPorts {
enum : uint32_t {
  kPortBypass = 0,
  kPortIntegers = 1,
  kPortScalars = 2,
  kPortAbsorption = 3,
  kPortGeometry = 4,
  kPortLights = 5,
  kPortFields = 6,
  kPortOut = 200,
};
}  // namespace lighterPorts

// VLX_MatchTopology
namespace matchTopologyPorts {
enum : uint32_t { kPortReference = 0, kPortResult = 1, kPortMode = 2 };
}  // namespace matchTopologyPorts

// VLX_Medium
namespace mediumPorts {
enum : uint32_t {
  kPortMediumId = 0,
  kPortIntegers = 1,
  kPortScalars = 2,
  kPortScalarMediums = 3,
  kPortColourMediums = 4,
  kPortFields = 5,
  kPortOutScalar = 200,
  kPortOutColour = 201,
};
}  // namespace mediumPorts

// VLX_NoiseScalar
namespace noiseScalarPorts {
enum : uint32_t { kPortFieldIn = 0, kPortBypass = 1, kPortIntegers = 2, kPortScalars = 3 };
}  // namespace noiseScalarPorts

// VLX_NoiseVector
namespace noiseVectorPorts {
enum : uint32_t { kPortFields = 0, kPortBypass = 1, kPortIntegers = 2, kPortScalars = 3 };
}  // namespace noiseVectorPorts

// VLX_PackMediumGraph
namespace packMediumGraphPorts {
// The ids from kPortEmission to kPortVelocity are one higher here than in previewPorts, because
// this node has kPortStrings at 3 and VLX_Preview does not.
enum : uint32_t {
  kPortBypass = 0,
  kPortIntegers = 1,
  kPortScalars = 2,
  kPortStrings = 3,
  kPortEmission = 4,
  kPortEyeAbs = 5,
  kPortLhtAbs = 6,
  kPortScatt = 7,
  kPortLht = 8,
  kPortMscattered = 9,
  kPortVelocity = 10,
};
}  // namespace packMediumGraphPorts

// VLX_Preview
namespace previewPorts {
enum : uint32_t {
  kPortBypass = 0,
  kPortIntegers = 1,
  kPortScalars = 2,
  kPortEmission = 3,
  kPortEyeAbs = 4,
  kPortLhtAbs = 5,
  kPortScatt = 6,
  kPortLht = 7,
  kPortMscattered = 8,
  kPortVelocity = 9,
  kPortPictureFolder = 10,
  kPortPictureName = 11,
};
}  // namespace previewPorts

// VLX_PrimShapeSDF
namespace primShapeSdfPorts {
enum : uint32_t {
  kShapeType = 0,
  kSrt = 1,
  kVoxelSize = 2,
  kCollisionOffset = 3,
  kVelocityMultiplier = 4,
  kScalarValues = 5,
  kScalarNames = 6,
  kVectorValues = 7,
  kVectorNames = 8,
  kOutSdf = 9,
};
}  // namespace primShapeSdfPorts

// VLX_ResizeField
namespace resizeFieldPorts {
enum : uint32_t {
  kPortFields = 0,
  kPortBypass = 1,
  kPortVoxelSize = 2,
  kPortMin = 3,
  kPortMax = 4,
  kPortCopy = 5,
};
}  // namespace resizeFieldPorts

// VLX_ScatterParticles
namespace scatterParticlesPorts {
enum : uint32_t { kPortField = 0, kPortBypass = 1, kPortIntegers = 2, kPortScalars = 3, kPortPositions = 200 };
}  // namespace scatterParticlesPorts

// VLX_SolveMultipleScattering
namespace solveMultipleScatteringPorts {
enum : uint32_t {
  kPortBypass = 0,
  kPortIntegers = 1,
  kPortScalars = 2,
  kPortStrings = 3,
  kPortAbsorption = 4,
  kPortLight = 5,
  kPortScattering = 6,
  kPortFields = 7,
  kPortOut = 200,
};
}  // namespace solveMultipleScatteringPorts

// VLX_StampParticlesScalar
namespace stampParticlesScalarPorts {
// kPortBypass is 101 while the other ids run 0 to 16 without a gap. Because kPortStatus is 16, an
// evaluation of this node has to pass it as the statusPort argument of beginStatusEvaluation or
// beginEvaluation unless kStatusPort has that value, since both default to kStatusPort.
enum : uint32_t {
  kPortField = 0,
  kPortAux = 1,
  kPortPositions = 2,
  kPortRadii = 3,
  kPortData = 4,
  kPortValueStart = 5,
  kPortValueEnd = 6,
  kPortAppMode = 7,
  kPortExpandField = 8,
  kPortExpandVoxelSize = 9,
  kPortExpandMinPos = 10,
  kPortExpandMaxPos = 11,
  kPortScale = 12,
  kPortNoiseAmount = 13,
  kPortTime = 14,
  kPortNbOctaves = 15,
  kPortStatus = 16,
  kPortBypass = 101,
};
}  // namespace stampParticlesScalarPorts

// VLX_StampParticlesVector
namespace stampParticlesVectorPorts {
// Same layout as the scalar stamp: Bypass at 101 and Status at 10, the last of a gapless block
// from 0.
enum : uint32_t {
  kPortFieldX = 0,
  kPortFieldY = 1,
  kPortFieldZ = 2,
  kPortAux = 3,
  kPortPositions = 4,
  kPortRadii = 5,
  kPortData = 6,
  kPortIntegers = 7,
  kPortScalars = 8,
  kPortStrings = 9,
  kPortStatus = 10,
  kPortBypass = 101,
};
}  // namespace stampParticlesVectorPorts

// VLX_StampSDFScalar, VLX_StampSDFVector
namespace stampSdfPorts {
// The values are explicit, so listing kBypass first does not make it 0; beginSdfStamp passes
// kBypass (101) and kStatus (5) to beginEvaluation in place of the defaults.
enum : uint32_t { kBypass = 101, kFields = 0, kSdf = 1, kInts = 2, kFloats = 3, kString = 4, kStatus = 5 };
}  // namespace stampSdfPorts

// VLX_SwapBuffers
namespace swapBuffersPorts {
enum : uint32_t { kPortA = 0, kPortB = 1 };
}  // namespace swapBuffersPorts

// VLX_VorticityCascade
namespace vorticityCascadePorts {
enum : uint32_t { kPortFields = 0, kPortBypass = 1, kPortIntegers = 2, kPortScalars = 3 };
}  // namespace vorticityCascadePorts

}  // namespace vlx
