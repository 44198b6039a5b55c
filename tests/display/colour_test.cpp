// Colour management: the checks per platform, the CTM in the pipe CSC's
// coefficient format, LUT loads into the palettes and their readout, as
// the registers of the simulated GPU show them.
#include "pipe_support.h"

#include "drivers/gpu/drm/vyra/display/intel_color.h"
#include "drivers/gpu/drm/vyra/display/intel_display_hooks.h"

#include <drm/drm_color_mgmt.h>
#include <drm/drm_property.h>

#include <algorithm>
#include <array>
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

// Round a 16-bit channel to n bits and back to 16, as a palette of n bits
// keeps it.
u16 kept(u16 x, u32 n)
{
    u32 v = (x + (1u << (15 - n))) >> (16 - n);
    return static_cast<u16>(std::min(v, (1u << n) - 1) << (16 - n));
}

// The readout of a LUT as (red, green, blue) per entry.
std::vector<std::array<u16, 3>> lut_rgb(const vmod::drm_kms_blob* blob, u32 n)
{
    std::vector<std::array<u16, 3>> out;
    const auto* lut = static_cast<const drm_color_lut*>(blob->data);
    for (u32 i = 0; i < n; i++)
        out.push_back({lut[i].red, lut[i].green, lut[i].blue});
    return out;
}

constexpr u32 tgl_multi_seg_index_a = 0x4a408;

// The super-fine segment reads back as the nine entries that went in: the
// 12.4 pairs keep every bit, so a wrong field shows in some channel.
TEST_F(ColourTgl, MultiSegmentedGammaReadsBackTheNineFineEntries)
{
    run_pipes([&](vmod::vyra_device* dev) {
        vmod::intel_crtc* crtc = dev->display_core.pipe_to_crtc[vmod::PIPE_A];
        with_scratch_state(crtc, [&](vmod::crtc_state* cs) {
            cs->hw.gamma_lut = colour_lut_blob(dev, 262145, [](u32 i) {
                u16 v = static_cast<u16>(0xa5c3 + 0x1111 * i);
                return drm_color_lut{v, static_cast<u16>(~v), static_cast<u16>(v ^ 0x0f3c), 0};
            });
            ASSERT_EQ(dev->display.colour_check(cs), 0);
            ASSERT_EQ(cs->gamma_mode, 0x40000003u);
            dev->display.colour_load_luts(cs);

            with_scratch_state(crtc, [&](vmod::crtc_state* readout) {
                readout->gamma_mode = cs->gamma_mode;
                size_t from = start_recording();
                dev->display.colour_read_luts(readout);
                ASSERT_NE(readout->hw.gamma_lut, nullptr);
                EXPECT_EQ(writes_of(gpu().regs(), tgl_multi_seg_index_a, from), (std::vector<u32>{0x8000, 0}));
                EXPECT_EQ(lut_rgb(readout->hw.gamma_lut, 9), lut_rgb(cs->hw.gamma_lut, 9));
                const auto* lut = static_cast<const drm_color_lut*>(readout->hw.gamma_lut->data);
                EXPECT_EQ(lut[9].red | lut[9].green | lut[9].blue, 0) << "entries past the segment stay zero";
                EXPECT_TRUE(vmod::intel_color_lut_equal(cs->hw.gamma_lut, readout->hw.gamma_lut,
                                                        readout->gamma_mode, 16));
            });
        });
    });
}

class ColourG45 : public PipeTestOn<0x2e22> {};

constexpr u32 g45_palette_a = 0xa000;
constexpr u32 g45_gcmax_a = 0x70010;
constexpr u32 g45_dpll_a = 0x6014;

// The 10.6 gamma of G45: 129 entries go into 128 palette word pairs (low
// bytes, then high bytes) and the three maximum registers, and read back
// exactly; a maximum above 16 bits reads as 0xffff.
TEST_F(ColourG45, TenSixGammaLoadsIntoWordPairsAndReadsBack)
{
    run_pipes([&](vmod::vyra_device* dev) {
        vmod::intel_crtc* crtc = dev->display_core.pipe_to_crtc[vmod::PIPE_A];
        gpu().regs().set(g45_dpll_a, gpu().regs().get(g45_dpll_a) | 1u << 31);  // the pipe's clock runs
        with_scratch_state(crtc, [&](vmod::crtc_state* cs) {
            // Rising curves (the check wants them), each with its own slope.
            cs->hw.gamma_lut = colour_lut_blob(dev, 129, [](u32 i) {
                return drm_color_lut{static_cast<u16>(i * 0x1ff + 0x35), static_cast<u16>(i * 0x17d + 0x5a1),
                                     static_cast<u16>(i * 0x1c3 + 0x0f), 0};
            });
            ASSERT_EQ(dev->display.colour_check(cs), 0);
            ASSERT_EQ(cs->gamma_mode, 1u);
            ASSERT_TRUE(cs->gamma_enable);
            size_t from = start_recording();
            dev->display.colour_load_luts(cs);
            size_t words = 0;
            for (u32 w = 0; w < 256; w++)
                words += writes_of(gpu().regs(), g45_palette_a + 4 * w, from).size();
            EXPECT_EQ(words, 256u);
            const auto* in = static_cast<const drm_color_lut*>(cs->hw.gamma_lut->data);
            // Entry 5: red 0x0a30, green 0x0d12, blue 0x08de.
            EXPECT_EQ(reg(g45_palette_a + 4 * 10), 0x3012deu);
            EXPECT_EQ(reg(g45_palette_a + 4 * 11), 0x0a0d08u);
            EXPECT_EQ(reg(g45_gcmax_a), in[128].red);
            EXPECT_EQ(reg(g45_gcmax_a + 4), in[128].green);
            EXPECT_EQ(reg(g45_gcmax_a + 8), in[128].blue);

            with_scratch_state(crtc, [&](vmod::crtc_state* readout) {
                readout->gamma_mode = 1;
                readout->gamma_enable = true;
                dev->display.colour_read_luts(readout);
                ASSERT_NE(readout->hw.gamma_lut, nullptr);
                EXPECT_EQ(lut_rgb(readout->hw.gamma_lut, 129), lut_rgb(cs->hw.gamma_lut, 129));
            });
            gpu().regs().set(g45_gcmax_a + 4, 0x1ffff);
            with_scratch_state(crtc, [&](vmod::crtc_state* readout) {
                readout->gamma_mode = 1;
                readout->gamma_enable = true;
                dev->display.colour_read_luts(readout);
                ASSERT_NE(readout->hw.gamma_lut, nullptr);
                EXPECT_EQ(static_cast<const drm_color_lut*>(readout->hw.gamma_lut->data)[128].green, 0xffff);
            });
        });
    });
}

class ColourGlk : public PipeTestOn<0x3185> {};

constexpr u32 glk_pal_index_a = 0x4a400;

// Geminilake's 10-bit gamma reads back through the auto-incrementing
// index: each entry as the palette kept it (10 bits per channel).
TEST_F(ColourGlk, TenBitGammaReadsBackThroughTheIndex)
{
    run_pipes([&](vmod::vyra_device* dev) {
        vmod::intel_crtc* crtc = dev->display_core.pipe_to_crtc[vmod::PIPE_A];
        with_scratch_state(crtc, [&](vmod::crtc_state* cs) {
            cs->hw.gamma_lut = colour_lut_blob(dev, 1024, [](u32 i) { return colour_test_entry(i, 1024); });
            ASSERT_EQ(dev->display.colour_check(cs), 0);
            ASSERT_EQ(cs->gamma_mode, 1u);
            dev->display.colour_load_luts(cs);

            with_scratch_state(crtc, [&](vmod::crtc_state* readout) {
                readout->gamma_mode = 1;
                readout->gamma_enable = true;
                size_t from = start_recording();
                dev->display.colour_read_luts(readout);
                ASSERT_NE(readout->hw.gamma_lut, nullptr);
                EXPECT_EQ(writes_of(gpu().regs(), glk_pal_index_a, from), (std::vector<u32>{0x8000, 0}));
                std::vector<std::array<u16, 3>> want;
                const auto* in = static_cast<const drm_color_lut*>(cs->hw.gamma_lut->data);
                for (u32 i = 0; i < 1024; i++)
                    want.push_back({kept(in[i].red, 10), kept(in[i].green, 10), kept(in[i].blue, 10)});
                EXPECT_EQ(lut_rgb(readout->hw.gamma_lut, 1024), want);
                EXPECT_TRUE(vmod::intel_color_lut_equal(cs->hw.gamma_lut, readout->hw.gamma_lut, 1, 10));
            });
        });
    });
}

class ColourChv : public PipeTestOn<0x22b0> {};

constexpr u32 chv_cgm_csc_a = 0x1e7900;
constexpr u32 chv_cgm_mode_a = 0x1e7a00;
constexpr u32 chv_dpll_a = 0x180000 + 0x6014;

// The CGM CSC of CHERRYVIEW: S3.12 coefficients, rounded at the half step
// of 1/4096 and clamped below 8.0, in pairs with the second in the upper
// half; the CGM mode follows.
TEST_F(ColourChv, CgmCscCoefficientsAreSignMagnitudeThreeTwelve)
{
    run_pipes([&](vmod::vyra_device* dev) {
        vmod::intel_crtc* crtc = dev->display_core.pipe_to_crtc[vmod::PIPE_A];
        gpu().regs().set(chv_dpll_a, gpu().regs().get(chv_dpll_a) | 1u << 31);  // the pipe's clock runs
        constexpr u64 sign = 1ull << 63;
        vmod::drm_color_ctm ctm{};
        const u64 m[9] = {
            sign | 1ull << 32,        // -1.0: 0x9000
            1ull << 29,               // 0.125: 0x0200
            5ull << 32,               // 5.0: 0x5000
            1ull << 31,               // 0.5: 0x0800
            1ull << 32,               // 1.0: 0x1000
            (1ull << 19) - 1,         // just below half a step: 0
            sign | 1ull << 28,        // -0.0625: 0x8100
            9ull << 32,               // 9.0: clamped to 0x7fff
            3ull << 20 | 1ull << 19,  // 3.5 steps: rounds to 4
        };
        for (int i = 0; i < 9; i++)
            ctm.matrix[i] = m[i];
        with_scratch_state(crtc, [&](vmod::crtc_state* cs) {
            cs->hw.ctm = vmod::drm_property_blob_new(&dev->drm, sizeof(ctm), &ctm);
            ASSERT_FALSE(vmod::IS_ERR(cs->hw.ctm));
            ASSERT_EQ(dev->display.colour_check(cs), 0);
            ASSERT_EQ(cs->cgm_mode, 2u) << "CSC only";
            dev->display.colour_load_luts(cs);
            EXPECT_EQ(reg(chv_cgm_csc_a), 0x02009000u);
            EXPECT_EQ(reg(chv_cgm_csc_a + 4), 0x08005000u);
            EXPECT_EQ(reg(chv_cgm_csc_a + 8), 0x00001000u);
            EXPECT_EQ(reg(chv_cgm_csc_a + 12), 0x7fff8100u);
            EXPECT_EQ(reg(chv_cgm_csc_a + 16), 0x0004u);
            EXPECT_EQ(reg(chv_cgm_mode_a), 2u);
        });
    });
}

}  // namespace
