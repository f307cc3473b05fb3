#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer
# (zopfli and LodePNG included) into build-sanitize and runs the whole test
# suite against it, with leak detection on.
set -euo pipefail
cd "$(dirname "$0")/../.."

node deps/fetch.js
# zopfli's match finder reads size_t through unaligned pointers on purpose
# (lz77.c, GetMatch), which x86-64 allows: the alignment check is left out.
flags="-g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize=alignment -fno-sanitize-recover=undefined"
npx cmake-js compile --out build-sanitize --CDTIGHTPNG_EXTRA_FLAGS="$flags" >/dev/null

export TIGHTPNG_ADDON_PATH="$PWD/build-sanitize/Release/tightpng.node"
# node is not built with the sanitizers, so their runtimes are preloaded.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
# allocator_may_return_null: a failed allocation returns null as it does
# without the sanitizer (LodePNG reserves what an image header declares and
# copes with a refusal); by default ASan would abort instead.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export LSAN_OPTIONS="suppressions=$PWD/test/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# At most two test files at once (one on two cores), whatever the core count:
# each job takes every core, and the exit-time tests' bounds hold only while
# the machine is not oversubscribed many times over.
test_concurrency() { local n; n=$(nproc); [ "$n" -gt 2 ] && echo 2 || echo 1; }
exec node --test --test-concurrency="${SANITIZER_TEST_CONCURRENCY:-$(test_concurrency)}" test/*.test.js
