// An options argument or a key given as undefined throws: must fail to type-check.
import { optimizeZopfliPng, optimizeZopfliPngSync } from 'tightpng';

optimizeZopfliPngSync(Buffer.alloc(0), undefined);
void optimizeZopfliPng(Buffer.alloc(0), { iterations: undefined });
