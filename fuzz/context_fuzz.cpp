// A host program's GEM context, address-space and query requests: creation
// with extension chains, parameter records (engine maps with their load
// balance and bond records, SSEU, address spaces, priorities), parameter
// reads, destroys, and query item arrays. Each request's record and what it
// points at lie in the program's memory, written from the input; a 64-bit
// value of the form 0xa5a5_0000_0000_oooo anywhere in the bytes becomes the
// address of byte oooo of those bytes, so the input can build chains and
// arrays (and links that point into the unmapped page after them). The
// records go through the machine's checked copies. Each input is one
// program's session: its client is given up at the end.
#include "fuzz/support/client_session.h"

#include "display/display_support.h"
#include "gem/gem_support.h"
#include "support/user_memory.h"

#include "drivers/gpu/drm/vyra/intel_memory_region.h"

#include <drm/drm_print.h>
#include <vyra515/zuv_client.h>

#include <cstring>

using namespace vmod;

namespace {

drm_dev* context_dev;

constexpr u32 area_bytes = 2 * host_page_size;
u8* area;

// The requests an input picks from: the driver's window codes of contexts,
// reset statistics, the query and address spaces, with their record sizes.
struct code_row {
    u32 code;
    u32 size;
};
constexpr code_row codes[] = {
    {64 + 45, 16},  // context create
    {64 + 46, 8},   // context destroy
    {64 + 50, 24},  // reset statistics
    {64 + 52, 24},  // context get parameter
    {64 + 53, 24},  // context set parameter
    {64 + 57, 16},  // query
    {64 + 58, 16},  // address space create
    {64 + 59, 16},  // address space destroy
};

constexpr int requests_per_input = 32;

void context_setup()
{
    fuzz::debug_on(DRM_DBG_CAT_CORE | DRM_DBG_CAT_DRIVER);
    if (drm_subsystem_init())
        fuzz::finding("the DRM core did not start");
    vyra_device* dev = display_test::new_display_device();
    if (!dev)
        fuzz::finding("no driver device");
    if (!gem_test::gem_state_setup(dev) || gpu_memory_regions_probe(dev))
        fuzz::finding("GEM set-up failed");
    gem_test::gt_running(dev);
    dev->caps.has_logical_contexts = true;
    context_dev = &dev->drm;
    area = user_buffer(fuzz::machine(), area_bytes);
}

// One request: a code byte, a 16-bit length, then that many bytes placed
// at the end of the program's area (the request's record first).
void one_request(fuzz::input_reader& in)
{
    const code_row& row = codes[in.byte() % std::size(codes)];
    u32 len = in.word16() % area_bytes;
    if (len < row.size)
        len = row.size;
    u8* at = area + area_bytes - len;
    size_t got;
    const u8* bytes = in.take(len, &got);
    std::memcpy(at, bytes, got);
    std::memset(at + got, 0, len - got);
    fuzz::resolve_links(at, len);
    zuv_service_request req = {0, row.code, host_addr(at), row.size, 0, 0};
    (void)zuv_drm_client_request(context_dev, &req);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::client_program_start(context_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::serve_client_session(context_dev, data, size, requests_per_input, one_request);
    return 0;
}
