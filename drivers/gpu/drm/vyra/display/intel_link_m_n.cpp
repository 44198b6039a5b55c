// Link M/N values of DisplayPort and FDI links.
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc_state.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_transcoder.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/math64.h>

namespace vmod {

namespace {

// The label intel_fdi_dotclock_check puts on its warning; it differs from this file's own path.
constexpr const char* mn_display_label = "drivers/gpu/drm/vyra/display/intel_display";

// The registers take 24-bit values.
constexpr u32 mn_max_value = 0xffffff;
// 0x800000, the largest power of two that fits in 24 bits.
constexpr u32 mn_max_n = 1u << 23;
constexpr u32 mn_constant_n = 1u << 15;
// FEC adds 2.8 % of parity: the data rate grows by 1000000 / 972261.
constexpr u64 mn_fec_num = 1000000;
constexpr u64 mn_fec_den = 972261;

// Doubles from 1 until n is reached: 270000 gives 524288. The cap wins over the rounding, so an n
// above 0x800000 gets a result below itself; 0 and 1 both give 1.
u32 mn_roundup_pow_of_two(u32 n)
{
    u32 p = 1;
    while (p < n && p < mn_max_n)
        p <<= 1;
    return p;
}

// The transfer unit size shares the register with M and is stored less one, 64 as 63;
// intel_dp_read_m_n adds the one back. M must stay within 24 bits or it would spill into that
// field, which intel_compute_m_n_pair sees to.
u32 mn_pch_data_m(const intel_link_m_n* m_n) { return field_prep(PCH_TU_SIZE, m_n->tu - 1) | m_n->gmch_m; }

}  // namespace

void intel_compute_m_n_pair(u32 m, u32 n, u32* ret_m, u32* ret_n, bool constant_n)
{
    // A zero denominator describes no ratio; nothing sensible can be
    // programmed, and dividing by it would fault.
    if (!n) {
        *ret_m = 0;
        *ret_n = 0;
        return;
    }
    u32 big_n = constant_n ? mn_constant_n : mn_roundup_pow_of_two(n);
    // M is scaled to the chosen N. For 148500 / 270000 N is 524288 and M about 288358; with
    // constant_n they are 32768 and about 18022.
    u64 big_m = u64_mul_div(m, big_n, n);
    // Both are halved together, which keeps the ratio apart from the low bits shifted out. N
    // starts at 0x800000 at most, so it is M that forces this: a ratio of 4 with N 0x800000 starts
    // at M 0x2000000 and takes two halvings, ending at 0x800000 and 0x200000.
    while (big_m > mn_max_value || big_n > mn_max_value) {
        big_m >>= 1;
        big_n >>= 1;
    }
    *ret_m = static_cast<u32>(big_m);
    *ret_n = big_n;
}

void intel_compute_link_m_n_values(u32 bits_per_pixel, u32 lanes, u32 pixel_clock, u32 link_clock,
                                   intel_link_m_n* m_n, bool constant_n, bool fec)
{
    u64 data_clock = static_cast<u64>(bits_per_pixel) * pixel_clock;
    // The parity travels on the link too, so it counts as payload: 24 bits at 148500 kHz is
    // 3564000, and about 3665682 with FEC. The link ratio below is left alone, as the pixel clock
    // does not change.
    if (fec)
        data_clock = u64_mul_div(data_clock, mn_fec_num, mn_fec_den);
    m_n->tu = 64;
    // Data clocks beyond 32 bits are beyond any link: they saturate.
    u32 data = data_clock > 0xffffffffull ? 0xffffffffu : static_cast<u32>(data_clock);
    // Each lane carries 8 data bits per link clock: 270000 kHz on 4 lanes gives 8640000. That is
    // above the cap on N, so the data N becomes 8388608 and M is scaled to match.
    u64 link_bits = static_cast<u64>(link_clock) * lanes * 8;
    u32 link = link_bits > 0xffffffffull ? 0xffffffffu : static_cast<u32>(link_bits);
    intel_compute_m_n_pair(data, link, &m_n->gmch_m, &m_n->gmch_n, constant_n);
    intel_compute_m_n_pair(pixel_clock, link_clock, &m_n->link_m, &m_n->link_n, constant_n);
}

void intel_dp_program_m_n(const crtc_state* state, int selector)
{
    vyra_device* dev = crtc_device(crtc_of_state(state));
    const intel_link_m_n* m_n;
    const intel_link_m_n* m2_n2;
    if (selector == INTEL_DP_M_N_SET1) {
        m_n = &state->dp_m_n;
        m2_n2 = &state->dp_m2_n2;
    } else if (selector == INTEL_DP_M_N_SET2) {
        // Set 2 alone, in the place of set 1.
        m_n = &state->dp_m2_n2;
        // The null tells the CPU transcoder's write below that there is no second set to program.
        m2_n2 = nullptr;
    } else {
        drm_error_print("Unsupported divider value\n");
        return;
    }

    if (state->has_pch_encoder) {
        // The PCH transcoder has one set: the selected one goes there.
        pipe p = crtc_of_state(state)->pipe;
        intel_de_write(dev, PCH_TRANS_DATA_M1(p), mn_pch_data_m(m_n));
        intel_de_write(dev, PCH_TRANS_DATA_N1(p), m_n->gmch_n);
        intel_de_write(dev, PCH_TRANS_LINK_M1(p), m_n->link_m);
        intel_de_write(dev, PCH_TRANS_LINK_N1(p), m_n->link_n);
        return;
    }
    transcoder_m_n_write(state, m_n, m2_n2);
}

// The counterpart of intel_dp_program_m_n, filling the state from the registers. With a PCH
// encoder there is one set to read and dp_m2_n2 is left as it was.
void intel_dp_read_m_n(intel_crtc* crtc, crtc_state* state)
{
    vyra_device* dev = crtc_device(crtc);
    if (state->has_pch_encoder) {
        pipe p = crtc->pipe;
        u32 data_m = intel_de_read(dev, PCH_TRANS_DATA_M1(p));
        state->dp_m_n.link_m = intel_de_read(dev, PCH_TRANS_LINK_M1(p));
        state->dp_m_n.link_n = intel_de_read(dev, PCH_TRANS_LINK_N1(p));
        // One read of the data M register serves two fields: the mask drops the transfer unit bits
        // here, and tu is taken from the same value below.
        state->dp_m_n.gmch_m = data_m & PCH_DATA_M_KEEP;
        state->dp_m_n.gmch_n = intel_de_read(dev, PCH_TRANS_DATA_N1(p));
        state->dp_m_n.tu = field_get(PCH_TU_SIZE, data_m) + 1;
        return;
    }
    transcoder_m_n_read(dev, crtc->pipe, state->cpu_transcoder, &state->dp_m_n, &state->dp_m2_n2);
}

// The 5 % is applied as 21 / 20 in 64 bits, and a part-used lane counts as a whole one. 148500 kHz
// at 24 bits needs 3742200, a lane at 270000 kHz carries 2160000, so the answer is 2. A link clock
// of 0 gives 0 lanes instead of a division by zero.
int ilk_required_lane_count(int pixel_clock, int link_bw, int bits_per_pixel)
{
    // 5 % on top for the link's spread.
    u64 bps = u64_div(static_cast<u64>(static_cast<u32>(pixel_clock)) * static_cast<u32>(bits_per_pixel) * 21, 20);
    u64 per_lane = static_cast<u64>(static_cast<u32>(link_bw)) * 8;
    if (!per_lane)
        return 0;
    return static_cast<int>(u64_div(bps + per_lane - 1, per_lane));
}

int intel_dotclock_from_m_n(int link_freq, const intel_link_m_n* m_n)
{
    if (!m_n->link_n)
        return 0;
    // Undoes the link ratio, short of what rounding lost: 288358 / 524288 of 270000 is about
    // 148499.8, not 148500. That is why the check below asks for close clocks and not equal ones.
    return static_cast<int>(u64_mul_div(m_n->link_m, static_cast<u32>(link_freq), m_n->link_n));
}

void intel_fdi_dotclock_check(vyra_device* dev, const crtc_state* state)
{
    // The frequency must be the one the FDI ratio was computed against: the state's port clock on
    // DDI parts, the device-wide FDI PLL frequency on the others.
    int link_freq = INTEL_INFO(dev)->display.has_ddi ? state->port_clock : dev->display_core.fdi_pll_freq;
    int fdi = intel_dotclock_from_m_n(link_freq, &state->fdi_m_n);
    int encoder = state->hw.adjusted_mode.crtc_clock;
    if (!intel_clocks_close(fdi, encoder))
        vyra_dev_warn(dev, mn_display_label, __LINE__,
                      "FDI dotclock and encoder dotclock mismatch, fdi: %i, encoder: %i\n", fdi, encoder);
}

}  // namespace vmod
