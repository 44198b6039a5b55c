// The PCH's HDMI ports before DDI, from the hardware's side: with an
// IbexPeak PCH a port that fed transcoder B is left selecting transcoder A
// when it goes off (else transcoder A's own port select fails), passing
// through an enabled state on A; a port on A is simply switched off.
#include "pipe_support.h"

#include "drivers/gpu/drm/vyra/display/g4x_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"

#include <drm/drm_encoder.h>

#include <gtest/gtest.h>

using namespace vmod;
using namespace display_test;

namespace {

constexpr u16 pchp_ilk_gpu = 0x0046;
constexpr u16 pchp_ibx_bridge = 0x3b00;
using IbxHdmiPort = PipeTestOn<pchp_ilk_gpu, pchp_ibx_bridge>;

constexpr u32 pchp_hdmib = 0xe1140;
constexpr u32 pchp_enable = 1u << 31, pchp_trans_b = 1u << 30, pchp_audio = 1u << 6;
// HDMI encoding and mode, positive syncs.
constexpr u32 pchp_hdmi_bits = 2u << 10 | 1u << 9 | 1u << 4 | 1u << 3;

intel_encoder* pchp_encoder_on(vyra_device* dev, port port)
{
    for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        intel_encoder* ie = to_intel_encoder(e);
        if (ie->port == port && ie->type == INTEL_OUTPUT_HDMI)
            return ie;
    }
    return nullptr;
}

TEST_F(IbxHdmiPort, DisablingAPortOnPipeBLeavesItSelectingTranscoderA)
{
    struct {
        const char* name;
        vmod::pipe pipe;
        std::vector<u32> writes;  // to the port register, in order
    } cases[] = {
        {"pipe B",
         PIPE_B,
         {pchp_hdmi_bits | pchp_trans_b,  // off on B
          pchp_hdmi_bits | pchp_enable,   // on A, twice
          pchp_hdmi_bits | pchp_enable,
          pchp_hdmi_bits}},               // off on A
        {"pipe A", PIPE_A, {pchp_hdmi_bits}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_pipes([&](vyra_device* dev) {
            ASSERT_EQ(dev->pch_type, PCH_IBEXPEAK);
            g4x_hdmi_output_init(dev, PCH_HDMIB, PORT_B);
            intel_encoder* encoder = pchp_encoder_on(dev, PORT_B);
            ASSERT_NE(encoder, nullptr);
            u32 on = pchp_hdmi_bits | pchp_enable | pchp_audio | (c.pipe == PIPE_B ? pchp_trans_b : 0);
            intel_de_write(dev, PCH_HDMIB, on);
            with_scratch_state(crtc_of(dev, c.pipe), [&](crtc_state* old) {
                size_t from = start_recording();
                encoder->disable_output(nullptr, encoder, old, nullptr);
                encoder->finish_disable(nullptr, encoder, old, nullptr);
                EXPECT_EQ(writes_of(gpu().regs(), pchp_hdmib, from), c.writes);
            });
            EXPECT_EQ(reg(pchp_hdmib) & (pchp_enable | pchp_trans_b), 0u) << "off, on transcoder A";
        }, {}, pipe_env::irqs);
    }
}

}  // namespace
