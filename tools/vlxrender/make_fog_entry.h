// The entry of the library that builds and writes vlxrender_makefog's fog volume, which the
// program opens under the load guard: OpenVDB's libraries start threads while they load.
#pragma once

// The name the program looks up in the library.
#define VLX_MAKE_FOG_ENTRY "vlxMakeFogVolume"

// Writes `out`: an n^3 float grid `name` (class fog volume) holding a soft ball of radius 1
// around the origin with layered ripples, voxel size 2 / n. Returns the program's exit status
// (0 written, 1 not), after its line on stderr.
using makeFogVolume_t = int (*)(const char* out, int n, const char* name);
