// The display nodes' callbacks, as the host finds them in the plug-in, for tests that run
// the nodes through the host stand-in.
#pragma once

#include <string>

#include "node_support/node_helpers.h"
#include "xsi/host_runtime.h"

VLX_EXPORT XSI::CStatus VLX_DisplayScalarSlice_Init(XSI::CRef& in_ctxt);
VLX_EXPORT XSI::CStatus VLX_DisplayScalarSlice_Evaluate(XSI::ICENodeContext& in_ctxt);
VLX_EXPORT XSI::CStatus VLX_DisplayScalarSlice_Term(XSI::CRef& in_ctxt);
VLX_EXPORT XSI::CStatus VLX_DisplayVectorSlice_Init(XSI::CRef& in_ctxt);
VLX_EXPORT XSI::CStatus VLX_DisplayVectorSlice_Evaluate(XSI::ICENodeContext& in_ctxt);
VLX_EXPORT XSI::CStatus VLX_DisplayVectorSlice_Term(XSI::CRef& in_ctxt);
VLX_EXPORT XSI::CStatus VLX_DisplaySDF_Init(XSI::CRef& in_ctxt);
VLX_EXPORT XSI::CStatus VLX_DisplaySDF_Evaluate(XSI::ICENodeContext& in_ctxt);
VLX_EXPORT XSI::CStatus VLX_DisplaySDF_Term(XSI::CRef& in_ctxt);

namespace vlxtest {

// Init, Evaluate and Term of "VLX_DisplayScalarSlice", "VLX_DisplayVectorSlice" or (any other
// type) "VLX_DisplaySDF".
inline XSI::Host::NodeCallbacks displayNodeCallbacks(const std::string& type) {
  using XSI::Host::NodeCallbacks;
  if (type == "VLX_DisplayScalarSlice")
    return NodeCallbacks{VLX_DisplayScalarSlice_Init, VLX_DisplayScalarSlice_Evaluate, VLX_DisplayScalarSlice_Term};
  if (type == "VLX_DisplayVectorSlice")
    return NodeCallbacks{VLX_DisplayVectorSlice_Init, VLX_DisplayVectorSlice_Evaluate, VLX_DisplayVectorSlice_Term};
  return NodeCallbacks{VLX_DisplaySDF_Init, VLX_DisplaySDF_Evaluate, VLX_DisplaySDF_Term};
}

}  // namespace vlxtest
