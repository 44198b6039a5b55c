// The Ice Lake laptop with a DSC decoder in its DSI panel: its machine file
// with the panel's compression entry added, written once per test process.
// The usual decoder takes 8 bpc at up to 12 bits per pixel, two slices of 8
// lines per line, with a 9-bit line buffer and block prediction; one that
// takes up to 14 bits per pixel asks for a rate the engines have no
// rate-control values for.
#pragma once

#include "host/machines.h"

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
