// The streaming-load copies out of write-combined memory.
#include "drivers/gpu/drm/vyra/vyra_memcpy.h"

#include <vantu/cpu.h>
#include <vantu/cpuinfo.h>
#include <vantu/fpu.h>
#include <vantu/string.h>

namespace vmod {

namespace {

constexpr usize wc_line = 16;
constexpr usize wc_pass = 64;

// Written once at probe, before anything copies.
bool wc_streaming_on;

bool wc_line_aligned(uptr v) { return (v & (wc_line - 1)) == 0; }

// Whole 16-byte lines from an aligned source into an aligned destination:
// four independent loads a pass while they last.
void wc_copy_lines_aligned(u8* dst, const u8* src, usize lines)
{
    for (; lines >= 4; lines -= 4, dst += wc_pass, src += wc_pass)
        cpu_stream_copy64(dst, src);
    for (; lines; lines--, dst += wc_line, src += wc_line)
        cpu_stream_copy16(dst, src);
}

void wc_copy_lines_unaligned(u8* dst, const u8* src, usize lines)
{
    for (; lines >= 4; lines -= 4, dst += wc_pass, src += wc_pass)
        cpu_stream_copy64_unaligned(dst, src);
    for (; lines; lines--, dst += wc_line, src += wc_line)
        cpu_stream_copy16_unaligned(dst, src);
}

}  // namespace

void vyra_memcpy_setup_early(vyra_device*)
{
    if (zuv_cpu_has_feature(cpu_feature_sse4_1) && !zuv_cpu_has_feature(cpu_feature_hypervisor))
        wc_streaming_on = true;
}

bool vyra_has_memcpy_from_wc() { return wc_streaming_on; }

bool vyra_copy_from_wc_mem(void* dst, const void* src, usize len)
{
    if (!wc_line_aligned(reinterpret_cast<uptr>(dst) | reinterpret_cast<uptr>(src) | len))
        return false;
    if (!wc_streaming_on)
        return false;
    if (!len)
        return true;
    kernel_fpu_guard fpu;
    wc_copy_lines_aligned(static_cast<u8*>(dst), static_cast<const u8*>(src), len / wc_line);
    return true;
}

void vyra_copy_from_wc_unaligned(void* dst, const void* src, usize len)
{
    auto* d = static_cast<u8*>(dst);
    auto* s = static_cast<const u8*>(src);
    uptr misalign = reinterpret_cast<uptr>(s) & (wc_line - 1);
    if (misalign) {
        usize head = wc_line - misalign;
        if (head > len)
            head = len;
        memcpy(d, s, head);
        d += head;
        s += head;
        len -= head;
    }
    if (!len)
        return;
    kernel_fpu_guard fpu;
    wc_copy_lines_unaligned(d, s, len / wc_line);
    usize tail = len % wc_line;
    if (tail) {
        // The last line is loaded whole, but only its first bytes are
        // wanted: nothing is stored past the end of the destination.
        alignas(16) u8 line[wc_line];
        usize done = len - tail;
        cpu_stream_copy16(line, s + done);
        memcpy(d + done, line, tail);
    }
}

}  // namespace vmod
