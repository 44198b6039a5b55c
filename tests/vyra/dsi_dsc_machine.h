// The Ice Lake laptop with a DSC decoder in its DSI panel: its machine file
// with the panel's compression entry added (bpc 8, at most 12 bits per
// pixel, two slices of 8 lines per line, a 9-bit line buffer, block
// prediction), written once per test process.
#pragma once

#include "host/machines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

inline const char* icl_dsc_machine()
{
    static const std::string path = [] {
        std::ifstream in(sim::machines_folder() / "laptop-icl.toml");
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        const std::string at = "[output.dsi]\n";
        size_t where = s.find(at);
        if (where != std::string::npos)
            s.insert(where + at.size(), "dsc = { bpc = 8, max_bpp = 12, slices = 2, slice_height = 8, "
                                        "line_buf_depth = 9, block_prediction = true }\n");
        std::string p = ::testing::TempDir() + "laptop-icl-dsc-" + std::to_string(getpid()) + ".toml";
        std::ofstream(p) << s;
        return p;
    }();
    return path.c_str();
}
