// Mode lists: the sort order of a connector's list, the merge of probed
// modes into the kept ones, pruning, and the probed-list warnings.
#include "drm/modes_support.h"

#include "runtime/printk_file.h"

#include <drm/drm_print.h>
#include <vantu/sort.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <tuple>

using namespace vmod;

namespace vmod {
// The mask of debug categories that decides which debug messages reach the log. It is global, so a
// test that sets it puts it back to 0 at its end.
extern u32 zuv515_debug;
}

namespace {

// A mode known by its label (kept in the name).
struct entry {
    // The label is copied into the mode's name with strcpy, so it has to fit there with its
    // terminator.
    const char* label;
    int hdisplay, vdisplay, htotal, vtotal, clock;
    u8 type = 0;
};

// The sync positions repeat the display size, which leaves the sync pulse without width. Sorting
// looks at the size, the clock and the refresh rate, and the rate comes from the clock and the two
// totals, so those are the values that have to be right.
timings timings_from(const entry& e)
{
    return {e.clock, e.hdisplay, e.hdisplay, e.hdisplay, e.htotal, e.vdisplay, e.vdisplay, e.vdisplay, e.vtotal, 0};
}

}  // namespace

using ModeListSort = ModesTest;

// Each case decides one key while the keys before it are equal. Refresh is clock * 1000 / (htotal
// * vtotal): 148500 over 2640 x 1125 gives 50, over 2200 x 1125 gives 60. For cvt, 173000 over
// 2576 x 1120 gives 59.96, which counts as 60 like cea, so the clock decides.
TEST_F(ModeListSort, PreferredThenLargerThenFasterThenHigherClock)
{
    constexpr u8 P = DRM_MODE_TYPE_PREFERRED | DRM_MODE_TYPE_DRIVER;
    const struct {
        const char* what;
        std::vector<entry> input;
        // In the case with huge areas, 65535 x 65535 is 4294836225, more than a signed 32-bit int
        // holds. Wrapped it would be -131071 and sort last, so the expected order needs a wider
        // product. The other areas are 307200 and 131070.
        std::vector<std::string> order;
    } cases[] = {
        {"preferred first, however small",
         {{"big", 1920, 1080, 2200, 1125, 148500}, {"small-preferred", 640, 480, 800, 525, 25175, P}},
         {"small-preferred", "big"}},
        {"larger area first",
         {{"1280x1024", 1280, 1024, 1688, 1066, 108000}, {"1920x1080", 1920, 1080, 2200, 1125, 148500},
          {"1600x1200", 1600, 1200, 2160, 1250, 162000}},
         {"1920x1080", "1600x1200", "1280x1024"}},
        {"same size: higher refresh first",
         {{"50", 1920, 1080, 2640, 1125, 148500}, {"60", 1920, 1080, 2200, 1125, 148500},
          {"30", 1920, 1080, 2200, 1125, 74250}},
         {"60", "50", "30"}},
        {"same size and refresh: higher clock first",
         {{"cea", 1920, 1080, 2200, 1125, 148500}, {"cvt", 1920, 1080, 2576, 1120, 173000}},
         {"cvt", "cea"}},
        {"equal keys keep their order",
         {{"x", 1024, 768, 1344, 806, 65000}, {"big", 1920, 1080, 2200, 1125, 148500},
          {"y", 1024, 768, 1344, 806, 65000}, {"z", 1024, 768, 1344, 806, 65000}},
         {"big", "x", "y", "z"}},
        {"areas beyond 32 bits",
         {{"small", 640, 480, 800, 525, 25175}, {"huge", 65535, 65535, 65535, 65535, 2000000},
          {"tall", 2, 65535, 65535, 65535, 2000000}},
         {"huge", "small", "tall"}},
        {"an empty list", {}, {}},
    };
    run_modes([&] {
        for (const auto& c : cases) {
            list_head list;
            list_init(&list);
            for (const entry& e : c.input) {
                drm_kms_mode* m = new_mode(timings_from(e), e.type);
                std::strcpy(m->name, e.label);
                list_add_tail(&m->head, &list);
            }
            drm_mode_list_sort(&list);
            std::vector<std::string> got;
            for (drm_kms_mode* m : modes_in(&list))
                got.push_back(m->name);
            EXPECT_EQ(got, c.order) << c.what;
            // Reads the head's prev and then that mode's next, so the ring must be closed in both
            // directions. A sort that relinked the modes forwards alone could give the right order
            // and still fail here.
            EXPECT_EQ(list.prev->next, &list) << c.what;
            free_list(&list);
        }
    });
}

// A connector's worth of modes in random order sorts as a stable sort of the
// same keys does.
TEST_F(ModeListSort, AgreesWithAStableSortOfTheKeys)
{
    // A fixed seed, so a failing round can be repeated with the same program.
    std::mt19937 rng(18);
    run_modes([&] {
        for (int round = 0; round < 20; round++) {
            list_head list;
            list_init(&list);
            std::vector<drm_kms_mode*> input;
            for (int i = 0; i < 200; i++) {
                // 8 widths and 6 heights make 48 sizes at most for 200 modes, so equal areas are
                // certain in each round and the later keys get used.
                int w = 640 + 64 * static_cast<int>(rng() % 8), h = 480 + 60 * static_cast<int>(rng() % 6);
                int htotal = w + 160, vtotal = h + 30 + static_cast<int>(rng() % 20);
                // The clock is worked back from a refresh rate of 50, 60, 70 or 80. For totals of
                // 800 x 510: 408000 / 1000 * 60 = 24480 kHz, which gives 60 again. About one mode
                // in 16 is preferred.
                drm_kms_mode* m = new_mode({static_cast<int>(htotal * vtotal / 1000 * (50 + rng() % 4 * 10)), w, w, w,
                                            htotal, h, h, h, vtotal, 0},
                                           rng() % 16 == 0 ? DRM_MODE_TYPE_PREFERRED : 0);
                std::snprintf(m->name, sizeof(m->name), "%d", i);
                list_add_tail(&m->head, &list);
                input.push_back(m);
            }
            // std::stable_sort puts small keys first, so the values where more is better are
            // negated, and the preferred flag is inverted because false sorts before true. The
            // largest area here, 1088 x 780, fits an int easily.
            auto key = [](const drm_kms_mode* m) {
                return std::make_tuple(!(m->type & DRM_MODE_TYPE_PREFERRED), -m->hdisplay * m->vdisplay,
                                       -drm_mode_refresh_hz(m), -m->clock);
            };
            std::vector<drm_kms_mode*> want = input;
            std::stable_sort(want.begin(), want.end(), [&](auto* a, auto* b) { return key(a) < key(b); });
            drm_mode_list_sort(&list);
            // The lists hold pointers, so two modes with equal keys still count as different here.
            // That makes the comparison check stability as well as order.
            EXPECT_EQ(modes_in(&list), want) << "round " << round;
            free_list(&list);
        }
    });
}

using ModeMerge = ModesTest;

// A probed mode either matches a kept one by its timings or is appended. On a match, a stale kept
// mode is overwritten completely, a plain one is overwritten by a preferred probed one but keeps
// its own type bits too, and otherwise it merely gains the probed type bits.
TEST_F(ModeMerge, ProbedModesJoinTheKeptList)
{
    constexpr u8 D = DRM_MODE_TYPE_DRIVER, P = DRM_MODE_TYPE_PREFERRED, U = DRM_MODE_TYPE_USERDEF;
    timings other = t1080p;
    // Still 60 Hz when rounded, as 148352000 / 2475000 is 59.94, but the clock differs from
    // 148500. The two must stay separate modes, so matching can't go by size and rounded refresh.
    other.clock = 148352;
    const timings t720p = {74250, 1280, 1390, 1430, 1650, 720, 725, 730, 750, 0x5};
    struct mode_spec {
        const char* label;
        timings t;
        u8 type;
        int status;
    };
    // The expected mode after the merge. The name travels with the rest of a mode when it is
    // overwritten, so the label tells whether the contents are those of the kept or of the probed
    // mode.
    struct kept_after {
        const char* label;  // whose record it now holds
        u8 type;
        int status;
    };
    // In the last case the kept list starts empty, and a-again matches a, which the same merge has
    // just added. So probed modes are also compared with those that went over before them, and a
    // ends up with the types D | U.
    const struct {
        const char* what;
        std::vector<mode_spec> kept, probed;
        std::vector<kept_after> result;
    } cases[] = {
        {"a new mode goes to the tail",
         {{"kept", t1080p, D, MODE_OK}},
         {{"new", t720p, D, MODE_OK}},
         {{"kept", D, MODE_OK}, {"new", D, MODE_OK}}},
        {"a stale kept mode takes the probed one whole",
         {{"first", t720p, D, MODE_OK}, {"stale", t1080p, D | P, MODE_STALE}},
         {{"probed", t1080p, U, MODE_OK}},
         {{"first", D, MODE_OK}, {"probed", U, MODE_OK}}},
        {"a preferred probed mode replaces a plain one, with both types",
         {{"kept", t1080p, U, MODE_OK}},
         {{"probed", t1080p, D | P, MODE_OK}},
         {{"probed", D | P | U, MODE_OK}}},
        {"a plain probed mode only adds its type",
         {{"kept", t1080p, D | P, MODE_NO_420}},
         {{"probed", t1080p, U, MODE_OK}},
         {{"kept", D | P | U, MODE_NO_420}}},
        {"a preferred probed mode onto a preferred kept one adds its type",
         {{"kept", t1080p, P, MODE_OK}},
         {{"probed", t1080p, D | P, MODE_OK}},
         {{"kept", D | P, MODE_OK}}},
        {"another clock is another mode",
         {{"kept", t1080p, D, MODE_OK}},
         {{"slower", other, D, MODE_OK}},
         {{"kept", D, MODE_OK}, {"slower", D, MODE_OK}}},
        {"probed modes keep their order",
         {},
         {{"a", t1080p, D, MODE_OK}, {"b", t720p, D, MODE_OK}, {"a-again", t1080p, U, MODE_OK}},
         {{"a", D | U, MODE_OK}, {"b", D, MODE_OK}}},
    };
    run_modes([&] {
        // Held across all the cases because the merge warns without it; the empty board at the end
        // confirms that it was enough.
        zuv_mutex_acquire(&dev.mode_config.mutex);
        for (const auto& c : cases) {
            auto add = [&](const std::vector<mode_spec>& specs, list_head* list) {
                for (const auto& s : specs) {
                    drm_kms_mode* m = new_mode(s.t, s.type);
                    std::strcpy(m->name, s.label);
                    m->status = s.status;
                    list_add_tail(&m->head, list);
                }
            };
            add(c.kept, &connector.modes);
            add(c.probed, &connector.probed_modes);
            drm_connector_merge_probed_modes(&connector);
            // The merge has to use up the probed list completely, matched modes included. A mode
            // left there would also be merged again in the next case, which uses the same
            // connector.
            EXPECT_TRUE(list_empty(&connector.probed_modes)) << c.what;
            auto kept = modes_in(&connector.modes);
            ASSERT_EQ(kept.size(), c.result.size()) << c.what;
            for (size_t i = 0; i < kept.size(); i++) {
                EXPECT_STREQ(kept[i]->name, c.result[i].label) << c.what;
                EXPECT_EQ(kept[i]->type, c.result[i].type) << c.what << ": " << kept[i]->name;
                EXPECT_EQ(kept[i]->status, c.result[i].status) << c.what << ": " << kept[i]->name;
            }
            EXPECT_EQ(connector.modes.prev->next, &connector.modes) << c.what;
            // The connector is shared by the cases, so its kept modes go before the next one adds
            // its own.
            free_list(&connector.modes);
        }
        zuv_mutex_release(&dev.mode_config.mutex);
        EXPECT_EQ(board(), "");
    });
}

// The missing mutex is reported but doesn't stop the work: both calls warn and still do their job,
// which is why the list sizes are checked next to the warnings.
TEST_F(ModeMerge, ProbedListsWarnWithoutTheConfigurationMutex)
{
    run_modes([&] {
        drm_connector_add_probed_mode(&connector, new_mode(t1080p));
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/drm_modes:110")) << board();
        EXPECT_EQ(modes_in(&connector.probed_modes).size(), 1u) << "added all the same";
        drm_connector_merge_probed_modes(&connector);
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/drm_modes:1341")) << board();
        EXPECT_EQ(modes_in(&connector.modes).size(), 1u) << "merged all the same";

        // Removes the two warnings provoked above, so that the empty board at the end speaks for
        // the calls made under the mutex.
        machine().debug_board().clear();
        zuv_mutex_acquire(&dev.mode_config.mutex);
        drm_connector_add_probed_mode(&connector, new_mode(t1080p));
        drm_connector_merge_probed_modes(&connector);
        zuv_mutex_release(&dev.mode_config.mutex);
        EXPECT_EQ(board(), "");
    });
}

using ModePrune = ModesTest;

TEST_F(ModePrune, OnlyValidModesStay)
{
    // Two valid modes are mixed with three rejected ones, so pruning has to unlink from the middle
    // and the end of the list and keep the order of the rest.
    const std::pair<const char*, int> modes[] = {
        {"ok-1", MODE_OK}, {"high", MODE_CLOCK_HIGH}, {"ok-2", MODE_OK}, {"stale", MODE_STALE}, {"no420", MODE_NO_420},
    };
    run_modes([&] {
        // Log level and debug category are opened for both passes. The quiet pass is therefore
        // silent because of its argument and not because the messages were filtered out.
        zuv_log_set_level(7);
        zuv515_debug = DRM_DBG_CAT_KMS;
        for (bool verbose : {false, true}) {
            SCOPED_TRACE(verbose ? "verbose" : "quiet");
            machine().debug_board().clear();
            list_head list;
            list_init(&list);
            for (const auto& [label, status] : modes) {
                drm_kms_mode* m = new_mode(t1080p, DRM_MODE_TYPE_DRIVER);
                std::strcpy(m->name, label);
                m->status = status;
                list_add_tail(&m->head, &list);
            }
            drm_mode_list_prune(&dev, &list, verbose);
            std::vector<std::string> left;
            for (drm_kms_mode* m : modes_in(&list))
                left.push_back(m->name);
            EXPECT_EQ(left, (std::vector<std::string>{"ok-1", "ok-2"}));
            if (verbose) {
                // A dropped mode is logged twice: its modeline with refresh, clock, timings, type
                // 0x40 and flags 0x5, then the reason, which is the status name without its MODE_
                // prefix.
                EXPECT_TRUE(board_has("Modeline \"high\": 60 148500 1920 2008 2052 2200 1080 1084 1089 1125 0x40 0x5"))
                    << board();
                EXPECT_TRUE(board_has("Not using high mode: CLOCK_HIGH")) << board();
                EXPECT_TRUE(board_has("Not using stale mode: STALE")) << board();
                EXPECT_TRUE(board_has("Not using no420 mode: NO_420")) << board();
                // The names of the valid modes start with ok-, so this shows that nothing is
                // logged about modes that stay.
                EXPECT_FALSE(board_has("ok-")) << board();
            } else {
                EXPECT_EQ(board(), "");
            }
            free_list(&list);
        }
        zuv515_debug = 0;
    });
}

TEST_F(ModePrune, ModelinesNeedTheModeSettingCategory)
{
    run_modes([&] {
        zuv_log_set_level(7);
        drm_kms_mode m = mode_with(t1080p);
        // Two other categories are on, so a check for any nonzero mask would print here. The
        // mode-setting bit itself has to be tested.
        zuv515_debug = DRM_DBG_CAT_CORE | DRM_DBG_CAT_ATOMIC;
        drm_mode_log_modeline(&m);
        EXPECT_EQ(board(), "");
        zuv515_debug = DRM_DBG_CAT_KMS;
        drm_mode_log_modeline(&m);
        EXPECT_TRUE(board_has("[drm:")) << board();
        // The type is 0x0 here because the mode was built without one, against 0x40 for the driver
        // modes of the pruning test.
        EXPECT_TRUE(board_has("] Modeline \"1920x1080\": 60 148500 1920 2008 2052 2200 1080 1084 1089 1125 0x0 0x5\n"))
            << board();
        zuv515_debug = 0;
    });
}
