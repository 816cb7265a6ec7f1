// How vlxhost, vlxrender and vlxrender_makefog start, before they read their command line,
// start a thread or load a library.
#pragma once

namespace vlxtools {

// Run first in main: a run stopped by SIGHUP, SIGINT, SIGQUIT or SIGTERM removes the
// temporaries of its writes in flight (dravcore::removeTemporariesOnTermination); SIGXFSZ is
// ignored, so that a write past the file-size limit (ulimit -f) fails with EFBIG like any
// failed write (its line, its temporary removed) instead of ending the process in the middle
// of it; malloc's arenas are bounded under an address-space limit (dravcore::boundMallocArenas).
void startTool();

}  // namespace vlxtools
