// What vlxhost sets up at its start, before any thread, for the process's limits.
#pragma once

namespace vlxhost {

// Bounds malloc's arenas under an address-space limit (dravcore::boundMallocArenas) and, when
// the user's thread limit leaves fewer threads than the off-screen GL library would start for
// its views (one per CPU), sets LP_NUM_THREADS to its share of them (0: the views render on
// the thread that draws), unless the user set it; says so in one line on stderr.
void applyStartLimits();

}  // namespace vlxhost
