#!/usr/bin/env bash
# Runs scripts/test/memcheck-workload.js under valgrind's memcheck and fails on any
# invalid read or write, or any definitely lost block, that involves the module.
set -euo pipefail
cd "$(dirname "$0")/../.."

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# Node's JIT and its own start-up confuse memcheck in ways unrelated to the
# module; only records whose stacks pass through tightpng.node count.
valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
  --suppressions=test/sanitize/valgrind.supp \
  --num-callers=40 --log-file="$log" node scripts/test/memcheck-workload.js
node - "$log" <<'JS'
const text = require('fs').readFileSync(process.argv[2], 'utf8');
const records = text.split(/\n==\d+== \n/).filter((r) => /tightpng\.node/.test(r));
const bad = records.filter((r) => /Invalid (read|write)|definitely lost|uninitialised|Mismatched free|Invalid free/.test(r));
const summary = text.match(/ERROR SUMMARY: .*/) || ['ERROR SUMMARY: ?'];
const lost = text.match(/definitely lost: .*/) || ['definitely lost: ?'];
console.log(`valgrind: ${summary[0]}; ${lost[0]} (process-wide)`);
console.log(`valgrind: ${bad.length} problems involving tightpng.node`);
for (const r of bad.slice(0, 5)) console.log(r);
process.exit(bad.length ? 1 : 0);
JS
