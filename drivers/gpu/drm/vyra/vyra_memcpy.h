// Copies out of write-combined memory (buffers seen through the aperture,
// stolen memory) with the processor's streaming loads, which fetch a whole
// 16-byte line where ordinary loads crawl. Probe turns them on once, when
// the processor has SSE4.1 and runs on bare metal; every caller keeps its
// own plain copy for when they decline.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

// Turns the streaming-load copies on when the processor can do them.
void vyra_memcpy_setup_early(vyra_device* dev);

// Whether the streaming-load copies are on.
bool vyra_has_memcpy_from_wc();

// Copies len bytes when the destination, the source and len are all
// multiples of 16 and the copies are on (true); otherwise copies nothing
// (false).
[[nodiscard]] bool vyra_copy_from_wc_mem(void* dst, const void* src, usize len);

// Copies len bytes from a source of any alignment; the caller has checked
// vyra_has_memcpy_from_wc(). The source must be readable up to the next
// 16-byte boundary of its end (an aligned 16-byte line never crosses a
// page); nothing past dst + len is written.
void vyra_copy_from_wc_unaligned(void* dst, const void* src, usize len);

}  // namespace vmod
