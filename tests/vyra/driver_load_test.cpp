// The driver's load on whole machines, through the module's entry: every
// machine with a supported GPU loads to the last step; a failure at any
// step unwinds (one "Device initialization failed" line, the PCI device
// disabled and unbound, the host's desktop as it was); removal and the
// final release after a complete load; the module start's table; the PCI
// driver's force-probe rule; GETPARAM per machine.
#include "driver_load_support.h"
#include "machine_jobs.h"

#include "support/module_loader.h"
#include "support/text_helpers.h"
#include "support/user_memory.h"

#include "gpu/gpu.h"
#include "host/display.h"
#include "host/machines.h"
#include "host/memory.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gtt.h"
#include "drivers/gpu/drm/vyra/vyra_client.h"
#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"
#include "drivers/gpu/drm/vyra/vyra_driver.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_getparam.h"
#include "drivers/gpu/drm/vyra/vyra_module.h"
#include "drivers/gpu/drm/vyra/vyra_params.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"

#include <drm/drm_connector.h>
#include <drm/drm_drv.h>
#include <drm/drm_file.h>
#include <drm/drm_mm.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/pci_ids.h>
#include <vantu/rcupdate.h>
#include <vantu/i2c.h>
#include <vantu/kthread.h>
#include <vantu/mm.h>
#include <vantu/runtime.h>
#include <vantu/slab.h>

#include <quarnevel/host.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

using namespace vmod;
using namespace driver_load_support;

// Loads four generations of machine and checks that the load finished, that it complained of
// nothing, and that the runtime PM references left over are exactly those the lit display accounts
// for.
TEST(DriverLoad, EveryMachineWithAGpuLoadsToTheLastStep)
{
    for (const char* name : {"laptop", "laptop-tgl", "desktop-skl", "g45"}) {
        SCOPED_TRACE(name);
        // A while on the loaded device lets its interrupts arrive with no
        // wakeref of the load held, and an eDP panel's VDD go off again.
        // Without its DMC firmware the display keeps runtime PM off with one
        // reference.
        // The desktop's lit output holds its display power references (the
        // DMC's hold among them), one wakelock each.
        u32 settled = 0, dmc_hold = 0, display_holds = 0;
        // Step 0 injects no failure. The body runs inside the machine after the module's entry has
        // returned, so the sleep lets simulated time pass on a loaded device.
        load_outcome r = load_on(name, 0, [&](vyra_device* dev) {
            msleep(5000);
            // The body is called with null when nothing was bound. Returning here leaves the
            // report to the check of r.bound below.
            if (!dev)
                return;
            // Read again here because load_on fills its own wakeref_count before the body runs,
            // and therefore before the sleep.
            settled = dev->runtime_pm.wakeref_count;
            // A held wakelock counts as rpm_wakelock_ref + 1 in the packed counter, one wakelock
            // and one plain reference together. The DMC's hold is either one such unit or nothing.
            dmc_hold = dev->dmc.wakeref ? rpm_wakelock_ref + 1 : 0;
            // Each use of a power domain is expected to hold one wakelock, so three uses add 3 x
            // (rpm_wakelock_ref + 1). The sum must equal the counter exactly: a reference leaked
            // by the load makes settled too large, one dropped too often makes it too small.
            for (int n : dev->power_domains.domain_use_count)
                display_holds += static_cast<u32>(n) * (rpm_wakelock_ref + 1);
        });
        EXPECT_TRUE(r.bound);
        EXPECT_TRUE(r.release_armed);
        EXPECT_FALSE(contains(r.board, "WARNING: at")) << r.board;
        EXPECT_FALSE(contains(r.board, "Unexpected child device config size")) << r.board;
        EXPECT_EQ(dmc_hold != 0, std::string(name) != "g45") << "only G45 has no DMC";
        // The DMC's hold is one of the domain uses, so it is compared as a part of the sum and not
        // added to it.
        EXPECT_GE(display_holds, dmc_hold);
        EXPECT_EQ(settled, display_holds) << "the load's raw wakeref and wakelock are gone";
        EXPECT_FALSE(contains(r.board, "no supported GPU initialised")) << r.board;
        EXPECT_FALSE(contains(r.board, "Device initialization failed")) << r.board;
        EXPECT_TRUE(contains(r.board, "vyra device info: pciid=0x")) << r.board;
        EXPECT_TRUE(r.pci_enabled);
        // Each machine's driver takes the host's desktop over.
        EXPECT_FALSE(r.desktop_kept) << r.board;
    }
}

// The feature mask is read from the loaded device. The Skylake load is the counterpart that shows
// the flag present, so its absence on G45 comes from the chipset.
TEST(DriverLoad, OldChipsetsLoseTheAtomicFeatureWithoutNuclearPageflip)
{
    load_outcome g45 = load_on("g45");
    EXPECT_EQ(g45.features & DRIVER_ATOMIC, 0u) << "graphics version 4";
    load_outcome skl = load_on("desktop-skl");
    EXPECT_NE(skl.features & DRIVER_ATOMIC, 0u);
}

// The entry must survive a machine with no device to bind: it says so on the board and leaves
// nothing bound.
TEST(DriverLoad, AMachineWithoutAGpuStaysIdle)
{
    load_outcome r = load_on("no-gpu");
    EXPECT_FALSE(r.bound);
    EXPECT_TRUE(contains(r.board, "no supported GPU")) << r.board;
}

// Runs a fresh machine for each step and name. The injected step number is set before the module's
// entry, so the failure happens inside an ordinary load and the driver's own unwinding has to
// clean up.
TEST(DriverLoad, AFailureAtEachStepUnwindsAndLeavesTheDesktop)
{
    // The steps that can fail, each in turn.
    const u32 steps[] = {5, 7, 8, 9, 11, 16, 17, 20, 22, 24, 26, 27, 28, 29, 30, 35, 37, 38, 39, 40, 41};
    for (const char* name : {"laptop", "g45"}) {
        for (u32 step : steps) {
            SCOPED_TRACE(std::string(name) + " step " + std::to_string(step));
            load_outcome r = load_on(name, step);
            // The work queues and the host bridge fail with their own
            // errors; the rest as injected.
            int err = step == 7 ? -ENOMEM : step == 16 ? -EIO : -ENODEV;
            // The number in brackets is the negative errno: step 7 must print (-12), step 16 (-5)
            // and the others (-19). The closing newline makes the match cover the end of the line.
            std::string line = "Device initialization failed (" + std::to_string(err) + ")\n";
            EXPECT_FALSE(r.bound);
            EXPECT_EQ(occurrences(r.board, line), 1u) << r.board;
            // The line above counts the failure with the right error; this counts it with any
            // error. Both being 1 rules out a second report with a different number.
            EXPECT_EQ(occurrences(r.board, "Device initialization failed"), 1u);
            // The error must also reach the PCI core unchanged, which prints it with the device's
            // address, slot 2 function 0, the same device load_on looks up.
            EXPECT_TRUE(contains(r.board, "vyra probe of 0000:00:02.0 failed: " + std::to_string(err))) << r.board;
            EXPECT_FALSE(r.pci_enabled) << "the PCI device is disabled again";
            // Compares the framebuffer the host shows with the one it booted with, so a failure
            // after the takeover has to hand the screen back.
            EXPECT_TRUE(r.desktop_kept);
            EXPECT_TRUE(contains(r.board, "no supported GPU initialised"));
        }
    }
}

// Looks for leaks by comparing two failed loads on one machine. load_on's own load has already
// failed when the body starts; the body then probes twice more and compares the memory taken
// before and after the last probe.
TEST(DriverLoad, AFailedLoadGivesBackEveryBlockAndPage)
{
    // The same load again, failing at the same step, must end where it
    // began.
    const u32 steps[] = {5, 7, 9, 11, 17, 20, 24, 27, 29, 30, 35, 38, 40, 41};
    for (const char* name : {"laptop", "g45"}) {
        for (u32 step : steps) {
            SCOPED_TRACE(std::string(name) + " step " + std::to_string(step));
            load_on(name, step, [](vyra_device* dev) {
                ASSERT_EQ(dev, nullptr);
                zuv_pci_dev* pdev = pci_dev_lookup(0, load_gpu_devfn);
                ASSERT_NE(pdev, nullptr);
                // The module's entry leaves the PCI driver registered even though the probe
                // failed. It has to go first, because probe_again registers it anew.
                vyra_pci_driver_detach();
                // Once more, so that the byte allocator's classes hold the
                // highest use of this load: a class refilled for a new peak
                // keeps its page, and a leak repeats every time.
                (void)zuv_run_on_big_stack(probe_again, nullptr);
                // Memory freed through RCU is given back when its callback runs. Without this wait
                // the baseline could still count blocks that are about to go, and the comparison
                // would hide or invent a leak.
                rcu_wait_for_callbacks();
                memory_taken before = memory_now();
                (void)zuv_run_on_big_stack(probe_again, nullptr);
                // The failed probe must leave no driver record on the PCI device.
                EXPECT_EQ(pci_get_drvdata(pdev), nullptr);
                // The same wait as before the baseline, so that both counts are taken in the same
                // state.
                rcu_wait_for_callbacks();
                memory_taken after = memory_now();
                // Three separate counts, because a leak may show in one alone: a small object may
                // fit into a page already taken, and a kernel address range may stay reserved
                // after its pages are back.
                EXPECT_EQ(after.class_objects, before.class_objects);
                EXPECT_EQ(after.free_pages, before.free_pages);
                EXPECT_EQ(after.kernel_spaces, before.kernel_spaces);
            });
        }
    }
}

// Detaching the driver from a fully loaded device must run the whole removal. load_on reads the
// board after the body returns, so the text checked below includes what the removal printed, while
// bound was recorded before it.
TEST(DriverLoad, RemovalAndFinalReleaseAfterACompleteLoad)
{
    load_outcome r = load_on("laptop", 0, [](vyra_device* dev) {
        ASSERT_NE(dev, nullptr);
        vyra_pci_driver_detach();
        EXPECT_EQ(pci_get_drvdata(dev->pdev), nullptr);
    });
    EXPECT_TRUE(r.bound);
    EXPECT_FALSE(contains(r.board, "on cleanup")) << "no runtime-PM reference is left over: " << r.board;
}

// Every DP connector's AUX channel is an I2C bus of the system from the
// connector's registration until the removal: named after the channel
// ("AUX", the channel's letter, the encoder's name), under the connector's
// device.
TEST(DriverLoad, EachDpConnectorsAuxChannelIsAnI2cBusUntilRemoval)
{
    // The DP and eDP connectors a machine should have, each with its AUX channel's letter.
    struct aux_case {
        const char* machine;
        std::vector<std::pair<std::string, char>> connectors;  // name, channel letter
    };
    const aux_case cases[] = {
        {"laptop", {{"eDP-1", 'A'}, {"DP-1", 'B'}}},
        {"g45", {{"DP-1", 'C'}, {"DP-2", 'D'}}},
    };
    for (const aux_case& k : cases) {
        SCOPED_TRACE(k.machine);
        std::vector<std::string> seen;
        // Bus numbers are kept outside the connector loop because they are needed after the
        // removal, when the connectors can no longer be asked.
        std::vector<int> numbers;
        load_on(k.machine, 0, [&](vyra_device* dev) {
            ASSERT_NE(dev, nullptr);
            for (drm_kms_connector* c :
                 drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head)) {
                if (c->connector_type != DRM_MODE_CONNECTOR_DisplayPort && c->connector_type != DRM_MODE_CONNECTOR_eDP)
                    continue;
                intel_encoder* encoder = to_driver_connector(c)->encoder;
                ASSERT_NE(encoder, nullptr) << c->name;
                // A connector that is not in the table keeps the question mark, so the bus name
                // comparison fails and shows which one it was.
                char letter = '?';
                for (const auto& [name, ch] : k.connectors)
                    if (name == c->name)
                        letter = ch;
                seen.push_back(c->name);
                // The adapter is embedded in the encoder's digital port. Looking its number up in
                // the I2C core must lead back to this very object, which proves that it is
                // registered and not just filled in.
                i2c_bus_adapter* own = &intel_encoder_to_dig_port(encoder)->dp.aux.ddc_adapter;
                i2c_bus_adapter* bus = i2c_adapter_get_by_number(own->nr);
                EXPECT_EQ(bus, own) << c->name << ": no I2C bus of that number";
                // The failed lookup is already reported; going on avoids reading through a null
                // bus.
                if (!bus)
                    continue;
                EXPECT_EQ(std::string(bus->name), std::string("AUX ") + letter + "/" + encoder->base.name);
                // The parent is the connector's device, which ties the bus to the connector in the
                // device tree.
                EXPECT_EQ(bus->dev.parent, c->kdev) << c->name;
                numbers.push_back(bus->nr);
                // The lookup took a reference. It is given back before the detach so that the test
                // itself does not keep the adapter in use during the removal.
                i2c_adapter_put(bus);
            }
            vyra_pci_driver_detach();
            for (int nr : numbers) {
                i2c_bus_adapter* left = i2c_adapter_get_by_number(nr);
                EXPECT_EQ(left, nullptr) << "bus " << nr << " is still there after the removal";
                i2c_adapter_put(left);
            }
        });
        std::vector<std::string> expected;
        for (const auto& [name, ch] : k.connectors)
            expected.push_back(name);
        // Both lists are sorted because the order in which connectors are registered is not part
        // of what is tested.
        std::sort(seen.begin(), seen.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seen, expected);
        // Catches a connector that was seen but had no bus, since such a one is skipped before its
        // number is stored.
        EXPECT_EQ(numbers.size(), k.connectors.size());
    }
}

// G45 and GM45 carry no audio over DisplayPort: their DP connector has no
// "audio" property, the HDMI connector beside it has one. The GM45 is the
// G45 desktop with the mobile GPU in it.
TEST(DriverLoad, G4xDpConnectorsHaveNoAudioProperty)
{
    for (u16 device : {u16{0x2e22}, u16{0x2a42}}) {
        SCOPED_TRACE(device);
        struct audio_outcome {
            std::vector<std::string> connectors, with_audio;
        };
        // Builds the machine itself instead of using load_on, which takes a named machine as it
        // is, while this test must change the GPU's device ID first.
        std::vector<machine_outcome<audio_outcome>> r = run_on_machines<audio_outcome>(
            1,
            [&](size_t) {
                sim::machine_config cfg = *sim::named_machine("g45");
                for (auto& f : cfg.pci) {
                    auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get());
                    if (!g)
                        continue;
                    // A copy of the configuration, taken before the old GPU is replaced, so that
                    // everything but the device ID carries over.
                    sim::gpu::gpu_config gc = g->config();
                    gc.device = device;
                    // f is a reference into the machine's PCI list, so this assignment swaps the
                    // GPU in place and keeps its position in the list.
                    f = std::make_shared<sim::gpu::intel_gpu>(gc);
                }
                return cfg;
            },
            [&](size_t, sim::machine&, audio_outcome& out) {
                (void)call_module_entry(nullptr);
                zuv_pci_dev* pdev = pci_dev_lookup(0, load_gpu_devfn);
                auto* dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
                ASSERT_NE(dev, nullptr);
                for (drm_kms_connector* c :
                     drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head)) {
                    out.connectors.push_back(c->name);
                    // Walks the properties attached to this connector and compares by name, so a
                    // connector enters with_audio when the property is really attached to it.
                    for (s32 i = 0; i < c->properties.count; i++)
                        if (std::string(c->properties.properties[i]->name) == "audio")
                            out.with_audio.push_back(c->name);
                }
            });
        ASSERT_TRUE(r[0].ok) << r[0].failure;
        // Without this check the next one would also pass on a machine where no DP connector was
        // found at all.
        EXPECT_NE(std::find(r[0].result.connectors.begin(), r[0].result.connectors.end(), "DP-1"),
                  r[0].result.connectors.end());
        EXPECT_EQ(r[0].result.with_audio, std::vector<std::string>{"HDMI-A-1"});
    }
}

// ---------------------------------------------------------------------------
// The module start's table and the PCI driver.

TEST(ModuleStart, ModesetOffStopsTheTableAtItsFirstRow)
{
    // Calls vyra_module_init directly, not through the module's entry, so the test has to start
    // the runtime itself. Modeset off is not an error: the start returns 0, but it stops at row 0,
    // before the row that registers the PCI driver.
    auto r = run_on_machines<u32>(
        1, [](size_t) { return *sim::named_machine("laptop"); },
        [](size_t, sim::machine&, u32& reached) {
            ASSERT_EQ(zuv_runtime_init(nullptr), 0);
            vyra_params.modeset = 0;
            EXPECT_EQ(vyra_module_init(), 0);
            reached = init_funcs_reached;
            EXPECT_EQ(pci_get_drvdata(pci_dev_lookup(0, load_gpu_devfn)), nullptr) << "no PCI driver registered";
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
    EXPECT_EQ(r[0].result, 0u);
}

// Tries the list parser on hexadecimal IDs separated by commas. Null and empty lists match nothing
// and a star matches any ID.
TEST(ModuleStart, ForceProbeLists)
{
    struct force_case {
        const char* list;
        u16 id;
        bool matches;
    };
    // Entries that are not numbers and empty entries are skipped, and the case of hex digits does
    // not matter. "12345" must not match 0x2345, which it would if the number were cut to 16 bits
    // before the comparison.
    const force_case cases[] = {
        {nullptr, 0x5917, false}, {"", 0x5917, false},       {"*", 0x1234, true},
        {"1234,5917", 0x5917, true}, {"1234,59aB", 0x59ab, true}, {"zz,5917", 0x5917, true},
        {"12345", 0x2345, false},  {"1234", 0x5917, false},   {",,5917,", 0x5917, true},
    };
    // The parser needs no device, so an empty machine is enough.
    auto r = run_on_machines<int>(
        1, [](size_t) { return sim::machine_config{}; },
        [&](size_t, sim::machine&, int&) {
            ASSERT_EQ(zuv_runtime_init(nullptr), 0);
            for (const auto& c : cases)
                EXPECT_EQ(vyra_force_probe_matches(c.id, c.list), c.matches) << (c.list ? c.list : "(null)");
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
}

// ---------------------------------------------------------------------------
// GETPARAM on loaded machines.

namespace {

// Answers copied out of the machine, since the device is gone when load_on returns. The arrays
// have vyra_param_last + 2 slots because the questions run from 0 to vyra_param_last + 1, one past
// the last known.
struct getparam_answers {
    s32 result[vyra_param_last + 2];
    s32 value[vyra_param_last + 2];
    s32 unknown_result[3];
    s32 bad_pointer_result;
    s32 read_only_result;
    // The answer to question 35 with hangcheck off, or -1 if the call failed, so that a failure
    // cannot pass for the expected 0.
    s32 hangcheck_off_35;
    u16 device_id;
    u8 revision;
};

// Every question from 0 to 57 asked of the machine's loaded device.
getparam_answers ask_everything(const char* name)
{
    getparam_answers a = {};
    load_on(name, 0, [&](vyra_device* dev) {
        ASSERT_NE(dev, nullptr);
        sim::machine& m = sim::machine::current();
        // The handler writes its answer through a user pointer, so the word has to lie in the
        // machine's user memory and not on the test's stack.
        auto* answer = reinterpret_cast<s32*>(user_buffer(m, 4));
        u32 answer_addr = static_cast<u32>(host_addr(answer));
        auto ask = [&](s32 param, u32 where) {
            vyra_getparam_args args = {param, where};
            return vyra_getparam_ioctl(&dev->drm, &args, nullptr);
        };
        // The answer word is refilled before every question. A value still at the pattern
        // afterwards shows that the handler did not write, which the checks of refused questions
        // rely on.
        for (s32 p = 0; p <= vyra_param_last + 1; p++) {
            *answer = 0x5a5a5a5a;
            a.result[p] = ask(p, answer_addr);
            a.value[p] = *answer;
        }
        a.unknown_result[0] = ask(-1, answer_addr);
        a.unknown_result[1] = ask(1000, answer_addr);
        a.unknown_result[2] = ask(0x7fffffff, answer_addr);
        // Question 4 succeeds with a good pointer, so the error can come from the address alone.
        // The read-only page below is the same test for memory that can be read but not written.
        a.bad_pointer_result = ask(4, 0x1000);  // kernel memory
        u32 ro = static_cast<u32>(host_addr(user_read_only_page(m, "abcd", 4)));
        a.read_only_result = ask(4, ro);
        // Changed after the loop above, so the recorded answers to all questions were given with
        // the setting the machine loaded with.
        dev->params.enable_hangcheck = false;
        a.hangcheck_off_35 = ask(35, answer_addr) ? -1 : *answer;
        a.device_id = dev->__runtime.device_id;
        a.revision = dev->pdev->revision;
    });
    return a;
}

}  // namespace

// The first part holds on all three machines; the topology table and the checks after the loop
// cover the questions whose answers depend on the GPU.
TEST(GetParam, AnswersByQuestionOnEachMachine)
{
    for (const char* name : {"laptop", "g45", "laptop-tgl"}) {
        SCOPED_TRACE(name);
        getparam_answers a = ask_everything(name);
        // Unknown and obsolete questions leave the answer word alone.
        for (s32 p : {0, vyra_param_last + 1}) {
            EXPECT_EQ(a.result[p], -EINVAL) << p;
            EXPECT_EQ(a.value[p], 0x5a5a5a5a) << p;
        }
        // These questions are known but refused: they get -ENODEV where an unknown one gets
        // -EINVAL, and neither touches the answer word.
        for (s32 p : {1, 2, 3, 14}) {
            EXPECT_EQ(a.result[p], -ENODEV) << p;
            EXPECT_EQ(a.value[p], 0x5a5a5a5a) << p;
        }
        for (s32 r : a.unknown_result)
            EXPECT_EQ(r, -EINVAL);
        EXPECT_EQ(a.bad_pointer_result, -EFAULT);
        EXPECT_EQ(a.read_only_result, -EFAULT);
        EXPECT_EQ(a.value[4], a.device_id);
        EXPECT_EQ(a.value[32], a.revision);
        EXPECT_EQ(a.value[40], 4);
        EXPECT_EQ(a.value[54], 5);
        EXPECT_EQ(a.value[36], 0);
        EXPECT_EQ(a.hangcheck_off_35, 0);
        // Questions answered with a plain 1 on each of the three machines, so these hold from
        // version 4 to version 12.
        for (s32 p : {5, 8, 9, 12, 13, 15, 16, 19, 21, 24, 25, 26, 29, 30, 37, 43, 44, 45, 48, 49, 53, 55, 56}) {
            EXPECT_EQ(a.result[p], 0) << p;
            EXPECT_EQ(a.value[p], 1) << p;
        }
        // Subslices, EUs, slice mask and slice 0's subslices from the fuses;
        // without topology knowledge (G45) refused rather than 0.
        struct topology_answer {
            const char* machine;
            s32 subslices, eus, slices, subslice_mask;
        };
        // The mask has one bit per subslice: 0x7 is three and 0x3f is six, matching the first
        // column. The EUs divide evenly over them, 24 / 3 = 8 on the laptop and 96 / 6 = 16 on
        // Tiger Lake.
        const topology_answer answers[] = {
            {"laptop", 3, 24, 1, 0x7},
            {"laptop-tgl", 6, 96, 1, 0x3f},
            {"g45", 0, 0, 0, 0},
        };
        for (const topology_answer& t : answers) {
            if (std::string(t.machine) != name)
                continue;
            // want and params run in parallel: the question params[i] should answer want[i]. A 0
            // in want stands for a refusal, so it is turned into -ENODEV and the value is not
            // compared.
            const s32 want[] = {t.subslices, t.eus, t.slices, t.subslice_mask};
            const s32 params[] = {33, 34, 46, 47};
            for (size_t i = 0; i < 4; i++) {
                EXPECT_EQ(a.result[params[i]], want[i] ? 0 : -ENODEV) << params[i];
                if (want[i])
                    EXPECT_EQ(a.value[params[i]], want[i]) << params[i];
            }
        }
    }
    getparam_answers g45 = ask_everything("g45");
    EXPECT_EQ(g45.value[23], 1) << "privileged batches up to version 5";
    EXPECT_EQ(g45.value[17], 0) << "no LLC";
    getparam_answers tgl = ask_everything("laptop-tgl");
    EXPECT_EQ(tgl.value[23], 0);
    EXPECT_EQ(tgl.value[17], 1);
    EXPECT_EQ(tgl.value[52], 0);
}

// ---------------------------------------------------------------------------
// A hypervisor's mediated GPU.

namespace {

// The laptop with a para-virtual information page of these capabilities.
std::string vgpu_laptop(u32 caps)
{
    // The process ID in the folder's name keeps test processes that run at the same time from
    // writing over each other's files.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vyra-vgpu-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ifstream in(sim::machines_folder() / "laptop.toml");
    std::stringstream text;
    text << in.rdbuf();
    // The extra table is appended to the laptop's own description. It gives this guest the ranges
    // 0x1000000 to 0x3000000 and 0x20000000 to 0x30000000, which the balloon test below works out
    // its holes from.
    text << "\n[gpu.vgpu]\nversion = 1\ncaps = " << caps
         << "\nmappable_base = 0x1000000\nmappable_size = 0x2000000\n"
            "unmappable_base = 0x20000000\nunmappable_size = 0x10000000\n";
    // The capabilities are part of the name, in decimal, so 0xc is vgpu-12.toml and two variants
    // can exist side by side.
    std::filesystem::path file = dir / ("vgpu-" + std::to_string(caps) + ".toml");
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // path is handed to a reader.
    std::ofstream(file) << text.str();
    return file.string();
}

// A range of the GTT, with end one past the last byte.
struct hole {
    u64 start, end;
};

}  // namespace

// Three loads: a host without capabilities is refused with -6 (-ENXIO), one with 0xc loads, and
// the plain laptop shows that detection depends on the information page.
TEST(Vgpu, AHostWithoutIsolationIsRefusedAndAGoodOneLoads)
{
    load_outcome old_host = load_on(vgpu_laptop(0));
    EXPECT_FALSE(old_host.bound);
    EXPECT_TRUE(contains(old_host.board, "Virtual GPU for Intel GVT-g detected.")) << old_host.board;
    EXPECT_TRUE(contains(old_host.board, "incompatible vGPU found, support for isolated ppGTT required\n"));
    EXPECT_TRUE(contains(old_host.board, "Device initialization failed (-6)\n"));

    load_outcome good = load_on(vgpu_laptop(0xc));
    EXPECT_TRUE(good.bound) << good.board;
    EXPECT_TRUE(contains(good.board, "Virtual GPU for Intel GVT-g detected."));
    load_outcome bare = load_on("laptop");
    EXPECT_FALSE(contains(bare.board, "GVT-g")) << "bare metal has no information page";
}

// The ranges that are not this guest's must be reserved so that nothing is placed there. With two
// ranges of its own, one on each side of the aperture's end, four holes remain.
TEST(Vgpu, TheBalloonHoldsTheOtherGuestsRangesOfTheGtt)
{
    constexpr u64 total = 1ull << 32, aperture = 0x10000000;
    std::vector<hole> held;
    int bad_config = 0;
    u64 reserved = 0;
    load_on(vgpu_laptop(0xc), 0, [&](vyra_device* dev) {
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(dev->vgpu_active);
        // An address space built by hand with just the fields the balloon needs, so that the
        // aperture and total can be chosen freely.
        gpu_address_space vm = {};
        vm.device = dev;
        vm.total = total;
        drm_mm_setup(&vm.mm, 0, total);
        mutex_setup(&vm.mutex, "&vm->mutex", nullptr);
        ASSERT_EQ(intel_vgt_reserve_holes(&vm, aperture), 0);
        // Copied now because the release below brings the count back to 0.
        reserved = vm.reserved;
        for (const drm_mm_block& node : dev->vgpu.vgt_hole_nodes) {
            // A node that is not allocated stands for no hole and has no range to record.
            if (drm_mm_block_allocated(&node))
                held.push_back({node.start, node.start + node.size});
        }
        intel_vgt_release_holes(&vm);
        EXPECT_EQ(vm.reserved, 0u);
        // An aperture smaller than this guest's mappable range does not fit.
        bad_config = intel_vgt_reserve_holes(&vm, 0x1000000);
        // A refused configuration must leave no node allocated, neither from this call nor from
        // the released one before it.
        for (const drm_mm_block& node : dev->vgpu.vgt_hole_nodes)
            EXPECT_FALSE(drm_mm_block_allocated(&node));
        drm_mm_teardown(&vm.mm);
    });
    // Sorted by start so that the checks do not depend on which node the driver uses for which
    // hole.
    std::sort(held.begin(), held.end(), [](const hole& a, const hole& b) { return a.start < b.start; });
    ASSERT_EQ(held.size(), 4u);
    EXPECT_EQ(held[0].start, 0u);
    EXPECT_EQ(held[0].end, 0x1000000u);
    // The second hole runs from the end of the mappable range to the end of the aperture and the
    // third starts right there: a hole is split at the aperture's end even though both sides are
    // free of this guest.
    EXPECT_EQ(held[1].start, 0x3000000u);
    EXPECT_EQ(held[1].end, aperture);
    EXPECT_EQ(held[2].start, aperture);
    EXPECT_EQ(held[2].end, 0x20000000u);
    EXPECT_EQ(held[3].start, 0x30000000u);
    EXPECT_EQ(held[3].end, total);
    // The two ranges of this guest are 0x12000000 bytes together, so 0xee000000 of the 4 GiB are
    // held, which is also the sum of the four holes.
    EXPECT_EQ(reserved, total - 0x2000000 - 0x10000000);
    EXPECT_EQ(bad_config, -EINVAL);
}

// Checks three small things on one loaded laptop: a client's open and close, a refused MCHBAR
// window, and the shutdown entry.
TEST(DriverLoad, ShutdownClientsAndTheMemoryControllerWindow)
{
    load_outcome r = load_on("laptop", 0, [](vyra_device* dev) {
        ASSERT_NE(dev, nullptr);
        // A client's record lives from open to close.
        drm_file_priv file = {};
        ASSERT_EQ(vyra_client_open(&dev->drm, &file), 0);
        auto* client = static_cast<vyra_client_record*>(file.driver_priv);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->dev, dev);
        EXPECT_EQ(client->file, &file);
        EXPECT_EQ(client->video_engine_choice, -1);
        vyra_client_close(&dev->drm, &file);
        EXPECT_EQ(file.driver_priv, nullptr);
        // Lets RCU callbacks still pending after the close finish before the test goes on.
        rcu_wait_for_callbacks();

        // The host bus hands no MCHBAR window out: nothing was enabled.
        EXPECT_FALSE(dev->mchbar_enabled_here);
        EXPECT_EQ(dev->mch_res.start, 0u);

        vyra_pci_shutdown_entry(dev->pdev);
        EXPECT_EQ(dev->runtime_pm.wakeref_count & rpm_wakelock_ref, 0u) << "the shutdown's wakelock is gone";
    });
    EXPECT_TRUE(r.bound);
    // -16 is -EBUSY from the refused window. The device is bound all the same, so this failure
    // does not stop the load.
    EXPECT_TRUE(contains(r.board, "failed bus alloc: -16\n")) << r.board;
}

// The display's global states (CD clock, DBUF, bandwidth) are registered by
// the load and IPC is programmed at its end: on Tiger Lake always on, on
// the Kaby Lake laptop as its memory's symmetry says.
TEST(DriverLoad, TheDisplaysGlobalStatesAndIpcAreSetUp)
{
    // Offset and bit of the register that holds the IPC enable; the test reads them from the
    // simulated hardware to see what the load really programmed.
    constexpr u32 disp_arb_ctl2 = 0x45004;
    constexpr u32 disp_ipc_enable = 1u << 3;
    for (const char* name : {"laptop", "laptop-tgl"}) {
        SCOPED_TRACE(name);
        std::vector<machine_outcome<bool>> r = run_on_machines<bool>(
            1, [&](size_t) { return *sim::named_machine(name); },
            [&](size_t, sim::machine& m, bool& checked) {
                (void)call_module_entry("-v7 -d2");
                zuv_pci_dev* pdev = pci_dev_lookup(0, load_gpu_devfn);
                auto* dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
                ASSERT_NE(dev, nullptr);
                EXPECT_TRUE(dev->release_armed);
                // An object without a state would be found here rather than at the first commit
                // that looks for one.
                EXPECT_NE(dev->cdclk.obj.state, nullptr);
                EXPECT_NE(dev->dbuf.obj.state, nullptr);
                EXPECT_NE(dev->bw.obj.state, nullptr);
                // Tiger Lake expects IPC on whatever the memory looks like; for the other machine
                // the expectation follows the symmetry that the DRAM detection stored during the
                // load.
                bool want_ipc = std::string(name) == "laptop-tgl" || dev->dram_info.symmetric;
                u32 arb = sim::gpu::find_gpu(m)->regs().get(disp_arb_ctl2);
                EXPECT_EQ((arb & disp_ipc_enable) != 0, want_ipc) << std::hex << arb;
                // Set last, so it stays false when an ASSERT above left the body early.
                checked = true;
            });
        ASSERT_TRUE(r[0].ok) << r[0].failure;
        EXPECT_TRUE(r[0].result);
    }
}

// The load's early software set-up makes every lock the display code takes
// usable, the watermark lock among them: each is free, with nobody waiting.
TEST(DriverLoad, TheEarlyLocksAreSetUp)
{
    std::vector<machine_outcome<bool>> r = run_on_machines<bool>(
        1, [&](size_t) { return *sim::named_machine("laptop"); },
        [&](size_t, sim::machine&, bool& checked) {
            (void)call_module_entry("-v7 -d2");
            zuv_pci_dev* pdev = pci_dev_lookup(0, load_gpu_devfn);
            auto* dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
            ASSERT_NE(dev, nullptr);
            const std::pair<const char*, mutex*> locks[] = {
                {"backlight", &dev->backlight_lock}, {"sideband", &dev->sb_lock},
                {"audio", &dev->audio.av_mutex},     {"watermarks", &dev->wm.wm_mutex},
                {"pps", &dev->pps_mutex},
            };
            for (const auto& [name, lock] : locks) {
                SCOPED_TRACE(name);
                // An initialised list head points to itself when empty. A lock that was merely
                // zeroed has null there and fails this check, although it might look free.
                EXPECT_TRUE(list_empty(&lock->waiters)) << "set up";
                // 1 means the lock was taken. A 0 would mean that the load left it held.
                ASSERT_EQ(zuv_mutex_try_acquire(lock), 1);
                zuv_mutex_release(lock);
            }
            checked = true;
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
    EXPECT_TRUE(r[0].result);
}
