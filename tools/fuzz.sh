#!/usr/bin/env bash
# Runs the fuzzing harnesses (built by ./build.sh into build/fuzz/fuzzers/).
#
#   tools/fuzz.sh [HARNESS...]                  the long run: 1 M executions of each harness
#   tools/fuzz.sh --runs N [HARNESS...]         N executions each
#   tools/fuzz.sh --short HARNESS...            the tests' short run: a fixed seed, a few thousand
#                                               executions over the committed corpus, nothing kept
#   tools/fuzz.sh --seeds                       rewrites fuzz/corpus/ from the tests' scenarios
#
# No HARNESS: all of them. The long run keeps what it finds new in build/fuzz/corpus/<harness>/
# (beside the committed fuzz/corpus/<harness>/), its log in build/fuzz/logs/<harness>.log, and any
# crashing input in build/fuzz/findings/; it ends with one line per harness: executions, findings.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
mode=long
runs=1000000
harnesses=()
while [ $# -gt 0 ]; do
  case "$1" in
    --short) mode=short ;;
    --seeds) mode=seeds ;;
    --runs) runs="$2"; shift ;;
    --build) build="$2"; shift ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) harnesses+=("$1") ;;
  esac
  shift
done
fuzzers="$build/fuzzers"

if [ "$mode" = seeds ]; then
  # The scripts the tests send to varnhost, saved as they go, become the corpus.
  scripts="$(mktemp -d)"
  trap 'rm -rf "$scripts"' EXIT
  VARN_SAVE_SCRIPTS="$scripts" "$root/build/tests/deliverable_tests" >/dev/null 2>&1 || true
  python3 "$root/fuzz/seeds.py" --scripts "$scripts" --dist "$root/dist" --corpus "$root/fuzz/corpus" \
    --boards "$build/generated/varn/board_files.inc"
  exit 0
fi

if [ ${#harnesses[@]} -eq 0 ]; then
  for f in "$fuzzers"/*_fuzzer; do harnesses+=("$(basename "$f")"); done
fi

# Leaks are findings; a call that runs on is one after 30 s; a harness may not grow beyond 2 GB.
# A single allocation above 64 MB fails inside the driver harnesses, as on a small target (the
# drivers take what they are given: no setting is validated, and a buffer that cannot be had
# converts nothing); see fuzz/driver_fuzzer.cpp.
options=(-seed=1 -timeout=30 -rss_limit_mb=2048 -print_final_stats=1)
status=0
for h in "${harnesses[@]}"; do
  exe="$fuzzers/$h"
  seeds="$root/fuzz/corpus/$h"
  dict="$root/fuzz/$h.dict"
  [ -x "$exe" ] || { echo "fuzz: no harness $exe (run ./build.sh)" >&2; exit 2; }
  extra=()
  [ -f "$dict" ] && extra+=(-dict="$dict")
  # A harness without committed seeds (a new board's) starts from an empty corpus.
  corpora=()
  [ -d "$seeds" ] && corpora+=("$seeds")
  if [ "$mode" = short ]; then
    # Every corpus file once, then a fixed number of mutations of them: seconds per harness.
    work="$(mktemp -d)"
    log="$work/log"
    short=4000
    # Each script loads its driver (the system loader runs in a child first): far fewer per second.
    [ "$h" = varnhost_script_fuzzer ] && short=1000
    if ! "$exe" "${options[@]}" "${extra[@]}" -runs=$short -max_total_time=20 -artifact_prefix="$work/" \
         "$work" "${corpora[@]}" >"$log" 2>&1; then
      cat "$log" >&2
      echo "fuzz: $h: a finding (input above)" >&2
      status=1
    else
      grep -E '^Done [0-9]+ runs' "$log" | sed "s/^/$h: /"
    fi
    rm -rf "$work"
    continue
  fi
  mkdir -p "$build/corpus/$h" "$build/logs" "$build/findings"
  log="$build/logs/$h.log"
  if "$exe" "${options[@]}" "${extra[@]}" -runs="$runs" -artifact_prefix="$build/findings/$h-" \
       "$build/corpus/$h" "${corpora[@]}" >"$log" 2>&1; then
    found=0
  else
    found=1
    status=1
  fi
  executions=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  echo "$h: $executions executions, $found findings (log $log)"
done
exit $status
