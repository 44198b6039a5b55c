// Register access: the accessor family each platform gets, the domains
// each family wakes for a register, the GT FIFO and the gen 5 dummy write,
// the register window's failure and the runtime-PM checks of an access.
#include "vyra_support.h"

#include <gtest/gtest.h>

using namespace vmod;
using namespace vyra_test;

namespace {

using read_fn = u32 (*)(intel_uncore_unit*, u32);
using write_fn = void (*)(intel_uncore_unit*, u32, u32);
using domains_fn = u32 (*)(const intel_uncore_unit*, u32);
using get_fn = void (*)(intel_uncore_unit*, u32);

// What one platform's set-up is expected to choose. Null function pointers mean that the family
// wakes no domains, and range_rows is 0 where no range table is used.
struct family_case {
    const char* what;
    sim::machine_config machine;
    bool vgpu;
    read_fn read;
    write_fn write;
    domains_fn read_domains, write_domains;
    get_fn fw_get;
    u32 range_rows;
    u32 flags;
};

constexpr u32 FW = UNCORE_HAS_FORCEWAKE, FPGA = UNCORE_HAS_FPGA_DBG_UNCLAIMED, CLAIM = UNCORE_HAS_DBG_UNCLAIMED,
              FIFO = UNCORE_HAS_FIFO;

// The name has to be one the simulator knows, as the result is dereferenced unchecked.
sim::machine_config named(const char* name) { return *sim::named_machine(name); }

// Only the fwtable, gen11fw and gen12fw readers come with range rows. VALLEYVIEW mixes families:
// its reads use a 7-row table, its writes the gen 6 accessor. UNCORE_HAS_FIFO goes with the gen 6
// writer, so BROADWELL, which writes through gen 8, lacks it. The virtual GPU keeps FPGA but loses
// FW.
std::vector<family_case> family_cases()
{
    auto on = [](u16 id) { return pc_with(gpu_of(id)); };
    return {
        {"desktop-skl", named("desktop-skl"), false, uncore_fwtable_read32, uncore_fwtable_write32,
         uncore_fwtable_read_fw_domains, uncore_fwtable_write_fw_domains, uncore_fw_get_with_ack_fallback, 32,
         FW | FPGA},
        {"laptop-tgl", named("laptop-tgl"), false, uncore_gen12fw_read32, uncore_gen12fw_write32,
         uncore_gen12fw_read_fw_domains, uncore_gen12fw_write_fw_domains, uncore_fw_get_with_ack_fallback, 43,
         FW | FPGA},
        {"g45", named("g45"), false, uncore_gen2_read32, uncore_gen2_write32, nullptr, nullptr, nullptr, 0, 0},
        {"I945G", on(0x2772), false, uncore_gen2_read32, uncore_gen2_write32, nullptr, nullptr, nullptr, 0, 0},
        {"I830", on(0x3577), false, uncore_gen2_read32, uncore_gen2_write32, nullptr, nullptr, nullptr, 0, 0},
        {"IRONLAKE", on(0x0046), false, uncore_gen5_read32, uncore_gen5_write32, nullptr, nullptr, nullptr, 0, 0},
        {"SANDYBRIDGE", on(0x0116), false, uncore_gen6_read32, uncore_gen6_write32, uncore_gen6_read_fw_domains,
         uncore_gen6_write_fw_domains, uncore_fw_get_thread_wait, 0, FW | FIFO},
        {"HASWELL", on(0x0412), false, uncore_gen6_read32, uncore_gen6_write32, uncore_gen6_read_fw_domains,
         uncore_gen6_write_fw_domains, uncore_fw_get_thread_wait, 0, FW | FPGA | FIFO},
        {"VALLEYVIEW", on(0x0f31), false, uncore_fwtable_read32, uncore_gen6_write32, uncore_fwtable_read_fw_domains,
         uncore_gen6_write_fw_domains, uncore_fw_get_plain, 7, FW | CLAIM | FIFO},
        {"BROADWELL", on(0x1616), false, uncore_gen6_read32, uncore_gen8_write32, uncore_gen6_read_fw_domains,
         uncore_gen8_write_fw_domains, uncore_fw_get_thread_wait, 0, FW | FPGA},
        {"CHERRYVIEW", on(0x22b0), false, uncore_fwtable_read32, uncore_fwtable_write32,
         uncore_fwtable_read_fw_domains, uncore_fwtable_write_fw_domains, uncore_fw_get_plain, 16, FW | CLAIM},
        {"ICELAKE", on(0x8a52), false, uncore_gen11fw_read32, uncore_gen11fw_write32, uncore_gen11fw_read_fw_domains,
         uncore_gen11fw_write_fw_domains, uncore_fw_get_with_ack_fallback, 35, FW | FPGA},
        // A virtual GPU's registers need nothing but the access itself.
        {"SKYLAKE as a virtual GPU", on(0x1912), true, uncore_vgpu_read32, uncore_vgpu_write32, nullptr, nullptr,
         nullptr, 0, FPGA},
    };
}

// Filled in while a machine runs and compared after all of them have finished. The error text is a
// fixed buffer, so a longer message is cut to 119 characters.
struct family_result {
    char error[120];
    uncore_access_ops ops;
    u32 range_rows;
    u32 flags;
};

}  // namespace

TEST(UncoreFamilies, EachPlatformGetsItsAccessors)
{
    auto cases = family_cases();
    auto out = run_on_machines<family_result>(
        cases.size(), [&](size_t i) { return cases[i].machine; },
        [&](size_t i, sim::machine&, family_result& r) {
            // The probe lives only as long as this lambda, so the accessor table, row count and
            // flags are copied into the result by value.
            early_probe probe;
            probe_setup s;
            // Has to be set before the probe runs, because the set-up picks the accessors by it.
            s.vgpu = cases[i].vgpu;
            std::snprintf(r.error, sizeof(r.error), "%s", probe.run(s, false).c_str());
            if (r.error[0])
                return;
            r.ops = probe.uncore()->funcs;
            r.range_rows = probe.uncore()->fw_range_count;
            r.flags = probe.uncore()->flags;
        });
    for (size_t i = 0; i < cases.size(); i++) {
        const family_case& c = cases[i];
        SCOPED_TRACE(c.what);
        // A machine that failed has no usable result, so the test stops here instead of comparing
        // fields that were never filled in.
        ASSERT_TRUE(out[i].ok) << out[i].failure;
        ASSERT_STREQ(out[i].result.error, "");
        const uncore_access_ops& ops = out[i].result.ops;
        EXPECT_EQ(ops.read32, c.read);
        EXPECT_EQ(ops.write32, c.write);
        EXPECT_EQ(ops.read_fw_domains, c.read_domains);
        EXPECT_EQ(ops.write_fw_domains, c.write_domains);
        EXPECT_EQ(ops.fw_get, c.fw_get);
        // All three ways of taking domains share one way of putting them back; a family without
        // the first has no second either.
        EXPECT_EQ(ops.fw_put, c.fw_get ? uncore_fw_put_domains : nullptr);
        EXPECT_EQ(out[i].result.range_rows, c.range_rows);
        EXPECT_EQ(out[i].result.flags, c.flags);
    }
}

// ---------------------------------------------------------------------------
// Domains per register.

namespace {

struct access_case {
    bool write;
    u32 offset;
    u32 woken;
};

constexpr bool RD = false, WR = true;
constexpr u32 R = FORCEWAKE_RENDER, B = FORCEWAKE_BLITTER, M = FORCEWAKE_MEDIA;

class DomainsOf : public OnEachDevice {
protected:
    // Runs every case against a single probed device. A failure names the direction and offset, so
    // one wrong row is easy to tell from the others.
    void check(const std::vector<access_case>& cases)
    {
        run([&] {
            probe_now();
            // Swapped in after the probe, since the set-up fills in funcs and would overwrite it.
            // From here on an access reports the domains it asks for through the recording
            // function.
            uncore()->funcs.fw_get = recording_fw_get;
            for (const access_case& c : cases)
                EXPECT_EQ(woken_by(uncore(), c.write, c.offset), c.woken)
                    << (c.write ? "write" : "read") << " of 0x" << std::hex << c.offset;
        });
    }
};

}  // namespace

using TableFamily = DomainsOf;

TEST_P(TableFamily, RangeRowsDecideAndShadowedWritesWakeNothing)
{
    // A shadowed register is exempt by itself, not with its range: a write to 0x2030 wakes
    // nothing, while one to 0x2034, the next register, wakes render. Reads get no exemption, so
    // 0x2030 and 0xa008 still wake their domains. One row can name two domains, as 0x9400 does.
    check({
        {RD, 0x2030, R},
        {WR, 0x2030, 0},  // shadowed
        {WR, 0x2034, R},
        {RD, 0xa008, B},
        {WR, 0xa008, 0},  // shadowed
        {WR, 0xa00c, 0},
        {RD, 0x9400, R | M},
        {WR, 0x8130, M},
        {RD, 0xb00, 0},  // a row that needs nothing
        {RD, 0x38000, M},
        {RD, 0x44200, 0},  // above the GT
    });
}

INSTANTIATE_TEST_SUITE_P(Skylake, TableFamily, testing::Values(0x1912));

using Gen12Family = DomainsOf;

TEST_P(Gen12Family, EveryOffsetGoesThroughTheRangeTable)
{
    // Each media engine has a domain of its own: 0x1c0000 wakes VDBOX 0, 0x1d0000 VDBOX 2 and
    // 0x1c8000 VEBOX 0. Shadowing is again per register, so 0x1c0030 is exempt from the wake and
    // 0x1c0034 is not.
    check({
        {RD, 0x1c0000, FORCEWAKE_MEDIA_VDBOX(0)},
        {RD, 0x1d0000, FORCEWAKE_MEDIA_VDBOX(2)},
        {RD, 0x1c8000, FORCEWAKE_MEDIA_VEBOX(0)},
        {WR, 0x1c0030, 0},  // shadowed
        {WR, 0x1c0034, FORCEWAKE_MEDIA_VDBOX(0)},
        {RD, 0x1c4000, 0},
        {RD, 0x2800, R},
        {WR, 0x2030, 0},
        {RD, 0x44200, 0},
    });
}

// A domain the device lacks (a fused-off engine's): the access goes on
// without it, with a warning naming the domain and the register.
TEST_P(Gen12Family, ARowOfAMissingDomainWarns)
{
    run([&] {
        probe_now();
        uncore()->funcs.fw_get = recording_fw_get;
        // Takes the domain away after the probe, so the range table still names it while the
        // device no longer has it.
        uncore()->fw_domains &= ~FORCEWAKE_MEDIA_VDBOX(2);
        EXPECT_EQ(woken_by(uncore(), RD, 0x1d0000), 0u);
        EXPECT_EQ(woken_by(uncore(), RD, 0x1d3ffc), 0u);
        // Both offsets belong to the missing domain, and each gets a warning of its own: the first
        // does not silence the second.
        EXPECT_EQ(count_of(board(), "Uninitialized forcewake domain(s) 0x20 accessed at 0x1d0000"), 1u) << board();
        EXPECT_EQ(count_of(board(), "Uninitialized forcewake domain(s) 0x20 accessed at 0x1d3ffc"), 1u) << board();
        EXPECT_EQ(woken_by(uncore(), RD, 0x1c0000), FORCEWAKE_MEDIA_VDBOX(0));
    });
}

INSTANTIATE_TEST_SUITE_P(Tigerlake, Gen12Family, testing::Values(0x9a49));

using Gen6Family = DomainsOf;

// Reads below 0x40000 need render; writes need only FIFO room.
TEST_P(Gen6Family, ReadsBelowTheBoundWakeRenderWritesNothing)
{
    // 0x3fffc is the last 32-bit register below the bound and still wakes render; 0x40000 is the
    // first that does not.
    check({
        {RD, 0x2030, R},
        {RD, 0x3fffc, R},
        {RD, 0x40000, 0},
        {WR, 0x2030, 0},
        {WR, 0xa008, 0},
    });
}

INSTANTIATE_TEST_SUITE_P(Sandybridge, Gen6Family, testing::Values(0x0116));

using Gen8Family = DomainsOf;

TEST_P(Gen8Family, WritesBelowTheBoundWakeRenderUnlessShadowed)
{
    // Here a read of 0xa008 wakes render, as does any read below the bound, where Skylake's table
    // names the blitter. The write to the same register is shadowed, the one to 0x2034 is not, and
    // 0x40000 lies past the bound.
    check({
        {RD, 0xa008, R},
        {WR, 0xa008, 0},
        {WR, 0x2034, R},
        {WR, 0x40000, 0},
    });
}

INSTANTIATE_TEST_SUITE_P(Broadwell, Gen8Family, testing::Values(0x1616));

using ForRegister = DomainsOf;

// What a burst of plain accesses has to take; gen 6 writes name render.
TEST_P(ForRegister, UnionOfTheOperationsAsked)
{
    run([&] {
        probe_now();
        EXPECT_EQ(intel_uncore_fw_domains_for_reg(uncore(), vyra_reg(0x2030), FW_REG_READ), R);
        EXPECT_EQ(intel_uncore_fw_domains_for_reg(uncore(), vyra_reg(0x44200), FW_REG_READ), 0u);
        // The read of this offset needs nothing, but the gen 6 write answer names render even
        // above the bound. Asking for both operations therefore gives render too.
        EXPECT_EQ(intel_uncore_fw_domains_for_reg(uncore(), vyra_reg(0x44200), FW_REG_WRITE), R);
        EXPECT_EQ(intel_uncore_fw_domains_for_reg(uncore(), vyra_reg(0x44200), FW_REG_READ | FW_REG_WRITE), R);
        // The log keeps growing, so its silence has to be checked before the call with no
        // operation, which warns and answers 0.
        EXPECT_FALSE(board_has("drm_WARN_ON(!op)"));
        EXPECT_EQ(intel_uncore_fw_domains_for_reg(uncore(), vyra_reg(0x2030), 0), 0u);
        EXPECT_TRUE(board_has("drm_WARN_ON(!op)")) << board();
    });
}

INSTANTIATE_TEST_SUITE_P(Sandybridge, ForRegister, testing::Values(0x0116));

// ---------------------------------------------------------------------------
// The GT FIFO and the gen 5 dummy write.

using GtFifo = OnEachDevice;

// With more than 20 entries known free, a write takes one without asking
// the hardware; at 20 it reads the count again.
TEST_P(GtFifo, CachedCountSparesTheRegisterRead)
{
    constexpr u32 gtfifoctl = 0x120008;
    const bool vlv = GetParam() == 0x0f31;
    run([&] {
        probe_now();
        // Recording starts after the probe, so the counts below hold only the accesses of this
        // test. They add up from one write to the next.
        gpu().regs().record_trace(true);
        // One above the limit: the first write uses the cached count and leaves 20, which is no
        // longer more than 20, so the second write has to read the register.
        uncore()->fifo_count = 21;
        with_intel_rpm(uncore()->rpm) intel_uncore_write(uncore(), vyra_reg(0x2030), 1);
        // VALLEYVIEW shares the FIFO with the hardware and always asks.
        EXPECT_EQ(accesses_of(gtfifoctl).size(), vlv ? 1u : 0u);
        if (!vlv)
            EXPECT_EQ(uncore()->fifo_count, 20u);
        with_intel_rpm(uncore()->rpm) intel_uncore_write(uncore(), vyra_reg(0x2030), 1);
        EXPECT_EQ(accesses_of(gtfifoctl).size(), vlv ? 2u : 1u);
        // The free count is in the low seven bits of the register. After a fresh read, the cached
        // count is that number less the one entry the write takes.
        u32 free = accesses_of(gtfifoctl).back().value & 0x7f;
        EXPECT_GT(free, 20u);
        EXPECT_EQ(uncore()->fifo_count, free - 1);
        // Registers above the GT do not go through the FIFO.
        with_intel_rpm(uncore()->rpm) intel_uncore_write(uncore(), vyra_reg(0x44200), 1);
        // The count of register reads is the same as after the second write, on VALLEYVIEW too.
        EXPECT_EQ(accesses_of(gtfifoctl).size(), vlv ? 2u : 1u);
    });
}

INSTANTIATE_TEST_SUITE_P(Parts, GtFifo, testing::Values(0x0116, 0x0f31),
                         [](const auto& info) { return info.param == 0x0116 ? "Sandybridge" : "Valleyview"; });

using Ironlake = OnDevice<0x0046>;

TEST_F(Ironlake, EveryAccessFollowsADummyWrite)
{
    run([&] {
        probe_now();
        gpu().regs().record_trace(true);
        // One read and one write leave four trace entries, because each is preceded by a write of
        // 0 to 0x209c.
        with_intel_rpm(uncore()->rpm)
        {
            (void)intel_uncore_read(uncore(), vyra_reg(0x70008));
            intel_uncore_write(uncore(), vyra_reg(0x70008), 5);
        }
        const auto& trace = gpu().regs().trace();
        // Stops the test on another length, since the loop below indexes four entries.
        ASSERT_EQ(trace.size(), 4u);
        const struct {
            u32 offset;
            bool write;
        } expected[] = {{0x209c, true}, {0x70008, false}, {0x209c, true}, {0x70008, true}};
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(trace[i].offset, expected[i].offset) << i;
            EXPECT_EQ(trace[i].write, expected[i].write) << i;
        }
        EXPECT_EQ(trace[0].value, 0u);
        EXPECT_EQ(trace[2].value, 0u);
    });
}

// ---------------------------------------------------------------------------
// Set-up and the runtime-PM checks.

using Skylake = OnDevice<0x1912>;

TEST_F(Skylake, AWindowThatCannotBeMappedFailsTheSetUp)
{
    run([&] {
        // The failure is armed in a hook just before the register set-up, so a mapping made
        // earlier in the probe cannot use it up.
        probe.before_mmio_setup = [&] { machine().fail_calls("MapIoMem", 1); };
        EXPECT_EQ(probe.run({}, false), "register window: -5");
        EXPECT_TRUE(board_has("[drm] *ERROR* failed to map registers")) << board();
        // The pointer stays null after the failure, so nothing is left that looks like a mapped
        // window.
        EXPECT_EQ(probe.dev->uncore.regs, nullptr);
    });
}

TEST_F(Skylake, AnAccessWithoutAWakelockWarnsOnce)
{
    run([&] {
        probe_now();
        (void)intel_uncore_read(uncore(), vyra_reg(0x44200));
        intel_uncore_write(uncore(), vyra_reg(0x44200), 0);
        // Both the read and the write lack a wakeref, yet each of the two texts appears once.
        EXPECT_EQ(count_of(board(), "RPM raw-wakeref not held"), 1u) << board();
        EXPECT_EQ(count_of(board(), "RPM wakelock ref not held during HW access"), 1u) << board();
        with_intel_rpm(uncore()->rpm)
        {
            (void)intel_uncore_read(uncore(), vyra_reg(0x44200));
        }
        // Still the two warnings from before: the read inside the block held a wakeref and added
        // none.
        EXPECT_EQ(count_of(board(), "WARNING"), 2u);
        // The block has given back its reference, so the count is balanced at the end.
        EXPECT_EQ(uncore()->rpm->wakeref_count, 0u);
    });
}

TEST_F(Skylake, WidthsReadAndWriteTheirBytes)
{
    // A writable register: the power-well requests (odd bits; the even
    // ones show the states, of the wells the firmware keeps on too).
    constexpr vyra_reg well{0x45404};
    // Selects the odd bits. Each value written below sets odd bits only (0x0a08 is bits 3, 9 and
    // 11), so masking what is read back drops the state bits and leaves the exact requests.
    constexpr u32 requests = 0xaaaaaaaa;
    run([&] {
        probe_now();
        with_intel_rpm(uncore()->rpm)
        {
            intel_uncore_write8(uncore(), well, 0x02);
            EXPECT_EQ(intel_uncore_read8(uncore(), well) & requests & 0xff, 0x02u);
            // Covers the byte written before as well: bit 1 from the 8-bit write has to be gone,
            // or the result would be 0x0a0a.
            intel_uncore_write16(uncore(), well, 0x0a08);
            EXPECT_EQ(intel_uncore_read16(uncore(), well) & requests & 0xffff, 0x0a08u);
            intel_uncore_write(uncore(), well, 0x800a0000);
            EXPECT_EQ(intel_uncore_read(uncore(), well) & requests, 0x800a0000u);
            // Two loads, the low word first (the domains held, so that no
            // forcewake traffic comes between).
            intel_uncore_fw_get(uncore(), FORCEWAKE_ALL);
            gpu().regs().record_trace(true);
            u64 both = intel_uncore_read64(uncore(), vyra_reg(0x2358));
            auto t = gpu().regs().trace();
            ASSERT_EQ(t.size(), 2u);
            EXPECT_EQ(t[0].offset, 0x2358u);
            EXPECT_EQ(t[1].offset, 0x235cu);
            // The second load is the high half. It is widened before the shift, because shifting a
            // 32-bit value by 32 is undefined.
            EXPECT_EQ(both, t[0].value | static_cast<u64>(t[1].value) << 32);
        }
    });
}

// The trace names the host thread that made each access: the boot road's
// accounting tells the loading thread's transfers from another thread's
// by it.
TEST_F(Skylake, TheTraceNamesTheThreadOfEachAccess)
{
    // Each thread reads a register of its own, so the offset alone tells which thread an entry
    // should belong to.
    constexpr vyra_reg pipeconf{0x70008}, dsl{0x70000};
    run([&] {
        probe_now();
        gpu().regs().record_trace(true);
        sim::machine& m = machine();
        const u32 self = m.current_thread()->tid;
        u32 other = 0;
        bool done = false;
        with_intel_rpm(uncore()->rpm)
        {
            (void)intel_uncore_read(uncore(), pipeconf);
        }
        // The thread works on this function's locals by reference, so the test must not leave
        // before the thread has set done, its last step.
        m.create_thread(*m.current_thread()->proc, "other", [&] {
            other = machine().current_thread()->tid;
            with_intel_rpm(uncore()->rpm)
            {
                (void)intel_uncore_read(uncore(), dsl);
            }
            done = true;
        });
        while (!done)
            Delay(1);
        // With equal ids the comparisons below would prove nothing, so the test stops here.
        ASSERT_NE(other, self);
        std::vector<u32> by_self, by_other;
        for (const sim::gpu::reg_access& a : gpu().regs().trace()) {
            // Picking by offset leaves out any other traffic in the trace. The vectors are then
            // compared whole, so a second access to either register would fail the test too.
            if (a.offset == pipeconf.offset)
                by_self.push_back(a.tid);
            if (a.offset == dsl.offset)
                by_other.push_back(a.tid);
        }
        EXPECT_EQ(by_self, std::vector<u32>{self});
        EXPECT_EQ(by_other, std::vector<u32>{other});
    });
}
