// Marking memory unaddressable for the sanitizer build. The allocators
// poison what is free and unpoison what they hand out, so a use after free
// or a read past the requested size inside a module block is reported. In
// every other build the calls are empty.
#pragma once

#include <vantu/types.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's interface; module code cannot include its headers.
extern "C" void __asan_poison_memory_region(void const volatile* addr, vmod::usize size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, vmod::usize size);
extern "C" int __asan_address_is_poisoned(void const volatile* addr);
#endif

namespace vmod {

inline void kasan_poison(const volatile void* addr, usize size)
{
#if defined(__SANITIZE_ADDRESS__)
    __asan_poison_memory_region(addr, size);
#else
    (void)addr, (void)size;
#endif
}

inline void kasan_unpoison(const volatile void* addr, usize size)
{
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(addr, size);
#else
    (void)addr, (void)size;
#endif
}

// Whether the byte at addr is marked unaddressable; never in other builds.
inline bool kasan_is_poisoned(const volatile void* addr)
{
#if defined(__SANITIZE_ADDRESS__)
    return __asan_address_is_poisoned(addr) != 0;
#else
    (void)addr;
    return false;
#endif
}

}  // namespace vmod
