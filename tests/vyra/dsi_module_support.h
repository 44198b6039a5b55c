// What the DSI tests on a loaded module share: a fixture that boots the
// machine until its panel is lit, sets desktop modes and looks at the
// panel; and the Ice Lake laptop with a DSC decoder in its DSI panel: its
// machine file with the panel's compression entry added, written once per
// test process.
// The usual decoder takes 8 bpc at up to 12 bits per pixel, two slices of 8
// lines per line, with a 9-bit line buffer and block prediction; one that
// takes up to 14 bits per pixel asks for a rate the engines have no
// rate-control values for.
#pragma once

#include "support/module_loader.h"
#include "support/user_memory.h"

#include "gpu/dsi.h"
#include "gpu/gpu.h"
#include "host/machines.h"

#include <vyra515/zuv_service.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

inline std::string icl_machine_with_dsc(int max_bpp)
{
    std::ifstream in(sim::machines_folder() / "laptop-icl.toml");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    const std::string at = "[output.dsi]\n";
    size_t where = s.find(at);
    if (where != std::string::npos)
        s.insert(where + at.size(), "dsc = { bpc = 8, max_bpp = " + std::to_string(max_bpp) +
                                        ", slices = 2, slice_height = 8, line_buf_depth = 9, "
                                        "block_prediction = true }\n");
    std::string p = ::testing::TempDir() + "laptop-icl-dsc" + std::to_string(max_bpp) + "-" +
                    std::to_string(getpid()) + ".toml";
    std::ofstream(p) << s;
    return p;
}

inline const char* icl_dsc_machine()
{
    static const std::string path = icl_machine_with_dsc(12);
    return path.c_str();
}

inline const char* icl_dsc14_machine()
{
    static const std::string path = icl_machine_with_dsc(14);
    return path.c_str();
}

class DsiModuleTest : public ModuleTest {
protected:
    static constexpr unsigned long long settle_ns = 2'000'000'000ull;

    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }

    // Loads the module and lets the panel light; the panel on port A.
    sim::dsi_panel* boot(const char* cmdline = nullptr)
    {
        handle_ = load(cmdline);
        EXPECT_NE(handle_, 0u) << machine().debug_board().text();
        EXPECT_TRUE(machine().run_for(settle_ns).ok);
        machine().clear_host_errors();
        return gpu().dsi()->panel(0);
    }

    // A desktop mode set as a program asks for it, then time to settle:
    // the service's answer.
    vmod::s32 set_desktop_mode(vmod::u32 width, vmod::u32 height)
    {
        vmod::s32 result = -2;
        run([&] {
            auto* mode = reinterpret_cast<vmod::zuv_display_mode_record*>(user_buffer(machine(), 16));
            *mode = {width, height, 32, 0};
            result = machine().call_service(handle_, 2, vmod::host_addr(mode), 16, 0, 0);
        }, "program");
        EXPECT_TRUE(machine().run_for(settle_ns).ok);
        machine().clear_host_errors();
        return result;
    }

    // What the DSI panel's monitor shows.
    sim::gpu::monitor_view panel_view()
    {
        for (const auto& o : gpu().config().outputs)
            if (o.kind == sim::gpu::output_kind::dsi)
                return gpu().dsi()->view(o);
        return {};
    }

    vmod::u32 handle_ = 0;
};
