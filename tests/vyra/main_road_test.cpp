// The main road on every machine file: the module boots on the whole
// simulated machine, takes the host's desktop over, and the monitors the
// machine file names for the desktop show exactly what the host draws; the
// other monitors stay dark. A machine without an Intel GPU keeps the
// host's own screen. Two runs of one machine are the same run.
#include "road_support.h"
#include "support/module_loader.h"
#include "support/text_helpers.h"

#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "gpu/regfile.h"
#include "host/display.h"
#include "host/machines.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr unsigned long long road_seconds_ns = 3'000'000'000ull;

struct road_outcome {
    std::string board;
    std::vector<std::string> host_errors;
    std::vector<sim::gpu::reg_access> writes;
    std::vector<std::pair<std::string, sim::gpu::monitor_view>> views;
    std::vector<sim::image> captures;
    sim::image host_screen;
    vmod::u32 mouse = 0;  // the host's x << 16 | y
    vmod::u32 handle = 0;
};

// Boots the machine, loads the module as the host's loader does and lets the
// machine run; what it shows at the end.
road_outcome drive(const std::string& machine_name)
{
    road_outcome out;
    auto cfg = sim::named_machine(machine_name);
    EXPECT_TRUE(cfg.has_value()) << machine_name;
    if (!cfg)
        return out;
    sim::machine m(*cfg);
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    if (gpu)
        gpu->regs().record_trace(true, true);
    auto r = m.run([&] { out.handle = call_module_entry(nullptr); }, "loader");
    EXPECT_TRUE(r.ok) << r.failure;
    auto idle = m.run_for(road_seconds_ns);
    EXPECT_TRUE(idle.ok) << idle.failure;

    out.board = m.debug_board().text();
    out.host_errors = m.host_errors();
    if (gpu) {
        out.writes = gpu->regs().trace();
        for (const std::string& name : gpu->monitor_names()) {
            out.views.emplace_back(name, gpu->monitor(name));
            out.captures.push_back(gpu->monitor_capture(name));
        }
    }
    out.host_screen = m.screen().capture();
    out.mouse = m.screen().mouse_word();
    m.clear_host_errors();
    return out;
}

std::string machine_test_name(const ::testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param;
    for (char& ch : name)
        if (ch == '-')
            ch = '_';
    return name;
}

class MainRoad : public ::testing::TestWithParam<std::string> {};

TEST_P(MainRoad, TheDesktopMonitorsShowTheHostsDesktopAndTheOthersStayDark)
{
    const std::vector<std::string> desktop = sim::named_machine(GetParam())->desktop_monitors;
    road_outcome r = drive(GetParam());
    for (const std::string& e : r.host_errors)
        ADD_FAILURE() << "host error: " << e;
    EXPECT_TRUE(only_expected_errors(r.board)) << r.board;
    EXPECT_FALSE(contains(r.board, "WARNING: at")) << r.board;
    if (desktop.empty()) {
        EXPECT_FALSE(contains(r.board, "zuv: desktop ")) << r.board;
        sim::image want = sim::render_desktop(r.host_screen.width, r.host_screen.height);
        EXPECT_EQ(first_difference(r.host_screen, want), "") << "the host keeps its own screen";
        return;
    }
    EXPECT_TRUE(contains(r.board, "zuv: desktop ")) << r.board;

    size_t found = 0;
    for (size_t i = 0; i < r.views.size(); i++) {
        const auto& [name, view] = r.views[i];
        SCOPED_TRACE("monitor " + name);
        if (std::find(desktop.begin(), desktop.end(), name) == desktop.end()) {
            EXPECT_FALSE(view.picture) << "only the desktop's monitors are lit";
            continue;
        }
        found++;
        ASSERT_TRUE(view.picture) << view.dark;
        const sim::image& got = r.captures[i];
        cursor_box cursor{r.mouse >> 16, r.mouse & 0xffff, 64};
        sim::image want = sim::render_desktop(got.width, got.height);
        EXPECT_EQ(first_difference(got, want, cursor), "") << "the capture against the host's drawing";
        EXPECT_EQ(first_difference(r.host_screen, want), "") << "the host reads its own drawing back";
        bool cursor_shown = false;
        for (vmod::u32 y = cursor.y; y < cursor.y + 32 && y < got.height; y++)
            for (vmod::u32 x = cursor.x; x < cursor.x + 32 && x < got.width; x++)
                cursor_shown |= got.at(x, y) != want.at(x, y);
        EXPECT_TRUE(cursor_shown) << "the hardware cursor at the mouse position";
    }
    EXPECT_EQ(found, desktop.size()) << "a desktop monitor the machine does not have";
}

INSTANTIATE_TEST_SUITE_P(Machines, MainRoad, ::testing::ValuesIn(sim::machine_names()), machine_test_name);

class MainRoadRepeat : public ::testing::TestWithParam<std::string> {};

TEST_P(MainRoadRepeat, TwoRunsAreTheSameRun)
{
    road_outcome a = drive(GetParam());
    road_outcome b = drive(GetParam());
    EXPECT_EQ(a.board, b.board);
    ASSERT_EQ(a.writes.size(), b.writes.size());
    for (size_t i = 0; i < a.writes.size(); i++) {
        const sim::gpu::reg_access& x = a.writes[i];
        const sim::gpu::reg_access& y = b.writes[i];
        ASSERT_TRUE(x.time_ns == y.time_ns && x.offset == y.offset && x.value == y.value && x.size == y.size)
            << "write " << i << ": " << std::hex << x.offset << "=" << x.value << " at " << std::dec << x.time_ns
            << " vs " << std::hex << y.offset << "=" << y.value << " at " << std::dec << y.time_ns;
    }
    ASSERT_EQ(a.captures.size(), b.captures.size());
    for (size_t i = 0; i < a.captures.size(); i++)
        EXPECT_EQ(first_difference(a.captures[i], b.captures[i]), "") << a.views[i].first;
}

INSTANTIATE_TEST_SUITE_P(Machines, MainRoadRepeat,
                         ::testing::Values("laptop", "laptop-tgl", "laptop-adlp", "desktop-skl"), machine_test_name);

}  // namespace

namespace {

constexpr vmod::u32 road_curbase_a = 0x70084;
constexpr vmod::u32 road_curpos_a = 0x70088;

// The register writes since the trace held `from` entries.
std::vector<sim::gpu::reg_access> writes_since(sim::gpu::intel_gpu* gpu, size_t from)
{
    const auto& t = gpu->regs().trace();
    return {t.begin() + static_cast<std::ptrdiff_t>(std::min(from, t.size())), t.end()};
}

// The host's mouse moves the desktop's hardware cursor: of the cursor's
// registers a move writes the position and then the base alone; a cursor whose hot spot lies
// left of and above the mouse at the corner is placed at negative
// coordinates, written sign-magnitude, and the panel shows it clipped.
TEST(MainRoadCursor, TheMouseMovesTheHardwareCursorByPositionAndBaseAlone)
{
    auto cfg = sim::named_machine("laptop");
    ASSERT_TRUE(cfg.has_value());
    sim::machine m(*cfg);
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    ASSERT_NE(gpu, nullptr);
    gpu->regs().record_trace(true, true);
    auto loaded = m.run([&] { (void)call_module_entry(nullptr); }, "loader");
    ASSERT_TRUE(loaded.ok) << loaded.failure;
    ASSERT_TRUE(m.run_for(road_seconds_ns).ok);
    ASSERT_TRUE(contains(m.debug_board().text(), "hardware cursor")) << m.debug_board().text();

    size_t before = gpu->regs().trace().size();
    ASSERT_TRUE(m.run([&] { m.screen().move_mouse(100, 200); }, "mouse").ok);
    ASSERT_TRUE(m.run_for(50'000'000).ok);
    std::vector<sim::gpu::reg_access> moved = writes_since(gpu, before);
    // From display version 9 the cursor's watermarks and buffer are
    // written with every update (pipe A's cursor block, 0x70140-0x7017f);
    // of the cursor's own registers only the position and then the base.
    ASSERT_GE(moved.size(), 2u);
    for (size_t i = 0; i + 2 < moved.size(); i++)
        EXPECT_TRUE(moved[i].offset >= 0x70140 && moved[i].offset < 0x70180) << std::hex << moved[i].offset;
    EXPECT_EQ(moved[moved.size() - 2].offset, road_curpos_a);
    EXPECT_EQ(moved[moved.size() - 2].value, (200u << 16) | 100u);
    EXPECT_EQ(moved.back().offset, road_curbase_a);

    sim::image shot = gpu->monitors()->capture("A");
    sim::image desk = sim::render_desktop(shot.width, shot.height);
    EXPECT_NE(shot.at(101, 202), desk.at(101, 202)) << "the cursor's arrow at its new place";
    EXPECT_EQ(first_difference(shot, desk, cursor_box{100, 200, 64}), "") << "and nowhere else";

    // A white 32x32 cursor with its hot spot at (10, 20), at the top-left corner.
    std::vector<vmod::u32> white(32 * 32, 0xffffffffu);
    ASSERT_TRUE(m.run(
                     [&] {
                         vmod::u32 c = m.screen().create_cursor(white.data(), 10, 20);
                         ASSERT_NE(c, 0u);
                         (void)m.screen().select_cursor(c);
                         m.screen().move_mouse(0, 0);
                     },
                     "mouse")
                    .ok);
    ASSERT_TRUE(m.run_for(50'000'000).ok);
    const auto& t = gpu->regs().trace();
    auto last_pos = std::find_if(t.rbegin(), t.rend(), [](const sim::gpu::reg_access& a) {
        return a.offset == road_curpos_a;
    });
    ASSERT_NE(last_pos, t.rend());
    EXPECT_EQ(last_pos->value, (1u << 31) | (20u << 16) | (1u << 15) | 10u) << std::hex << last_pos->value;
    shot = gpu->monitors()->capture("A");
    EXPECT_EQ(shot.at(0, 0), 0xffffffu) << "the visible part of the cursor";
    EXPECT_EQ(shot.at(21, 11), 0xffffffu);
    EXPECT_EQ(shot.at(22, 12), desk.at(22, 12)) << "the cursor ends 32 pixels from its clipped corner";
    m.clear_host_errors();
}

}  // namespace
