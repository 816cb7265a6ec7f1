// What vlxhost sets up at its start, before any thread, for the process's limits (the plug-ins
// load under tools/load_guard).
#pragma once

namespace vlxhost {

// Limits the off-screen GL library's threads for the process's limits
// (dravcore::limitGLLibraryThreads: under a binding one the views render on the thread that
// draws them) and says so in one line on stderr. (malloc's arenas are bounded by the tools'
// common start.)
void applyStartLimits();

}  // namespace vlxhost
