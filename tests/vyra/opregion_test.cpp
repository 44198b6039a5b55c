// The ACPI OpRegion against the simulated firmware: set-up with its
// mailboxes and SWSCI masks, SWSCI requests with the firmware's sleep time
// and the poll's time-out in virtual time, power notifications, the display
// lists handed to the firmware, ASLE requests, ACPI video notifications and
// the teardown that every way out of the load ends with.
#include "bios_support.h"

#include "host/memory.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drm_desc.h"

#include <drm/drm_connector.h>
#include <drm/drm_drv.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>
#include <vantu/slab.h>

using namespace vmod;
using namespace vyra_test;

namespace {

// Longer than the five timed requests of the silent firmware's test taken together, 50 + 20 + 3 *
// 1500 = 4570 ms, so no late answer can land between them.
constexpr u64 never_ns = 10'000'000'000ull;  // the firmware answers after the test

// The driver's own connector record: the OpRegion reads its ACPI id.
void opregion_connector_destroy(drm_kms_connector* connector)
{
    // The DRM part is torn down first, while its memory still exists. The free then goes to the
    // start of the driver_connector that add_connectors allocated, not to the base inside it.
    drm_connector_teardown(connector);
    kfree(container_of(connector, &driver_connector::base));
}
// Zero-filled first, so each callback but destroy stays null.
const drm_kms_connector_funcs opregion_connector_funcs = [] {
    drm_kms_connector_funcs f{};
    f.destroy = opregion_connector_destroy;
    return f;
}();

}  // namespace

// The machine comes from config(), which reads firmware and swsci_ns. A derived fixture sets these
// two in its constructor, so that they are in place by the time config() runs. The tests then work
// on both sides: the driver through dev(), the firmware's memory through region().
class OpRegion : public BiosTest {
protected:
    sim::gpu::opregion_config firmware;  // version 2.0, VBT in mailbox 4
    // 50 microseconds is a thousandth of the 50 ms a request waits when the firmware names no
    // sleep time, so the ordinary tests get their answers well before the poll gives up.
    u64 swsci_ns = 50'000;

    sim::machine_config config() override
    {
        sim::gpu::gpu_config g = gpu_of(device_id());
        g.opregion = firmware;
        g.vbt = machine_vbt("laptop");
        g.swsci_ns = swsci_ns;
        return pc_with(g, 0x9a14);
    }

    // Points into the machine's RAM and not into the driver's mapping, so the words can still be
    // read and planted after the teardown has unmapped the region.
    u8* region() { return machine().mem().ram(gpu().opregion_phys()); }
    // The offset counts from the start of the region: callers add a field's offset to its
    // mailbox's, as in OPREGION_ASLE + ASLE_ARDY. The copy avoids reading a u32 through a byte
    // pointer.
    u32 region32(u32 at)
    {
        u32 v;
        std::memcpy(&v, region() + at, 4);
        return v;
    }
    void set_region32(u32 at, u32 v) { std::memcpy(region() + at, &v, 4); }

    // Runs body on the probed device with its OpRegion set up.
    void on_mapped(const std::function<void()>& body)
    {
        // A failed ASSERT inside body returns from body alone, so the teardown still runs. When
        // the set-up itself fails, both body and teardown are skipped.
        on_device([&] {
            ASSERT_EQ(intel_opregion_map_and_parse(dev()), 0);
            body();
            intel_opregion_teardown(dev());
        });
    }

    // The DRM core, the device's mode configuration and n connectors, as
    // display set-up leaves them.
    void add_connectors(int n)
    {
        // A null list head means the mode configuration was not set up yet. Later calls skip this
        // block and add to the same list: 3 connectors and then 13 more make 16. With n = 0 this
        // set-up is all that happens.
        if (!dev()->drm.mode_config.connector_list.next) {
            ASSERT_EQ(drm_subsystem_init(), 0);
            // The mode configuration and the connectors hang off this DRM device, so it has to be
            // set up before them.
            ASSERT_EQ(drm_dev_setup(&dev()->drm, &vyra_drm_driver_desc, &dev()->pdev->dev), 0);
            ASSERT_EQ(drm_mode_config_setup(&dev()->drm), 0);
        }
        for (int i = 0; i < n; i++) {
            // Each connector is an allocation of its own because its destroy callback frees it
            // alone. The zeroed memory leaves its ACPI id at 0, the value the display list test
            // expects.
            auto* c = static_cast<driver_connector*>(kzalloc(sizeof(driver_connector), ALLOC_KERNEL));
            ASSERT_EQ(drm_connector_setup(&dev()->drm, &c->base, &opregion_connector_funcs, DRM_MODE_CONNECTOR_DisplayPort),
                      0);
        }
    }

    // The SWSCI request's words as the firmware was left with them.
    u32 scic() { return region32(OPREGION_SWSCI + SWSCI_SCIC); }
    // After a request this still holds the argument the driver wrote. Tests plant a value such as
    // 0xdead first; finding it unchanged shows that no argument was written.
    u32 parm() { return region32(OPREGION_SWSCI + SWSCI_PARM); }
};

TEST_F(OpRegion, SetUpFindsTheMailboxesAndTheVbtInMailbox4)
{
    // Uses on_device rather than on_mapped, because the text printed by the set-up itself is what
    // gets checked, from the board's length before the call.
    on_device([&] {
        size_t before = board().size();
        ASSERT_EQ(intel_opregion_map_and_parse(dev()), 0);
        std::string said = board().substr(before);
        // The callback masks have one bit per sub-function: GBDA 0x23 offers 0, 1 and 5, and SBCB
        // 1 offers only 0. RequestsTheFirmwareDidNotOfferNeverReachIt relies on the gaps.
        for (const char* line : {"graphic opregion physical addr: 0x", "ACPI OpRegion version 2.0.0",
                                 "Public ACPI methods supported", "SWSCI supported", "ASLE supported",
                                 "SWSCI GBDA callbacks 00000023, SBCB callbacks 00000001",
                                 "Found valid VBT in ACPI OpRegion (Mailbox #4)"})
            EXPECT_TRUE(contains(said, line)) << line << "\n" << said;
        EXPECT_EQ(region32(OPREGION_ACPI + ACPI_CHPD), 1u) << "the driver handles hot-plug";
        // Set-up alone does not announce the driver as ready for ASLE requests;
        // intel_opregion_start raises this word to 1.
        EXPECT_EQ(region32(OPREGION_ASLE + ASLE_ARDY), 0u);
        // The VBT is used in place inside the mapped region, and its size is all that remains of
        // the region after its offset.
        EXPECT_EQ(dev()->opregion.vbt, dev()->opregion.header + OPREGION_VBT);
        EXPECT_EQ(dev()->opregion.vbt_size, OPREGION_SIZE - OPREGION_VBT);
        intel_opregion_teardown(dev());
    });
}

class OpRegionWithCallbacks : public OpRegion {
protected:
    // 0x180 is bits 7 and 8, one for each of the two SBCB sub-functions that the power tests call.
    // Without them the driver refuses those requests with -EINVAL.
    OpRegionWithCallbacks() { firmware.requested_callbacks = 0x180; }  // adapter and display power
};

TEST_F(OpRegionWithCallbacks, RequestedCallbacksBecomeTheSbcbMask)
{
    on_mapped([&] {
        // The two requested bits 0x180 join bit 0, which is in the mask even when nothing is
        // requested.
        EXPECT_EQ(dev()->opregion.swsci_sbcb_sub_functions, 0x181u);
        // D0 to D3cold: D3hot and D3cold are one state to the firmware.
        const u32 parm_of_state[] = {0, 1, 2, 4, 4};
        for (u32 state = 0; state < 5; state++) {
            // Reset for every state, since D3hot and D3cold both send 4: without it the second
            // would pass on the word left by the first.
            set_region32(OPREGION_SWSCI + SWSCI_PARM, 0xdead);
            EXPECT_EQ(intel_opregion_swsci_adapter_state(dev(), state), 0) << state;
            EXPECT_EQ(parm(), parm_of_state[state]) << state;
            // The shift binds before the OR, so this is the function code plus 1 in the exit
            // status field. Equality also demands that the in-progress indicator is gone.
            EXPECT_EQ(scic() & 0xffff, SWSCI_SBCB_ADAPTER_POWER_STATE | 1u << 5) << "done, exit status 1";
        }
        // 4, D3cold, is the last state with a firmware value.
        EXPECT_EQ(intel_opregion_swsci_adapter_state(dev(), 5), -EINVAL);
    });
}

class OpRegionWithUnsupportedCallbacks : public OpRegion {
protected:
    // 0x200 is bit 9, which the supported mask 0x181 lacks.
    OpRegionWithUnsupportedCallbacks() { firmware.requested_callbacks = 0x200; }
};

TEST_F(OpRegionWithUnsupportedCallbacks, AskingForUnsupportedCallbacksIsReportedAndKept)
{
    on_mapped([&] {
        // The requested mask is printed with bit 0 already added: 0x200 | 1 = 0x201.
        EXPECT_TRUE(board_has("SWSCI BIOS requested (00000201) SBCB callbacks that are not supported (00000181)"));
        // The driver trusts the request over the supported list: bit 9 stays in the mask instead
        // of being cut off.
        EXPECT_EQ(dev()->opregion.swsci_sbcb_sub_functions, 0x201u);
    });
}

TEST_F(OpRegion, RequestsTheFirmwareDidNotOfferNeverReachIt)
{
    on_mapped([&] {
        // SBCB sub-function 7 was not asked for: the mailbox stays as it is.
        set_region32(OPREGION_SWSCI + SWSCI_PARM, 0x5a5a5a5a);
        // The control word is compared as well as the parameter, so a request that left the
        // parameter alone but started the firmware would be noticed.
        u32 before = scic();
        EXPECT_EQ(intel_opregion_swsci_request(dev(), SWSCI_SBCB_ADAPTER_POWER_STATE, 0, nullptr), -EINVAL);
        // The GBDA mask 0x23 has no bit 2.
        EXPECT_EQ(intel_opregion_swsci_request(dev(), swsci_function(SWSCI_GBDA, 2), 0, nullptr), -EINVAL);
        // Sub-function 200 lies beyond any bit of a 32-bit mask, so it has to be refused by range.
        EXPECT_EQ(intel_opregion_swsci_request(dev(), swsci_function(SWSCI_SBCB, 200), 0, nullptr), -EINVAL);
        EXPECT_EQ(parm(), 0x5a5a5a5au);
        EXPECT_EQ(scic(), before);

        // A function outside GBDA and SBCB goes through, and the firmware
        // refuses it.
        size_t at = board().size();
        EXPECT_EQ(intel_opregion_swsci_request(dev(), swsci_function(5, 0), 0, nullptr), -EIO);
        EXPECT_TRUE(contains(board().substr(at), "SWSCI request error 4"));

        // One outstanding request at a time.
        set_region32(OPREGION_SWSCI + SWSCI_SCIC, SWSCI_SCIC_INDICATOR);
        at = board().size();
        EXPECT_EQ(intel_opregion_swsci_request(dev(), SWSCI_GBDA_PANEL_DETAILS, 0, nullptr), -EBUSY);
        EXPECT_TRUE(contains(board().substr(at), "SWSCI request already in progress"));
        // Puts the mailbox back to idle by hand for whatever follows the test body.
        set_region32(OPREGION_SWSCI + SWSCI_SCIC, 0);
    });
}

class OpRegionSilentFirmware : public OpRegion {
protected:
    // The set-up must succeed with this firmware too: on_mapped asserts that it returns 0 although
    // no request is answered.
    OpRegionSilentFirmware() { swsci_ns = never_ns; }
};

TEST_F(OpRegionSilentFirmware, ARequestWaitsTheFirmwaresSleepTimeWithinLimits)
{
    // 0 falls back to 50 ms, 20 and 1500 are taken as they are, and 4000 is cut to 1500. The
    // second 4000 is there to show that the excessive sleep is reported only once.
    struct sleep_case {
        u32 firmware_ms;
        u64 waited_ms;
    } cases[] = {{0, 50}, {20, 20}, {1500, 1500}, {4000, 1500}, {4000, 1500}};
    on_mapped([&] {
        for (const sleep_case& c : cases) {
            set_region32(OPREGION_SWSCI + SWSCI_DSLP, c.firmware_ms);
            // A request that timed out leaves its indicator set, and the next one would then
            // return -EBUSY at once instead of waiting.
            set_region32(OPREGION_SWSCI + SWSCI_SCIC, 0);
            size_t at = board().size();
            // Both readings are in the machine's virtual time, which is what allows bounds as
            // tight as 3 ms.
            u64 start = zuv_clock_raw_ns();
            EXPECT_EQ(intel_opregion_swsci_request(dev(), SWSCI_GBDA_SUPPORTED_CALLS, 0, nullptr), -ETIMEDOUT);
            u64 waited = zuv_clock_raw_ns() - start;
            // The last sleep of the poll may overrun the deadline by 2.56 ms.
            EXPECT_GE(waited, c.waited_ms * NSEC_PER_MSEC) << c.firmware_ms;
            EXPECT_LE(waited, c.waited_ms * NSEC_PER_MSEC + 3 * NSEC_PER_MSEC) << c.firmware_ms;
            EXPECT_TRUE(contains(board().substr(at), "SWSCI request timed out"));
        }
        // Counted over the whole board, not from the last mark, because the line has to appear
        // once for two requests of 4000 ms.
        EXPECT_EQ(count_of(board(), "[drm] ACPI BIOS requests an excessive sleep of 4000 ms, using 1500 ms instead"), 1u);
    });
}

TEST_F(OpRegionWithCallbacks, DisplayPowerNotificationsNameThePortAndTheDisplayType)
{
    // The parameter has the port's bit at the bottom, 0x400 for power off, and the display type
    // from bit 16 up, three bits per port index. HDMI on port B, index 2, gives 1 << 1 | 2 << 22 =
    // 0x800002; eDP on port A going off, index 1, gives 1 | 0x400 | 3 << 19 = 0x180401. In the
    // refused cases the planted 0xdead must survive.
    struct notify_case {
        intel_output_type type;
        s32 port;
        bool enable;
        int result;
        u32 parm;
    } cases[] = {
        {INTEL_OUTPUT_HDMI, PORT_B, true, 0, 1u << 1 | 2u << (16 + 3 * 2)},
        {INTEL_OUTPUT_EDP, PORT_A, false, 0, 1u << 0 | 0x400 | 3u << (16 + 3 * 1)},
        {INTEL_OUTPUT_DSI, PORT_C, true, 0, 1u << 0 | 3u << (16 + 3 * 1)},  // DSI counts as port A
        {INTEL_OUTPUT_ANALOG, PORT_E, true, 0, 0},                             // port E: index 0, no port bit
        {INTEL_OUTPUT_DP_MST, PORT_D, true, 0, 1u << 3 | 2u << (16 + 3 * 4)},
        {INTEL_OUTPUT_DDI, PORT_E, false, 0, 0x400 | 2u << 16},
        {INTEL_OUTPUT_DP, PORT_F, true, -EINVAL, 0xdead},
        {INTEL_OUTPUT_TVOUT, PORT_B, true, -EINVAL, 0xdead},
        {INTEL_OUTPUT_LVDS, PORT_B, true, -EINVAL, 0xdead},
    };
    on_mapped([&] {
        // A bare encoder is enough: the call needs its device, and the out-of-bounds message
        // prints its id and name.
        drm_kms_encoder encoder = {};
        encoder.dev = &dev()->drm;
        encoder.base.id = 42;
        // An array, because the encoder's name is a pointer to non-const char, which a string
        // literal cannot initialise.
        char name[] = "DDI F";
        encoder.name = name;
        for (const notify_case& c : cases) {
            set_region32(OPREGION_SWSCI + SWSCI_PARM, 0xdead);
            EXPECT_EQ(intel_opregion_encoder_power_notify(&encoder, c.type, static_cast<port>(c.port), c.enable), c.result)
                << c.type << " " << c.port;
            EXPECT_EQ(parm(), c.parm) << c.type << " " << c.port;
        }
        EXPECT_TRUE(board_has("[ENCODER:42:DDI F] port F (index 6) out of bounds for display power state notification"));
        // TV-out and LVDS are both refused, but only the first of them warns. The type 5 in the
        // next check is TV-out, so the LVDS case was the quiet one.
        EXPECT_EQ(count_of(board(), "unsupported intel_encoder type"), 1u) << "warned once";
        EXPECT_TRUE(board_has("unsupported intel_encoder type 5"));
    });
}

namespace {

struct panel_type_job {
    // The firmware stores the panel type plus one, with 0 for none: 3 is reported as type 2 and 16
    // as 15, the highest valid one. 17 is out of range and printed raw, as 0x11.
    u8 firmware_type;
    int result;
    const char* message;
};

const panel_type_job panel_type_jobs[] = {
    {0, -ENODEV, "No panel type in OpRegion"},
    {3, -ENODEV, "Ignoring OpRegion panel type (2)"},
    {16, -ENODEV, "Ignoring OpRegion panel type (15)"},
    {17, -EINVAL, "Invalid OpRegion panel type 0x11"},
};

struct panel_type_outcome {
    int result;
    char said[256];
};

}  // namespace

TEST(OpRegionPanelType, TheFirmwaresPanelTypeIsNeverUsed)
{
    // The panel type is part of the firmware's configuration, so each job boots a machine of its
    // own.
    auto outcomes = run_on_machines<panel_type_outcome>(
        std::size(panel_type_jobs),
        [](size_t i) {
            sim::gpu::gpu_config g = gpu_of(0x5916);
            sim::gpu::opregion_config op;
            op.panel_type = panel_type_jobs[i].firmware_type;
            g.opregion = op;
            return pc_with(g, 0x9a14);
        },
        [](size_t, sim::machine& m, panel_type_outcome& r) {
            show_bios_debug();
            early_probe probe;
            if (!probe.run().empty() || intel_opregion_map_and_parse(probe.dev.get()))
                return;
            // drm_dev_setup, which is given this device in add_connectors, does not run here, so
            // the parent device is filled in by hand before the query.
            probe.dev->drm.dev = &probe.dev->pdev->dev;
            size_t at = m.debug_board().text().size();
            r.result = intel_opregion_query_panel_type(probe.dev.get());
            // snprintf cuts the text to 255 characters and always terminates it; the expected
            // messages are far shorter.
            std::snprintf(r.said, sizeof r.said, "%s", m.debug_board().text().substr(at).c_str());
        });
    for (size_t i = 0; i < outcomes.size(); i++) {
        ASSERT_TRUE(outcomes[i].ok) << outcomes[i].failure;
        EXPECT_EQ(outcomes[i].result.result, panel_type_jobs[i].result) << int(panel_type_jobs[i].firmware_type);
        EXPECT_TRUE(contains(outcomes[i].result.said, panel_type_jobs[i].message)) << outcomes[i].result.said;
    }
}

TEST_F(OpRegion, ActivationHandsTheFirmwareTheDisplayLists)
{
    constexpr u32 untouched = 0xaaaaaaaa;
    auto fill = [&] {
        // The marks run one word past each list, nine words from ACPI_CPDL for its 8 slots and,
        // below, eight from ACPI_DIDL2 for its 7, so that an overrun shows.
        for (u32 at = ACPI_DIDL; at < ACPI_CPDL + 4 * 9; at += 4)
            set_region32(OPREGION_ACPI + at, untouched);
        for (u32 at = ACPI_DIDL2; at < ACPI_DIDL2 + 4 * 8; at += 4)
            set_region32(OPREGION_ACPI + at, untouched);
    };
    // Slot i of the 15 display ids: 0-7 in the first list, 8-14 in the second.
    auto did = [&](u32 i) { return region32(OPREGION_ACPI + (i < 8 ? ACPI_DIDL + 4 * i : ACPI_DIDL2 + 4 * (i - 8))); };
    auto cpd = [&](u32 i) { return region32(OPREGION_ACPI + ACPI_CPDL + 4 * i); };
    on_mapped([&] {
        add_connectors(3);
        fill();
        intel_opregion_start(dev());
        EXPECT_TRUE(board_has("3 outputs detected"));
        // Slots 0 to 2 hold the three connectors' ids, which are 0, and slot 3 the terminating 0;
        // from slot 4 on nothing may be written.
        for (u32 i = 0; i < 15; i++)
            EXPECT_EQ(did(i), i <= 3 ? 0u : untouched) << "ids and the end after them, slot " << i;
        for (u32 i = 0; i < 8; i++)
            EXPECT_EQ(cpd(i), i <= 3 ? 0u : untouched) << "attached slot " << i;
        EXPECT_EQ(region32(OPREGION_ACPI + ACPI_CSTS), 0u);
        EXPECT_EQ(region32(OPREGION_ACPI + ACPI_DRDY), 1u);
        EXPECT_EQ(region32(OPREGION_ASLE + ASLE_TCHE), ASLE_TCHE_BLC_EN);
        EXPECT_EQ(region32(OPREGION_ASLE + ASLE_ARDY), 1u);

        // Added to the three already there, this makes 16, one more than the 15 id slots.
        add_connectors(13);
        fill();
        size_t at = board().size();
        // Activation alone rewrites the lists, so start is not called a second time.
        intel_opregion_activate(dev());
        std::string said = board().substr(at);
        EXPECT_TRUE(contains(said, "16 outputs detected"));
        EXPECT_TRUE(contains(said, "[drm] *ERROR* More than 15 outputs in connector list"));
        // With all 15 slots taken by ids there is no room for a terminating 0, and none may spill
        // into the next word. The attached list, full after 8, follows the same rule.
        for (u32 i = 0; i < 15; i++)
            EXPECT_EQ(did(i), 0u) << i;
        EXPECT_EQ(region32(OPREGION_ACPI + ACPI_DIDL2 + 4 * 7), untouched) << "nothing past the second list";
        for (u32 i = 0; i < 8; i++)
            EXPECT_EQ(cpd(i), 0u) << i;
        EXPECT_EQ(cpd(8), untouched) << "nothing past the attached list";
    });
}

TEST_F(OpRegion, AsleRequestsAreAnsweredWithTheirFailureBits)
{
    // The answer to a request with every known bit set: each feature reports failure except the
    // backlight, which the driver does set.
    constexpr u32 all_but_backlight = ASLC_ALS_ILLUM_FAILED | ASLC_PFIT_FAILED | ASLC_PWM_FREQ_FAILED |
                                      ASLC_ROTATION_ANGLES_FAILED | ASLC_BUTTON_ARRAY_FAILED | ASLC_CONVERTIBLE_FAILED |
                                      ASLC_DOCKING_FAILED | ASLC_ISCT_STATE_FAILED;
    // The level goes from 0..255 to percent, rounded up: 128 * 100 / 255 = 50.2 becomes 51, and 1
    // becomes 1 rather than 0. A level of 256 or a missing valid bit fails and leaves the planted
    // 0x77. In the button case 0x9f has six bits set, for the five buttons and the dock.
    struct asle_case {
        u32 request, bclp, iuer;
        u32 answer;
        u32 cblv;  // the current backlight word after it
        std::vector<std::string> lines;
    } cases[] = {
        {ASLC_SET_BACKLIGHT, ASLE_BCLP_VALID | 255, 0, 0, ASLE_CBLV_VALID | 100, {"updating opregion backlight 255/255"}},
        {ASLC_SET_BACKLIGHT, ASLE_BCLP_VALID | 1, 0, 0, ASLE_CBLV_VALID | 1, {"bclp = 0x80000001"}},
        {ASLC_SET_BACKLIGHT, ASLE_BCLP_VALID | 256, 0, ASLC_BACKLIGHT_FAILED, 0x77, {}},
        {ASLC_SET_BACKLIGHT, 100, 0, ASLC_BACKLIGHT_FAILED, 0x77, {}},
        {ASLC_REQ_MSK, ASLE_BCLP_VALID | 128, ASLE_IUER_CONVERTIBLE, all_but_backlight, ASLE_CBLV_VALID | 51,
         {"Illum is not supported", "Pfit is not supported", "PWM freq is not supported", "SROT is not supported",
          "Convertible is not supported (clamshell)",
          "Docking is not supported (undocked)", "ISCT is not supported"}},
        {ASLC_BUTTON_ARRAY | ASLC_DOCKING_INDICATOR, 0, 0x9f, ASLC_BUTTON_ARRAY_FAILED | ASLC_DOCKING_FAILED, 0x77,
         {"Button array event is not supported (rotation lock)", "Button array event is not supported (volume down)",
          "Button array event is not supported (volume up)", "Button array event is not supported (windows)",
          "Button array event is not supported (power)", "Docking is not supported (docked)"}},
        {ASLC_BUTTON_ARRAY, 0, 0, ASLC_BUTTON_ARRAY_FAILED, 0x77, {"Button array event is not supported (nothing)"}},
        {1u << 9, 0, 0, 1u << 9, 0x77, {"No request on ASLC interrupt 0x00000200"}},
    };
    on_mapped([&] {
        add_connectors(2);
        intel_opregion_start(dev());
        for (const asle_case& c : cases) {
            set_region32(OPREGION_ASLE + ASLE_ASLC, c.request);
            set_region32(OPREGION_ASLE + ASLE_BCLP, c.bclp);
            set_region32(OPREGION_ASLE + ASLE_IUER, c.iuer);
            set_region32(OPREGION_ASLE + ASLE_CBLV, 0x77);
            size_t at = board().size();
            intel_opregion_asle_irq(dev());
            // The interrupt handler only queues the work; the answer is in the mailbox once that
            // work has finished.
            flush_work(&dev()->opregion.asle_work);
            std::string said = board().substr(at);
            EXPECT_EQ(region32(OPREGION_ASLE + ASLE_ASLC), c.answer) << std::hex << c.request << " " << c.bclp;
            EXPECT_EQ(region32(OPREGION_ASLE + ASLE_CBLV), c.cblv) << std::hex << c.request << " " << c.bclp;
            // Each search starts where the last line was found, which enforces the order. A
            // missing line leaves the position alone, so the lines after it are still checked.
            size_t from = 0;
            for (const std::string& line : c.lines) {
                size_t found = said.find(line, from);
                EXPECT_NE(found, std::string::npos) << line << " (in order)\n" << said;
                from = found == std::string::npos ? from : found;
            }
        }
    });
}

TEST_F(OpRegion, VideoNotificationsAreAcceptedUnlessTheFirmwareDidNotSwitch)
{
    // The results are notifier codes: 0x8002 is NOTIFY_BAD, which also stops the chain, 1 is
    // NOTIFY_OK and 0 is NOTIFY_DONE. Only a video event of type 0x80 with the current event word
    // at 0 is turned down; other device classes, a null one included, are passed over.
    struct notify_case {
        const char* device_class;
        u32 type;
        u32 current_event;
        int result;
    } cases[] = {
        {"video", 0x80, 0, 0x8002},
        {"video", 0x80, 1, 1},
        {"video", 0x81, 0, 1},
        {"ac_adapter", 0x80, 0, 0},
        {nullptr, 0x80, 0, 0},
    };
    on_mapped([&] {
        // Adds no connector, but sets up the empty connector list that start goes through.
        add_connectors(0);
        intel_opregion_start(dev());
        acpi_notifier* nb = &dev()->opregion.acpi_notify;
        ASSERT_TRUE(dev()->opregion.acpi_notifier_registered);
        ASSERT_EQ(nb->call, intel_opregion_acpi_video_notify);
        for (const notify_case& c : cases) {
            set_region32(OPREGION_ACPI + ACPI_CSTS, 0x33);
            set_region32(OPREGION_ACPI + ACPI_CEVT, c.current_event);
            acpi_bus_event event = {c.device_class, "LNXVIDEO", c.type, 0};
            EXPECT_EQ(nb->call(nb, 0, &event), c.result) << (c.device_class ? c.device_class : "null") << c.type;
            // Every video event is acknowledged by clearing the status word, even the one turned
            // down; for foreign events the planted 0x33 stays.
            EXPECT_EQ(region32(OPREGION_ACPI + ACPI_CSTS), c.result ? 0u : 0x33u);
        }
    });
}

TEST_F(OpRegionWithCallbacks, SuspendAndTeardownTellTheFirmwareAndLeaveNothingMapped)
{
    // Not on_mapped, because the teardown is itself under test here. The fixture with callbacks is
    // needed so that the adapter state requests reach the firmware.
    on_device([&] {
        ASSERT_EQ(intel_opregion_map_and_parse(dev()), 0);
        add_connectors(1);
        intel_opregion_start(dev());
        intel_opregion_on_suspend(dev(), 3);
        EXPECT_EQ(parm(), 4u) << "D3 to the firmware";
        EXPECT_EQ(region32(OPREGION_ASLE + ASLE_ARDY), 0u);
        EXPECT_EQ(region32(OPREGION_ACPI + ACPI_DRDY), 0u);
        intel_opregion_activate(dev());
        EXPECT_EQ(parm(), 0u) << "D0 on resume";
        EXPECT_EQ(region32(OPREGION_ACPI + ACPI_DRDY), 1u);

        intel_opregion_teardown(dev());
        // Readable although the region is unmapped by now, since parm() goes to the machine's RAM.
        EXPECT_EQ(parm(), 1u) << "torn down in D1";
        EXPECT_EQ(region32(OPREGION_ACPI + ACPI_DRDY), 0u);
        const acpi_opregion_state& op = dev()->opregion;
        EXPECT_EQ(op.header, nullptr);
        EXPECT_EQ(op.vbt, nullptr);
        EXPECT_EQ(op.acpi, nullptr);
        EXPECT_FALSE(op.acpi_notifier_registered);
        // Once torn down, nothing reaches the firmware any more.
        set_region32(OPREGION_SWSCI + SWSCI_PARM, 0xdead);
        // A second teardown and a late interrupt must both cope with the cleared pointers, and a
        // request must report -ENODEV.
        intel_opregion_teardown(dev());
        intel_opregion_asle_irq(dev());
        EXPECT_EQ(intel_opregion_swsci_request(dev(), SWSCI_GBDA_PANEL_DETAILS, 0, nullptr), -ENODEV);
        EXPECT_EQ(parm(), 0xdeadu);
    });
}

class OpRegionRawVbt : public OpRegion {
protected:
    OpRegionRawVbt()
    {
        firmware.major = 2;
        firmware.minor = 1;
        // With this set the VBT lies outside the region and gets its own mapping, op.rvda, where
        // the default firmware keeps it in mailbox 4.
        firmware.rvda = true;
    }
};

// A load that fails after the set-up unwinds with the teardown: the raw VBT
// mapping and a VBT file's copy go with the region.
TEST_F(OpRegionRawVbt, TeardownRightAfterSetUpLetsGoOfEverything)
{
    on_device([&] {
        ASSERT_EQ(intel_opregion_map_and_parse(dev()), 0);
        // A reference, so the checks after the teardown see the cleared fields and not a copy from
        // before.
        const acpi_opregion_state& op = dev()->opregion;
        // Has to be non-null here, or finding it null after the teardown would prove nothing.
        ASSERT_NE(op.rvda, nullptr);
        EXPECT_EQ(op.vbt, op.rvda);
        intel_opregion_teardown(dev());
        EXPECT_EQ(op.header, nullptr);
        EXPECT_EQ(op.rvda, nullptr);
        EXPECT_EQ(op.vbt, nullptr);
        EXPECT_EQ(op.vbt_size, 0u);
        EXPECT_EQ(region32(OPREGION_ASLE + ASLE_ARDY), 0u);
        // The parse that would follow finds no VBT left behind.
        intel_bios_load_and_parse(dev());
        // 155 is the version the parse falls back to when it has no VBT; a pointer left behind by
        // the teardown would have led it to the unmapped table instead.
        EXPECT_EQ(vbt().version, 155);
    });
}
