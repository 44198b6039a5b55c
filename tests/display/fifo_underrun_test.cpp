// FIFO underrun reporting: the first underrun of a pipe is logged and
// switches its reporting off, per pipe; the masks and status registers
// behind the switch per platform; the polls of underruns that raised no
// interrupt.
#include "pipe_support.h"

#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/workqueue.h>

#include <vantu/delay.h>

#include "support/text_helpers.h"

namespace {

using namespace display_test;

constexpr u32 fu_pipe_imr_a = 0x44404;  // display engine pipe A interrupt mask
constexpr u32 fu_pipe_imr_b = 0x44414;
constexpr u32 fu_deimr = 0x44004;
constexpr u32 fu_gen7_err_int = 0x44040;

// The pipes' power wells on for a test's stretch, so that their interrupt
// and status registers are there.
struct underrun_pipes_powered {
    vmod::vyra_device* dev;
    vmod::intel_wakeref_t refs[vmod::VYRA_MAX_PIPES] = {};
    explicit underrun_pipes_powered(vmod::vyra_device* d) : dev(d)
    {
        for (int p = 0; p < vmod::VYRA_MAX_PIPES; p++)
            if (dev->__info.pipe_mask & (1u << p))
                refs[p] = vmod::intel_display_power_acquire(dev, pipe_domain(p));
    }
    ~underrun_pipes_powered()
    {
        for (int p = 0; p < vmod::VYRA_MAX_PIPES; p++)
            if (dev->__info.pipe_mask & (1u << p))
                vmod::intel_display_power_release(dev, pipe_domain(p), refs[p]);
    }
    static vmod::intel_display_power_domain pipe_domain(int p)
    {
        return static_cast<vmod::intel_display_power_domain>(static_cast<int>(vmod::intel_display_power_domain::PIPE_A) + p);
    }
};

// The last value written to a register since recording started, else its
// value.
u32 underrun_last_write(sim::gpu::regfile& regs, u32 offset)
{
    std::vector<u32> w = writes_of(regs, offset);
    return w.empty() ? regs.get(offset) : w.back();
}

class UnderrunTgl : public PipeTestOn<0x9a49> {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x9a49), 0x9a14); }
};

// Underruns raised through the simulated interrupt: one message per pipe
// however often it underruns, compression latched off, and the pipe's
// underrun interrupt masked after the first.
TEST_F(UnderrunTgl, AnInjectedUnderrunLogsOncePerPipe)
{
    run_pipes(
        [&](vmod::vyra_device* dev) {
            start_recording();
            underrun_pipes_powered powered(dev);
            // Compression owns pipe A (without compressing) so that the
            // underrun handed to it shows as its latch.
            dev->mm.stolen_ready = true;
            vmod::intel_fbc_init(dev);
            dev->mm.stolen_ready = false;
            dev->fbc.crtc = dev->display_core.pipe_to_crtc[vmod::PIPE_A];
            EXPECT_TRUE(vmod::intel_cpu_fifo_underrun_report_set(dev, vmod::PIPE_A, true));
            EXPECT_TRUE(vmod::intel_cpu_fifo_underrun_report_set(dev, vmod::PIPE_B, true));
            EXPECT_EQ(underrun_last_write(gpu().regs(), fu_pipe_imr_a) & 0x80000000u, 0u) << "pipe A's underrun unmasked";
            EXPECT_EQ(reg(0x70058), 0u) << "stale status cleared on enabling";

            for (vmod::pipe p : {vmod::PIPE_A, vmod::PIPE_A, vmod::PIPE_B, vmod::PIPE_A}) {
                ASSERT_TRUE(gpu().irq().raise(sim::gpu::irq_tree::event::underrun, static_cast<u32>(p)));
                vmod::msleep(30);
            }
            EXPECT_EQ(count_of(board(), "CPU pipe A FIFO underrun: \n"), 1u) << board();
            EXPECT_EQ(count_of(board(), "CPU pipe B FIFO underrun: \n"), 1u) << board();
            EXPECT_EQ(count_of(board(), "*ERROR* CPU pipe"), 2u);
            vmod::workqueue_wait_idle(vmod::system_wq);
            EXPECT_STREQ(vmod::intel_fbc_inactive_reason(dev), "FIFO underrun") << "compression latched off";
            dev->fbc.crtc = nullptr;
            EXPECT_NE(underrun_last_write(gpu().regs(), fu_pipe_imr_a) & 0x80000000u, 0u) << "masked after the first";
            EXPECT_NE(underrun_last_write(gpu().regs(), fu_pipe_imr_b) & 0x80000000u, 0u);

            // Enabling again reports the next one.
            EXPECT_FALSE(vmod::intel_cpu_fifo_underrun_report_set(dev, vmod::PIPE_A, true));
            ASSERT_TRUE(gpu().irq().raise(sim::gpu::irq_tree::event::underrun, 0));
            vmod::msleep(30);
            EXPECT_EQ(count_of(board(), "CPU pipe A FIFO underrun"), 2u);
        },
        {}, pipe_env::irqs);
}

class UnderrunAdlp : public PipeTestOn<0x46a6> {};

// Display version 13 names the kinds of underrun the status shows, in the
// order soft, hard, port, transcoder, and clears what it read.
TEST_F(UnderrunAdlp, TheStatusBitsAreNamed)
{
    run_pipes(
        [&](vmod::vyra_device* dev) {
        start_recording();
        underrun_pipes_powered powered(dev);
        EXPECT_TRUE(vmod::intel_cpu_fifo_underrun_report_set(dev, vmod::PIPE_A, true));
        EXPECT_EQ(underrun_last_write(gpu().regs(), fu_pipe_imr_a) & 0x80600000u, 0u) << "all three underrun kinds unmasked";
        gpu().regs().set(0x70058, 0x80000000u | 1u << 28 | 1u << 26);
        size_t from = gpu().regs().trace().size();
        vmod::intel_cpu_fifo_underrun_interrupt(dev, vmod::PIPE_A);
        EXPECT_TRUE(board_has("*ERROR* CPU pipe A FIFO underrun: soft,port,transcoder,\n")) << board();
        EXPECT_EQ(writes_of(gpu().regs(), 0x70058, from), std::vector<u32>{0x94000000u});
        vmod::intel_cpu_fifo_underrun_interrupt(dev, vmod::PIPE_A);
        EXPECT_EQ(count_of(board(), "FIFO underrun"), 1u);
        },
        {}, pipe_env::irqs);
}

class UnderrunIvb : public PipeTestOn<0x0166, 0x1e00> {};

// Version 7 shares one error interrupt between the pipes: only the last
// pipe to switch reporting on unmasks it, and the first to switch off
// masks it again; an underrun still in the error register is named then.
TEST_F(UnderrunIvb, TheSharedErrorInterruptFollowsEveryPipe)
{
    run_pipes(
        [&](vmod::vyra_device* dev) {
            start_recording();
            underrun_pipes_powered powered(dev);
            auto err_masked = [&] { return (underrun_last_write(gpu().regs(), fu_deimr) & 0x40000000u) != 0; };
            for (vmod::pipe p : {vmod::PIPE_A, vmod::PIPE_B, vmod::PIPE_C})
                vmod::intel_cpu_fifo_underrun_report_set(dev, p, true);
            EXPECT_FALSE(err_masked()) << "every pipe reports";
            vmod::intel_cpu_fifo_underrun_report_set(dev, vmod::PIPE_B, false);
            EXPECT_TRUE(err_masked()) << "masked by the first to switch off";
            size_t from = gpu().regs().trace().size();
            vmod::intel_cpu_fifo_underrun_report_set(dev, vmod::PIPE_A, true);
            EXPECT_EQ(writes_of(gpu().regs(), fu_gen7_err_int, from), std::vector<u32>{0x1u}) << "A's status cleared";
            EXPECT_TRUE(err_masked()) << "pipe B still off";
            vmod::intel_cpu_fifo_underrun_report_set(dev, vmod::PIPE_B, true);
            EXPECT_FALSE(err_masked()) << "the last one unmasks";

            // An unsignalled underrun of pipe B: the poll logs and clears it
            // and leaves reporting on.
            gpu().regs().set(fu_gen7_err_int, 1u << 3);
            vmod::intel_cpu_fifo_underrun_poll(dev);
            EXPECT_TRUE(board_has("*ERROR* fifo underrun on pipe B\n")) << board();
            EXPECT_FALSE(dev->display_core.pipe_to_crtc[vmod::PIPE_B]->cpu_fifo_underrun_disabled);

            gpu().regs().set(fu_gen7_err_int, 1u);
            EXPECT_TRUE(vmod::intel_cpu_fifo_underrun_report_set(dev, vmod::PIPE_A, false));
            EXPECT_TRUE(err_masked());
            EXPECT_TRUE(board_has("*ERROR* uncleared fifo underrun on pipe A\n")) << board();
        },
        {}, pipe_env::irqs);
}

}  // namespace
