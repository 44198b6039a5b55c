// The floating-point save bracket: saved once per thread at the outermost
// enter, restored at the last leave, with the SSE state when the processor
// has FXSAVE.
#include "support/sim_test.h"

#include <quarnevel/host.h>
#include <vantu/fpu.h>
#include <vantu/preempt.h>

#include <string>

using namespace vmod;

namespace {

// Rounding-control values of the SSE control word and the x87 control word;
// only FXSAVE saves the first, both save forms save the second.
constexpr u32 mxcsr_toward_zero = 0x7f80;
constexpr u32 mxcsr_down = 0x3f80;
constexpr u32 mxcsr_up = 0x5f80;
constexpr u16 fcw_toward_zero = 0x0f7f;
constexpr u16 fcw_default = 0x037f;

u32 read_mxcsr()
{
    u32 v;
    asm volatile("stmxcsr %0" : "=m"(v));
    return v;
}

void write_mxcsr(u32 v) { asm volatile("ldmxcsr %0" : : "m"(v)); }

u16 read_fcw()
{
    u16 v;
    asm volatile("fnstcw %0" : "=m"(v));
    return v;
}

void write_fcw(u16 v) { asm volatile("fldcw %0" : : "m"(v)); }

using FpuBracket = SimTest;

}  // namespace

TEST_F(FpuBracket, NestedBracketsSaveOnceAndRestoreAtTheLastLeave)
{
    run([&] {
        u32 mxcsr = read_mxcsr();
        u16 fcw = read_fcw();
        write_mxcsr(mxcsr_toward_zero);
        write_fcw(fcw_toward_zero);

        kernel_fpu_enter();
        EXPECT_EQ(read_fcw(), fcw_default) << "the unit starts fresh inside";
        write_mxcsr(mxcsr_down);
        kernel_fpu_enter();  // nested: nothing saved
        write_mxcsr(mxcsr_up);
        kernel_fpu_leave();
        EXPECT_EQ(read_mxcsr(), mxcsr_up) << "an inner leave restores nothing";
        kernel_fpu_leave();
        EXPECT_EQ(read_mxcsr(), mxcsr_toward_zero) << "the SSE state comes back";
        EXPECT_EQ(read_fcw(), fcw_toward_zero);

        // An unmatched leave does nothing.
        write_mxcsr(mxcsr_down);
        kernel_fpu_leave();
        EXPECT_EQ(read_mxcsr(), mxcsr_down);

        write_mxcsr(mxcsr);
        write_fcw(fcw);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}

TEST_F(FpuBracket, EachThreadHasItsOwnBracket)
{
    run([&] {
        u32 mxcsr = read_mxcsr();
        write_mxcsr(mxcsr_toward_zero);
        kernel_fpu_enter();
        // Inside this thread's bracket, another thread's bracket is its
        // outermost one: it saves and restores for itself.
        u32 other_after = 0;
        bool other_done = false;
        machine().create_thread(*machine().current_thread()->proc, "other", [&] {
            write_mxcsr(mxcsr_down);
            kernel_fpu_enter();
            write_mxcsr(mxcsr_up);
            kernel_fpu_leave();
            other_after = read_mxcsr();
            other_done = true;
        });
        while (!other_done)
            Delay(1);
        EXPECT_EQ(other_after, mxcsr_down);
        kernel_fpu_leave();
        EXPECT_EQ(read_mxcsr(), mxcsr_toward_zero);
        write_mxcsr(mxcsr);
    });
}

TEST_F(FpuBracket, HardInterruptContextIsRefusedWithOneWarning)
{
    run([&] {
        u32 mxcsr = read_mxcsr();
        zuv_preempt_count += HARDIRQ_OFFSET;
        for (int i = 0; i < 2; i++) {
            write_mxcsr(mxcsr_toward_zero);
            kernel_fpu_enter();
            write_mxcsr(mxcsr_up);
            kernel_fpu_leave();
            EXPECT_EQ(read_mxcsr(), mxcsr_up) << "no bracket was entered";
        }
        zuv_preempt_count -= HARDIRQ_OFFSET;
        const std::string& text = machine().debug_board().text();
        size_t at = text.find("WARNING: at runtime/mm_fpu:");
        EXPECT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find("WARNING", at + 1), std::string::npos) << "once only";
        write_mxcsr(mxcsr);
    });
}

// A processor without FXSAVE: the x87 save is the fallback.
class FpuBracketWithoutFxsr : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config cfg;
        cfg.cpuid[{0, 0}] = {1, 0x756e6547, 0x6c65746e, 0x49656e69};  // "GenuineIntel"
        cfg.cpuid[{1, 0}] = {0x00000633, 0, 0, 0x0183f9ff & ~(1u << 24)};
        return cfg;
    }
};

TEST_F(FpuBracketWithoutFxsr, SavesAndRestoresTheX87State)
{
    run([&] {
        u16 fcw = read_fcw();
        write_fcw(fcw_toward_zero);
        kernel_fpu_enter();
        EXPECT_EQ(read_fcw(), fcw_default);
        kernel_fpu_enter();
        kernel_fpu_leave();
        EXPECT_EQ(read_fcw(), fcw_default);
        kernel_fpu_leave();
        EXPECT_EQ(read_fcw(), fcw_toward_zero);
        write_fcw(fcw);
        EXPECT_EQ(machine().debug_board().text(), "");
    });
}
