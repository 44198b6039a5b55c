// Client batches through the command parser: the walk over a shadow copy
// against the tables of each engine that parses (Ivybridge and Haswell
// render, video, video enhancement and blitter; the Skylake blitter), with
// and without the version 7 trampoline. Input: a byte choosing the engine,
// a byte whose bit 0 asks for the trampoline, then the batch's dwords
// (little-endian, a partial last dword dropped).
#include "fuzz/support/fuzz_machine.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_cmd_parser.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace vmod;

namespace {

struct parser_engine {
    const device_info_record* info;
    u16 device_id;
    u32 id;
    u8 engine_class;
};

const parser_engine engines[] = {
    {&ivybridge_d_gt2_info, 0x0162, RCS0, RENDER_CLASS},
    {&ivybridge_d_gt2_info, 0x0162, BCS0, COPY_ENGINE_CLASS},
    {&ivybridge_d_gt2_info, 0x0162, VCS0, VIDEO_DECODE_CLASS},
    {&haswell_gt2_info, 0x0412, RCS0, RENDER_CLASS},
    {&haswell_gt2_info, 0x0412, BCS0, COPY_ENGINE_CLASS},
    {&haswell_gt2_info, 0x0412, VCS0, VIDEO_DECODE_CLASS},
    {&haswell_gt2_info, 0x0412, VECS0, VIDEO_ENHANCEMENT_CLASS},
    {&skylake_gt2_info, 0x1912, BCS0, COPY_ENGINE_CLASS},
};
constexpr size_t engine_count = sizeof(engines) / sizeof(engines[0]);

std::unique_ptr<vyra_device> devices[engine_count];
std::unique_ptr<gt_engine> rigs[engine_count];

constexpr u32 max_dwords = 1024;
constexpr u64 batch_address = 0x0000'7fff'ffff'0000ull;  // near the top of 48 bits: canonical forms matter
constexpr u64 shadow_address = 0x10'0000;

void parser_setup()
{
    fuzz::debug_on(DRM_DBG_CAT_CORE);
    for (size_t i = 0; i < engine_count; i++) {
        const parser_engine& p = engines[i];
        devices[i] = std::make_unique<vyra_device>();
        vyra_device* dev = devices[i].get();
        dev->__info = *p.info;
        dev->__runtime.device_id = p.device_id;
        intel_device_info_set_subplatform(dev);
        rigs[i] = std::make_unique<gt_engine>();
        gt_engine* e = rigs[i].get();
        e->device = dev;
        e->id = p.id;
        e->engine_class = p.engine_class;
        std::memcpy(e->name, "fuzz", 5);
        if (cmd_parser_init_engine(e) || !(e->flags & VYRA_ENGINE_USING_CMD_PARSER))
            fuzz::finding("an engine without its parser tables");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::machine_start(fuzz::small_pc(), parser_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::serve([&] {
        fuzz::input_reader in(data, size);
        gt_engine* engine = rigs[in.byte() % engine_count].get();
        bool trampoline = in.byte() & 1;
        u32 dwords = static_cast<u32>(in.left() / 4);
        if (dwords > max_dwords)
            dwords = max_dwords;
        if (!dwords)
            return;
        // The shadow: the batch, room for the trampoline, nothing more, so
        // that a read or write past it is the sanitizer's.
        std::vector<u32> shadow(dwords + 2, 0);
        size_t got;
        const u8* words = in.take(4ull * dwords, &got);
        std::memcpy(shadow.data(), words, got);
        int err = cmd_parser_check_shadow(engine, shadow.data(), 4 * dwords, batch_address, shadow_address,
                                          trampoline);
        if (err != 0 && err != -EACCES && err != -EINVAL && err != -ENOMEM)
            fuzz::finding("an unexpected result");
        if (trampoline && err == -EACCES)
            fuzz::finding("a privilege failure left to the trampoline");
    });
    return 0;
}
