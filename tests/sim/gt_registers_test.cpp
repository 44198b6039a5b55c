// The GT's registers as a driver finds them: the reset register of each
// generation answers its handshake and clears a hung engine; fault
// registers read 0 on a healthy GT; TLB invalidations and the sync flush
// clear once done; the status-page mask starts all masked.
#include "gt_support.h"

using namespace gt_test;

namespace {

const gt_family gen3_i945{"gen3", [] { return pc_with_device(0x2772); }, 3, 0, 4};
const gt_family gen3_g33{"g33", [] { return pc_with_device(0x29c2); }, 3, 0, 4};
const gt_family gen5_ilk{"gen5", [] { return pc_with_device(0x0046); }, 5, 2u << 20, 4};

}  // namespace

class GtResetRegister : public GtTest {};

// A hung render engine is cleared by the generation's reset: the reset
// byte in configuration space (versions 3 and 4: held while bit 0 is set
// with bit 1 showing it, or a pulse on bit 0 that clears when done, by
// domain on G4X), the gen 5 register, GEN6_GDRST, and from version 8 the
// RESET_CTL handshake before it.
TEST_P(GtResetRegister, TheGenerationsResetClearsAHungEngine)
{
    run([&] {
        map_registers();
        auto* e = gt().engine(sim::gpu::rcs0);
        e->hang();
        // The hang takes hold when the engine next runs.
        wr(rcs + 0x38, 0);
        wr(rcs + 0x3c, 1);
        wr(rcs + 0x30, 8);
        wait_ns(10'000);
        ASSERT_TRUE(e->hung());
        bool i9xx = fam().gen == 3 && &fam() == &gen3_i945;
        if (i9xx) {
            PciWrite8(0, gpu_devfn, 0xc0, 1);
            EXPECT_TRUE(wait_for([] { return PciRead8(0, gpu_devfn, 0xc0) & 2; })) << "the reset never showed";
            PciWrite8(0, gpu_devfn, 0xc0, 0);
            EXPECT_TRUE(wait_for([] { return !(PciRead8(0, gpu_devfn, 0xc0) & 2); }));
        } else if (fam().gen <= 4) {
            PciWrite8(0, gpu_devfn, 0xc0, fam().gen == 4 ? 5 : 1);
            EXPECT_EQ(PciRead8(0, gpu_devfn, 0xc0) & 1, 1u) << "the reset ended at once";
            EXPECT_TRUE(wait_for([] { return !(PciRead8(0, gpu_devfn, 0xc0) & 1); }));
            PciWrite8(0, gpu_devfn, 0xc0, 0);
        } else if (fam().gen == 5) {
            wr(0x12ca4, 3);  // render
            EXPECT_EQ(rd(0x12ca4) & 1, 1u);
            EXPECT_TRUE(wait_for([&] { return !(rd(0x12ca4) & 1); }));
            wr(0x12ca4, 0);
        } else {
            EXPECT_TRUE(reset_render());
        }
        EXPECT_FALSE(e->hung());
        EXPECT_EQ(rd(rcs + 0x3c), 0u) << "the ring survived the reset";
    });
}

INSTANTIATE_TEST_SUITE_P(Families, GtResetRegister,
                         testing::Values(&gen3_i945, &gen3_g33, &gen4, &gen5_ilk, &gen7, &gen9, &gen12), family_name);

class GtRegisters : public GtTest {};

// Registers that answer on their own: a healthy GT's fault registers read
// 0; written TLB invalidation bits and INSTPM's sync flush clear after a
// while; HWSTAM starts with every event masked; RING_IMR (version 6 on)
// starts all masked.
TEST_P(GtRegisters, HealthyAndSelfClearingRegistersAnswerAsTheHardwareDoes)
{
    struct clearing {
        u32 offset, value, bit;
    };
    std::vector<u32> zero;
    std::vector<clearing> clears = {{rcs + 0xc0, 0x00200020, 0x20}};
    switch (fam().gen) {
    case 7:
        zero = {0x4094, 0x4194, 0x4294};
        break;
    case 9:
        zero = {0x4094, 0x4b10, 0x4b14};
        clears.push_back({0x4260, 1, 1});
        clears.push_back({0x426c, 1, 1});
        break;
    case 12:
        zero = {0xcec4, 0xceb8, 0xcebc};
        clears.push_back({0xced8, 1, 1});
        clears.push_back({0xcedc, 0x00010001, 1});
        break;
    default:
        break;
    }
    run([&] {
        map_registers();
        for (u32 r : zero)
            EXPECT_EQ(rd(r), 0u) << std::hex << r;
        for (const clearing& c : clears) {
            SCOPED_TRACE(c.offset);
            wr(c.offset, c.value);
            EXPECT_EQ(rd(c.offset) & c.bit, c.bit) << "done at once";
            EXPECT_TRUE(wait_for([&] { return !(rd(c.offset) & c.bit); }, 100'000));
        }
        EXPECT_EQ(rd(rcs + 0x98), ~0u) << "HWSTAM";
        if (fam().gen >= 6)
            EXPECT_EQ(rd(rcs + 0xa8), ~0u) << "RING_IMR";
        EXPECT_EQ(rd(rcs + 0x9c) & 0x200, 0x200u) << "an idle engine's MI_MODE";
    });
}

INSTANTIATE_TEST_SUITE_P(Families, GtRegisters, testing::Values(&gen4, &gen7, &gen9, &gen12), family_name);

// The engines a GPU runs are those its family has less what its fuses
// take away; from version 11 the media fuse register says the same to the
// driver (disable bits: decoders 7:0, enhancement engines 19:16, instances
// the part lacks among them).
struct fused_gpu {
    const char* name;
    u16 device;
    u8 vdbox_disable, vebox_disable;
    std::vector<std::string> engines;
    u32 media_fuse;  // 0: no such register
};

class GtFusedEngines : public GpuTest, public testing::WithParamInterface<fused_gpu> {
protected:
    sim::machine_config config() override
    {
        sim::gpu::gpu_config g;
        g.device = GetParam().device;
        g.fuses.vdbox_disable = GetParam().vdbox_disable;
        g.fuses.vebox_disable = GetParam().vebox_disable;
        return pc_with(g);
    }
};

TEST_P(GtFusedEngines, TheEnginesAreThoseTheMediaFusesLeave)
{
    const fused_gpu& c = GetParam();
    run([&] {
        map_registers();
        std::vector<std::string> present;
        for (u32 id = 0; id < sim::gpu::gt_engine_ids; id++)
            if (gpu().gt().engine(id))
                present.push_back(sim::gpu::engine_info(id).name);
        EXPECT_EQ(present, c.engines);
        if (c.media_fuse)
            EXPECT_EQ(rd(0x9140), c.media_fuse);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Parts, GtFusedEngines,
    testing::Values(fused_gpu{"i945", 0x2772, 0, 0, {"rcs0"}, 0},
                    fused_gpu{"g45", 0x2e22, 0, 0, {"rcs0", "vcs0"}, 0},
                    fused_gpu{"ivb", 0x0166, 0, 0, {"rcs0", "bcs0", "vcs0"}, 0},
                    fused_gpu{"kbl", 0x5916, 0, 0, {"rcs0", "bcs0", "vcs0", "vecs0"}, 0},
                    fused_gpu{"kbl_no_decoder", 0x5916, 1, 0, {"rcs0", "bcs0", "vecs0"}, 0},
                    fused_gpu{"tgl", 0x9a49, 0, 0, {"rcs0", "bcs0", "vcs0", "vcs2", "vecs0"}, 0x000e00fa},
                    fused_gpu{"tgl_one_decoder", 0x9a49, 4, 1, {"rcs0", "bcs0", "vcs0"}, 0x000f00fe}),
    [](const testing::TestParamInfo<fused_gpu>& info) { return std::string(info.param.name); });
