// The main plug-in's node helpers (node definitions, port readers), compiled into this
// plug-in as well: each plug-in carries its own hidden copy, as it does of the framework.
#include "nodes/node_helpers.cpp"  // NOLINT(bugprone-suspicious-include)
