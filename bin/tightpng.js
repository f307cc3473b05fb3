#!/usr/bin/env node
'use strict';
// tightpng [options] <file|dir>...: the command; its parts are in lib/cli/.
require('../lib/cli/run').main();
