// The command streamers' timestamp frequency per generation and the
// conversions built on it.
#include "drivers/gpu/drm/vyra/gt/intel_gt_clock_utils.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/math64.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

constexpr u64 ns_per_s = 1'000'000'000;
// intel_gt_ns_to_pm_units divides by this value with a shift by 4, so the two must change
// together.
constexpr u32 pm_unit_ticks = 16;

// Crystal frequencies by the RPM_CONFIG0 code of versions 11 and 12.
constexpr u32 gen11_crystal_hz[] = {24'000'000, 19'200'000, 38'400'000, 25'000'000};

// Both fields hold their value minus one, which also keeps the divisor above 0. Fields 18 and 4
// give 19 MHz plus 1,000,000 / 5, that is 19,200,000 Hz.
u32 ref_clock_hz(intel_uncore_unit* uncore)
{
    u32 v = intel_uncore_read(uncore, RPM_REF_FREQ);
    u32 mhz = field_get(REF_FREQ_MHZ_MINUS_ONE, v) + 1;
    u32 fraction = field_get(REF_FREQ_FRACTION_MINUS_ONE, v) + 1;
    return mhz * 1'000'000 + 1'000'000 / fraction;
}

u32 gen9_ts_hz(vyra_device* dev, intel_uncore_unit* uncore)
{
    u32 ctc = intel_uncore_read(uncore, RPM_CONFIG0_CTC);
    if (ctc & CTC_SOURCE_DIVIDE_LOGIC)
        return ref_clock_hz(uncore);
    u32 crystal = INTEL_INFO(dev)->is_lp ? 19'200'000 : 24'000'000;
    // The field counts how much of the division by 8 is taken back: 0 divides by 8, 3 leaves the
    // crystal as it is. 24 MHz with field 1 gives 6,000,000 Hz.
    return crystal >> (3 - field_get(CTC_SHIFT_PARAMETER, ctc));
}

u32 gen10_ts_hz(vyra_device* dev, intel_uncore_unit* uncore)
{
    u32 ctc = intel_uncore_read(uncore, RPM_CONFIG0_CTC);
    if (ctc & CTC_SOURCE_DIVIDE_LOGIC)
        return ref_clock_hz(uncore);
    u32 cfg = intel_uncore_read(uncore, RPM_CONFIG0);
    u32 crystal;
    if (GRAPHICS_VER(dev) == 10) {
        crystal = (cfg & GEN10_RPM_CONFIG0_CRYSTAL_24_MHZ) ? 24'000'000 : 19'200'000;
    } else {
        u32 code = field_get(GEN11_RPM_CONFIG0_CRYSTAL, cfg);
        // Keeps a code from the register inside the table; an unknown one yields frequency 0,
        // which turns the conversions into 0.
        if (code >= array_count(gen11_crystal_hz)) {
            VYRA_MISSING_CASE("crystal_clock", code);
            return 0;
        }
        crystal = gen11_crystal_hz[code];
    }
    return crystal >> (3 - field_get(RPM_CONFIG0_CTC_SHIFT, cfg));
}

// The tests run in ascending order, so each covers the versions above the one before it.
u32 read_ts_hz(vyra_gt* gt)
{
    vyra_device* dev = gt->device;
    u32 ver = GRAPHICS_VER(dev);
    if (ver <= 4)
        return RUNTIME_INFO(dev)->rawclk_freq * 1000 / 16;
    if (ver <= 8)
        return 12'500'000;
    if (ver == 9)
        return gen9_ts_hz(dev, gt->uncore);
    if (ver <= 12)
        return gen10_ts_hz(dev, gt->uncore);
    VYRA_MISSING_CASE("\"Unknown gen, unable to read command streamer timestamp frequency\\n\"", ver);
    return 0;
}

// ceil(a * b / c) without losing the product's upper bits; 0 when c is 0.
u64 mul_div_round_up(u64 a, u64 b, u64 c)
{
    if (!c)
        return 0;
    // The quotient is rounded down, and the wrapped 64-bit difference below tells whether anything
    // was left over. 1 tick at 19.2 MHz is 52.08 ns: q is 52, the result 53.
    u64 q = u64_mul_div(a, b, c);
    // The remainder is below c, so its low 64 bits are all of it.
    return a * b - q * c ? q + 1 : q;
}

}  // namespace

void intel_gt_read_ts_frequency(vyra_gt* gt)
{
    gt->ts_frequency_hz = read_ts_hz(gt);
    // The period is rounded up to a whole nanosecond, 42 at 24 MHz. Multiplying it by a tick count
    // adds up that error, so the conversions use the frequency: 24 ticks are 1000 ns, not 1008.
    gt->ts_period_ns = gt->ts_frequency_hz ? static_cast<u32>(mul_div_round_up(1, ns_per_s, gt->ts_frequency_hz)) : 0;
}

u64 intel_gt_ticks_to_ns(const vyra_gt* gt, u64 ticks) { return mul_div_round_up(ticks, ns_per_s, gt->ts_frequency_hz); }

u64 intel_gt_pm_units_to_ns(const vyra_gt* gt, u64 units)
{
    return mul_div_round_up(units * pm_unit_ticks, ns_per_s, gt->ts_frequency_hz);
}

// The frequency is a factor here and not the divisor, so an unknown one gives 0 through the
// product.
u64 intel_gt_ns_to_ticks(const vyra_gt* gt, u64 ns) { return mul_div_round_up(gt->ts_frequency_hz, ns, ns_per_s); }

u64 intel_gt_ns_to_pm_units(const vyra_gt* gt, u64 ns)
{
    u64 ticks = intel_gt_ns_to_ticks(gt, ns);
    // Rounds up a second time: 100 ticks become 115 >> 4 = 7 units.
    u64 units = (ticks + pm_unit_ticks - 1) >> 4;  // 16 ticks a unit
    // Version 6 counts its intervals in steps of 25 units.
    if (GRAPHICS_VER(gt->device) == 6)
        units = u64_div(units + 24, 25) * 25;
    return units;
}

}  // namespace vmod
