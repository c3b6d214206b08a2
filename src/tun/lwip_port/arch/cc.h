/* Compiler and platform glue for the packet engine's lwIP build (Linux, glibc). */
#ifndef TRELM_LWIP_ARCH_CC_H
#define TRELM_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1

/* lwIP's internal checks: a failed one is a fault in the stack's use, so stop loudly. */
#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                                     \
  do {                                                                              \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                                        \
  } while (0)

#define LWIP_RAND() ((u32_t)random())

#endif
