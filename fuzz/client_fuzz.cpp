// A host program's requests to the "DISPLAY" service's client dispatcher:
// every client code (the core codes, the driver's ioctl window, the dumb
// buffer codes) with a record of arbitrary bytes and size, placed where a
// broken or hostile program may place it: at the end of its mapped memory
// (a longer read runs into an unmapped page), on a page it may only read,
// at a kernel address, or nowhere. The records go through the machine's
// checked copies, which refuse what a program may not touch. Each input
// is one program's session: its client is given up at the end, as a
// program that ends does.
#include "fuzz/support/client_session.h"

#include "display/display_support.h"
#include "gem/gem_support.h"
#include "support/user_memory.h"

#include "drivers/gpu/drm/vyra/intel_memory_region.h"

#include <drm/drm_print.h>
#include <vantu/slab.h>
#include <vyra515/zuv_client.h>

#include <cstring>

using namespace vmod;

namespace {

drm_dev* client_dev;

// The program's record area: mapped, then a page that is not.
constexpr u32 record_area_bytes = 2 * host_page_size;
u8* record_area;
u8* read_only_page;
u8* kernel_buffer;

// Codes outside the driver's ioctl window, which the input picks from.
constexpr u32 client_codes[] = {20, 21, 22, 23, 24, 25, 33, 44, 46, 59, 60, 61, 62, 63, 178, 179, 180};
constexpr u32 window_first = 64, window_size = 96;

// The number of requests one input may make.
constexpr int requests_per_input = 64;

void client_setup()
{
    fuzz::debug_on(DRM_DBG_CAT_CORE);
    // The driver's device with its GEM set up and the pipes' CRTCs, as the
    // driver's load leaves them for its requests.
    if (drm_subsystem_init())
        fuzz::finding("the DRM core did not start");
    vyra_device* dev = display_test::new_display_device();
    if (!dev)
        fuzz::finding("no driver device");
    display_test::create_crtcs(dev);
    if (!gem_test::gem_state_setup(dev) || gpu_memory_regions_probe(dev))
        fuzz::finding("GEM set-up failed");
    client_dev = &dev->drm;
    record_area = user_buffer(fuzz::machine(), record_area_bytes);
    u8 zeros[64] = {};
    read_only_page = user_read_only_page(fuzz::machine(), zeros, sizeof zeros);
    kernel_buffer = static_cast<u8*>(kzalloc(host_page_size, ALLOC_KERNEL));
    if (!kernel_buffer)
        fuzz::finding("no kernel buffer");
}

// One request: a code byte (bit 7: the driver's window, else the table),
// a placement byte (bits 2:0: 0-4 the end of the record area, 5 no record,
// 6 a kernel address, 7 the read-only page; bit 7: a 32-bit size follows,
// else a 16-bit one), the size, then the record's bytes.
void one_request(fuzz::input_reader& in)
{
    u8 pick = in.byte();
    u32 code = pick & 0x80 ? window_first + (pick & 0x7f) % window_size : client_codes[pick % std::size(client_codes)];
    u8 place = in.byte();
    u32 size = place & 0x80 ? in.word32() : in.word16();

    host_addr_t input = 0;
    switch (place & 7) {
    case 5:
        break;
    case 6:
        input = host_addr(kernel_buffer);
        break;
    case 7:
        input = host_addr(read_only_page);
        break;
    default: {
        u32 placed = size < record_area_bytes ? size : record_area_bytes;
        u8* at = record_area + record_area_bytes - placed;
        size_t got;
        const u8* bytes = in.take(placed, &got);
        std::memcpy(at, bytes, got);
        std::memset(at + got, 0, placed - got);
        input = host_addr(at);
        break;
    }
    }
    zuv_service_request req = {0, code, input, size, 0, 0};
    if (!zuv_client_code_accepted(code))
        fuzz::finding("a client code was not accepted: " + std::to_string(code));
    (void)zuv_drm_client_request(client_dev, &req);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::client_program_start(client_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::serve_client_session(client_dev, data, size, requests_per_input, one_request);
    return 0;
}
