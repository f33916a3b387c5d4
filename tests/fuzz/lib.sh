# Shared by tests/fuzz/run and tests/fuzz/smoke (sourced, not run).

fuzz_src=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fuzz_targets=(cron output_pattern layout query cookie headers multipart router config token)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for s in /usr/lib/llvm-16/bin/llvm-symbolizer /usr/bin/llvm-symbolizer-16 /usr/bin/llvm-symbolizer; do
  if [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$s}; break; fi
done

# fuzz_one BUILD_DIR TARGET SECONDS WORK_DIR: replays the regression inputs,
# then fuzzes for SECONDS from the seed corpus (new inputs go to WORK_DIR,
# crashes to WORK_DIR/crash-*). Returns non-zero on any failure.
fuzz_one() {
  local build=$1 t=$2 secs=$3 work=$4
  local bin=$build/tests/fuzz/fuzz_$t
  local regressions=$fuzz_src/regressions/$t
  mkdir -p "$work/corpus"
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    if ! "$bin" "$regressions"/* >"$work/regressions.log" 2>&1; then
      echo "fuzz $t: a regression input fails again:" >&2
      tail -n 30 "$work/regressions.log" >&2
      return 1
    fi
  fi
  # Whole requests must be able to pass the server's 16 KiB header limit.
  local max_len=8192
  [ "$t" = headers ] && max_len=20480
  local dict=()
  [ -f "$fuzz_src/dict/$t.dict" ] && dict=(-dict="$fuzz_src/dict/$t.dict")
  if ! "$bin" "$work/corpus" "$fuzz_src/corpus/$t" "${dict[@]}" -max_total_time="$secs" \
      -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$work/" >"$work/fuzz.log" 2>&1; then
    echo "fuzz $t: FAILED; input kept in $(ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* \
      "$work"/oom-* 2>/dev/null | head -n 1)" >&2
    grep -E 'ERROR|property|runtime error|#[0-9]+ ' "$work/fuzz.log" | head -n 25 >&2
    return 1
  fi
  local runs
  runs=$(awk '/stat::number_of_executed_units/{print $2}' "$work/fuzz.log")
  echo "fuzz $t: ok, ${runs:-?} runs in ${secs}s, corpus $(ls "$work/corpus" | wc -l) new inputs"
}
