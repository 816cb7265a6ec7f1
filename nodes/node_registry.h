// The Register functions of the plug-in's nodes, called by XSILoadPlugin in a fixed order.
#pragma once

#include "xsi/sdk.h"

XSI::CStatus VLX_Field_Register(XSI::PluginRegistrar& reg);
