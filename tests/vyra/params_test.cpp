// The parameter block: its dump with the host's overrides, device copies
// that own their strings, and the mitigations word's text forms.
#include "vyra_support.h"

#include "support/module_loader.h"

#include "drivers/gpu/drm/vyra/vyra_params.h"

#include <drm/drm_print.h>
#include <vantu/slab.h>

using namespace vmod;
using namespace vyra_test;

namespace {

// Tests the parameter block and the mitigations word by calling the driver's own functions and
// comparing text and pointers. params_dump sends the driver's printer into a memory window, so a
// whole block can be compared with one expected string, and it returns a copy because the static
// buffer is reused by the next call. The dump test loads the module first, while the Params tests
// work on blocks and on the word without a load. A clone must be paired with vyra_params_release,
// which frees the copy's strings.
std::string params_dump(const vyra_param_block* p)
{
    static char text[4096];
    // The window covers 4095 of the 4096 bytes. After printing, its offset is the length of the
    // text, so leftovers of a longer earlier dump stay out of the returned string.
    drm_dump_window window = {text, 0, sizeof(text) - 1, 0};
    drm_print_sink sink = drm_dump_window_sink(&window);
    vyra_params_print_all(p, &sink);
    return std::string(text, window.offset);
}

// The defaults in order, with the four the host integration overrides.
const char* const params_expected_dump =
    "vyra.vbt_firmware=(null)\n"
    "vyra.modeset=-1\n"
    "vyra.lvds_channel_mode=0\n"
    "vyra.panel_use_ssc=-1\n"
    "vyra.vbt_sdvo_panel_type=-1\n"
    "vyra.enable_dc=-1\n"
    "vyra.enable_fbc=0\n"
    "vyra.enable_psr=0\n"
    "vyra.psr_safest_params=no\n"
    "vyra.enable_psr2_sel_fetch=no\n"
    "vyra.disable_power_well=-1\n"
    "vyra.enable_ips=1\n"
    "vyra.invert_brightness=0\n"
    "vyra.enable_guc=0\n"
    "vyra.guc_log_level=-1\n"
    "vyra.guc_firmware_path=(null)\n"
    "vyra.huc_firmware_path=(null)\n"
    "vyra.dmc_firmware_path=(null)\n"
    "vyra.mmio_debug=0\n"
    "vyra.edp_vswing=0\n"
    "vyra.reset=3\n"
    "vyra.inject_probe_failure=0\n"
    "vyra.fastboot=-1\n"
    "vyra.enable_dpcd_backlight=-1\n"
    "vyra.force_probe=*\n"
    "vyra.fake_lmem_start=0\n"
    "vyra.request_timeout_ms=20000\n"
    "vyra.enable_hangcheck=yes\n"
    "vyra.load_detect_test=no\n"
    "vyra.force_reset_modeset_test=no\n"
    "vyra.error_capture=yes\n"
    "vyra.disable_display=no\n"
    "vyra.verbose_state_checks=yes\n"
    "vyra.nuclear_pageflip=no\n"
    "vyra.enable_dp_mst=yes\n"
    "vyra.enable_gvt=no\n";

// The host integration's overrides come with the module start on a
// machine with a GPU.
using ParamsLoaded = ModuleTest;

// Tests on this fixture don't call load, so they find force_probe as an empty string where the
// dump above shows "*".
class Params : public SimTest {};

}  // namespace

TEST_F(ParamsLoaded, DumpShowsDefaultsInOrderWithTheHostOverrides)
{
    EXPECT_NE(load("-v7"), 0u);
    run([&] {
        EXPECT_EQ(params_dump(&vyra_params), params_expected_dump);
        // Equal dumps show equal values only; that the strings are separate allocations is checked
        // by the next test through their pointers.
        vyra_param_block copy;
        vyra_params_clone(&copy, &vyra_params);
        EXPECT_EQ(params_dump(&copy), params_expected_dump) << "a device copy reads the same";
        vyra_params_release(&copy);
    });
}

TEST_F(Params, ACopyOwnsItsStrings)
{
    run([&] {
        // A plain struct copy shares its string pointers with vyra_params, but replacing pointers
        // in this local block leaves the module's own parameters alone.
        vyra_param_block global = vyra_params;
        global.vbt_firmware = "panel.vbt";
        global.dmc_firmware_path = "dmc.bin";
        vyra_param_block copy;
        vyra_params_clone(&copy, &global);
        // Comparing the pointers is what proves a duplicate was made; the text checks below would
        // also pass for a shared string.
        EXPECT_NE(copy.vbt_firmware, global.vbt_firmware);
        EXPECT_STREQ(copy.vbt_firmware, "panel.vbt");
        EXPECT_STREQ(copy.dmc_firmware_path, "dmc.bin");
        EXPECT_EQ(copy.guc_firmware_path, nullptr) << "null stays null";
        EXPECT_STREQ(copy.force_probe, "");
        // An empty string is duplicated too, unlike a null one, so the copy has something of its
        // own to free here.
        EXPECT_NE(copy.force_probe, global.force_probe);
        EXPECT_EQ(copy.request_timeout_ms, 20000u);

        vyra_params_release(&copy);
        // Release must also null the pointers it frees, because that is what makes the second
        // release below harmless.
        for (const char* s : {copy.vbt_firmware, copy.guc_firmware_path, copy.huc_firmware_path,
                              copy.dmc_firmware_path, copy.force_probe})
            EXPECT_EQ(s, nullptr);
        EXPECT_STREQ(global.vbt_firmware, "panel.vbt") << "the source keeps its strings";
        EXPECT_STREQ(vyra_params.force_probe, "");
        vyra_params_release(&copy);  // nothing left to free
        EXPECT_EQ(copy.force_probe, nullptr);
    });
}

TEST_F(Params, MitigationsTextRoundTrip)
{
    struct mitigation_case {
        const char* text;
        // 0 on success, or -22, the kernel's -EINVAL.
        int result;
        u32 word;          // after the parse (unchanged on error)
        const char* form;  // the word written back
    };
    // Items apply from left to right: "auto" sets every bit, then "noresiduals" clears bit 0,
    // giving ~1u. The prefixes "!" and "no" cancel out in "!noresiduals", which sets the bit.
    // Blanks around items and empty items are skipped.
    const mitigation_case cases[] = {
        {"auto", 0, ~0u, "auto\n"},
        {"off", 0, 0, "off\n"},
        {"residuals", 0, 1, "residuals\n"},
        {"auto,noresiduals", 0, ~1u, "auto,!residuals\n"},
        {" auto , !residuals ", 0, ~1u, "auto,!residuals\n"},
        {"auto,! residuals", -22, 1, "residuals\n"},  // no space after the prefix
        {"!residuals", 0, 0, "off\n"},
        {"!noresiduals", 0, 1, "residuals\n"},
        {"off,residuals", 0, 1, "residuals\n"},
        {"auto,,", 0, ~0u, "auto\n"},
        {"residuals,off", -22, 1, "residuals\n"},  // 'off' only leads
        {"auto,everything", -22, 1, "residuals\n"},
    };
    run([&] {
        for (const mitigation_case& c : cases) {
            // Starting from 1 makes a rejected text visible: "auto,everything" must leave 1
            // behind, not the ~0u its first item alone would give.
            vyra_mitigations = 1;
            // Marks the end of the log so that the search below sees only what this case printed,
            // not an earlier case's complaint.
            size_t from = board().size();
            EXPECT_EQ(vyra_mitigations_parse(c.text), c.result) << c.text;
            EXPECT_EQ(vyra_mitigations, c.word) << c.text;
            EXPECT_EQ(vyra_mitigation_residuals_enabled(), (c.word & 1) != 0) << c.text;
            static char buf[4096];
            int n = vyra_mitigations_format(buf);
            // The guard keeps a negative return from turning into a huge string length.
            EXPECT_EQ(std::string(buf, n > 0 ? n : 0), c.form) << c.text;
            std::string said = board().substr(from);
            EXPECT_EQ(said.find("Bad \"vyra.mitigations=") != std::string::npos, c.result != 0) << said;
        }
        vyra_mitigations = 1;
        EXPECT_EQ(vyra_mitigations_parse("residuals,off"), -22);
        EXPECT_TRUE(board_has("Bad \"vyra.mitigations=residuals,off\", 'off' is unknown")) << board();
        // A word listing nothing writes nothing (and nothing before the buffer).
        vyra_mitigations = 0x40;
        static char empty[4096];
        EXPECT_EQ(vyra_mitigations_format(empty), 0);
        EXPECT_STREQ(empty, "");
    });
}

// Expects the initial value of the word, so it depends on the previous test's writes not carrying
// over.
TEST_F(Params, ResidualsAreClearedFromTheStart)
{
    run([&] {
        EXPECT_EQ(vyra_mitigations, ~0u);
        EXPECT_TRUE(vyra_mitigation_residuals_enabled());
    });
}
