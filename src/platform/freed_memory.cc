#include "freed_memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tightpng {

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  // Every arena, not only the calling thread's: the job's helpers have exited
  // and their arenas wait, full of free chunks, for the next thread.
  malloc_trim(0);
#endif
}

}  // namespace tightpng
