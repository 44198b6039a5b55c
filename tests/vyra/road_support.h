// What the tests of whole boots share: the picture comparison with the
// hardware cursor's square left out, and the error lines a load prints by
// design.
#pragma once

#include "gpu/display_vlv.h"
#include "gpu/dsi.h"
#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "host/display.h"
#include "host/machines.h"

#include <vantu/types.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The square the hardware cursor may cover: its buffer's side from the
// mouse position (the host's cursors have their hot spot at 0, 0).
struct cursor_box {
    vmod::u32 x = 0, y = 0, side = 0;
    bool holds(vmod::u32 px, vmod::u32 py) const { return px >= x && px < x + side && py >= y && py < y + side; }
};

// The first pixel where two pictures differ outside the cursor's square,
// or "" when they agree there.
std::string first_difference(const sim::image& got, const sim::image& want, cursor_box cursor = {})
{
    if (got.width != want.width || got.height != want.height)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + ", want " +
               std::to_string(want.width) + "x" + std::to_string(want.height);
    for (vmod::u32 y = 0; y < got.height; y++)
        for (vmod::u32 x = 0; x < got.width; x++)
            if (!cursor.holds(x, y) && got.at(x, y) != want.at(x, y))
                return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ")";
    return "";
}

// What the monitor of `o` shows on VALLEYVIEW/CHERRYVIEW, which have no
// monitor set: the DSI block answers for its panels, the display block for
// the rest; none where neither block exists.
inline std::optional<sim::gpu::monitor_view> vlv_output_view(sim::gpu::intel_gpu* gpu, const sim::gpu::output_config& o)
{
    if (o.kind == sim::gpu::output_kind::dsi && gpu->dsi())
        return gpu->dsi()->view(o);
    if (gpu->vlv_display())
        return gpu->vlv_display()->view(o);
    return std::nullopt;
}

// What `output` shows now against the host's drawing, the cursor's square
// left out: "" when they agree, else the first difference or why it is dark.
inline std::string desktop_difference(sim::gpu::intel_gpu* gpu, sim::machine& m, const std::string& output)
{
    sim::gpu::monitor_view view = gpu->monitors()->view(output);
    if (!view.picture)
        return "dark: " + view.dark;
    sim::image got = gpu->monitors()->capture(output);
    vmod::u32 mouse = m.screen().mouse_word();
    return first_difference(got, sim::render_desktop(got.width, got.height), cursor_box{mouse >> 16, mouse & 0xffff, 64});
}

// The named machine with only `output` left among its monitors; `adjust`
// may change the GPU's configuration further.
inline sim::machine_config machine_with_one_monitor(const char* machine, const std::string& output,
                                             const std::function<void(sim::gpu::gpu_config&)>& adjust = {})
{
    auto cfg = *sim::named_machine(machine);
    for (auto& f : cfg.pci) {
        auto* g = dynamic_cast<sim::gpu::intel_gpu*>(f.get());
        if (!g)
            continue;
        auto gc = g->config();
        std::vector<sim::gpu::output_config> kept;
        for (const auto& o : gc.outputs)
            if (sim::gpu::output_name(o) == output)
                kept.push_back(o);
        gc.outputs = kept;
        if (adjust)
            adjust(gc);
        f = std::make_shared<sim::gpu::intel_gpu>(gc);
    }
    return cfg;
}

// The named machine's file without its LVDS panel, written to a file of
// its own (the caller removes it once read); its path. Unplugging a panel is not enough: the VBT still lists
// it, so the driver lights it and the desktop goes there.
inline std::string machine_file_without_panel(const std::string& machine)
{
    std::ifstream in(sim::machines_folder() / (machine + ".toml"));
    std::stringstream text;
    text << in.rdbuf();
    // Output tables run from their header to the next header of any table.
    std::string src = text.str(), out;
    size_t at = 0;
    while (at < src.size()) {
        size_t next = src.find("\n[", at);
        next = next == std::string::npos ? src.size() : next + 1;
        std::string table = src.substr(at, next - at);
        const bool panel = table.rfind("[[output]]", 0) == 0 && table.find("kind = \"lvds\"") != std::string::npos;
        if (!panel)
            out += table;
        at = next;
    }
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 (machine + "-without-panel-" + std::to_string(::getpid()) + ".toml");
    std::ofstream(path) << out;
    return path.string();
}

// The error lines a load prints by design: VALLEYVIEW and CHERRYVIEW's
// HDMI audio bridge needs an interrupt descriptor, which the host does not
// hand out; their DSI panels' GPIOs have no GPIO service to own them, nor
// the panel's backlight a SoC PWM chip (the panel works without).
bool only_expected_errors(const std::string& board)
{
    const std::vector<std::string> expected = {"*ERROR* Failed to allocate IRQ desc: -12",
                                               "*ERROR* failed to setup LPE Audio bridge",
                                               "*ERROR* Failed to own gpio for panel control",
                                               "*ERROR* Failed to own gpio for backlight control",
                                               "*ERROR* Failed to get the SoC PWM chip"};
    size_t at = 0;
    while ((at = board.find("*ERROR*", at)) != std::string::npos) {
        bool known = false;
        for (const std::string& e : expected)
            known = known || board.compare(at, e.size(), e) == 0;
        if (!known)
            return false;
        at++;
    }
    return true;
}

}  // namespace
