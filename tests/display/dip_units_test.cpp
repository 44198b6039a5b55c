// The DIP units before DDI, as their registers see the writes: G45's one
// unit with its data window, and CougarPoint's per-pipe units, which keep
// the AVI frame on while its buffer is rewritten.
#include "sink_support.h"

#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"

#include <vantu/hdmi.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace sink_test;

constexpr u32 dipu_g4x_dip_ctl = 0x61170;
constexpr u32 dipu_g4x_dip_data = 0x61178;
constexpr u32 dipu_cpt_dip_ctl_b = 0xe1200;
constexpr u32 dipu_dip_enable = 1u << 31;
constexpr u32 dipu_avi_enable = 1u << 21;

// config() reads machine_name at the moment it is called, so a test for another machine has to
// change the name and then rebuild machine_. The tests seed the control register, start the
// register trace, run the driver and judge the writes that writes_to() picks out.
class DipUnits : public SinkTest {
protected:
    std::string machine_name = "g45";
    sim::machine_config config() override
    {
        if (machine_name == "ivb")
            return irq_test::pc_with_pch(0x0166, 0x1e00);
        return irq_test::named(machine_name.c_str());
    }

    // Keeps the trace order, so an index is the position among writes to that offset. The match is
    // exact, and nothing shows up before record_trace() has been called.
    std::vector<sim::gpu::reg_access> writes_to(u32 offset)
    {
        std::vector<sim::gpu::reg_access> out;
        for (const auto& a : gpu().regs().trace())
            if (a.write && a.offset == offset)
                out.push_back(a);
        return out;
    }

    // A state with an AVI frame of a 1080p mode enabled.
    static void avi_state(vmod::crtc_state* cs)
    {
        // A failed ASSERT here returns from this helper only: the calling test goes on with the
        // enable mask unset.
        vmod::hdmi_avi_frame* avi = &cs->infoframes.avi.avi;
        ASSERT_EQ(vmod::hdmi_avi_frame_init(avi), 0);
        avi->video_code = 16;
        avi->picture_aspect = vmod::HDMI_PICTURE_ASPECT_16_9;
        cs->infoframes.enable = vmod::intel_hdmi_infoframe_type_bit(vmod::HDMI_INFOFRAME_TYPE_AVI);
    }
};

TEST_F(DipUnits, G45WritesTheAviFrameAsFiveDataDwordsAndThreeZeros)
{
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_port(dev, vmod::INTEL_OUTPUT_HDMI, vmod::PORT_B, vmod::AUX_CH_B);
        ASSERT_NE(port, nullptr);
        vmod::intel_hdmi_pick_infoframe_hooks(dev, port);
        vmod::crtc_state cs{};
        avi_state(&cs);
        // The unit is switched on before the trace starts, so ctl below holds just the driver's
        // writes.
        gpu().regs().set(dipu_g4x_dip_ctl, dipu_dip_enable);
        gpu().regs().record_trace(true, true);
        vmod::intel_hdmi_write_one_infoframe(&port->encoder, &cs, vmod::HDMI_INFOFRAME_TYPE_AVI, &cs.infoframes.avi);

        auto data = writes_to(dipu_g4x_dip_data);
        // Three header bytes, one ECC byte, the checksum and 13 payload bytes make 18 bytes, which
        // need five dwords; zeros fill the buffer up to eight dwords, or 32 bytes.
        ASSERT_EQ(data.size(), 8u);
        // Header type 0x82, version 2, length 13 in the first dword.
        EXPECT_EQ(data[0].value, 0x000d0282u);
        for (size_t i = 5; i < 8; i++)
            EXPECT_EQ(data[i].value, 0u) << "dword " << i;
        auto ctl = writes_to(dipu_g4x_dip_ctl);
        ASSERT_EQ(ctl.size(), 2u);
        // AVI buffer selected and its enable off while it is written; then
        // on, sent every frame.
        EXPECT_EQ(ctl[0].value, dipu_dip_enable);
        // The two control values are 0x80000000 and then 0x80210000.
        EXPECT_EQ(ctl[1].value, dipu_dip_enable | dipu_avi_enable | 1u << 16);
        release_port(port);
    });
}

TEST_F(DipUnits, CougarPointNeverDropsTheAviEnableWhileRewritingIt)
{
    machine_name = "ivb";
    // reset() destroys the old machine before the new one is constructed; a plain assignment would
    // have both alive for a moment.
    machine_.reset();
    machine_ = std::make_unique<sim::machine>(config());
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* port = new_port(dev, vmod::INTEL_OUTPUT_HDMI, vmod::PORT_B, vmod::AUX_CH_B);
        ASSERT_NE(port, nullptr);
        vmod::intel_hdmi_pick_infoframe_hooks(dev, port);
        static vmod::intel_crtc crtc_b{};
        // Pipe B makes the writes land on dipu_cpt_dip_ctl_b, the register the checks filter for.
        crtc_b.pipe = vmod::PIPE_B;
        vmod::crtc_state cs{};
        cs.uapi.crtc = &crtc_b.base;
        avi_state(&cs);
        // The frame starts out as already being sent, the case in which a dropped enable bit would
        // show.
        gpu().regs().set(dipu_cpt_dip_ctl_b, dipu_dip_enable | dipu_avi_enable);
        gpu().regs().record_trace(true, true);
        port->infoframes_program(&port->encoder, true, &cs, nullptr);
        auto ctl = writes_to(dipu_cpt_dip_ctl_b);
        // Without a minimum count the loop below would pass on an empty trace.
        ASSERT_GE(ctl.size(), 3u);
        for (const auto& w : ctl)
            EXPECT_TRUE(w.value & dipu_avi_enable) << std::hex << w.value;
        EXPECT_EQ(ctl.back().value & (dipu_dip_enable | 1u << 16), dipu_dip_enable | 1u << 16);
        // The result is the register's enable bit itself, 1u << 21, not a plain true.
        EXPECT_EQ(port->infoframes_active(&port->encoder, &cs), dipu_avi_enable);
        release_port(port);
    });
}

}  // namespace
