#!/usr/bin/env bash
# Builds the module with ThreadSanitizer (zopfli, LodePNG and libpng
# included) into build-tsan and runs the test suite against it: any data
# race in the job, its helper threads or the calls fails the run. Tests that
# compare sizes rather than threads skip themselves here (SIZES_NOT_THREADS in
# test/harness.js); the plain and the ASan/UBSan runs check them.
set -euo pipefail
cd "$(dirname "$0")/../.."

node deps/fetch.js
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=thread"
npx cmake-js configure --out build-tsan --CDTIGHTPNG_EXTRA_FLAGS="$flags" >/dev/null
npx cmake-js build --out build-tsan >/dev/null

export TIGHTPNG_ADDON_PATH="$PWD/build-tsan/Release/tightpng.node"
# node is not built with the sanitizer, so its runtime is preloaded; its
# shadow memory needs the address layout without the kernel's extra
# randomisation, hence setarch -R.
export LD_PRELOAD="$(gcc -print-file-name=libtsan.so)"
# allocator_may_return_null: a refused allocation (the hostile tests declare
# huge images) returns null, as without the sanitizer.
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:report_signal_unsafe=0:allocator_may_return_null=1:suppressions=$PWD/test/sanitize/tsan.supp"
# The suite's own command (package.json's test script) without npm and its
# shell in between, which the preloaded runtime may crash.
# At most two test files at once, whatever the core count (see test-sanitize.sh).
test_concurrency() { local n; n=$(nproc); [ "$n" -gt 2 ] && echo 2 || echo 1; }
exec setarch "$(uname -m)" -R node --test --test-concurrency="${SANITIZER_TEST_CONCURRENCY:-$(test_concurrency)}" test/*.test.js
