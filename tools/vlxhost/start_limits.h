// What vlxhost sets up at its start, before any thread, for the process's limits (the plug-ins
// load under tools/load_guard).
#pragma once

namespace vlxhost {

// When the user's thread limit leaves a share of threads (dravcore::threadShareForUser) below
// what the off-screen GL library would start for each view (one per CPU), sets LP_NUM_THREADS
// to 0 (the views render on the thread that draws them), unless the user set it; so it does
// when an eighth of the address-space limit holds fewer thread stacks than one per CPU. Says so
// in one line on stderr. (malloc's arenas are bounded by the tools' common start.)
void applyStartLimits();

}  // namespace vlxhost
