// The display-side interrupt operations: PIPESTAT enables and their
// changes, the vblank slots' register work (the mobile version 3 clock
// gating, DSI tearing effect, frame counters), the mask updaters' rules,
// the hot-plug set-up per PCH and platform, the VALLEYVIEW top half at the
// register level and the L3 parity work.
#include "irq_support.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"
#include "drivers/gpu/drm/vyra/vyra_display_irq.h"

#include <drm/drm_vblank.h>
#include <vantu/workqueue.h>

#include <string>
#include <vector>

using namespace vmod;
using namespace irq_test;

namespace {

template <sim::machine_config (*Machine)()>
class IrqOn : public IrqTest {
protected:
    sim::machine_config config() override { return Machine(); }

    // The values written to a register from trace index `from` on.
    std::vector<u32> written_to(u32 offset, size_t from = 0)
    {
        std::vector<u32> out;
        for (const auto& w : writes_since(from))
            if (w.offset == offset)
                out.push_back(w.value);
        return out;
    }
    // Reads of a register from trace index `from` on.
    size_t reads_of(u32 offset, size_t from)
    {
        size_t n = 0;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (!t[i].write && t[i].offset == offset)
                n++;
        return n;
    }
};

sim::machine_config g45_machine() { return named("g45"); }
sim::machine_config vlv_machine() { return pc_with_pch(0x0f31, 0); }
sim::machine_config i945gm_machine() { return pc_with_pch(0x27a2, 0); }
sim::machine_config kbl_machine() { return named("laptop"); }
sim::machine_config tgl_machine() { return named("laptop-tgl"); }
sim::machine_config ilk_machine() { return pc_with_pch(0x0046, 0x3b00); }
sim::machine_config ivb_machine() { return pc_with_pch(0x0166, 0x1e00); }

using IrqG45 = IrqOn<g45_machine>;
using IrqVlv = IrqOn<vlv_machine>;
using IrqI945gm = IrqOn<i945gm_machine>;
using IrqKbl = IrqOn<kbl_machine>;
using IrqTgl = IrqOn<tgl_machine>;
using IrqIlk = IrqOn<ilk_machine>;
using IrqIvb = IrqOn<ivb_machine>;

constexpr u32 g45_pipestat_a = 0x70024;
constexpr u32 vlv_pipestat_a = 0x1f0024;

u32 enable_mask_for(vyra_device* dev, u32 status_bits)
{
    dev->irq.pipestat_status_bits[PIPE_C] = status_bits;
    u32 enable = vyra_pipestat_compute_enable_mask(dev, PIPE_C);
    dev->irq.pipestat_status_bits[PIPE_C] = 0;
    return enable;
}

}  // namespace

// ---------------------------------------------------------------------------
// PIPESTAT.

TEST_F(IrqG45, AnEnableSitsSixteenAboveItsStatusBitAndAWantedBitWritesNothing)
{
    run_installed([&](vyra_device* dev) {
        EXPECT_EQ(enable_mask_for(dev, PIPE_START_VBLANK_INTERRUPT_STATUS | PIPE_LEGACY_BLC_EVENT_STATUS),
                  0x00440000u);
        // GMBUS is wanted of pipe A since the install.
        size_t from = trace_size();
        {
            irq_lock_guard section;
            vyra_pipestat_set_bits(dev, PIPE_A, PIPE_GMBUS_EVENT_STATUS);
        }
        EXPECT_TRUE(written_to(g45_pipestat_a, from).empty());
        // A new bit: the enables with the status bit, which clears it.
        {
            irq_lock_guard section;
            vyra_pipestat_set_bits(dev, PIPE_A, PIPE_START_VBLANK_INTERRUPT_STATUS);
            vyra_pipestat_clear_bits(dev, PIPE_A, PIPE_GMBUS_EVENT_STATUS);
            vyra_pipestat_clear_bits(dev, PIPE_A, PIPE_GMBUS_EVENT_STATUS);
        }
        EXPECT_EQ(written_to(g45_pipestat_a, from), (std::vector<u32>{0x18040004, 0x10040800}));
        EXPECT_EQ(reg(g45_pipestat_a), 0x10040000u);
    });
}

TEST_F(IrqVlv, SpriteFlipDoneEnablesSitElsewhereAndEventsTheyLackGiveNoEnable)
{
    warnings_expected = true;
    run_installed([&](vyra_device* dev) {
        struct {
            u32 status, enable;
        } cases[] = {
            {PIPE_START_VBLANK_INTERRUPT_STATUS, 0x00040000},
            {PLANE_FLIP_DONE_INT_STATUS_VLV, 0x04000000},
            {SPRITE0_FLIP_DONE_INT_STATUS_VLV, 0x00400000},
            {SPRITE1_FLIP_DONE_INT_STATUS_VLV, 0x40000000},
            {PIPE_CRC_DONE_INTERRUPT_STATUS | SPRITE0_FLIP_DONE_INT_STATUS_VLV, 0x10400000},
        };
        for (auto c : cases)
            EXPECT_EQ(enable_mask_for(dev, c.status), c.enable) << std::hex << c.status;
        EXPECT_FALSE(board_has("WARNING")) << board();

        // Neither the legacy backlight nor the DPST event exists here: no
        // enable, and one warning however often asked.
        EXPECT_EQ(enable_mask_for(dev, PIPE_LEGACY_BLC_EVENT_STATUS), 0u);
        EXPECT_EQ(enable_mask_for(dev, PIPE_LEGACY_BLC_EVENT_STATUS | PIPE_VBLANK_INTERRUPT_STATUS), 0u);
        EXPECT_EQ(count_of(board(), "drm_WARN_ON_ONCE(status_mask & (1UL << 6))"), 1u) << board();
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/vyra/vyra_irq:488")) << board();
        EXPECT_EQ(enable_mask_for(dev, PIPE_DPST_EVENT_STATUS), 0u);
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/vyra/vyra_irq:495")) << board();
    });
}

// The VALLEYVIEW top half at the register level: the master and display enables
// go off around the work, PIPESTAT is acknowledged before the display
// identity, which goes last. With the display interrupts off (the display
// well down) no PIPESTAT is read and its events are left alone.
class IrqVlvTopHalf : public IrqVlv {
protected:
    // A pipe A underrun in PIPESTAT with its event in the display identity,
    // then a few ticks of the polling thread.
    void underrun_pass(bool display_on)
    {
        constexpr u32 vlv_iir = 0x1820a4, vlv_ier = 0x1820a0, vlv_imr = 0x1820a8, vlv_master = 0x4400c;
        run_installed([&](vyra_device* dev) {
            if (display_on)
                vlv_display_irqs_on(dev);
            // The event latches in the identity even where the mask now
            // hides it (it came before the mask was set).
            u32 imr = reg(vlv_imr);
            gpu().mmio_write(0, vlv_imr, 4, 0);
            u32 pipestat = reg(vlv_pipestat_a);
            size_t from = trace_size();
            gpu().regs().set(vlv_pipestat_a, PIPE_FIFO_UNDERRUN_STATUS | pipestat);
            gpu().irq().refresh();
            gpu().mmio_write(0, vlv_imr, 4, imr);
            let_handlers_run();

            EXPECT_EQ(reg(vlv_iir), 0u);
            EXPECT_FALSE(irq_fbc_saw_underrun(dev)) << "no compression on this display";
            // The acknowledgement reads it, and switching the pipe's underrun
            // reporting off looks for an underrun still flagged.
            EXPECT_EQ(reads_of(vlv_pipestat_a, from), display_on ? 2u : 0u);
            std::vector<u32> order;
            for (const auto& w : writes_since(from))
                if (w.offset == vlv_master || w.offset == vlv_ier || w.offset == vlv_iir || w.offset == vlv_pipestat_a)
                    order.push_back(w.offset);
            std::vector<u32> expected = {vlv_master, vlv_ier};
            if (display_on)
                expected.insert(expected.end(), {vlv_pipestat_a, vlv_pipestat_a});
            expected.insert(expected.end(), {vlv_iir, vlv_ier, vlv_master});
            EXPECT_EQ(order, expected);
            EXPECT_EQ(written_to(vlv_master, from).back(), 0x80000000u);
        });
    }
};

// The VALLEYVIEW top half at the register level: the master and display enables
// go off around the work, PIPESTAT is acknowledged before the display
// identity, which goes last.
TEST_F(IrqVlvTopHalf, PipestatIsAcknowledgedBeforeTheDisplayIdentityWhichGoesLast) { underrun_pass(true); }

// With the display interrupts off (the display well down) no PIPESTAT is
// read and its events are left alone.
TEST_F(IrqVlvTopHalf, WithTheDisplayWellOffNoPipestatIsRead) { underrun_pass(false); }

// ---------------------------------------------------------------------------
// The vblank slots.

TEST_F(IrqI945gm, RenderClockGatingStaysOffWhileAnyPipeWantsVblanks)
{
    constexpr u32 scpd0 = 0x209c;
    run_installed([&](vyra_device* dev) {
        drm_kms_crtc* a = &dev->display_core.pipe_to_crtc[PIPE_A]->base;
        drm_kms_crtc* b = &dev->display_core.pipe_to_crtc[PIPE_B]->base;
        size_t from = trace_size();
        EXPECT_EQ(mobile_gen3_vblank_on(a), 0);
        EXPECT_EQ(mobile_gen3_vblank_on(b), 0);
        EXPECT_EQ(written_to(scpd0, from), std::vector<u32>{0x00200020});
        mobile_gen3_vblank_off(a);
        EXPECT_EQ(written_to(scpd0, from).size(), 1u);
        mobile_gen3_vblank_off(b);
        EXPECT_EQ(written_to(scpd0, from), (std::vector<u32>{0x00200020, 0x00200000}));
        // Their PIPESTAT vblank enables came and went.
        EXPECT_EQ(reg(0x70024) & 0x20000, 0u);
    });
}

TEST_F(IrqG45, AFrameCounterOfACrtcWithoutOneReadsNothing)
{
    run_installed([&](vyra_device* dev) {
        drm_kms_crtc* crtc = &dev->display_core.pipe_to_crtc[PIPE_A]->base;
        drm_crtc_vblank_set_hw_counter_mask(crtc, 0);
        size_t from = trace_size();
        EXPECT_EQ(gen3_hw_vblank_count(crtc), 0u);
        EXPECT_EQ(g4x_hw_vblank_count(crtc), 0u);
        EXPECT_EQ(reads_of(0x70040, from) + reads_of(0x70044, from), 0u);
    });
}

// A DSI command-mode pipe counts tearing-effect interrupts: its vblank
// slots switch the DSI transcoder's interrupt, not the pipe's.
TEST_F(IrqTgl, ADsiCommandModeCrtcSwitchesItsTearingEffectInterrupt)
{
    constexpr u32 dsi1_mask = 0x6b870, dsi1_ident = 0x6b874, pipe_a_imr = 0x44404;
    run_installed([&](vyra_device* dev) {
        intel_crtc* crtc = dev->display_core.pipe_to_crtc[PIPE_A];
        crtc->mode_flags = INTEL_MODE_FLAG_DSI_USE_TE1;
        gpu().regs().write(dsi1_mask, 4, 0xffffffff);
        size_t from = trace_size();
        u32 imr = reg(pipe_a_imr);
        EXPECT_EQ(bdw_vblank_on(&crtc->base), 0);
        EXPECT_EQ(written_to(dsi1_mask, from), std::vector<u32>{0x7fffffff});
        EXPECT_EQ(written_to(dsi1_ident, from).size(), 1u);
        bdw_vblank_off(&crtc->base);
        EXPECT_EQ(written_to(dsi1_mask, from).back(), 0xffffffffu);
        EXPECT_EQ(reg(pipe_a_imr), imr) << "the pipe's vblank stays masked";
        crtc->mode_flags = 0;
        EXPECT_FALSE(gen11_dsi_te_toggle(crtc, true));
        EXPECT_EQ(written_to(dsi1_mask, from).size(), 2u);
    });
}

// ---------------------------------------------------------------------------
// Mask updaters.

TEST_F(IrqIlk, AMaskUpdateThatChangesNothingWritesNothingAndNoneWritesWhileOff)
{
    warnings_expected = true;
    constexpr u32 de_imr = 0x44004;
    run_installed([&](vyra_device* dev) {
        constexpr u32 vblank_a = 0x80;
        irq_lock_guard section;
        size_t from = trace_size();
        ilk_display_irq_mask_update(dev, vblank_a, vblank_a);
        ilk_display_irq_mask_update(dev, vblank_a, vblank_a);
        EXPECT_EQ(written_to(de_imr, from), std::vector<u32>{0x7f4bfb7b});
        EXPECT_EQ(dev->irq.irq_mask, 0x7f4bfb7bu);
        EXPECT_FALSE(board_has("WARNING")) << board();

        dev->irq.interrupts_on = false;
        ilk_display_irq_mask_update(dev, vblank_a, 0);
        pch_irq_mask_update(dev, 0x100, 0x100);
        dev->irq.interrupts_on = true;
        EXPECT_EQ(written_to(de_imr, from).size(), 1u);
        EXPECT_EQ(written_to(0xc4004, from).size(), 0u);
        EXPECT_EQ(count_of(board(), "drm_WARN_ON(!intel_irqs_enabled(dev_priv))"), 2u) << board();
        EXPECT_EQ(dev->irq.irq_mask, 0x7f4bfb7bu) << "the copy is left as it was";
    });
}

// ---------------------------------------------------------------------------
// Hot-plug set-up: the encoders' pins unmask their bits (those of a pin a
// storm disabled stay masked) and enable detection on their ports.

TEST_F(IrqKbl, SunrisePointUnmasksTheEnabledPinsAndEnablesTheirPorts)
{
    run_installed([&](vyra_device* dev) {
        add_encoders_on_pins(dev, 1u << 5 | 1u << 6);
        dev->hotplug.pin_stats[6].state = HPD_DISABLED;
        {
            irq_lock_guard section;
            dev->display.hotplug_irq_setup(dev);
        }
        EXPECT_EQ(dev->display.hotplug_irq_setup, spt_hpd_setup);
        EXPECT_EQ(reg(0xc4004), 0xffddffffu) << "GMBUS and port B unmasked, port C's storm keeps it masked";
        EXPECT_EQ(reg(0xc4030) & 0x10101010, 0x00001010u) << "ports B and C detect";
        EXPECT_EQ(gpu().regs().touched().count(0xc4038), 0u) << "no filter count before Cannon Point";
    });
}

TEST_F(IrqTgl, TypeCPinsUnmaskTheCpuBankAndComboPinsTheSouthBank)
{
    run_installed([&](vyra_device* dev) {
        add_encoders_on_pins(dev, 1u << 5 | 1u << 9);
        {
            irq_lock_guard section;
            dev->display.hotplug_irq_setup(dev);
        }
        EXPECT_EQ(dev->display.hotplug_irq_setup, gen11_hpd_setup);
        EXPECT_EQ(reg(0x44474), 0xfffefffeu) << "TC1's Type-C and Thunderbolt bits";
        EXPECT_EQ(reg(0x44038) & 0x888888, 0x8u);
        EXPECT_EQ(reg(0xc4004), 0xfe7dffffu) << "GMBUS, port B and TC1";
        EXPECT_EQ(reg(0xc4030) & 0x8888, 0x80u);
        auto filter = gpu().regs().touched().find(0xc4038);
        ASSERT_NE(filter, gpu().regs().touched().end());
        EXPECT_EQ(filter->second.last_written, 0x1d9u);
    });
}

TEST_F(IrqG45, PortHotplugEnablesFollowThePinsWithTheCrtDetectionSettings)
{
    run_installed([&](vyra_device* dev) {
        add_encoders_on_pins(dev, 1u << 1 | 1u << 5);
        gpu().regs().write(0x61110, 4, 0x40000000);  // a bit outside what the set-up owns
        {
            irq_lock_guard section;
            dev->display.hotplug_irq_setup(dev);
        }
        EXPECT_EQ(reg(0x61110), 0x60000320u);
    });
}

TEST_F(IrqIlk, IronlakePortAOnTheCpuAndTheOthersOnIbexPeak)
{
    run_installed([&](vyra_device* dev) {
        add_encoders_on_pins(dev, 1u << 4 | 1u << 5);
        {
            irq_lock_guard section;
            dev->display.hotplug_irq_setup(dev);
        }
        EXPECT_EQ(dev->display.hotplug_irq_setup, ilk_hpd_setup);
        EXPECT_EQ(reg(0x44004), 0x7f43fbfbu) << "DP A hot-plug unmasked";
        EXPECT_EQ(reg(0xc4004), 0xfef71effu) << "port B unmasked";
        auto cpu = gpu().regs().touched().find(0x44030);
        ASSERT_NE(cpu, gpu().regs().touched().end());
        EXPECT_EQ(cpu->second.last_written & 0x1c, 0x10u) << "port A: enabled, 2 ms";
        EXPECT_EQ(reg(0xc4030) & 0x101c1c1c, 0x10u) << "port B: enabled, 2 ms; port A is the CPU's";
    });
}

// ---------------------------------------------------------------------------
// L3 parity.

TEST_F(IrqIvb, TheParityWorkReportsEachSliceAndLetsTheInterruptFireAgain)
{
    warnings_expected = true;
    constexpr u32 l3cderrst1 = 0xb008, misccpctl = 0x9424;
    run_installed(
        [&](vyra_device* dev) {
            gpu().regs().set(misccpctl, 0x1);
            // Row 5, bank 2, sub-bank 3.
            gpu().regs().set(l3cderrst1, 5u << 14 | 2u << 11 | 3u << 8);
            dev->irq.l3_parity.which_slice = 1;
            queue_work_item(WORK_CPU_ANY, system_events_wq, &dev->irq.l3_parity.error_work);
            flush_work(&dev->irq.l3_parity.error_work);
            EXPECT_TRUE(board_has("Parity error: Slice = 0, Row = 5, Bank = 2, Sub bank = 3.")) << board();
            EXPECT_EQ(written_to(l3cderrst1), std::vector<u32>{0x2080});
            EXPECT_EQ(written_to(misccpctl), (std::vector<u32>{0x0, 0x1})) << "DOP clock gating off around it";
            EXPECT_EQ(reg(0x44014) & 0x20, 0u) << "the parity interrupt unmasked in GT IMR";
            EXPECT_EQ(dev->irq.l3_parity.which_slice, 0u);
            EXPECT_FALSE(board_has("WARNING")) << board();

            // A slice the part does not have ends the scan with both
            // warnings; the interrupt is unmasked again anyway.
            {
                irq_lock_guard gt_irq;
                gen5_gt_irq_mask_bits(to_gt(dev), 0x20);
            }
            ASSERT_EQ(reg(0x44014) & 0x20, 0x20u);
            dev->irq.l3_parity.which_slice = 1u << 1;
            queue_work_item(WORK_CPU_ANY, system_events_wq, &dev->irq.l3_parity.error_work);
            flush_work(&dev->irq.l3_parity.error_work);
            EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/vyra/vyra_irq:1038")) << board();
            EXPECT_TRUE(board_has("drm_WARN_ON(dev_priv->l3_parity.which_slice)")) << board();
            EXPECT_EQ(reg(0x44014) & 0x20, 0u);
        },
        true, DRM_DBG_CAT_CORE);
}
