# What the fuzz scripts share, sourced from the tree's root after `set -euo pipefail`:
#   fuzz_build TARGET...
#     configures the clang build (libFuzzer, address and undefined-behaviour sanitizers, the
#     VLX_DCHECK checks; -O1 with line tables, as the sanitizer builds) in $FUZZ_BUILD and
#     builds the targets. With VLX_FUZZ_BUILT=1 it does nothing: the caller built every target
#     at once (the test command does).
#   fuzz_run TARGET MAX_LEN CORPUS_NAME SEED_DIR...
#     runs $FUZZ_BUILD/bin/TARGET for $FUZZ_SECONDS on the seeds, keeping the new inputs it
#     finds in $FUZZ_BUILD/fuzz/CORPUS_NAME-corpus; a crash leaves its input in
#     $FUZZ_BUILD/fuzz/ and fails the call.
#   fuzz_together NAME...
#     runs the named `fuzz_run` calls (shell functions of the caller) at once, each writing to a
#     log of its own, then prints the logs in order; fails when any of them failed.
FUZZ_SECONDS=${VLX_FUZZ_SECONDS:-60}
FUZZ_BUILD=${VLX_FUZZ_BUILD:-build-fuzz}

fuzz_build() {
  if [ "${VLX_FUZZ_BUILT:-0}" = "1" ]; then return 0; fi
  CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
        -DVLX_SANITIZE=fuzzer -DVLX_BUILD_BENCH=OFF -DVLX_DCHECKS=ON >/dev/null
  ninja -C "$FUZZ_BUILD" "$@"
}

fuzz_run() {
  local target=$1 max_len=$2 corpus="$FUZZ_BUILD/fuzz/$3-corpus"
  shift 3
  mkdir -p "$corpus"
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$FUZZ_BUILD/bin/$target" -max_total_time="$FUZZ_SECONDS" -max_len="$max_len" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$FUZZ_BUILD/fuzz/" "$corpus" "$@"
}

fuzz_together() {
  local logs="$FUZZ_BUILD/fuzz/logs" names=("$@") name i failed=() pids=()
  mkdir -p "$logs"
  for name in "${names[@]}"; do
    "$name" >"$logs/$name.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed+=("${names[$i]}")
  done
  for name in "${names[@]}"; do cat "$logs/$name.log"; done
  if [ ${#failed[@]} -ne 0 ]; then
    echo "== fuzz: failed: ${failed[*]} (logs in $logs)" >&2
    return 1
  fi
}
