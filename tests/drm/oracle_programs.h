// Running the programs the tests use as independent oracles (cvt, gtf,
// edid-decode; scripts/install-deps.sh installs them), and reading timings
// as edid-decode prints them.
#pragma once

#include "drm/modes_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

inline bool have_program(const std::string& name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string output_of(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof(buf), pipe))
        out.append(buf, n);
    pclose(pipe);
    return out;
}

// The outputs of several commands run by one shell: each process the test
// starts copies its whole address space, so they are few.
inline std::vector<std::string> outputs_of(const std::vector<std::string>& commands)
{
    const std::string separator = "@@@ next @@@\n";
    std::string script;
    for (const auto& c : commands)
        script += c + " 2>/dev/null; echo '" + separator.substr(0, separator.size() - 1) + "'; ";
    std::string all = output_of(script);
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t next; (next = all.find(separator, at)) != std::string::npos; at = next + separator.size())
        out.push_back(all.substr(at, next - at));
    return out;
}

// One timing as edid-decode's long format prints it: a summary line
// ("DMT 0x04:   640x480    59.940476 Hz   4:3 ... 25.175000 MHz") and its
// Hfront and Vfront lines. Borders are folded into the porches, and an
// interlaced timing becomes a whole frame of two fields with the half line.
struct decoded_timing {
    std::string source;  // what the summary line starts with ("DMT 0x04", "VIC  16", "DTD 1")
    timings t;
    double refresh_hz;
};

// summary: the summary line; detail: the lines after it.
inline bool parse_decoded_timing(const std::string& summary, const std::string& detail, decoded_timing* out)
{
    size_t colon = summary.find(':');
    size_t hz = summary.find(" Hz");
    size_t mhz = summary.find(" MHz");
    if (colon == std::string::npos || hz == std::string::npos || mhz == std::string::npos)
        return false;
    size_t size_at = summary.find_first_of("0123456789", colon);
    size_t x = summary.find('x', size_at);
    if (size_at == std::string::npos || x == std::string::npos || x > hz)
        return false;
    auto field = [&](const std::string& key) {
        size_t at = detail.find(key);
        return at == std::string::npos ? 0 : std::atoi(detail.c_str() + at + key.size());
    };
    auto positive = [&](const std::string& key) {
        size_t at = detail.find(key);
        return at != std::string::npos && detail[at + key.size()] == 'P';
    };
    timings t = {};
    t.hdisplay = std::atoi(summary.c_str() + size_at);
    t.vdisplay = std::atoi(summary.c_str() + x + 1);
    bool interlaced = summary[summary.find_first_not_of("0123456789", x + 1)] == 'i';
    size_t clock_at = summary.rfind(' ', mhz - 1) + 1;
    t.clock = static_cast<int>(std::lround(std::atof(summary.substr(clock_at, mhz - clock_at).c_str()) * 1000));
    t.hsync_start = t.hdisplay + field("Hborder") + field("Hfront");
    t.hsync_end = t.hsync_start + field("Hsync");
    t.htotal = t.hsync_end + field("Hback") + field("Hborder");
    int fields = interlaced ? 2 : 1;
    bool half_line = interlaced && detail.find("+0.5") != std::string::npos;
    t.vsync_start = t.vdisplay + fields * (field("Vborder") + field("Vfront"));
    t.vsync_end = t.vsync_start + fields * field("Vsync");
    t.vtotal = t.vsync_end + fields * (field("Vback") + field("Vborder")) + (half_line ? 1 : 0);
    t.flags = (interlaced ? vmod::DRM_MODE_FLAG_INTERLACE : 0) |
              (positive("Hpol ") ? vmod::DRM_MODE_FLAG_PHSYNC : vmod::DRM_MODE_FLAG_NHSYNC) |
              (positive("Vpol ") ? vmod::DRM_MODE_FLAG_PVSYNC : vmod::DRM_MODE_FLAG_NVSYNC);
    size_t hz_at = summary.rfind(' ', hz - 1) + 1;
    out->source = summary.substr(summary.find_first_not_of(' '), colon - summary.find_first_not_of(' '));
    out->t = t;
    out->refresh_hz = std::atof(summary.substr(hz_at, hz - hz_at).c_str());
    return true;
}

// Every timing of an edid-decode -L output, in order: each summary line
// that has an "Hfront" line after it.
inline std::vector<decoded_timing> decoded_timings(const std::string& output)
{
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::vector<decoded_timing> out;
    for (size_t i = 0; i + 2 < lines.size(); i++) {
        if (lines[i + 1].find("Hfront") == std::string::npos)
            continue;
        std::string detail;
        for (size_t j = i + 1; j < lines.size() && (lines[j].find("front") != std::string::npos); j++)
            detail += lines[j] + "\n";
        decoded_timing d;
        if (parse_decoded_timing(lines[i], detail, &d))
            out.push_back(d);
    }
    return out;
}
