#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on zopfli, LodePNG and the job) and runs each for
# the given number of seconds: npm run fuzz -- 300. Further arguments name the
# targets to run (optimize, verify, threads); all three by default.
# FUZZ_FORKS=N runs N fuzzing processes per target.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${1:-60}"
shift || true
targets=("$@")
[ $# -gt 0 ] || targets=(optimize verify threads)
forks="${FUZZ_FORKS:-1}"
out=build-fuzz

# clang with libFuzzer's runtime, from the distribution when missing (as root).
fuzzer_works() {
  echo 'int LLVMFuzzerTestOneInput(const char *d, unsigned long n) { return 0; }' |
    clang -fsanitize=fuzzer -x c - -o /dev/null >/dev/null 2>&1
}
if ! fuzzer_works; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev >/dev/null \
      || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev >/dev/null; }
  fi
  fuzzer_works || { echo "the fuzz targets need clang with libFuzzer: apt-get install clang libclang-rt-14-dev" >&2; exit 1; }
fi

node deps/fetch.js
inc="$(node -p "require('node-api-headers').include_dir + ';' + require('node-addon-api').include_dir")"
# zopfli's match finder compares 8 bytes at a time through unaligned size_t
# loads on purpose (lz77.c, GetMatch); x86-64 allows them, so the alignment
# check alone is left out.
flags="-g -fsanitize=address,undefined -fno-sanitize=alignment -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTIGHTPNG_FUZZ=ON -DTIGHTPNG_EXTRA_FLAGS="$flags" -DCMAKE_JS_INC="$inc" >/dev/null
cmake --build "$out" --parallel --target fuzz_optimize fuzz_verify fuzz_threads >/dev/null

mkdir -p "$out/artifacts"
node fuzz/make-seeds.js fuzz/corpus-optimize fuzz/corpus-verify fuzz/corpus-threads
pids=()
for target in "${targets[@]}"; do
  args=(-max_total_time="$seconds" -rss_limit_mb=4096 -timeout=60 -artifact_prefix="$out/artifacts/$target-")
  [ "$forks" -gt 1 ] && args+=(-fork="$forks" -ignore_crashes=0)
  "$out/fuzz_$target" "${args[@]}" "fuzz/corpus-$target" >"$out/fuzz_$target.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for target in "${targets[@]}"; do
  echo "== fuzz_$target"
  grep -E '^#[0-9]+' "$out/fuzz_$target.log" | tail -n 1 || true
  grep -E 'ERROR|SUMMARY|crash-|timeout-|oom-' "$out/fuzz_$target.log" | head -n 5 || true
done
exit "$status"
