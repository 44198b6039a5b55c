// The i945GM laptop's SDVO and TV outputs after the boot's mode set, seen
// from the hardware: what the SDVO chip was told (input timing, clock
// multiplier, HDMI encoding, the AVI infoframe in its data buffer), the
// paired writes of the two SDVO port registers, and which of the TV
// encoder's outputs the cable on its DAC lines selects.
#include "road_support.h"

#include "support/module_loader.h"
#include "support/text_helpers.h"

#include "devices/sdvo_chip.h"
#include "gpu/edid.h"
#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "gpu/outputs.h"
#include "host/machines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr unsigned long long chips_run_ns = 2'000'000'000ull;
constexpr vmod::u32 chips_sdvob = 0x61140, chips_sdvoc = 0x61160;
constexpr vmod::u32 chips_tv_ctl = 0x68000;
constexpr vmod::u32 chips_port_enable = 1u << 31;
// CTA-861 data block tags.
constexpr vmod::u8 chips_cta_audio = 1, chips_cta_vendor = 3;

// Boots the laptop without its panel and with only `output` plugged in
// (the module's command line `args`); body looks at the machine afterwards.
void chips_boot(const char* output, const char* args, const std::function<void(sim::gpu::gpu_config&)>& adjust,
                const std::function<void(sim::machine&, sim::gpu::intel_gpu&)>& body)
{
    const std::string machine = machine_file_without_panel("laptop-945gm");
    sim::machine_config cfg = machine_with_one_monitor(machine.c_str(), output, adjust);
    std::filesystem::remove(machine);
    sim::machine m(std::move(cfg));
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    ASSERT_NE(gpu, nullptr);
    gpu->regs().record_trace(true);
    auto r = m.run([&] { (void)call_module_entry(args); }, "loader");
    ASSERT_TRUE(r.ok) << r.failure;
    auto idle = m.run_for(chips_run_ns);
    ASSERT_TRUE(idle.ok) << idle.failure;
    body(m, *gpu);
}

TEST(SdvoModeSet, TheChipGetsTheModeAndTheInfoframeAndBothPortsAreWrittenInPairs)
{
    // The monitor behind the chip is an HDMI sink with audio.
    auto hdmi_sink = [](sim::gpu::gpu_config& gc) {
        for (sim::gpu::output_config& o : gc.outputs)
            if (o.kind == sim::gpu::output_kind::sdvo) {
                sim::gpu::cta_extension cta;
                cta.flags = 0x40;  // basic audio
                cta.data_blocks = {sim::gpu::cta_data_block(chips_cta_audio, {0x09, 0x07, 0x07}),
                                   sim::gpu::cta_data_block(chips_cta_vendor, {0x03, 0x0c, 0x00, 0x10, 0x00})};
                o.edid = sim::gpu::edid_join(std::vector<vmod::u8>(o.edid.begin(), o.edid.begin() + 128),
                                             {sim::gpu::cta_block(cta)});
            }
    };
    chips_boot("B", nullptr, hdmi_sink, [](sim::machine& m, sim::gpu::intel_gpu& gpu) {
        EXPECT_TRUE(only_expected_errors(m.debug_board().text())) << m.debug_board().text();
        sim::gpu::monitor_view view = gpu.monitors()->view("B");
        ASSERT_TRUE(view.picture) << view.dark << "\n" << m.debug_board().text();
        sim::sdvo_chip& chip = *gpu.outputs().sdvo(1);
        EXPECT_EQ(chip.active_outputs(), sim::sdvo::tmds0);
        EXPECT_EQ(chip.in_out_map(0), sim::sdvo::tmds0);
        EXPECT_TRUE(chip.hdmi_encoding()) << "the monitor's EDID names an HDMI sink";

        // The input timing is the captured picture's size.
        const std::vector<vmod::u8>& dtd = chip.input_timing();
        ASSERT_EQ(dtd.size(), 16u);
        const vmod::u32 width = dtd[2] | (dtd[4] >> 4) << 8, height = dtd[5] | (dtd[7] >> 4) << 8;
        sim::image capture = gpu.monitors()->capture("B");
        EXPECT_EQ(width, capture.width);
        EXPECT_EQ(height, capture.height);
        const vmod::u32 clock_khz = (dtd[0] | dtd[1] << 8) * 10u;
        // 1, 2 or 4 times the pixel clock lands at 100 MHz or more (code 8
        // for 4).
        const vmod::u8 want_mult = clock_khz >= 100000 ? 1 : clock_khz >= 50000 ? 2 : 8;
        EXPECT_EQ(chip.clock_multiplier(), want_mult) << clock_khz << " kHz";

        // The AVI infoframe, packed, in data buffer 1, sent every frame.
        std::vector<vmod::u8> avi = chip.hbuf(1);
        ASSERT_GE(avi.size(), 17u);
        EXPECT_EQ(avi[0], 0x82);  // AVI
        EXPECT_EQ(avi[1], 2);     // version
        EXPECT_EQ(avi[2], 13);    // length
        vmod::u8 sum = 0;
        for (vmod::u32 i = 0; i < 17; i++)
            sum = static_cast<vmod::u8>(sum + avi[i]);
        EXPECT_EQ(sum, 0) << "the checksum closes the frame";
        EXPECT_EQ(chip.hbuf_rate(1), 0xc0);
        // The monitor's ELD in data buffer 0 (ELD version 2 in byte 0).
        std::vector<vmod::u8> eld = chip.hbuf(0);
        ASSERT_FALSE(eld.empty());
        EXPECT_EQ(eld[0], 0x10);

        // Every write of one port's register is followed by a read of it,
        // B then C, twice over.
        std::vector<std::string> seq;
        for (const sim::gpu::reg_access& a : gpu.regs().trace())
            if (a.offset == chips_sdvob || a.offset == chips_sdvoc)
                seq.push_back(std::string(a.write ? "W" : "R") + (a.offset == chips_sdvob ? "B" : "C"));
        const std::vector<std::string> pair = {"WB", "RB", "WC", "RC", "WB", "RB", "WC", "RC"};
        size_t writes = 0, found_at = seq.size();
        for (size_t i = 0; i < seq.size(); i++)
            if (seq[i][0] == 'W') {
                writes++;
                if (found_at == seq.size() && i + pair.size() <= seq.size() &&
                    std::equal(pair.begin(), pair.end(), seq.begin() + static_cast<long>(i)))
                    found_at = i;
            }
        EXPECT_NE(found_at, seq.size()) << "the paired writes";
        EXPECT_EQ(writes % 4, 0u) << "no lone port write";
        EXPECT_TRUE(gpu.regs().get(chips_sdvob) & chips_port_enable);
        EXPECT_FALSE(gpu.regs().get(chips_sdvoc) & chips_port_enable) << "port C keeps its own value";
    });
}

// The chip's commands of the mode set, in order: the output map and its
// target, the output timing, the input target, the encoding (DVI here), the
// input timing and the multiplier; then, once the port is on, the trained
// inputs and the active outputs.
TEST(SdvoModeSet, TheChipIsProgrammedInOrderWithOneTargetOutput)
{
    chips_boot("B", nullptr, nullptr, [](sim::machine& m, sim::gpu::intel_gpu& gpu) {
        sim::gpu::monitor_view view = gpu.monitors()->view("B");
        ASSERT_TRUE(view.picture) << view.dark << "\n" << m.debug_board().text();
        const std::vector<vmod::u8>& ops = gpu.outputs().sdvo(1)->opcodes();
        constexpr vmod::u8 set_in_out_map = 0x07;
        auto at = std::find(ops.rbegin(), ops.rend(), set_in_out_map);
        ASSERT_NE(at, ops.rend()) << "the chip was programmed";
        const std::vector<vmod::u8> tail(at.base() - 1, ops.end());
        const std::vector<vmod::u8> want = {
            0x07,        // SET_IN_OUT_MAP
            0x11,        // SET_TARGET_OUTPUT
            0x16, 0x17,  // SET_OUTPUT_TIMINGS_PART1, PART2
            0x10,        // SET_TARGET_INPUT
            0x9f,        // SET_ENCODE
            0x14, 0x15,  // SET_INPUT_TIMINGS_PART1, PART2
            0x21,        // SET_CLOCK_RATE_MULT
        };
        ASSERT_GE(tail.size(), want.size());
        EXPECT_EQ(std::vector<vmod::u8>(tail.begin(), tail.begin() + static_cast<long>(want.size())), want);
        const std::vector<vmod::u8> after(tail.begin() + static_cast<long>(want.size()), tail.end());
        const std::vector<vmod::u8> enable = {0x03, 0x05};  // GET_TRAINED_INPUTS, SET_ACTIVE_OUTPUTS
        EXPECT_NE(std::search(after.begin(), after.end(), enable.begin(), enable.end()), after.end());
    });
}

TEST(TvModeSet, TheCableOnTheDacLinesPicksTheEncodersOutput)
{
    struct {
        sim::gpu::tv_cable cable;
        bool picture;
        vmod::u32 output;  // control bits 29:28 when a picture is sent
    } cases[] = {
        {sim::gpu::tv_cable::composite, true, 0},
        {sim::gpu::tv_cable::svideo, true, 1},
        {sim::gpu::tv_cable::component, true, 2},
        {sim::gpu::tv_cable::none, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(sim::gpu::tv_cable_name(c.cable));
        auto adjust = [&](sim::gpu::gpu_config& gc) {
            for (sim::gpu::output_config& o : gc.outputs)
                if (o.kind == sim::gpu::output_kind::tv) {
                    o.cable = c.cable == sim::gpu::tv_cable::none ? sim::gpu::tv_cable::composite : c.cable;
                    o.connected = c.cable != sim::gpu::tv_cable::none;
                }
        };
        chips_boot("TV", "-v7 -d4", adjust, [&](sim::machine& m, sim::gpu::intel_gpu& gpu) {
            sim::gpu::monitor_view view = gpu.monitors()->view("TV");
            EXPECT_EQ(view.picture, c.picture) << view.dark << "\n" << m.debug_board().text();
            const vmod::u32 ctl = gpu.regs().get(chips_tv_ctl);
            const std::string board = m.debug_board().text();
            if (c.picture)
                EXPECT_TRUE(only_expected_errors(board)) << board;
            else
                EXPECT_TRUE(contains(board, "no connected output")) << board;
            if (c.picture) {
                EXPECT_EQ((ctl >> 28) & 3, c.output);
                EXPECT_TRUE(ctl & chips_port_enable);
            } else {
                EXPECT_FALSE(ctl & chips_port_enable) << "nothing to drive";
                EXPECT_TRUE(contains(m.debug_board().text(), "Unrecognised TV connection")) << m.debug_board().text();
            }
        });
    }
}

}  // namespace
