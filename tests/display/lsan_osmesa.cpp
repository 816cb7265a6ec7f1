// The off-screen rasteriser keeps a drawing buffer per surface a context was made current
// on and never frees them: those allocations are its own, not ours. The leak checker reads
// this list when the program runs under it; elsewhere nothing calls it.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libOSMesa.so\n";
}

// The rasteriser is loaded at run time and leaves a stale entry in the dynamic thread-local
// storage the leak checker walks, which crashes the checker after the tests have passed; so
// thread-local storage is not one of its roots in these programs (which can only add reports,
// never hide a leak).
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() { return "use_tls=0"; }
