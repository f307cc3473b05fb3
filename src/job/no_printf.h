// Force-included into zopfli's optimiser source. The standard headers that
// file reaches are included first (libstdc++'s <cstdio> undefines a printf
// macro each time it is first included), so the macro below only turns that
// file's printf calls (its verbose reports and its "Encoding error" line)
// into nothing: a library never writes into its host's standard output.
// Failures still come back as status codes.
#include <stdio.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>
#define printf(...) ((void)0)
