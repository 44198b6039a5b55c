// The module's writable data (gathered into one range at link time) as it
// was when the program started, put back whenever a new machine starts: each
// machine loads the module afresh, so nothing one machine left in the
// module's variables reaches the next.
#include "module_image.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" {
// Defined by the link of programs that carry the module; absent elsewhere.
extern char __vmod_state_start[] __attribute__((weak));
extern char __vmod_state_end[] __attribute__((weak));
}

namespace sim {

namespace {

std::vector<std::uint64_t>* g_image = nullptr;

size_t state_words()
{
    if (!__vmod_state_start || !__vmod_state_end)
        return 0;
    return static_cast<size_t>(__vmod_state_end - __vmod_state_start) / sizeof(std::uint64_t);
}

// The range holds the sanitizer's red zones between variables: copy it word
// by word outside the sanitizer's view.
__attribute__((no_sanitize_address)) void copy_words(volatile std::uint64_t* dst, const volatile std::uint64_t* src,
                                                     size_t n)
{
    for (size_t i = 0; i < n; i++)
        dst[i] = src[i];
}

// After the sanitizer has registered the module's variables (priority 99)
// and before any test or program code runs.
__attribute__((constructor(101))) void take_image()
{
    size_t n = state_words();
    if (!n)
        return;
    g_image = new std::vector<std::uint64_t>(n);
    copy_words(g_image->data(), reinterpret_cast<std::uint64_t*>(__vmod_state_start), n);
}

}  // namespace

void restore_module_image()
{
    if (g_image)
        copy_words(reinterpret_cast<std::uint64_t*>(__vmod_state_start), g_image->data(), g_image->size());
}

}  // namespace sim
