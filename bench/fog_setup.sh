# Shared set-up of the fog render benchmarks, sourced after `set -euo pipefail` with the
# benchmark's name as $1 and its build folder, when one is given, as $2: a scratch folder in the
# temporary folder (TMPDIR, else /tmp; removed on exit) holding the 128^3 fog .vdb, and the
# common view. Sets root, build, repeat, work, n, voxel, sigma (extinction per world unit), fov
# (vertical, vlxrender) and peer_fov (vdb_render's field of view, which spans the image width:
# the same view at 4:3).
bench_name="$1"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# REPEAT, a whole number from 1 to 1000 (3 when unset), and the build folder are refused in one
# line (exit 2) before any work; an empty value is refused as any other. The lines show the
# values by shown_text (scripts/lib/usage.sh, which the benchmark sources first).
repeat="${REPEAT-3}"
if ! [[ "$repeat" =~ ^[0-9]{1,4}$ ]] || ((10#$repeat < 1 || 10#$repeat > 1000)); then
  echo "$bench_name: REPEAT takes a whole number from 1 to 1000, not \"$(shown_text "$repeat")\"" >&2
  exit 2
fi
repeat=$((10#$repeat))
if (($# >= 2)) && [[ -z "$2" ]]; then
  echo "$bench_name: BUILD_DIR needs a folder, not \"\"" >&2
  exit 2
fi
[[ -d "${2:-$root/build}" ]] || { echo "$bench_name: the build folder $(shown_text "${2:-$root/build}" 4096) is not a folder" >&2; exit 2; }
build="$(cd "${2:-$root/build}" && pwd)"
# Each program of the tree a benchmark runs (vlxrender_makefog, and those the benchmark names in
# bench_programs before it sources this file) is named when the build folder lacks it.
for program in vlxrender_makefog ${bench_programs:-}; do
  [[ -x "$build/bin/$program" ]] || { echo "$bench_name: $(shown_text "$build/bin/$program" 4096) not found (build the tree first)" >&2; exit 1; }
done
work="$(mktemp -d "${TMPDIR:-/tmp}/vlx_bench_${bench_name}_XXXXXX")"
trap 'rm -rf "$work"' EXIT
# Every program the benchmark runs is a job of its own process group (run_job), waited for in the
# background, so that a stop (TERM, INT, HUP) sent to the script alone ends the job and all of its
# children (the peer renders the timing script starts) before the scratch folder is removed; the
# script then ends by that signal.
set -m
job=""
run_job() {
  "$@" <&0 &
  job=$!
  wait "$job"
}
stop_jobs() {
  if [[ -n "$job" ]]; then
    kill -TERM -- "-$job" 2>/dev/null || true
    # The job's children end with it (up to 5 s, then they are killed).
    for _ in {1..50}; do kill -0 -- "-$job" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$job" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  rm -rf "$work"
  trap - EXIT "$1"
  kill -"$1" $$
}
for signal in TERM INT HUP; do trap "stop_jobs $signal" "$signal"; done
cd "$work"
# The programs' own temporaries (vdb_render's copy of the fog, left behind when it cannot be
# written whole) go in the scratch folder too, and leave with it.
export TMPDIR="$work"

command -v vdb_render >/dev/null || { echo "$bench_name: vdb_render not found (openvdb-tools)" >&2; exit 1; }
run_job "$build/bin/vlxrender_makefog" fog.vdb 128 density || { echo "$bench_name: vlxrender_makefog could not write the fog" >&2; exit 1; }

n=128
voxel=$(python3 -c "print(2.0/$n)")
sigma=6.0
fov=40
peer_fov=$(python3 -c "import math; print(math.degrees(2*math.atan(640/480*math.tan(math.radians($fov/2)))))")
