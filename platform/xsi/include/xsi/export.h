// Symbol visibility of the host SDK stand-in, and the macro plug-ins put on the entry points
// the host looks up by name.
#pragma once

// Everything libxsi_host.so offers to plug-ins and hosts. The tree builds with hidden
// visibility by default, so each SDK class and function carries this.
#define XSI_API __attribute__((visibility("default")))

// Put on every plug-in export the host resolves with dlsym: XSILoadPlugin, XSIUnloadPlugin,
// <Node>_Init/_Evaluate/_Term, <Command>_Init/_Execute.
#define XSI_PLUGIN_CALLBACK extern "C" __attribute__((visibility("default")))
