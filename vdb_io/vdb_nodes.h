// Register functions of the I/O plug-in's nodes, called by its XSILoadPlugin in this order.
#pragma once

#include "xsi/sdk.h"

XSI::CStatus VLX_FieldIO_Register(XSI::PluginRegistrar& reg);
XSI::CStatus VLX_PackedVDBIO_Register(XSI::PluginRegistrar& reg);
