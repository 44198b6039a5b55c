// The runtime's pseudo-random generator: a 64-bit xorshift seeded from the
// time-stamp counter. Fills mix in a fresh counter reading, so they differ
// from run to run; nothing here is fit for secrets.
#pragma once

#include <vantu/types.h>

namespace vmod {

// Advances the generator; the new 64-bit state.
u64 zuv_random_next();
// The low 32 bits of the next state.
inline u32 zuv_random_u32() { return static_cast<u32>(zuv_random_next()); }

// Fills length bytes of buffer.
void zuv_random_fill(void* buffer, u32 length);
inline void zuv_random_bytes(void* buffer, u32 length) { zuv_random_fill(buffer, length); }
// The same; returns the count filled (always length).
u32 zuv_random_fill_len(void* buffer, u32 length);

// The generator is ready from the start: -EALREADY, so the caller runs its
// follow-up at once.
struct random_ready_callback;
int random_ready_callback_add(random_ready_callback* callback);

}  // namespace vmod
