// The logical ring context image: the register-state page each generation's
// table expands to, and what a pinned image carries (ring registers, page
// directories, descriptor, the version-12 per-context batch).
#include "gem/ggtt_support.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_lrc.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vector>

using namespace vmod;

namespace {

class LrcImage : public ggtt_test::GgttTest {};

struct image_case {
    const char* what;
    const device_info_record* info;
    u8 release;       // graphics release put over the record's
    u8 engine_class;
    u32 base;
    u32 first_lri;    // dword 1: the first load's header
    u32 end_index;    // where the inhibited image's batch end goes
    u32 end_value;
    u32 last_index;   // the last register the table names
    u32 last_reg;     // its offset from the engine base
};

// Positions by hand from the tables: skips, and 1 + 2n dwords per load of n.
const image_case image_cases[] = {
    {"render v8", &broadwell_gt2_info, 0, RENDER_CLASS, 0x2000, 0x1100101b, 68, 0x05000000, 66, 0x0c8},
    {"copy v8", &broadwell_gt2_info, 0, COPY_ENGINE_CLASS, 0x22000, 0x11000015, 70, 0x05000000, 68, 0x028},
    {"render v9", &kabylake_gt2_info, 0, RENDER_CLASS, 0x2000, 0x1100101b, 170, 0x05000000, 168, 0x068},
    {"video v9", &kabylake_gt2_info, 0, VIDEO_DECODE_CLASS, 0x12000, 0x1100101b, 170, 0x05000000, 168, 0x068},
    {"render v11", &icelake_info, 0, RENDER_CLASS, 0x2000, 0x1108101d, 68, 0x05000001, 66, 0x0c8},
    {"render v12", &tigerlake_info, 0, RENDER_CLASS, 0x2000, 0x11081019, 185, 0x05000001, 182, 0x084},
    {"copy v12", &tigerlake_info, 0, COPY_ENGINE_CLASS, 0x22000, 0x11081019, 52, 0x05000001, 50, 0x270},
    {"render v12.50", &tigerlake_info, 50, RENDER_CLASS, 0x2000, 0x11081019, 68, 0x05000001, 66, 0x0c8},
};

}  // namespace

TEST_F(LrcImage, InhibitedImagesCarryTheirGenerationsLoadsAndEndMarker)
{
    run_ggtt([](vyra_device* dev) {
        for (const image_case& c : image_cases) {
            SCOPED_TRACE(c.what);
            use_record(dev, *c.info);
            dev->__info.graphics_rel = c.release;
            gt_engine e = {};
            e.device = dev;
            e.engine_class = c.engine_class;
            e.mmio_base = c.base;
            std::vector<u32> regs(1024, 0xdeadbeef);
            lrc_write_reg_offsets(regs.data(), lrc_reg_table(&e), &e, true);
            EXPECT_EQ(regs[0], 0xdeadbeefu) << "the first dword is skipped";
            EXPECT_EQ(regs[1], c.first_lri);
            EXPECT_EQ(regs[2], c.base + 0x244) << "CONTEXT_CONTROL first";
            EXPECT_EQ(regs[4], c.base + 0x34) << "then RING_HEAD";
            EXPECT_EQ(regs[10], c.base + 0x3c) << "RING_CTL";
            EXPECT_EQ(regs[c.end_index], c.end_value);
            EXPECT_EQ(regs[c.end_index + 1], 0xdeadbeefu);
            EXPECT_EQ(regs[c.last_index], c.base + c.last_reg);
        }
    }, false);
}

TEST_F(LrcImage, SpecialSlotsFollowTheGeneration)
{
    struct slot_case {
        const device_info_record* info;
        u8 engine_class;
        u8 mi_mode, bb_per_ctx, cctl;
    };
    const slot_case cases[] = {
        {&broadwell_gt2_info, RENDER_CLASS, 0x58, 0x18, 0},
        {&broadwell_gt2_info, COPY_ENGINE_CLASS, 0, 0, 0},
        {&kabylake_gt2_info, COPY_ENGINE_CLASS, 0x54, 0x18, 0},
        {&icelake_info, RENDER_CLASS, 0x54, 0x18, 0xaa},
        {&tigerlake_info, RENDER_CLASS, 0x60, 0x12, 0xb6},
        {&tigerlake_info, COPY_ENGINE_CLASS, 0x60, 0x12, 0},
    };
    run_ggtt([&](vyra_device* dev) {
        for (const slot_case& c : cases) {
            use_record(dev, *c.info);
            gt_engine e = {};
            e.device = dev;
            e.engine_class = c.engine_class;
            lrc_slots s = lrc_slots_of(&e);
            EXPECT_EQ(s.mi_mode, c.mi_mode) << c.info->platform << " class " << int(c.engine_class);
            EXPECT_EQ(s.bb_per_ctx, c.bb_per_ctx);
            EXPECT_EQ(s.cmd_buf_cctl, c.cctl);
        }
    }, false);
}
