# The command line every shell script of the tree answers alike, sourced after `set -euo pipefail`:
#   usage_answer MAX_ARGS "$@"
# answers --help or -h with the calling script's header comment (exit 0) and refuses any other
# option, or more than MAX_ARGS other arguments, with that text on stderr (exit 2), before the
# script does anything. Options the script takes itself are listed in USAGE_OPTIONS (separated
# by spaces), set before the call.

# TEXT (an argument, a variable's value, a path) as a line shows outside text: a control byte
# (an escape) as '?', a byte past ASCII as \xNN, at most LONGEST bytes (64 unless given; a
# path's 4096) with "..." after them:  shown_text TEXT [LONGEST]
shown_text() {
  local LC_ALL=C
  local text="$1" longest="${2:-64}" shown="" c code i
  for ((i = 0; i < ${#text} && i < longest; i++)); do
    c="${text:i:1}"
    printf -v code '%d' "'$c"
    ((code < 0)) && code=$((code + 256))
    if ((code < 32 || code == 127)); then
      shown+="?"
    elif ((code < 128)); then
      shown+="$c"
    else
      printf -v c '\\x%02x' "$code"
      shown+="$c"
    fi
  done
  ((${#text} > longest)) && shown+="..."
  printf '%s' "$shown"
}

# The comment lines after the "#!" line, up to the first line that is not one.
usage_header() {
  awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"
}

usage_answer() {
  local max=$1 values=0 arg
  shift
  for arg in "$@"; do
    case "$arg" in -h | --help) usage_header; exit 0 ;; esac
  done
  for arg in "$@"; do
    case "$arg" in
      -?*)
        if [[ " ${USAGE_OPTIONS:-} " != *" $arg "* ]]; then
          echo "$(basename "$0"): unknown option $(shown_text "$arg")" >&2
          usage_header >&2
          exit 2
        fi
        ;;
      *)
        values=$((values + 1))
        if [ "$values" -gt "$max" ]; then
          echo "$(basename "$0"): too many arguments ($(shown_text "$arg"))" >&2
          usage_header >&2
          exit 2
        fi
        ;;
    esac
  done
}
