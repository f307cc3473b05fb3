'use strict';
// The command-line peers of the benchmarks, from the distribution.
const { execFileSync, spawnSync } = require('child_process');

const APT_TOOLS = { zopflipng: 'zopfli', optipng: 'optipng', advpng: 'advancecomp', pngcrush: 'pngcrush' };

// The command-line peers come from the distribution; installed here when
// missing. `tools` maps each command to its package.
function ensureTools(tools = APT_TOOLS) {
  const missing = Object.entries(tools).filter(([cmd]) => spawnSync('sh', ['-c', `command -v ${cmd}`]).status !== 0);
  if (missing.length === 0) return;
  const packages = [...new Set(missing.map(([, pkg]) => pkg))];
  if (process.getuid && process.getuid() !== 0) {
    throw new Error(`bench needs ${missing.map(([c]) => c).join(', ')}: apt-get install ${packages.join(' ')}`);
  }
  console.log(`installing ${packages.join(' ')} with apt-get`);
  execFileSync('apt-get', ['update', '-qq'], { stdio: 'inherit' });
  execFileSync('apt-get', ['install', '-y', '-qq', ...packages], { stdio: 'inherit', env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' } });
}

module.exports = { ensureTools };
