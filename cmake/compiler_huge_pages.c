/* Preloaded into the compiler, the assembler and the linker while the
 * project builds. GCC takes its collected memory from the system in 2 MB
 * anonymous mappings and touches it page by page; on a virtual machine a
 * page fault costs some 15 us, and a large test file's compile takes over
 * 200 000 of them. Asking for transparent huge pages on such mappings turns
 * 512 faults into one. Nothing else changes: the mapping, its contents and
 * the program's results are the same. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off)
{
    static void* (*next)(void*, size_t, int, int, int, off_t);
    if (!next)
        next = (void* (*)(void*, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
    void* p = next(addr, len, prot, flags, fd, off);
    if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && len >= (2u << 20))
        (void)madvise(p, len, MADV_HUGEPAGE);
    return p;
}
