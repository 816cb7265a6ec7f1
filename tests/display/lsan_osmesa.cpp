// The off-screen rasteriser keeps a drawing buffer per surface a context was made current
// on and never frees them: those allocations are its own, not ours. The leak checker reads
// this list when the program runs under it; elsewhere nothing calls it.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libOSMesa.so\n";
}
