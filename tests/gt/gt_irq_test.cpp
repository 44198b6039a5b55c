// The GT interrupt dispatch against the simulated banks: on graphics
// version 12 each source's identity is fetched through the selector
// handshake and handed to its engine's hook, on version 9 the IIR sets
// under the master control; an interrupt of an absent engine is dropped
// with a warning, and a set that reads zero is left alone.
#include "gem/ggtt_support.h"
#include "support/gt_backend.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"

#include <string>
#include <vector>

using namespace vmod;

namespace {

// What each engine's hook got, by engine id.
std::vector<std::string> hooks_seen;

void record_irq(gt_engine* e, u16 iir)
{
    char line[32];
    snprintf(line, sizeof(line), "%u:%04x", e->id, iir);
    hooks_seen.push_back(line);
}

class GtIrq : public ggtt_test::GgttTest {
protected:
    sim::gpu::gt_interrupts& banks() { return gpu().gt().irq(); }
    u32 rd(u32 reg) { return intel_uncore_read(&dev_->uncore, vyra_reg(reg)); }

    // Engines of the mask on the test back end, each at its place in the
    // class table and with the recording hook.
    void run_dispatch(u32 mask, const std::function<void(vyra_gt*)>& body)
    {
        run_engines(
            [&](vyra_device* dev) {
                dev_ = dev;
                vyra_gt* gt = to_gt(dev);
                for (gt_engine* e : gt->engine) {
                    if (!e)
                        continue;
                    e->instance = static_cast<u8>(e->id >= VCS0 ? e->id - VCS0 : 0);
                    e->mmio_base = intel_engine_mmio_base(e->id, GRAPHICS_VER(dev));
                    e->irq_service = record_irq;
                    gt->engine_by_class[e->engine_class][e->instance] = e;
                }
                hooks_seen.clear();
                body(gt);
                for (gt_engine* e : gt->engine)
                    if (e)
                        gt->engine_by_class[e->engine_class][e->instance] = nullptr;
            },
            mask);
    }

    vyra_device* dev_ = nullptr;
};

}  // namespace

TEST_F(GtIrq, Gen12IdentitiesReachTheirEnginesAndAcknowledgeTheBanks)
{
    use_machine(0x9a49, 0x9a14);
    warnings_expected = true;
    struct identity_case {
        const char* why;
        u32 engine;  // the simulated engine that raises
        u32 bits;
        u32 master;  // the banks the master names
        std::vector<std::string> seen;
    };
    const identity_case cases[] = {
        {"render user interrupt", RCS0, 0x0001, 0x1, {"0:0001"}},
        {"copy context switch and user", BCS0, 0x0101, 0x1, {"1:0101"}},
        {"video decode in bank 1", VCS0, 0x0800, 0x2, {"2:0800"}},
        {"bank 1 not named by the master", VCS0, 0x0001, 0x1, {}},
        {"an engine the GT lacks", VCS2, 0x0001, 0x2, {}},
    };
    run_dispatch(1u << RCS0 | 1u << BCS0 | 1u << VCS0, [&](vyra_gt* gt) {
        gen11_gt_irq_regs_clear(gt);
        gen11_gt_irq_regs_program(gt);
        EXPECT_EQ(rd(0x190030), 0x09090909u) << "render and copy enabled";
        EXPECT_EQ(rd(0x190090), 0xf6f6ffffu) << "render unmasked in its upper half";
        for (const identity_case& c : cases) {
            SCOPED_TRACE(c.why);
            hooks_seen.clear();
            ASSERT_NE(banks().raise(c.engine, c.bits), 0u);
            gen11_gt_handle_interrupts(gt, c.master);
            EXPECT_EQ(hooks_seen, c.seen);
            // A bank the handler served reads empty; one it did not keeps
            // its bit for the next pass.
            for (u32 bank = 0; bank < 2; bank++) {
                bool served = c.master & (1u << bank);
                if (served)
                    EXPECT_EQ(rd(0x190018 + 4 * bank), 0u) << "bank " << bank;
            }
            {
                irq_lock_guard gt_irq;
                for (u32 bank = 0; bank < 2; bank++)
                    for (u32 dw = rd(0x190018 + 4 * bank); dw; dw &= dw - 1)
                        (void)gen11_gt_reset_one_iir(gt, bank, static_cast<u32>(__builtin_ctz(dw)));
            }
            EXPECT_EQ(rd(0x190018), 0u);
            EXPECT_EQ(rd(0x19001c), 0u);
        }
        EXPECT_TRUE(board_has("unhandled engine interrupt class=0x1, instance=0x2")) << board();
    });
}

TEST_F(GtIrq, Gen9IirSetsReachTheirEnginesAndAreWrittenBack)
{
    struct iir_case {
        const char* why;
        u32 engine;
        u32 bits;
        u32 master;
        std::vector<std::string> seen;
        u32 set;  // the IIR set that latched it
    };
    const iir_case cases[] = {
        {"render in the low half of set 0", RCS0, 0x0001, 0x1, {"0:0001"}, 0},
        {"copy in the high half of set 0", BCS0, 0x0100, 0x2, {"1:0100"}, 0},
        {"video decode in set 1", VCS0, 0x0009, 0x4, {"2:0009"}, 1},
        {"set 0 while the master names set 1 only", RCS0, 0x0001, 0x4, {}, 0},
    };
    run_dispatch(1u << RCS0 | 1u << BCS0 | 1u << VCS0, [&](vyra_gt* gt) {
        gen8_gt_irq_regs_clear(gt);
        gen8_gt_irq_regs_program(gt);
        EXPECT_EQ(rd(0x44304), 0xf6f6f6f6u);
        EXPECT_EQ(rd(0x4430c), 0x09090909u);
        EXPECT_EQ(rd(0x44334), 0xfffff6f6u) << "set 3: VECS0 only";
        for (gt_engine* e : gt->engine)
            if (e)
                intel_uncore_write(&dev_->uncore, vyra_reg(e->mmio_base + 0xa8), 0);  // RING_IMR open
        for (const iir_case& c : cases) {
            SCOPED_TRACE(c.why);
            hooks_seen.clear();
            ASSERT_NE(banks().raise(c.engine, c.bits), 0u);
            gen8_gt_handle_interrupts(gt, c.master);
            EXPECT_EQ(hooks_seen, c.seen);
            u32 left = rd(0x44308 + 0x10 * c.set);
            if (c.seen.empty()) {
                EXPECT_NE(left, 0u) << "a set the master does not name is not touched";
                intel_uncore_write(&dev_->uncore, vyra_reg(0x44308 + 0x10 * c.set), left);
            } else {
                EXPECT_EQ(left, 0u) << "written back";
            }
        }
    });
}
