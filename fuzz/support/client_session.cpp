/*
 * Plays each input as one client's session on the serving thread: requests until the bytes or the
 * count run out, then release and drain. The machine must be started first. Tagged words in a
 * buffer can be turned into host addresses.
 */
#include "fuzz/support/client_session.h"

#include "gem/gem_support.h"

#include <vyra515/zuv_client.h>

#include <cstring>

namespace fuzz {

namespace {
// The client code a program's end sends.
constexpr u32 code_client_release = 60;
constexpr u64 link_tag = 0xa5a5000000000000ull;
constexpr u64 link_tag_mask = 0xffffffff00000000ull;
constexpr u64 link_offset_mask = 0xffff;
}  // namespace

void client_program_start(const std::function<void()>& setup)
{
    machine_start(small_pc(), setup);
    warnings_are_findings();
}

void serve_client_session(vmod::drm_dev* dev, const u8* data, size_t size, int most_requests,
                          void (*one_request)(input_reader&))
{
    serve([&] {
        input_reader in(data, size);
        for (int i = 0; i < most_requests && !in.empty(); i++)
            one_request(in);
        // Released and drained inside the job, so serve() counts free pages only afterwards.
        vmod::zuv_service_request release = {0, code_client_release, 0, 0, 0, 0};
        (void)vmod::zuv_drm_client_request(dev, &release);
        gem_test::gem_state_drain(vmod::container_of(dev, &vmod::vyra_device::drm));
    });
}

void resolve_links(u8* at, u32 len)
{
    for (u32 off = 0; off + 8 <= len; off += 4) {
        u64 v;
        std::memcpy(&v, at + off, 8);
        if ((v & link_tag_mask) != link_tag)
            continue;
        // The modulus lets a link point up to 63 bytes past the buffer: with len 16, offset 72
        // stays 72, while 80 wraps to 0.
        u64 addr = vmod::host_addr(at + static_cast<u32>(v & link_offset_mask) % (len + 64));
        std::memcpy(at + off, &addr, 8);
    }
}

}  // namespace fuzz
