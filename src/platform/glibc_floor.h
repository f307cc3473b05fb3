/* Force-included into every source of the portable prebuild (see
   CMakeLists.txt): binds the oldest versions of the glibc symbols whose
   versions newer glibc releases raised, so that the module loads on glibc
   2.17 and newer. log, log2 and pow got new versions in 2.29 (faster, same results);
   the thread functions moved from libpthread into libc in 2.34. (fstatat,
   a symbol of its own only since 2.33, is reached through its system call:
   see src/node/posix/directory_handles.cc.) */
#if defined(__linux__)
#include <features.h>
#endif
#if defined(__GLIBC__) && defined(__x86_64__)
#define TIGHTPNG_OLD_GLIBC "GLIBC_2.2.5"
#elif defined(__GLIBC__) && defined(__aarch64__)
#define TIGHTPNG_OLD_GLIBC "GLIBC_2.17"
#endif
#ifdef TIGHTPNG_OLD_GLIBC
__asm__(".symver log,log@" TIGHTPNG_OLD_GLIBC);
__asm__(".symver log2,log2@" TIGHTPNG_OLD_GLIBC);
__asm__(".symver pow,pow@" TIGHTPNG_OLD_GLIBC);
__asm__(".symver pthread_create,pthread_create@" TIGHTPNG_OLD_GLIBC);
__asm__(".symver pthread_detach,pthread_detach@" TIGHTPNG_OLD_GLIBC);
__asm__(".symver pthread_join,pthread_join@" TIGHTPNG_OLD_GLIBC);
#if defined(__x86_64__)
__asm__(".symver pthread_condattr_setclock,pthread_condattr_setclock@GLIBC_2.3.3");
#else
__asm__(".symver pthread_condattr_setclock,pthread_condattr_setclock@GLIBC_2.17");
#endif
#endif
