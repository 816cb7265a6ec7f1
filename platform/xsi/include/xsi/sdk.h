// The host plug-in SDK stand-in: everything a plug-in includes.
//
// Summary of the surface (each header documents its part):
//   xsi/string.h       CString (UTF-8 inside), CStringArray
//   xsi/value.h        CValue, CRef
//   xsi/status.h       CStatus (OK, Fail/E_FAIL, AssertSucceeded records and never aborts)
//   xsi/math.h         CVector3f, CColor4f, CMatrix4f, CDoubleArray, CLongArray
//   xsi/time.h         CTime (GetTime unit 0 seconds, 3 frames)
//   xsi/node_def.h     ICENodeDef and the port codes
//   xsi/application.h  Application (thread-safe LogMessage), Factory
//   xsi/plugin.h       SIObject, PluginRegistrar, PluginItem; the export conventions
//   xsi/command.h      Command, ArgumentArray
//   xsi/context.h      Context, ICENodeContext
//   xsi/data_array.h   input and output data arrays, 1-D and 2-D
//   xsi/geometry.h     CICEGeometry
//   xsi/utils.h        CUtils::ResolveTokenString
//   xsi/view.h         placeholders for views and the custom display context
// The host side (what drives plug-ins) is xsi/host_runtime.h.
#pragma once

#include "xsi/application.h"
#include "xsi/command.h"
#include "xsi/context.h"
#include "xsi/data_array.h"
#include "xsi/export.h"
#include "xsi/geometry.h"
#include "xsi/math.h"
#include "xsi/node_def.h"
#include "xsi/plugin.h"
#include "xsi/status.h"
#include "xsi/string.h"
#include "xsi/time.h"
#include "xsi/utils.h"
#include "xsi/value.h"
#include "xsi/view.h"
