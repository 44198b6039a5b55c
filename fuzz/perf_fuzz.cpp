// What a host program hands the OA unit: metrics configurations (a UUID
// and three register lists of any length and content, placed in its
// memory, at the end of it, nowhere or with a count but no list), their
// removal by any id, and stream-open requests with any flags and property
// list. The driver is loaded whole on the small PC, so a request that
// passes every check builds its stream, programs the GPU and meets the
// host's refusal of a descriptor. Configurations carry over from request
// to request within one input and are removed at its end.
//
// Input: a sequence of requests, each an operation byte (mod 4):
//   0 add: 36 UUID bytes, then per list (mux, boolean, flex) a placement
//     byte (bits 1:0: 0 in memory, 1 absent with its count, 2 ending where
//     the mapped memory ends, 3 at an unmapped address) and a count byte,
//     then the lists' entries (8 bytes each) in that order;
//   1 remove: a 32-bit id (the low byte, mod 8, when bit 31 is clear);
//   2 open: 32-bit flags, a count byte, then 16-byte {id, value} pairs
//     (a property 7 value with bit 63 set points at the next 32 input
//     bytes, copied into the program's memory);
//   3 query: one item, with a query id byte (mod 5, plus 1: topology,
//     engines, perf configurations, memory regions, unknown), a flags byte
//     (mod 4: the perf list, by UUID, by id), a 16-bit signed length, a
//     16-bit count of data bytes copied into the program's memory (their
//     0xa5a5_0000_0000_oooo values linked as the context program links
//     them) and a placement byte (bit 0: the data against the unmapped page;
//     bit 1: no data pointer).
#include "fuzz/support/client_session.h"
#include "support/module_loader.h"
#include "support/user_memory.h"

#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"
#include "drivers/gpu/drm/vyra/vyra_query.h"

#include <drm/drm_file.h>
#include <drm/drm_print.h>
#include <vantu/pci.h>

#include <cstring>
#include <vector>

using namespace vmod;

namespace {

constexpr u32 gpu_devfn = 2 << 3;
constexpr u32 area_bytes = 16 * host_page_size;
constexpr int requests_per_input = 16;
constexpr u64 unmapped_address = 0xbff00000;

vyra_device* perf_dev;
u8* area;  // the program's memory, then an unmapped page
u32 area_used;
drm_file_priv client;  // the program's file for one input

void perf_setup()
{
    (void)call_module_entry("-v7");
    fuzz::debug_on(DRM_DBG_CAT_DRIVER);
    zuv_pci_dev* pdev = pci_dev_lookup(0, gpu_devfn);
    perf_dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
    if (!perf_dev || !vyra_perf_unit_available(perf_dev))
        fuzz::finding("no OA unit on the loaded device");
    area = user_buffer(fuzz::machine(), area_bytes);
}

// n bytes of the program's memory, filled from the input (zeros past its
// end); at_end puts them against the unmapped page.
u8* place_bytes(fuzz::input_reader& in, u32 n, bool at_end)
{
    if (n > area_bytes - area_used)
        n = area_bytes - area_used;
    u8* at = at_end ? area + area_bytes - n : area + area_used;
    if (!at_end)
        area_used += n;
    size_t got;
    const u8* bytes = in.take(n, &got);
    std::memcpy(at, bytes, got);
    std::memset(at + got, 0, n - got);
    return at;
}

// The same bytes as a 64-bit record field holds them.
u64 place(fuzz::input_reader& in, u32 n, bool at_end) { return user_field(place_bytes(in, n, at_end)); }

void add(fuzz::input_reader& in)
{
    drm_vyra_oa_config_param p = {};
    size_t got;
    const u8* uuid = in.take(sizeof(p.uuid), &got);
    std::memcpy(p.uuid, uuid, got);
    u8 placement[3], count[3];
    for (int i = 0; i < 3; i++) {
        placement[i] = in.byte() & 3;
        count[i] = in.byte();
    }
    u64 ptr[3];
    for (int i = 0; i < 3; i++) {
        u32 bytes = count[i] * sizeof(oa_reg);
        switch (placement[i]) {
        case 0:
            ptr[i] = place(in, bytes, false);
            break;
        case 1:
            ptr[i] = 0;
            break;
        case 2:
            ptr[i] = place(in, bytes, true);
            break;
        default:
            ptr[i] = unmapped_address;
            break;
        }
    }
    p.n_mux_regs = count[0];
    p.n_boolean_regs = count[1];
    p.n_flex_regs = count[2];
    p.mux_regs_ptr = ptr[0];
    p.boolean_regs_ptr = ptr[1];
    p.flex_regs_ptr = ptr[2];
    (void)vyra_perf_config_add_ioctl(&perf_dev->drm, &p, &client);
}

void remove(fuzz::input_reader& in)
{
    u32 raw = in.word32();
    u64 id = raw & 0x80000000u ? raw : raw % 8;
    (void)vyra_perf_config_remove_ioctl(&perf_dev->drm, &id, &client);
}

void open(fuzz::input_reader& in)
{
    drm_vyra_perf_open_param p = {};
    p.flags = in.word32();
    p.num_properties = in.byte();
    std::vector<u64> props;
    for (u32 i = 0; i < p.num_properties && i < 16; i++) {
        u64 id = in.word32() | static_cast<u64>(in.word32()) << 32;
        u64 value = in.word32() | static_cast<u64>(in.word32()) << 32;
        if (id == VYRA_PERF_PROP_GLOBAL_SSEU && value >> 63)
            value = place(in, 32, false);
        props.push_back(id);
        props.push_back(value);
    }
    u8* list = area + area_used;
    u32 bytes = static_cast<u32>(props.size() * sizeof(u64));
    if (bytes <= area_bytes - area_used) {
        if (bytes)
            std::memcpy(list, props.data(), bytes);
        area_used += bytes;
        p.properties_ptr = user_field(list);
    }
    (void)vyra_perf_open_stream_ioctl(&perf_dev->drm, &p, &client);
}

void query(fuzz::input_reader& in)
{
    vyra_query_item item = {};
    item.query_id = 1 + in.byte() % 5;
    item.flags = in.byte() % 4;
    item.length = static_cast<s16>(in.word16());
    u32 n = in.word16() % (area_bytes / 2);
    u8 placement = in.byte();
    u8* data = place_bytes(in, n, placement & 1);
    fuzz::resolve_links(data, n);
    // The query's records carry addresses in the program's own space.
    item.data_ptr = placement & 2 ? 0 : host_addr(data);
    // The item itself lies in the program's memory: the length is written back.
    auto* slot = reinterpret_cast<vyra_query_item*>(place_bytes(in, 0, false));
    if (area_bytes - area_used < sizeof(item))
        return;
    std::memcpy(slot, &item, sizeof(item));
    area_used += sizeof(item);
    vyra_query_args args = {1, 0, host_addr(slot)};
    (void)vyra_query_ioctl(&perf_dev->drm, &args, &client);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::client_program_start(perf_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::serve([&] {
        fuzz::input_reader in(data, size);
        area_used = 0;
        // The program's DRM file with its client record, as the host opens it.
        client = {};
        if (vyra_client_open(&perf_dev->drm, &client))
            fuzz::finding("the client did not open");
        for (int i = 0; i < requests_per_input && !in.empty(); i++) {
            switch (in.byte() % 4) {
            case 0:
                add(in);
                break;
            case 1:
                remove(in);
                break;
            case 2:
                open(in);
                break;
            default:
                query(in);
                break;
            }
        }
        // What the input added goes, so that memory does not grow.
        for (u64 id = 2; id < 64; id++)
            (void)vyra_perf_config_remove_ioctl(&perf_dev->drm, &id, &client);
        vyra_client_close(&perf_dev->drm, &client);
        if (perf_dev->perf.active_stream)
            fuzz::finding("a stream outlived its open");
    });
    return 0;
}
