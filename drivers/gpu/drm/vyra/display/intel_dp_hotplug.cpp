// DisplayPort hot-plug pulses and sink requests: the port's pulse handler
// (long pulses are left to a full probe, short ones serviced here), the
// sink's device-service interrupts with its automated compliance test
// requests, the retraining of a degraded active link, the PHY compliance
// patterns, the live connection status and the MST topologies around
// suspend and resume.
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_link_training.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_mst.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_dp_dpcd.h>
#include <drm/drm_dp_helper.h>
#include <drm/drm_dp_mst_helper.h>
#include <drm/drm_edid.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_print.h>
#include <drm/drm_probe_helper.h>
#include <vantu/completion.h>
#include <vantu/errno.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// DPCD of the sink requests (DisplayPort 1.2 on).
constexpr u8 DP_REV_11 = 0x11;
constexpr u8 DP_TEST_PATTERN_COLOR_RAMPS = 1;
constexpr u8 DP_TEST_MISC_FORMAT_RANGE = 0x0e;  // bits 3:1: 0 is RGB with VESA range
constexpr u8 DP_TEST_MISC_BPC_SHIFT = 5;
constexpr u8 DP_TEST_MISC_BPC_6 = 0;
constexpr u8 DP_TEST_MISC_BPC_8 = 1;
// ACK is a single bit that the EDID answer combines with its checksum flag, so
// dp_handle_test_request tests it with & and not for equality.
constexpr u8 DP_TEST_ACK = 1;
constexpr u8 DP_TEST_NAK = 2;
// More AUX I2C DEFERs than this during the EDID read fail the EDID test.
constexpr u32 DP_EDID_TEST_MAX_DEFERS = 6;
// The event status indicators: 14 bytes from 0x2002; the link status part
// starts at byte 10 (0x200c); 0x2003..0x2005 are acknowledged.
constexpr usize DP_ESI_SIZE = 14;
constexpr usize DP_ESI_LINK_STATUS = 10;
constexpr usize DP_ESI_ACK_SIZE = 3;
// Bounds the acknowledge writes within one pass; whether or not one of them succeeds, the
// indicators are then read again.
constexpr int DP_ESI_ACK_TRIES = 3;
constexpr u8 DP_PHY_PATTERN_NONE = 0;
constexpr u8 DP_PHY_PATTERN_D10_2 = 1;
constexpr u8 DP_PHY_PATTERN_ERROR_COUNT = 2;
constexpr u8 DP_PHY_PATTERN_PRBS7 = 3;

#define dp_kms_dbg(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Automated test requests.

u8 dp_test_link_training(intel_dp* dp)
{
    // Checks the requested link against the port's limits and records it; nothing is trained here.
    // The recorded values wait for the mode set that user space makes after the hotplug notice
    // from dp_sst_short_pulse. Every NAK path returns before either field is written.
    vyra_device* dev = dp_to_device(dp);
    dp_kms_dbg(dev, "LINK_TRAINING test requested\n");
    u8 lanes = 0, rate_code = 0;
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_TEST_LANE_COUNT, &lanes) != 1) {
        dp_kms_dbg(dev, "Lane count read failed\n");
        return DP_TEST_NAK;
    }
    // The lane count shares its byte with other bits, so it is masked before the range check
    // below.
    lanes &= DP_TEST_LANE_COUNT_MASK;
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_TEST_LINK_RATE, &rate_code) != 1) {
        dp_kms_dbg(dev, "Link Rate read failed\n");
        return DP_TEST_NAK;
    }
    const int rate = drm_dp_rate_from_bw_code(rate_code);
    // Refuses what the port cannot drive. Rate code 0x14, for example, means 540000 kHz, which is
    // answered with a NAK when rate_limit is 270000. Zero lanes or a zero rate are refused as
    // well.
    if (!rate || rate > dp->rate_limit || !lanes || lanes > dp->lane_limit)
        return DP_TEST_NAK;
    dp->test_request.test_link_rate = rate;
    dp->test_request.test_lane_count = lanes;
    return DP_TEST_ACK;
}

// Reads pattern, width, height and format one after another and stores them only once every read
// and check has passed, so a NAK never leaves a half-filled request behind. Only color ramps in
// RGB with VESA range at 6 or 8 bits per component are accepted.
u8 dp_test_video_pattern(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    dp_kms_dbg(dev, "TEST_PATTERN test requested\n");
    u8 pattern = 0, misc = 0;
    u8 size[2];
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_TEST_PATTERN, &pattern) != 1) {
        dp_kms_dbg(dev, "Test pattern read failed\n");
        return DP_TEST_NAK;
    }
    if (pattern != DP_TEST_PATTERN_COLOR_RAMPS)
        return DP_TEST_NAK;
    if (drm_dp_aux_read_dpcd(&dp->aux, DP_TEST_H_WIDTH_HI, size, 2) != 2) {
        dp_kms_dbg(dev, "H Width read failed\n");
        return DP_TEST_NAK;
    }
    // The sink sends the high byte first: 0x07 followed by 0x80 gives 0x0780, a width of 1920.
    const u16 width = static_cast<u16>(size[0] << 8 | size[1]);
    if (drm_dp_aux_read_dpcd(&dp->aux, DP_TEST_V_HEIGHT_HI, size, 2) != 2) {
        dp_kms_dbg(dev, "V Height read failed\n");
        return DP_TEST_NAK;
    }
    const u16 height = static_cast<u16>(size[0] << 8 | size[1]);
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_TEST_MISC0, &misc) != 1) {
        dp_kms_dbg(dev, "TEST MISC read failed\n");
        return DP_TEST_NAK;
    }
    if (misc & DP_TEST_MISC_FORMAT_RANGE)
        return DP_TEST_NAK;
    u8 bpc;
    // The depth sits in the top three bits. A misc byte of 0x20 shifts down to 1 and selects 8
    // bits per component, while 0x40 shifts down to 2 and is refused.
    switch (misc >> DP_TEST_MISC_BPC_SHIFT) {
    case DP_TEST_MISC_BPC_6:
        bpc = 6;
        break;
    case DP_TEST_MISC_BPC_8:
        bpc = 8;
        break;
    default:
        return DP_TEST_NAK;
    }
    dp->test_request.video_pattern = pattern;
    dp->test_request.hdisplay = width;
    dp->test_request.vdisplay = height;
    dp->test_request.bpc = bpc;
    // Set last, when the whole request is valid.
    dp->test_request.test_active = true;
    return DP_TEST_ACK;
}

// Answers from the EDID that detection already stored on the connector and does not read it again.
// Both outcomes are acknowledged: a missing or corrupt EDID, or too many DEFERs, selects the
// fail-safe result, while a good one also has its checksum written back to the sink.
u8 dp_test_edid_read(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    driver_connector* connector = dp->connector;
    dp_kms_dbg(dev, "EDID test requested\n");
    // A port without a connector counts as having no EDID. The test below relies on this, because
    // it dereferences connector only after edid has proved non-null.
    const drm_edid* edid = connector ? connector->detected_edid : nullptr;
    u8 response;
    if (!edid || connector->edid_corrupt || dp->aux.i2c_defers > DP_EDID_TEST_MAX_DEFERS) {
        if (dp->aux.i2c_nacks || dp->aux.i2c_defers)
            dp_kms_dbg(dev, "EDID read had %d NACKs, %d DEFERs\n", static_cast<int>(dp->aux.i2c_nacks),
                       static_cast<int>(dp->aux.i2c_defers));
        dp->test_request.edid_result = 3;  // fail-safe mode
        response = DP_TEST_ACK;
    } else {
        // The checksum sent back is the final byte of the last block, so with one extension block
        // it comes from block 1 and not from the base block.
        const u8* last = drm_edid_block_data(edid, drm_edid_block_count(edid) - 1);
        if (drm_dp_aux_write_dpcd_byte(&dp->aux, DP_TEST_EDID_CHECKSUM, last[EDID_BLOCK_SIZE - 1]) != 1)
            dp_kms_dbg(dev, "Failed to write EDID checksum\n");
        dp->test_request.edid_result = 1;  // preferred mode
        response = DP_TEST_ACK | DP_TEST_EDID_CHECKSUM_WRITE;
    }
    dp->test_request.test_active = true;
    return response;
}

// Fetches the requested pattern into test_request.phy and marks the test active. The pattern is
// put on the link later by intel_dp_run_phy_compliance, which takes the modeset locks this path
// does not hold.
u8 dp_test_phy_pattern(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    dp_kms_dbg(dev, "PHY_PATTERN test requested\n");
    if (drm_dp_read_phy_test_request(&dp->aux, &dp->test_request.phy)) {
        dp_kms_dbg(dev, "DP Phy Test pattern AUX read failure\n");
        return DP_TEST_NAK;
    }
    dp->test_request.test_active = true;
    return DP_TEST_ACK;
}

// Dispatches one request to its handler and writes the handler's answer to the sink. A response is
// written even when the request could not be read or has an unknown type; both are answered with a
// NAK.
void dp_handle_test_request(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    u8 type = 0, response;
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_TEST_REQUEST, &type) != 1) {
        dp_kms_dbg(dev, "Could not read test request from sink\n");
        response = DP_TEST_NAK;
    } else {
        switch (type) {
        case DP_TEST_TYPE_LINK_TRAINING:
            response = dp_test_link_training(dp);
            break;
        case DP_TEST_TYPE_VIDEO_PATTERN:
            response = dp_test_video_pattern(dp);
            break;
        case DP_TEST_TYPE_EDID_READ:
            response = dp_test_edid_read(dp);
            break;
        case DP_TEST_TYPE_PHY_PATTERN:
            response = dp_test_phy_pattern(dp);
            break;
        default:
            dp_kms_dbg(dev, "Invalid test request '%02x'\n", type);
            response = DP_TEST_NAK;
            break;
        }
    }
    // Only an accepted request leaves its type behind, and dp_sst_short_pulse chooses its next
    // step by that type. After a NAK the field keeps the zero from the memset at the start of the
    // pulse.
    if (response & DP_TEST_ACK)
        dp->test_request.test_type = type;
    if (drm_dp_aux_write_dpcd_byte(&dp->aux, DP_TEST_RESPONSE, response) != 1)
        dp_kms_dbg(dev, "Could not write test response to sink\n");
}

// ---------------------------------------------------------------------------
// Short pulses.

// The connector's CRTC state while the port drives a pipe, else null.
const crtc_state* dp_current_crtc_state(intel_dp* dp)
{
    driver_connector* connector = dp->connector;
    if (!connector || !connector->base.state || !connector->base.state->crtc)
        return nullptr;
    const drm_kms_crtc_state* state = connector->base.state->crtc->state;
    return state ? to_crtc_state(state) : nullptr;
}

// A protocol converter's HDMI link that dropped after FRL training is
// trained again.
void dp_check_link_service_irq(intel_dp* dp)
{
    u8 val = 0;
    if (dp->dpcd[DP_DPCD_REV] < DP_REV_11)
        return;
    // A failed read and an empty vector are treated alike: there is nothing to acknowledge or
    // service.
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_LINK_SERVICE_IRQ_VECTOR_ESI0, &val) != 1 || !val)
        return;
    // Writing the bits back clears them in the sink. If that write fails the method stops here and
    // leaves the HDMI link alone.
    if (drm_dp_aux_write_dpcd_byte(&dp->aux, DP_LINK_SERVICE_IRQ_VECTOR_ESI0, val) != 1)
        return;
    // Goes on only if the status changed, the HDMI link is now down and FRL had been trained
    // before. A link that is still up, or that never ran FRL, needs no retraining.
    if (!(val & DP_HDMI_LINK_STATUS_CHANGED) || drm_dp_pcon_hdmi_tx_link_up(&dp->aux) || !dp->pcon_frl.is_trained)
        return;
    u8 config = 0;
    // Clears just the link enable bit and keeps the rest of the byte, which is why it is read
    // first. If the read fails nothing is written, since the other bits would be unknown.
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_PCON_HDMI_LINK_CONFIG_1, &config) == 1)
        (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_PCON_HDMI_LINK_CONFIG_1,
                                         static_cast<u8>(config & ~DP_PCON_ENABLE_HDMI_LINK));
    if (dp->connector)
        drm_dp_pcon_report_lane_errors(&dp->aux, &dp->connector->base);
    // Dropped before the new attempt, so a port that currently drives no CRTC stays marked as
    // untrained.
    dp->pcon_frl.is_trained = false;
    if (const crtc_state* cs = dp_current_crtc_state(dp))
        intel_dp_pcon_frl_train(dp, cs);
}

// Services the event indicators until a pass finds nothing handled, because new events can arrive
// while earlier ones are being processed. Returns 1 when the pulse is fully dealt with, and 0 to
// ask for more work: on a failed read, a missing topology manager or a link that lost
// equalization.
int dp_mst_short_pulse(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    digital_port* dig_port = dp_to_dig_port(dp);
    const int streams = intel_dp_mst_active_link_count(dig_port);
    // Static, so the warning appears once for the whole driver and not once per port.
    static bool warned;
    if (streams < 0 && !warned) {
        warned = true;
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n", "drm_WARN_ON_ONCE(intel_dp->active_mst_links < 0)");
    }
    mst_manager* mgr = intel_dp_mst_manager(dp);
    if (!mgr)
        return 0;
    bool link_ok = true;
    for (;;) {
        u8 esi[DP_ESI_SIZE] = {};
        if (drm_dp_aux_read_dpcd(&dp->aux, DP_SINK_COUNT_ESI, esi, DP_ESI_SIZE) != static_cast<int>(DP_ESI_SIZE)) {
            dp_kms_dbg(dev, "failed to get ESI - device may have failed\n");
            return 0;
        }
        // Link status is meaningful only while streams are active. Once a pass has found the link
        // bad, link_ok stays false and the check is skipped, so the message appears once while the
        // remaining events are still serviced.
        if (streams > 0 && link_ok && !drm_dp_link_eq_done(&esi[DP_ESI_LINK_STATUS], dp->train_lanes)) {
            dp_kms_dbg(dev, "channel EQ not ok, retraining\n");
            link_ok = false;
        }
        dp_kms_dbg(dev, "got esi %3ph\n", esi);
        bool handled = false;
        (void)drm_dp_mst_service_irq(mgr, esi, &handled);
        // This is the normal way out. A bad link returns 0 only now, after the pending events have
        // been taken care of.
        if (!handled)
            return link_ok ? 1 : 0;
        // Acknowledges from esi[1] on, because esi[0] is the sink count and not an event byte.
        // Without the acknowledge the same events would show up again in the next read.
        for (int tries = 0; tries < DP_ESI_ACK_TRIES; tries++)
            if (drm_dp_aux_write_dpcd(&dp->aux, DP_DEVICE_SERVICE_IRQ_VECTOR_ESI0, &esi[1], DP_ESI_ACK_SIZE) ==
                static_cast<int>(DP_ESI_ACK_SIZE))
                break;
    }
}

// Services a short pulse on a single-stream link. It returns 0 when a full probe is needed
// (capabilities unreadable, sink count changed, link degraded or a PHY test requested) and 1 when
// everything was handled here.
int dp_sst_short_pulse(intel_dp* dp)
{
    vyra_device* dev = dp_to_device(dp);
    // Saved first, because intel_dp_read_sink_caps refreshes dp->sink_count and the comparison
    // needs the value from before the pulse.
    const u8 old_sink_count = dp->sink_count;
    // Forgets any earlier test, so the switch below reacts only to a request accepted during this
    // pulse. It has to come before intel_dp_service_irq_check, which fills the structure again.
    memset(&dp->test_request, 0, sizeof(dp->test_request));
    if (!intel_dp_read_sink_caps(dp) || dp->sink_count != old_sink_count)
        return 0;
    intel_dp_service_irq_check(dp);
    dp_check_link_service_irq(dp);
    // Retraining needs modeset locks that are not taken on this path, so a degraded link is only
    // reported here; intel_dp_retrain_active_link does the work.
    if (intel_dp_link_needs_retrain(dp))
        return 0;
    intel_psr_short_pulse(dp);
    switch (dp->test_request.test_type) {
    case DP_TEST_TYPE_LINK_TRAINING:
        dp_kms_dbg(dev, "Link Training Compliance Test requested\n");
        // User space sets the mode again at the requested parameters.
        drm_output_hotplug_notify(&dev->drm);
        return 1;
    case DP_TEST_TYPE_PHY_PATTERN:
        dp_kms_dbg(dev, "PHY test pattern Compliance Test requested\n");
        return 0;
    default:
        return 1;
    }
}

// ---------------------------------------------------------------------------
// Pipes driven by the port.

bool dp_encoder_on_port(intel_encoder* encoder, digital_port* dig_port)
{
    // A port can be driven by its own encoder or by MST stream encoders, which are separate
    // objects that map back to the same port. Both count as belonging to it.
    if (encoder == &dig_port->encoder)
        return true;
    return encoder->type == INTEL_OUTPUT_DP_MST && intel_encoder_to_dig_port(encoder) == dig_port;
}

// The pipes of the active CRTCs the port drives, each locked in ctx: 0 or
// a lock error. A CRTC whose last commit has not finished its hardware
// part is left alone.
int dp_collect_crtcs(intel_dp* dp, drm_kms_acquire_ctx* ctx, u32* pipe_mask)
{
    vyra_device* dev = dp_to_device(dp);
    // The CRTC locks stay in ctx after return, also on error, and the caller releases them. On
    // -EDEADLK the caller must back off and start again. Several MST connectors can each
    // contribute a pipe: pipes 0 and 2 give a mask of 0x5.
    digital_port* dig_port = dp_to_dig_port(dp);
    int ret = 0;
    *pipe_mask = 0;
    drm_connector_iter iter;
    drm_connector_iter_start(&dev->drm, &iter);
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
        drm_kms_connector_state* conn_state = connector->state;
        if (!conn_state || !conn_state->crtc || !conn_state->routed_encoder ||
            !dp_encoder_on_port(to_intel_encoder(conn_state->routed_encoder), dig_port))
            continue;
        intel_crtc* crtc = to_intel_crtc(conn_state->crtc);
        ret = drm_modeset_take_lock(&crtc->base.mutex, ctx);
        // Leaves the loop instead of returning, so that the connector iterator is still finished
        // below.
        if (ret)
            break;
        // Read only after the lock is held, since a concurrent commit could otherwise replace the
        // state.
        const crtc_state* cs = to_crtc_state(crtc->base.state);
        vyra_warn_on(dev, !intel_crtc_has_dp_encoder(cs), "drm_WARN_ON(!intel_crtc_has_dp_encoder(crtc_state))");
        if (!cs->hw.active)
            continue;
        if (conn_state->commit && !completion_is_done(&conn_state->commit->hw_done))
            continue;
        *pipe_mask |= 1u << crtc->pipe;
    }
    drm_connector_iter_finish(&iter);
    return ret;
}

intel_crtc* dp_crtc_of_pipe(vyra_device* dev, int pipe) { return dev->display_core.pipe_to_crtc[pipe]; }

// The CRTC whose state trains the link: the first of the mask, or from
// display version 12 an MST link's master transcoder's.
intel_crtc* dp_training_crtc(intel_dp* dp, u32 pipe_mask)
{
    // An empty mask gives null, so callers test the mask first. With mask 0x6 and pipe 2 on the
    // master transcoder, pipe 2 is returned although pipe 1 comes first; if no pipe is the master,
    // the first one is used.
    vyra_device* dev = dp_to_device(dp);
    intel_crtc* first = nullptr;
    for (int pipe = 0; pipe < VYRA_MAX_PIPES; pipe++) {
        if (!(pipe_mask & (1u << pipe)))
            continue;
        intel_crtc* crtc = dp_crtc_of_pipe(dev, pipe);
        if (!first)
            first = crtc;
        if (DISPLAY_VER(dev) >= 12 && dp->mst_active &&
            intel_dp_mst_is_master_trans(to_crtc_state(crtc->base.state)))
            return crtc;
    }
    return first;
}

void dp_underrun_reporting(vyra_device* dev, u32 pipe_mask, bool enable)
{
    // Switches reporting for every pipe in the mask. Calls come in pairs with the same mask, off
    // before retraining and on after it, and the CRTC locks must be held across both because the
    // committed state is read here.
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!(pipe_mask & (1u << p)))
            continue;
        const auto which = static_cast<pipe>(p);
        (void)intel_cpu_fifo_underrun_report_set(dev, which, enable);
        const crtc_state* cs = to_crtc_state(dp_crtc_of_pipe(dev, p)->base.state);
        // Lynx Point has a single PCH transcoder, which is reported as pipe A whatever CPU pipe
        // feeds it.
        if (cs->has_pch_encoder)
            (void)intel_pch_fifo_underrun_report_set(dev, dev->pch_type == PCH_LYNXPOINT ? PIPE_A : which, enable);
    }
}

// ---------------------------------------------------------------------------
// PHY compliance patterns.

void dp_set_phy_pattern(intel_dp* dp, const crtc_state* cs)
{
    // Turns the recorded request into one value for the pipe's compliance register and writes it
    // at the end. An unknown pattern returns early and leaves the register untouched.
    vyra_device* dev = dp_to_device(dp);
    const u32 p = static_cast<u32>(crtc_of_state(cs)->pipe);
    const dp_phy_test_request& req = dp->test_request.phy;
    u32 ctl;
    switch (req.pattern) {
    case DP_PHY_PATTERN_NONE:
        dp_kms_dbg(dev, "Disable Phy Test Pattern\n");
        ctl = 0;
        break;
    case DP_PHY_PATTERN_D10_2:
        dp_kms_dbg(dev, "Set D10.2 Phy Test Pattern\n");
        ctl = DDI_DP_COMP_CTL_ENABLE | DDI_DP_COMP_CTL_D10_2;
        break;
    case DP_PHY_PATTERN_ERROR_COUNT:
        dp_kms_dbg(dev, "Set Error Count Phy Test Pattern\n");
        ctl = DDI_DP_COMP_CTL_ENABLE | DDI_DP_COMP_CTL_SCRAMBLED_0;
        break;
    case DP_PHY_PATTERN_PRBS7:
        dp_kms_dbg(dev, "Set PRBS7 Phy Test Pattern\n");
        ctl = DDI_DP_COMP_CTL_ENABLE | DDI_DP_COMP_CTL_PRBS7;
        break;
    case DP_PHY_TEST_PATTERN_80BIT_CUSTOM: {
        // The 80 bits as three words, the last one holding 16.
        static constexpr u32 words[3] = {0x3e0f83e0, 0x0f83e0f8, 0x0000f83e};
        // The custom words go in before the control register is written below, so the generator is
        // not enabled with stale pattern data.
        for (u32 i = 0; i < 3; i++)
            intel_de_write(dev, DDI_DP_COMP_PAT(p, i), words[i]);
        dp_kms_dbg(dev, "Set 80Bit Custom Phy Test Pattern 0x3e0f83e0 0x0f83e0f8 0x0000f83e\n");
        ctl = DDI_DP_COMP_CTL_ENABLE | DDI_DP_COMP_CTL_CUSTOM80;
        break;
    }
    case DP_PHY_TEST_PATTERN_CP2520:
        dp_kms_dbg(dev, "Set HBR2 compliance Phy Test Pattern\n");
        ctl = DDI_DP_COMP_CTL_ENABLE | DDI_DP_COMP_CTL_HBR2 |
              field_prep(DDI_DP_COMP_CTL_SCRAMBLE_COUNT, DDI_DP_COMP_HBR2_SCRAMBLE_COUNT);
        break;
    default:
        WARN(true, "Invalid Phy Test Pattern\n");
        return;
    }
    intel_de_write(dev, DDI_DP_COMP_CTL(p), ctl);
}

void dp_phy_test(intel_dp* dp, const crtc_state* cs)
{
    // Sets up the source first and informs the sink afterwards: levels are picked from the sink's
    // own adjustment requests, applied to the port, and the pattern is started before the sink is
    // told of both. If the status cannot be read, nothing is changed.
    vyra_device* dev = dp_to_device(dp);
    u8 status[DP_LINK_STATUS_SIZE];
    if (drm_dp_read_sink_lane_status(&dp->aux, status) != static_cast<int>(DP_LINK_STATUS_SIZE)) {
        dp_kms_dbg(dev, "failed to get link status\n");
        return;
    }
    intel_dp_pick_train_levels(dp, cs, DP_PHY_DPRX, status);
    intel_dp_apply_signal_levels(dp, cs, DP_PHY_DPRX);
    dp_set_phy_pattern(dp, cs);
    (void)drm_dp_aux_write_dpcd(&dp->aux, DP_TRAINING_LANE0_SET, dp->drive_settings, cs->lane_count);
    (void)drm_dp_write_phy_test_pattern(&dp->aux, &dp->test_request.phy, dp->dpcd[DP_DPCD_REV]);
}

}  // namespace

// ---------------------------------------------------------------------------

bool intel_dig_port_is_connected(intel_encoder* encoder)
{
    // Asks the port's own hook for the live state. A port without a hook, or one whose power
    // domain could not be acquired, is reported as disconnected.
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    if (!dig_port || !dig_port->port_connected)
        return false;
    vyra_device* dev = encoder_device(encoder);
    // The reference is held across the hook, so the display core stays powered while the status is
    // sampled, and it is released on the same path.
    const intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::DISPLAY_CORE);
    if (!wakeref)
        return false;
    const bool connected = dig_port->port_connected(&dig_port->encoder);
    intel_display_power_release(dev, power_domain::DISPLAY_CORE, wakeref);
    return connected;
}

// Entry point for both kinds of pulse. A return of 1 means the pulse is finished with, and 0 asks
// the caller for a full probe. Short pulses go to the MST or SST handler depending on the mode the
// port is currently in.
int intel_dp_hpd_pulse_handler(digital_port* dig_port, bool long_hpd)
{
    intel_dp* dp = &dig_port->dp;
    intel_encoder* encoder = &dig_port->encoder;
    vyra_device* dev = encoder_device(encoder);
    // On eDP only a short pulse from a powered panel gets through. Returning 1 for the others
    // keeps them from starting a probe.
    if (intel_dp_is_edp(dp) && (long_hpd || !intel_pps_panel_powered(dp))) {
        // A panel that powers down sends one; nothing to do for it.
        dp_kms_dbg(dev, "ignoring %s hpd on eDP [ENCODER:%d:%s]\n", long_hpd ? "long" : "short",
                   encoder->base.base.id, encoder->base.name);
        return 1;
    }
    dp_kms_dbg(dev, "got hpd irq on [ENCODER:%d:%s] - %s\n", encoder->base.base.id, encoder->base.name,
               long_hpd ? "long" : "short");
    if (long_hpd) {
        // Only marks the limits as outdated; they are not recomputed here.
        dp->limits_stale = true;
        return 0;
    }
    if (dp->mst_active)
        return dp_mst_short_pulse(dp);
    return dp_sst_short_pulse(dp);
}

// Reads the sink's interrupt vector, acknowledges it and then handles the bits that were set. The
// acknowledge comes first so that an event raised during handling is not wiped out by a late
// write.
void intel_dp_service_irq_check(intel_dp* dp)
{
    if (dp->dpcd[DP_DPCD_REV] < DP_REV_11)
        return;
    u8 val = 0;
    if (drm_dp_aux_read_dpcd_byte(&dp->aux, DP_DEVICE_SERVICE_IRQ_VECTOR, &val) != 1 || !val)
        return;
    (void)drm_dp_aux_write_dpcd_byte(&dp->aux, DP_DEVICE_SERVICE_IRQ_VECTOR, val);
    if (val & DP_AUTOMATED_TEST_REQUEST)
        dp_handle_test_request(dp);
    if (val & DP_SINK_SPECIFIC_IRQ)
        dp_kms_dbg(dp_to_device(dp), "Sink specific irq unhandled\n");
}

// True only for a trained link whose lanes lost equalization although its parameters still fit the
// limits. An unreadable status gives false, so an unresponsive sink does not trigger training.
// With PSR enabled the link may be off on purpose, so its status says nothing.
bool intel_dp_link_needs_retrain(intel_dp* dp)
{
    if (!dp->training_done || intel_psr_enabled(dp))
        return false;
    u8 status[DP_LINK_STATUS_SIZE];
    if (drm_dp_read_sink_lane_status(&dp->aux, status) != static_cast<int>(DP_LINK_STATUS_SIZE))
        return false;
    // Limits lowered since the training: the next mode set picks new ones.
    if (!dp->train_rate || dp->train_rate > dp->rate_limit || !dp->train_lanes || dp->train_lanes > dp->lane_limit)
        return false;
    return !drm_dp_link_eq_done(status, dp->train_lanes);
}

// Returns 0 when the link is fine, idle or was retrained, or else a lock error. It does not back
// off itself: the caller owns ctx and must handle -EDEADLK. Training failures are not returned,
// because intel_dp_train_link deals with them.
int intel_dp_retrain_active_link(intel_encoder* encoder, drm_kms_acquire_ctx* ctx)
{
    vyra_device* dev = encoder_device(encoder);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    intel_dp* dp = &dig_port->dp;
    // An active MST link skips the connector status test; an SST port needs a connector that was
    // detected as connected.
    if (!dp->mst_active && (!dp->connector || dp->connector->base.status != connector_status_connected))
        return 0;
    int ret = drm_modeset_take_lock(&dev->drm.mode_config.connection_mutex, ctx);
    if (ret)
        return ret;
    // A cheap early exit that avoids taking any CRTC lock when the link is good.
    if (!intel_dp_link_needs_retrain(dp))
        return 0;
    u32 pipe_mask = 0;
    ret = dp_collect_crtcs(dp, ctx, &pipe_mask);
    if (ret)
        return ret;
    // Checked again because waiting for the CRTC locks may have let another commit retrain or shut
    // down the link in the meantime.
    if (!pipe_mask || !intel_dp_link_needs_retrain(dp))
        return 0;
    dp_kms_dbg(dev, "[ENCODER:%d:%s] retraining link\n", encoder->base.base.id, encoder->base.name);

    dp_underrun_reporting(dev, pipe_mask, false);
    intel_crtc* crtc = dp_training_crtc(dp, pipe_mask);
    const crtc_state* cs = to_crtc_state(crtc->base.state);
    // Marks the link as untrained for the duration, which makes intel_dp_link_needs_retrain answer
    // false until intel_dp_end_link_training sets it again.
    dp->training_done = false;
    intel_dp_pcon_frl_train(dp, cs);
    intel_dp_pcon_dsc_setup(dp, cs);
    intel_dp_train_link(dp, cs);
    intel_dp_end_link_training(dp, cs);
    // The retraining may underrun: reporting comes back a frame later.
    for (int p = 0; p < VYRA_MAX_PIPES; p++)
        if (pipe_mask & (1u << p))
            intel_pipe_wait_for_vblank(dev, static_cast<pipe>(p));
    dp_underrun_reporting(dev, pipe_mask, true);
    return 0;
}

// Runs the recorded PHY test under the modeset locks. This method owns its acquire context, so it
// handles deadlocks by itself and only logs any other lock error.
void intel_dp_run_phy_compliance(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    intel_dp* dp = &intel_encoder_to_dig_port(encoder)->dp;
    drm_kms_acquire_ctx ctx;
    drm_modeset_acquire_ctx_init(&ctx, 0);
    int ret;
    for (;;) {
        // Reset on each pass, because a mask collected before a backoff refers to CRTCs whose
        // locks have been dropped.
        u32 pipe_mask = 0;
        ret = drm_modeset_take_lock(&dev->drm.mode_config.connection_mutex, &ctx);
        if (!ret)
            ret = dp_collect_crtcs(dp, &ctx, &pipe_mask);
        // The test runs only with every lock held. In that case ret is 0 and the loop ends, so a
        // retry never repeats the test.
        if (!ret && pipe_mask) {
            dp_kms_dbg(dev, "[ENCODER:%d:%s] PHY test\n", encoder->base.base.id, encoder->base.name);
            dp_phy_test(dp, to_crtc_state(dp_training_crtc(dp, pipe_mask)->base.state));
        }
        if (ret != -EDEADLK)
            break;
        // Drops the locks taken so far; the next pass takes them all again from connection_mutex
        // on.
        drm_modeset_acquire_backoff(&ctx);
    }
    if (ret)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Acquiring modeset locks failed with %i\n", ret);
    drm_modeset_unlock_ctx_locks(&ctx);
    drm_modeset_acquire_ctx_fini(&ctx);
}

void intel_dp_mst_topologies_suspend(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    // Only ports with an active MST link have a topology to suspend. The type test restricts the
    // walk to the ports' own encoders and skips the MST stream encoders.
    for (drm_kms_encoder* base : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        intel_dp* dp = intel_encoder_dp_output(base);
        if (!dp || to_intel_encoder(base)->type != INTEL_OUTPUT_DDI || !dp->mst_capable || !dp->mst_active)
            continue;
        if (mst_manager* mgr = intel_dp_mst_manager(dp))
            drm_dp_mst_suspend_topology(mgr);
    }
}

void intel_dp_mst_topologies_resume(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    // Unlike suspend, this does not ask whether MST is active, so a resume is tried on each
    // MST-capable port that has a manager.
    for (drm_kms_encoder* base : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        intel_dp* dp = intel_encoder_dp_output(base);
        if (!dp || to_intel_encoder(base)->type != INTEL_OUTPUT_DDI || !dp->mst_capable)
            continue;
        mst_manager* mgr = intel_dp_mst_manager(dp);
        if (!mgr || drm_dp_mst_resume_topology(mgr, true) == 0)
            continue;
        // The topology did not come back, for instance because the hub was unplugged during
        // suspend. The port leaves MST mode, and the manager is told as well so that the two
        // agree.
        dp->mst_active = false;
        intel_dp_mst_topology_switch(dp, false);
    }
}

#undef dp_kms_dbg

}  // namespace vmod
