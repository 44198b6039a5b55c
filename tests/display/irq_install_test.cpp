// Interrupt installation per platform family on the simulated machines:
// after install every bank holds the reset and post-install values (a
// second event queued in an identity register before is gone), a pass of
// the top half with nothing pending only reads, suspended interrupts leave
// the registers alone, and a pipe whose power well is off keeps its bank
// untouched until the well's restore. VALLEYVIEW and CHERRYVIEW, whose
// banks the machine does not model, by the values written.
#include "irq_support.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/vyra_display_irq.h"

#include <vantu/errno.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using namespace vmod;
using namespace irq_test;

namespace {

using reg_values = std::vector<std::pair<u32, u32>>;

// Where a test queues two events before the install: a bank's mask,
// identity and one of its bits.
struct queued_event {
    const char* bank;
    u32 imr, iir, bit;
};

struct install_case {
    const char* name;
    std::function<sim::machine_config()> machine;
    queued_event queued;
    reg_values after;  // register = value, read back after the install
    reg_values written = {};  // the last value written, for registers the machine does not keep
};

// Every bank the gen8 layout resets and programs, for KABYLAKE and
// SKYLAKE (display version 9, Sunrise Point): pipes with fault, CRC, vblank,
// underrun and flip-done enables, the AUX A-D ports, PSR and GSE in misc,
// the PCU left reset, GMBUS unmasked in the south bank.
const reg_values gen9_spt_banks = {
    {0x44200, 0x80000000},
    {0x44404, 0xeffff07f}, {0x44408, 0}, {0x4440c, 0x90000f89},
    {0x44414, 0xeffff07f}, {0x44418, 0}, {0x4441c, 0x90000f89},
    {0x44424, 0xeffff07f}, {0x44428, 0}, {0x4442c, 0x90000f89},
    {0x44444, 0xf1fffffe}, {0x44448, 0}, {0x4444c, 0x0e000001},
    {0x44464, 0xf7f7ffff}, {0x44468, 0}, {0x4446c, 0x08080000},
    {0x444e4, 0xffffffff}, {0x444e8, 0}, {0x444ec, 0},
    {0xc4004, 0xfffdffff}, {0xc4008, 0}, {0xc400c, 0xffffffff},
    {0x64834, 0xffffffff},
};

const install_case install_cases[] = {
    {"KabyLake", [] { return named("laptop"); }, {"de pipe a", 0x44404, 0x44408, 0x1}, gen9_spt_banks},
    {"Skylake", [] { return named("desktop-skl"); }, {"de pipe a", 0x44404, 0x44408, 0x1}, gen9_spt_banks},
    // Display version 12 on a Tiger Lake PCH: the graphics master above the
    // display's, the GU's GSE, four pipes, AUX A-I, the Type-C hot-plug
    // bank enabled but masked, PSR per transcoder.
    {"TigerLake", [] { return named("laptop-tgl"); }, {"de pipe a", 0x44404, 0x44408, 0x1},
     {
         {0x190010, 0x80000000}, {0x44200, 0x80000000},
         {0x444f4, 0xf7ffffff}, {0x444f8, 0}, {0x444fc, 0x08000000},
         {0x44404, 0xef8ff07f}, {0x4440c, 0x90700f89}, {0x44414, 0xef8ff07f}, {0x4441c, 0x90700f89},
         {0x44424, 0xef8ff07f}, {0x4442c, 0x90700f89}, {0x44434, 0xef8ff07f}, {0x4443c, 0x90700f89},
         {0x44408, 0},
         {0x44444, 0xffffc0f8}, {0x4444c, 0x00003f07},
         {0x44464, 0xfff7ffff}, {0x4446c, 0x00080000},
         {0x44474, 0xffffffff}, {0x4447c, 0x003f003f},
         {0x444e4, 0xffffffff}, {0x444ec, 0},
         {0xc4004, 0xff7fffff}, {0xc4008, 0}, {0xc400c, 0xffffffff},
         {0x60814, 0xffffffff}, {0x61814, 0xffffffff}, {0x62814, 0xffffffff}, {0x63814, 0xffffffff},
     }},
    // G45: errors reported, ASLE, pipe events, master error and the display
    // port unmasked, the video engine's user interrupt enabled; GMBUS and
    // CRC done wanted of pipe A, CRC done of pipe B.
    {"G45", [] { return named("g45"); }, {"main", 0x20a8, 0x20a4, 0x1},
     {
         {0x20a8, 0xfffd7fae}, {0x20a4, 0}, {0x20a0, 0x02028053},
         {0x70024, 0x18000000}, {0x71024, 0x10000000},
         {0x61110, 0},
     },
     {{0x20b4, 0xffffffc5}}},
    // Versions 5 and 6: the mobile IRONLAKE's PCU event, Ibex Peak's GMBUS,
    // AUX and poison, Cougar Point's GMBUS and AUX.
    {"Ironlake", [] { return pc_with_pch(0x0046, 0x3b00); }, {"de", 0x44004, 0x44008, 0x80},
     {{0x44004, 0x7f4bfbfb}, {0x44008, 0}, {0x4400c, 0x8ebc8585},
      {0xc4004, 0xfef71fff}, {0xc4008, 0}, {0xc400c, 0xffffffff}}},
    {"SandyBridge", [] { return pc_with_pch(0x0126, 0x1c00); }, {"de", 0x44004, 0x44008, 0x80},
     {{0x44004, 0x7f4bfbfb}, {0x44008, 0}, {0x4400c, 0x8cbc8585},
      {0xc4004, 0xf1fdffff}, {0xc4008, 0}, {0xc400c, 0xffffffff}}},
    {"IvyBridge", [] { return pc_with_pch(0x0166, 0x1e00); }, {"de", 0x44004, 0x44008, 0x1},
     {{0x44004, 0x4bffffff}, {0x44008, 0}, {0x4400c, 0xfc002529}, {0xc4004, 0xf1fdffff}}},
    {"Haswell", [] { return pc_with_pch(0x0416, 0x8c00); }, {"de", 0x44004, 0x44008, 0x1},
     {{0x44004, 0x4bf7ffff}, {0x44008, 0}, {0x4400c, 0xfc082529}, {0xc4004, 0xf1fdffff}}},
    // Version 3 with and without port hot-plug, version 2 in 16 bits.
    {"I945G", [] { return pc_with_pch(0x2772, 0); }, {"main", 0x20a8, 0x20a4, 0x1},
     {{0x20a8, 0xfffd7fae}, {0x20a4, 0}, {0x20a0, 0x00028053}, {0x70024, 0x10000000}, {0x71024, 0x10000000}},
     {{0x20b4, 0xffffffed}}},
    {"VyraG", [] { return pc_with_pch(0x2582, 0); }, {"main", 0x20a8, 0x20a4, 0x1},
     {{0x20a8, 0xffff7fae}, {0x20a0, 0x00008053}}, {{0x20b4, 0xffffffed}}},
    {"I830", [] { return pc_with_pch(0x3577, 0); }, {"main", 0x20a8, 0x20a4, 0x10},
     {{0x20a8, 0xffff7faf}, {0x20a4, 0}, {0x20a0, 0x00008052}, {0x70024, 0x10000000}, {0x71024, 0x10000000}},
     {{0x20b4, 0xffed}}},
};

}  // namespace

class IrqInstall : public IrqTest, public testing::WithParamInterface<size_t> {
protected:
    const install_case& c() { return install_cases[GetParam()]; }
    sim::machine_config config() override { return c().machine(); }
};

TEST_P(IrqInstall, BanksHoldTheResetAndPostInstallValuesAndAQueuedEventIsGone)
{
    run_installed(
        [&](vyra_device* dev) {
            // Two events on an unmasked bit before the install: one in the
            // identity register, one queued behind it.
            const queued_event& q = c().queued;
            gpu().regs().write(q.imr, 4, ~q.bit);
            gpu().irq().pulse(q.bank, q.bit);
            gpu().irq().pulse(q.bank, q.bit);
            ASSERT_EQ(reg(q.iir) & q.bit, q.bit);
            ASSERT_EQ(intel_irq_attach(dev), 0);

            EXPECT_TRUE(intel_irqs_enabled(dev));
            EXPECT_EQ(reg(q.iir) & q.bit, 0u) << "both events cleared";
            // A running pipe's vertical blanks set PIPESTAT's status bits
            // whenever they come (the I830's pipes run from the load on).
            constexpr u32 pipestat_vblank_status = 0x6;
            for (auto [offset, value] : c().after) {
                bool pipestat = offset == 0x70024 || offset == 0x71024;
                EXPECT_EQ(reg(offset) & ~(pipestat ? pipestat_vblank_status : 0u), value)
                    << std::hex << "register 0x" << offset;
            }
            const auto& touched = gpu().regs().touched();
            for (auto [offset, value] : c().written) {
                auto t = touched.find(offset);
                ASSERT_NE(t, touched.end()) << std::hex << "0x" << offset << " never written";
                EXPECT_EQ(t->second.last_written, value) << std::hex << "register 0x" << offset;
            }
        },
        false);
}

// The host's polling thread runs the top half every tick: with nothing
// pending it reads its status registers and writes none (IRONLAKE's
// register access puts its own dummy write before each access).
TEST_P(IrqInstall, WithNothingPendingThePollingThreadOnlyReads)
{
    constexpr u32 ilk_dummy_write = 0x209c;
    run_installed([&](vyra_device* dev) {
        let_handlers_run();
        size_t from = trace_size();
        u32 count = dev->irq.irq_count;
        let_handlers_run();
        EXPECT_GT(trace_size(), from) << "the top half ran and read its status";
        for (const auto& w : writes_since(from))
            EXPECT_EQ(w.offset, ilk_dummy_write) << std::hex << "write of 0x" << w.value << " to 0x" << w.offset;
        EXPECT_EQ(dev->irq.irq_count, count);
    });
}

// Suspended, the line stays attached, the hardware is reset and the top
// half returns at once without a single access; resumed, the banks are
// programmed again.
TEST_P(IrqInstall, SuspendedInterruptsTouchNothingAndResumeReprograms)
{
    run_installed([&](vyra_device* dev) {
        intel_irq_suspend_all(dev);
        EXPECT_FALSE(intel_irqs_enabled(dev));
        size_t from = trace_size();
        let_handlers_run();
        EXPECT_EQ(trace_size(), from);
        intel_irq_resume_all(dev);
        EXPECT_TRUE(intel_irqs_enabled(dev));
        for (auto [offset, value] : c().after)
            EXPECT_EQ(reg(offset), value) << std::hex << "register 0x" << offset;
    });
}

INSTANTIATE_TEST_SUITE_P(Families, IrqInstall, testing::Range<size_t>(0, std::size(install_cases)),
                         [](const auto& info) { return std::string(install_cases[info.param].name); });

class IrqInstallKbl : public IrqTest {
protected:
    sim::machine_config config() override { return named("laptop"); }
};

// Pipes B and C sit in power well 2: while it is off their banks are not
// touched by the install, and the well's enable programs them.
TEST_F(IrqInstallKbl, APipeWhoseWellIsOffIsProgrammedByTheWellsRestore)
{
    run_installed(
        [&](vyra_device* dev) {
            power_domains* pd = &dev->power_domains;
            power_well* pw2 = nullptr;
            for (int i = 0; i < pd->well_count; i++)
                if (std::strcmp(pd->wells[i].desc->name, "power well 2") == 0)
                    pw2 = &pd->wells[i];
            ASSERT_NE(pw2, nullptr);
            {
                mutex_guard guard(&pd->lock);
                intel_power_well_disable(dev, pw2);
            }
            size_t from = trace_size();
            ASSERT_EQ(intel_irq_attach(dev), 0);
            for (const auto& w : writes_since(from))
                EXPECT_FALSE(w.offset >= 0x44410 && w.offset < 0x44430)
                    << std::hex << "pipe B or C bank written: 0x" << w.offset;
            EXPECT_EQ(reg(0x4441c), 0u);
            EXPECT_EQ(reg(0x4440c), 0x90000f89u) << "pipe A is in well 1";

            {
                mutex_guard guard(&pd->lock);
                intel_power_well_enable(dev, pw2);
            }
            for (u32 bank : {0x44414u, 0x44424u}) {
                EXPECT_EQ(reg(bank), 0xeffff07fu) << std::hex << bank;
                EXPECT_EQ(reg(bank + 8), 0x90000f89u) << std::hex << bank;
            }
            // And the well's disable quiesces them again.
            {
                mutex_guard guard(&pd->lock);
                intel_power_well_disable(dev, pw2);
            }
            EXPECT_EQ(reg(0x44414), 0xffffffffu);
            EXPECT_EQ(reg(0x4441c), 0u);
        },
        false);
}

// A detach without an attach does nothing; after one it resets the
// hardware and cancels the hot-plug works, once.
TEST_F(IrqInstallKbl, DetachWithoutAttachTouchesNothing)
{
    run_installed(
        [&](vyra_device* dev) {
            // A pin waiting for re-detection: the cancel forgets it.
            dev->hotplug.pending_pins = 1u << 5;
            size_t from = trace_size();
            intel_irq_detach(dev);
            EXPECT_EQ(trace_size(), from);
            EXPECT_EQ(dev->hotplug.pending_pins, 1u << 5);
            ASSERT_EQ(intel_irq_attach(dev), 0);
            intel_irq_detach(dev);
            EXPECT_FALSE(intel_irqs_enabled(dev));
            EXPECT_EQ(dev->hotplug.pending_pins, 0u);
            EXPECT_EQ(reg(0x44200), 0u) << "reset: the master off";
            from = trace_size();
            intel_irq_detach(dev);
            EXPECT_EQ(trace_size(), from);
        },
        false);
}

// A line the runtime cannot serve (the host does not take it and no polling
// thread can be had): the attach fails with the runtime's error, the
// hardware stays reset and a detach has nothing to undo.
TEST_F(IrqInstallKbl, ALineTheRuntimeRefusesLeavesTheHardwareResetAndNothingToDetach)
{
    run_installed(
        [&](vyra_device* dev) {
            dev->pdev->irq = 0;
            machine().fail_calls("CreateThread", 1);
            EXPECT_EQ(intel_irq_attach(dev), -ENOMEM);
            EXPECT_FALSE(dev->irq.irq_attached);
            EXPECT_EQ(reg(0x44200), 0u) << "the master off";
            EXPECT_EQ(reg(0x44404), 0xffffffffu) << "everything masked";
            dev->hotplug.pending_pins = 1u << 5;
            size_t from = trace_size();
            intel_irq_detach(dev);
            EXPECT_EQ(trace_size(), from);
            EXPECT_EQ(dev->hotplug.pending_pins, 1u << 5);
        },
        false);
}

// ---------------------------------------------------------------------------
// VALLEYVIEW and CHERRYVIEW: the machine keeps none of their interrupt
// registers, so the install is checked by what it wrote last to each.

namespace {

struct vlv_case {
    const char* name;
    u16 device;
    reg_values master_only;  // the install with the display well off
    reg_values display_on;   // what the display well's hook then adds
    std::vector<u32> untouched_while_off;
};

const vlv_case vlv_cases[] = {
    {"ValleyView", 0x0f31,
     {{0x4400c, 0x80000000}},
     {{0x1f002c, 0xff}, {0x1e1110, 0}, {0x1f0024, 0x18001000}, {0x1f1024, 0x10001000},
      {0x1820a0, 0x00320050}, {0x1820a8, 0xffcdffaf}},
     {0x1820a0, 0x1820a8, 0x1f0024}},
    {"CherryView", 0x22b0,
     {{0x44200, 0x80000000}, {0x444e4, 0xffffffff}, {0x444ec, 0}},
     {{0x1f002c, 0xfff}, {0x1e1110, 0}, {0x1f0024, 0x18001000}, {0x1f1024, 0x10001000}, {0x1f4024, 0x10001000},
      {0x1820a0, 0x00321250}, {0x1820a8, 0xffcdedaf}},
     {0x1820a0, 0x1820a8, 0x1f0024}},
};

}  // namespace

class IrqInstallVlv : public IrqTest, public testing::WithParamInterface<size_t> {
protected:
    const vlv_case& c() { return vlv_cases[GetParam()]; }
    sim::machine_config config() override { return pc_with_pch(c().device, 0); }

    void expect_last_written(const reg_values& values)
    {
        const auto& touched = gpu().regs().touched();
        for (auto [offset, value] : values) {
            auto t = touched.find(offset);
            ASSERT_NE(t, touched.end()) << std::hex << "0x" << offset << " never written";
            EXPECT_EQ(t->second.last_written, value) << std::hex << "register 0x" << offset;
        }
    }
};

TEST_P(IrqInstallVlv, TheDisplayPartFollowsTheDisplayWell)
{
    run_installed([&](vyra_device* dev) {
        EXPECT_FALSE(dev->irq.display_irqs_on);
        expect_last_written(c().master_only);
        const auto& touched = gpu().regs().touched();
        for (u32 offset : c().untouched_while_off)
            EXPECT_EQ(touched.count(offset), 0u) << std::hex << "0x" << offset;

        vlv_display_irqs_on(dev);
        expect_last_written(c().display_on);
        EXPECT_EQ(dev->irq.irq_mask, c().display_on.back().second) << "the mask's software copy";

        // Off again: the display part is reset, the master stays on.
        vlv_display_irqs_off(dev);
        expect_last_written({{0x1820a8, 0xffffffff}, {0x1820a0, 0}, {0x1f0024, 0x8000ffff}});
        expect_last_written(c().master_only);
    });
}

INSTANTIATE_TEST_SUITE_P(Families, IrqInstallVlv, testing::Range<size_t>(0, std::size(vlv_cases)),
                         [](const auto& info) { return std::string(vlv_cases[info.param].name); });
