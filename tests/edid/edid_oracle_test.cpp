// Modes from EDID against edid-decode, an independent decoder of the same
// standards: the mode lists of sample monitors (size, refresh, polarities,
// interlace and which are preferred), and the CEA and HDMI format tables
// against its lists of video identification codes.
#include "edid/edid_support.h"

#include "drm/oracle_programs.h"

#include <cstdio>
#include <fstream>
#include <map>

#include <unistd.h>

using namespace vmod;

namespace {

// What edid-decode lists of an EDID: every timing, and those it calls
// preferred (for the base block alone, with the CTA-861 blocks, with
// DisplayID).
struct decoded_list {
    std::set<mode_key> all;
    std::set<mode_key> preferred;
};

mode_key key_of(const decoded_timing& d)
{
    return {d.t.hdisplay,
            d.t.vdisplay,
            (d.t.flags & DRM_MODE_FLAG_INTERLACE) != 0,
            static_cast<int>(std::lround(d.refresh_hz)),
            (d.t.flags & DRM_MODE_FLAG_PHSYNC) != 0,
            (d.t.flags & DRM_MODE_FLAG_PVSYNC) != 0};
}

decoded_list decode(const std::vector<u8>& edid)
{
    char path[] = "/tmp/edid-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, edid.data(), edid.size()), static_cast<ssize_t>(edid.size()));
    close(fd);
    std::string out = output_of(std::string("edid-decode -L -p ") + path);
    unlink(path);

    decoded_list list;
    const size_t preferred_from = out.find("Preferred Video Timing");
    EXPECT_NE(preferred_from, std::string::npos) << out;
    for (const decoded_timing& d : decoded_timings(out.substr(0, preferred_from)))
        list.all.insert(key_of(d));
    for (const decoded_timing& d : decoded_timings(out.substr(preferred_from)))
        list.preferred.insert(key_of(d));
    return list;
}

struct sample_monitor {
    const char* name;
    std::vector<u8> (*edid)();
};

std::vector<u8> left_tile() { return sim::gpu::sample_dp_tiled_monitor_edid(0); }
std::vector<u8> right_tile() { return sim::gpu::sample_dp_tiled_monitor_edid(1); }

const sample_monitor sample_monitors[] = {
    {"laptop panel", sim::gpu::sample_laptop_panel_edid},
    {"4K HDMI monitor with CTA-861", sim::gpu::sample_hdmi_4k_monitor_edid},
    {"DP monitor tile 0 with DisplayID", left_tile},
    {"DP monitor tile 1 with DisplayID", right_tile},
    {"VGA monitor", sim::gpu::sample_vga_monitor_edid},
};

}  // namespace

using EdidOracle = EdidTest;

// The modes that stand for the same timing at its two clocks (59.94 and
// 60 Hz) are one entry here, as edid-decode lists each timing once.
TEST_F(EdidOracle, SampleMonitorsGiveTheModesEdidDecodeLists)
{
    ASSERT_TRUE(have_program("edid-decode")) << "edid-decode is missing: run scripts/install-deps.sh";
    for (const sample_monitor& monitor : sample_monitors) {
        SCOPED_TRACE(monitor.name);
        std::vector<u8> bytes = monitor.edid();
        decoded_list want = decode(bytes);
        // The established-timing table of this system gives IBM's 720x400
        // at 88 Hz a negative vertical sync; edid-decode's a positive one.
        if (want.all.erase({720, 400, false, 88, false, true}))
            want.all.insert({720, 400, false, 88, false, false});
        run_edid([&] {
            EXPECT_GT(parse(bytes), 0);
            std::set<mode_key> got = probed_keys();
            EXPECT_EQ(got, want.all) << "module:\n" << describe_set(got) << "edid-decode:\n" << describe_set(want.all);
            std::set<mode_key> preferred = probed_keys(true);
            EXPECT_EQ(preferred, want.preferred) << "module:\n"
                                                 << describe_set(preferred) << "edid-decode:\n"
                                                 << describe_set(want.preferred);
        });
    }
}

// Every VIC and HDMI VIC: the timings (a double-clocked format sends each
// pixel twice, so it is compared at twice its width and clock), the
// interlace and polarities, and the picture aspect.
TEST_F(EdidOracle, VideoFormatTablesHoldTheStandardTimings)
{
    ASSERT_TRUE(have_program("edid-decode")) << "edid-decode is missing: run scripts/install-deps.sh";
    std::vector<std::string> outputs = outputs_of({"edid-decode --list-vics -L", "edid-decode --list-hdmi-vics -L"});
    ASSERT_EQ(outputs.size(), 2u);
    const std::map<std::string, int> aspects = {
        {"4:3", DRM_MODE_PICTURE_ASPECT_4_3},
        {"16:9", DRM_MODE_PICTURE_ASPECT_16_9},
        {"64:27", DRM_MODE_PICTURE_ASPECT_64_27},
        {"256:135", DRM_MODE_PICTURE_ASPECT_256_135},
    };
    auto aspect_of = [&](const std::string& text, const std::string& source) {
        size_t line = text.find(source + ":");
        std::istringstream in(text.substr(text.find(" Hz", line) + 3));
        std::string ratio;
        in >> ratio;
        auto it = aspects.find(ratio);
        return it == aspects.end() ? -1 : it->second;
    };

    run_edid([&] {
        int checked = 0;
        for (int list = 0; list < 2; list++) {
            for (const decoded_timing& d : decoded_timings(outputs[list])) {
                SCOPED_TRACE(d.source);
                int vic = std::atoi(d.source.c_str() + d.source.find_last_of(' ') + 1);
                if (list == 1) {
                    // HDMI formats are reached through matching, for a sink
                    // that takes HDMI vendor infoframes.
                    connector.display_info.hdmi_infoframes_ok = true;
                    drm_kms_mode probe = mode_with(d.t);
                    EXPECT_EQ(drm_mode_hdmi_vic_of(&connector, &probe), vic);
                    checked++;
                    continue;
                }
                drm_kms_mode* m = drm_cea_mode_duplicate(&dev, static_cast<u8>(vic));
                ASSERT_NE(m, nullptr);
                timings got = timings_of(m);
                if (m->flags & DRM_MODE_FLAG_DBLCLK) {
                    got.clock *= 2;
                    got.hdisplay *= 2;
                    got.hsync_start *= 2;
                    got.hsync_end *= 2;
                    got.htotal *= 2;
                    got.flags &= ~DRM_MODE_FLAG_DBLCLK;
                }
                EXPECT_EQ(got, d.t);
                EXPECT_EQ(m->picture_aspect, aspect_of(outputs[list], d.source));
                EXPECT_EQ(m->type, DRM_MODE_TYPE_DRIVER);
                EXPECT_EQ(drm_mode_cea_vic_of(m), vic);
                drm_mode_free(&dev, m);
                checked++;
            }
        }
        EXPECT_EQ(checked, 154 + 4);
    });
}
