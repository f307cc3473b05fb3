// A wrong option type: must fail to type-check.
import { optimizeZopfliPngSync } from 'tightpng';

optimizeZopfliPngSync(Buffer.alloc(0), { iterations: '5' });
