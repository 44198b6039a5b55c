// Colour management: the checks per platform, the CTM in the pipe CSC's
// coefficient format, LUT loads into the palettes and their readout, as
// the registers of the simulated GPU show them.
#include "pipe_support.h"

#include "drivers/gpu/drm/vyra/display/intel_color.h"
#include "drivers/gpu/drm/vyra/display/intel_display_hooks.h"

#include <drm/drm_color_mgmt.h>
#include <drm/drm_property.h>

#include <vector>

namespace {

using namespace display_test;
using vmod::drm_color_lut;

// A LUT blob of n entries from a generator of entry i.
vmod::drm_kms_blob* colour_lut_blob(vmod::vyra_device* dev, u32 n, const std::function<drm_color_lut(u32)>& entry)
{
    std::vector<drm_color_lut> lut(n);
    for (u32 i = 0; i < n; i++)
        lut[i] = entry(i);
    vmod::drm_kms_blob* blob = vmod::drm_property_blob_new(&dev->drm, n * sizeof(drm_color_lut), lut.data());
    EXPECT_FALSE(vmod::IS_ERR(blob));
    return blob;
}

// Three different curves, so that swapped channels show.
drm_color_lut colour_test_entry(u32 i, u32 n)
{
    u32 v = i * 0xffff / (n - 1);
    return {static_cast<u16>(v), static_cast<u16>(0xffff - v), static_cast<u16>((v * 3) & 0xffff), 0};
}

// S31.32 sign-magnitude from a value in 1/1024 units.
u64 ctm_value(long long k1024)
{
    u64 mag = static_cast<u64>(k1024 < 0 ? -k1024 : k1024) << 22;
    return (k1024 < 0 ? 1ull << 63 : 0) | mag;
}

vmod::drm_kms_blob* ctm_blob(vmod::vyra_device* dev, const long long (&m)[9])
{
    vmod::drm_color_ctm ctm{};
    for (int i = 0; i < 9; i++)
        ctm.matrix[i] = ctm_value(m[i]);
    vmod::drm_kms_blob* blob = vmod::drm_property_blob_new(&dev->drm, sizeof(ctm), &ctm);
    EXPECT_FALSE(vmod::IS_ERR(blob));
    return blob;
}

constexpr u32 tgl_gamma_mode_a = 0x4a480;
constexpr u32 tgl_lgc_palette_a = 0x4a000;
constexpr u32 tgl_csc_coeff_a = 0x49010;
constexpr u32 tgl_csc_mode_a = 0x49028;

class ColourTgl : public PipeTestOn<0x9a49> {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(0x9a49), 0x9a14); }
};

// The legacy 256-entry gamma of TIGERLAKE: accepted although the platform's
// gamma LUT has 262145 entries, loaded 8-bit into the legacy palette with
// the post-CSC gamma on, and read back within 8 bits.
TEST_F(ColourTgl, LegacyGammaLoadsAndReadsBack)
{
    run_pipes([&](vmod::vyra_device* dev) {
        vmod::intel_crtc* crtc = dev->display_core.pipe_to_crtc[vmod::PIPE_A];
        const vmod::intel_display_hook_table& h = dev->display;
        ASSERT_NE(h.colour_read_luts, nullptr);
        with_scratch_state(crtc, [&](vmod::crtc_state* cs) {
            cs->hw.gamma_lut = colour_lut_blob(dev, 256, [](u32 i) { return colour_test_entry(i, 256); });
            ASSERT_EQ(h.colour_check(cs), 0);
            EXPECT_EQ(cs->gamma_mode, 0x40000000u) << "post-CSC gamma, 8-bit";
            EXPECT_EQ(cs->csc_mode, 0u);

            h.colour_load_luts(cs);
            h.colour_commit(cs);
            EXPECT_EQ(reg(tgl_gamma_mode_a), 0x40000000u);
            // Entry 128: red 0x8080 -> 0x80, green 0x7f7f -> 0x7f, blue 0x8180 (wrapped) -> 0x82.
            drm_color_lut e = colour_test_entry(128, 256);
            auto r8 = [](u16 x) { return std::min<u32>((x + 0x80u) >> 8, 0xff); };
            EXPECT_EQ(reg(tgl_lgc_palette_a + 4 * 128), r8(e.red) << 16 | r8(e.green) << 8 | r8(e.blue));

            with_scratch_state(crtc, [&](vmod::crtc_state* readout) {
                readout->gamma_mode = reg(tgl_gamma_mode_a);
                h.colour_read_luts(readout);
                ASSERT_NE(readout->hw.gamma_lut, nullptr);
                int precision = vmod::intel_color_gamma_bit_precision(readout);
                EXPECT_EQ(precision, 8);
                EXPECT_TRUE(vmod::intel_color_lut_equal(cs->hw.gamma_lut, readout->hw.gamma_lut, readout->gamma_mode,
                                                        static_cast<u32>(precision)));
                // A one-step change of one entry is seen at that precision.
                auto* lut = static_cast<drm_color_lut*>(readout->hw.gamma_lut->data);
                lut[7].green = static_cast<u16>(lut[7].green ^ 0x0400);
                EXPECT_FALSE(vmod::intel_color_lut_equal(cs->hw.gamma_lut, readout->hw.gamma_lut,
                                                         readout->gamma_mode, 8));
            });
        });
    });
}

// The CTM converts coefficient by coefficient: -1.0, 0.125, 4.0 and above
// (saturated), 0.5, 1.0; the commit writes them in pairs, enables the
// pipe CSC and leaves the output CSC alone for full-range RGB.
TEST_F(ColourTgl, CtmEncodesIntoThePipeCsc)
{
    run_pipes([&](vmod::vyra_device* dev) {
        vmod::intel_crtc* crtc = dev->display_core.pipe_to_crtc[vmod::PIPE_A];
        const vmod::intel_display_hook_table& h = dev->display;
        with_scratch_state(crtc, [&](vmod::crtc_state* cs) {
            cs->hw.ctm = ctm_blob(dev, {-1024, 128, 5 * 1024, 512, 1024, 0, -64, 3000, 1});
            ASSERT_EQ(h.colour_check(cs), 0);
            EXPECT_EQ(cs->csc_mode, 0x80000000u);
            u16 coeffs[9];
            vmod::ilk_ctm_to_csc_coeffs(cs, coeffs);
            EXPECT_EQ(coeffs[0], 0xf800);  // -1.0
            EXPECT_EQ(coeffs[1], 0x2800);  // 0.125
            EXPECT_EQ(coeffs[2], 0x6ff8);  // 5.0 saturates below 4.0
            EXPECT_EQ(coeffs[3], 0x0800);  // 0.5
            EXPECT_EQ(coeffs[4], 0x7800);  // 1.0
            EXPECT_EQ(coeffs[5], 0x3000);  // 0: exponent code 3, no mantissa
            EXPECT_EQ(coeffs[6], 0xb800);  // -0.0625
            EXPECT_EQ(coeffs[7], 0x6bb8);  // 2.9297: 7 fractional bits
            EXPECT_EQ(coeffs[8], 0x3020);  // 1/1024: four steps of 1/4096

            size_t from = start_recording();
            h.colour_commit(cs);
            EXPECT_EQ(reg(tgl_csc_coeff_a), 0xf8002800u);
            EXPECT_EQ(reg(tgl_csc_coeff_a + 4), 0x6ff80000u);
            EXPECT_EQ(reg(tgl_csc_coeff_a + 8), 0x08007800u);
            EXPECT_EQ(reg(tgl_csc_mode_a), 0x80000000u);
            EXPECT_FALSE(touched_since(gpu().regs(), 0x49050, from)) << "no output CSC for full-range RGB";
        });
    });
}

// What the common check refuses, and what every platform takes.
TEST_F(ColourTgl, ChecksRefuseWrongSizesAndPalettePlanesWithoutLegacyGamma)
{
    run_pipes([&](vmod::vyra_device* dev) {
        vmod::intel_crtc* crtc = dev->display_core.pipe_to_crtc[vmod::PIPE_A];
        auto ramp = [](u32 n) { return [n](u32 i) { return colour_test_entry(i, n); }; };
        struct check_case {
            const char* what;
            u32 gamma_entries;
            u32 degamma_entries;
            bool palette_plane;
            int result;
        } cases[] = {
            {"legacy gamma", 256, 0, false, 0},
            {"legacy gamma with a C8 plane", 256, 0, true, 0},
            {"multi-segmented gamma", 262145, 0, false, 0},
            {"multi-segmented gamma with a C8 plane", 262145, 0, true, -EINVAL},
            {"a 1024-entry gamma", 1024, 0, false, -EINVAL},
            {"degamma of 33", 0, 33, false, 0},
            {"degamma of 35", 0, 35, false, -EINVAL},
            {"a 256-entry gamma with degamma is not legacy", 256, 33, false, -EINVAL},
        };
        for (const check_case& c : cases) {
            with_scratch_state(crtc, [&](vmod::crtc_state* cs) {
                if (c.gamma_entries)
                    cs->hw.gamma_lut = colour_lut_blob(dev, c.gamma_entries, ramp(c.gamma_entries));
                if (c.degamma_entries)
                    cs->hw.degamma_lut = colour_lut_blob(dev, c.degamma_entries, ramp(c.degamma_entries));
                if (c.palette_plane)
                    cs->palette_planes = 1u << vmod::PLANE_PRIMARY;
                EXPECT_EQ(dev->display.colour_check(cs), c.result) << c.what;
            });
        }
    });
}

// The 12-bit multi-segmented mode: the first nine entries go to the
// super-fine segment as 12.4 pairs, the comparison looks at those only.
TEST_F(ColourTgl, MultiSegmentedGammaLoadsNineFineEntriesAndComparesThem)
{
    run_pipes([&](vmod::vyra_device* dev) {
        vmod::intel_crtc* crtc = dev->display_core.pipe_to_crtc[vmod::PIPE_A];
        with_scratch_state(crtc, [&](vmod::crtc_state* cs) {
            cs->hw.gamma_lut = colour_lut_blob(dev, 262145, [](u32 i) {
                u16 v = static_cast<u16>(i < 9 ? 0x1234 + 0x101 * i : i / 8);
                return drm_color_lut{v, static_cast<u16>(v ^ 0x3f), static_cast<u16>(v + 1), 0};
            });
            ASSERT_EQ(dev->display.colour_check(cs), 0);
            EXPECT_EQ(cs->gamma_mode, 0x40000003u);
            size_t from = start_recording();
            dev->display.colour_load_luts(cs);
            std::vector<u32> fine = writes_of(gpu().regs(), 0x4a40c, from);
            ASSERT_EQ(fine.size(), 18u);
            // Entry 1: red 0x1335, green 0x130a, blue 0x1336.
            EXPECT_EQ(fine[2], (0x35u & 0x3f) << 24 | (0x130au & 0x3f) << 14 | (0x36u & 0x3f) << 4);
            EXPECT_EQ(fine[3], (0x1335u >> 6) << 20 | (0x130au >> 6) << 10 | (0x1336u >> 6));
            EXPECT_EQ(writes_of(gpu().regs(), 0x4a404, from).size(), 2u * 512);
            EXPECT_EQ(reg(0x4a410), 0x8000u) << "the last entry's red";

            // Readouts of this mode hold nine entries: later ones do not count.
            vmod::drm_kms_blob* other = colour_lut_blob(dev, 262145, [&](u32 i) {
                const auto* lut = static_cast<const drm_color_lut*>(cs->hw.gamma_lut->data);
                return i < 9 ? lut[i] : drm_color_lut{};
            });
            EXPECT_TRUE(vmod::intel_color_lut_equal(cs->hw.gamma_lut, other, cs->gamma_mode, 16));
            static_cast<drm_color_lut*>(other->data)[8].blue ^= 1;
            EXPECT_FALSE(vmod::intel_color_lut_equal(cs->hw.gamma_lut, other, cs->gamma_mode, 16));
            vmod::drm_property_blob_unref(other);
        });
    });
}

class ColourIvb : public PipeTestOn<0x0162> {};

// Ivybridge with degamma and gamma: split gamma, CSC after it, and each
// half of the palette loaded by index with every other user entry.
TEST_F(ColourIvb, DegammaWithGammaSplitsThePalette)
{
    run_pipes([&](vmod::vyra_device* dev) {
        vmod::intel_crtc* crtc = dev->display_core.pipe_to_crtc[vmod::PIPE_A];
        with_scratch_state(crtc, [&](vmod::crtc_state* cs) {
            cs->hw.degamma_lut = colour_lut_blob(dev, 1024, [](u32 i) { return colour_test_entry(i, 1024); });
            cs->hw.gamma_lut = colour_lut_blob(dev, 1024, [](u32 i) {
                return drm_color_lut{static_cast<u16>(i << 6), static_cast<u16>(i << 6), static_cast<u16>(i << 6), 0};
            });
            ASSERT_EQ(dev->display.colour_check(cs), 0);
            EXPECT_EQ(cs->gamma_mode, 3u);
            EXPECT_EQ(cs->csc_mode, 0u);

            size_t from = start_recording();
            dev->display.colour_load_luts(cs);
            std::vector<u32> index = writes_of(gpu().regs(), 0x4a400, from);
            std::vector<u32> data = writes_of(gpu().regs(), 0x4a404, from);
            ASSERT_EQ(data.size(), 1024u);
            ASSERT_GE(index.size(), 1024u);
            EXPECT_EQ(index[0], 0x80000000u);
            EXPECT_EQ(index[511], 0x80000000u + 511);
            EXPECT_EQ(index[512 + 1], 0x80000000u + 512);  // after the first half's closing 0
            EXPECT_EQ(index.back(), 0u);
            // Second half, hardware entry i: user entry i * 1023 / 511.
            for (u32 i : {0u, 1u, 2u, 255u, 511u}) {
                u32 user = i * 1023 / 511;
                EXPECT_EQ(data[512 + i], user << 20 | user << 10 | user) << "entry " << i;
            }
        });
    });
}

}  // namespace
