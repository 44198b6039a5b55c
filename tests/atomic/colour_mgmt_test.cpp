// Colour management: the YUV encoding and range properties, the CRTC
// colour properties, look-up table checks, colour-matrix conversion, the
// legacy gamma table and the gamma requests.
#include "colour_support.h"

using namespace vmod;

using ColourMgmt = ColourTest;

namespace {

// Gives "value name" for each entry in the property's list order, so a comparison checks numbers,
// names and order together. The const_cast is only there because the list walk takes a non-const
// head; nothing is changed.
std::vector<std::string> colour_mgmt_entries(const drm_kms_property* prop)
{
    std::vector<std::string> out;
    for (drm_kms_property_enum* e :
         drm_list_entries(const_cast<list_head*>(&prop->enum_list), &drm_kms_property_enum::head))
        out.push_back(std::to_string(e->value) + " " + e->name);
    return out;
}

// "name=value" of each property attached after the first `from`, in attach
// order (set-up attaches the standard ones first).
std::vector<std::string> colour_mgmt_props(const drm_kms_object* obj, s32 from)
{
    std::vector<std::string> out;
    // Starting at `from` leaves out the standard properties, so a caller must read
    // properties.count before the call under test. If nothing was attached since, the result is
    // empty.
    for (s32 i = from; i < obj->properties->count; i++)
        out.push_back(std::string(obj->properties->properties[i]->name) + "=" +
                      std::to_string(obj->properties->values[i]));
    return out;
}

// Takes raw 16-bit words rather than whole LUT entries, so a test can make a blob whose length is
// no multiple of an entry: 6 words give 12 bytes, one and a half entries. The caller gets the
// reference and either drops it or stores it in a state.
drm_kms_blob* colour_mgmt_blob(drm_dev* dev, const std::vector<u16>& words)
{
    drm_kms_blob* blob = drm_property_blob_new(dev, words.size() * 2, words.data());
    // EXPECT, because ASSERT needs a function that returns void. An error pointer is therefore
    // still handed back after the failure is reported.
    EXPECT_FALSE(IS_ERR(blob));
    return blob;
}

// The three channels of a CRTC's legacy table, red first.
std::vector<u16> colour_mgmt_store(const drm_kms_crtc* crtc)
{
    // The channels lie back to back with gamma_size entries each. With size 2, red is at 0 and 1,
    // green at 2 and 3, blue at 4 and 5.
    return {crtc->gamma_store, crtc->gamma_store + 3 * crtc->gamma_size};
}

}  // namespace

// A refused call must warn once and attach nothing. An accepted one must create both properties
// with just the offered entries, attach them with the defaults, and put the defaults in the
// plane's state.
TEST_F(ColourMgmt, EncodingAndRangeSetsMustHoldTheirDefaults)
{
    struct Case {
        u32 encodings;
        u32 ranges;
        drm_color_encoding encoding;
        drm_color_range range;
        int result;
        std::vector<std::string> encoding_entries;
        std::vector<std::string> range_entries;
    };
    // Bit n of a mask offers the enum value n. 0x5 has bits 0 and 2, so BT.601 and BT.2020 are
    // offered, and a default of BT.709, value 1, is refused. The last row's encoding of 40 lies
    // beyond every bit of the 32-bit mask, so it has to be refused as well.
    const Case cases[] = {
        {0x7, 0x3, DRM_COLOR_YCBCR_BT709, DRM_COLOR_YCBCR_FULL_RANGE, 0,
         {"0 ITU-R BT.601 YCbCr", "1 ITU-R BT.709 YCbCr", "2 ITU-R BT.2020 YCbCr"},
         {"0 YCbCr limited range", "1 YCbCr full range"}},
        {0x5, 0x2, DRM_COLOR_YCBCR_BT2020, DRM_COLOR_YCBCR_FULL_RANGE, 0,
         {"0 ITU-R BT.601 YCbCr", "2 ITU-R BT.2020 YCbCr"},
         {"1 YCbCr full range"}},
        {0x5, 0x3, DRM_COLOR_YCBCR_BT709, DRM_COLOR_YCBCR_FULL_RANGE, -EINVAL, {}, {}},  // default not offered
        {0x1, 0x1, DRM_COLOR_YCBCR_BT601, DRM_COLOR_YCBCR_FULL_RANGE, -EINVAL, {}, {}},
        {0x0, 0x3, DRM_COLOR_YCBCR_BT601, DRM_COLOR_YCBCR_FULL_RANGE, -EINVAL, {}, {}},
        {0xf, 0x3, DRM_COLOR_YCBCR_BT601, DRM_COLOR_YCBCR_FULL_RANGE, -EINVAL, {}, {}},  // a fourth encoding
        {0x7, 0x7, DRM_COLOR_YCBCR_BT601, DRM_COLOR_YCBCR_FULL_RANGE, -EINVAL, {}, {}},  // a third range
        {0x7, 0x3, static_cast<drm_color_encoding>(40), DRM_COLOR_YCBCR_FULL_RANGE, -EINVAL, {}, {}},
    };
    colour_display d;
    run_colour([&](drm_dev* dev, drm_file_priv*) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.encodings) + " " + std::to_string(c.ranges));
            // A fresh plane for each case, because attached properties stay on the plane and would
            // add up from row to row.
            drm_kms_plane* plane = d.plane(dev, DRM_PLANE_TYPE_OVERLAY);
            // The board's log keeps the warnings of earlier rows, so only the growth since this
            // point tells what this row did.
            size_t warnings = count_of(board(), "WARNING");
            s32 standard = plane->properties.count;
            // A failing ASSERT leaves only this lambda; run_colour still destroys the client file
            // and releases the device afterwards.
            ASSERT_EQ(drm_plane_add_color_props(plane, c.encodings, c.ranges, c.encoding, c.range), c.result);
            if (c.result) {
                EXPECT_EQ(count_of(board(), "WARNING"), warnings + 1);
                EXPECT_EQ(plane->properties.count, standard);
                // The property pointers and the state are checked only for accepted sets.
                continue;
            }
            EXPECT_EQ(count_of(board(), "WARNING"), warnings);
            ASSERT_NE(plane->color_encoding_property, nullptr);
            ASSERT_NE(plane->color_range_property, nullptr);
            EXPECT_EQ(colour_mgmt_entries(plane->color_encoding_property), c.encoding_entries);
            EXPECT_EQ(colour_mgmt_entries(plane->color_range_property), c.range_entries);
            EXPECT_EQ(colour_mgmt_props(&plane->base, standard),
                      (std::vector<std::string>{"COLOR_ENCODING=" + std::to_string(c.encoding),
                                                "COLOR_RANGE=" + std::to_string(c.range)}));
            // Attaching a property with a default is not enough: the plane's current state must
            // carry the same values, or the first state read would disagree with the property.
            EXPECT_EQ(plane->state->yuv_encoding, c.encoding);
            EXPECT_EQ(plane->state->yuv_range, c.range);
        }
    });
}

TEST_F(ColourMgmt, EncodingAndRangeNamesForStatePrints)
{
    run_colour([&](drm_dev*, drm_file_priv*) {
        EXPECT_STREQ(drm_color_encoding_name(DRM_COLOR_YCBCR_BT601), "ITU-R BT.601 YCbCr");
        EXPECT_STREQ(drm_color_encoding_name(DRM_COLOR_YCBCR_BT2020), "ITU-R BT.2020 YCbCr");
        EXPECT_STREQ(drm_color_range_name(DRM_COLOR_YCBCR_LIMITED_RANGE), "YCbCr limited range");
        EXPECT_STREQ(drm_color_range_name(DRM_COLOR_YCBCR_FULL_RANGE), "YCbCr full range");
        // Checked before the bad values below, since the log accumulates and could not tell later
        // which call had warned.
        EXPECT_FALSE(board_has("WARNING"));
        // 3 and 2 are the first values past the last encoding and the last range. Each gives a
        // printable name instead of a null pointer and adds one warning, hence two in total.
        EXPECT_STREQ(drm_color_encoding_name(3), "unknown");
        EXPECT_STREQ(drm_color_range_name(2), "unknown");
        EXPECT_EQ(count_of(board(), "WARNING"), 2u);
    });
}

// A size of zero leaves out both the table and its size property, and the matrix depends on its
// flag alone. The tables and the matrix start at 0, meaning no blob, while the size properties
// start at the size given.
TEST_F(ColourMgmt, CrtcColourPropertiesFollowTheSizes)
{
    struct Case {
        u32 degamma;
        bool ctm;
        u32 gamma;
        std::vector<std::string> props;
    };
    const Case cases[] = {
        {0, false, 0, {}},
        {33, true, 1024, {"DEGAMMA_LUT=0", "DEGAMMA_LUT_SIZE=33", "CTM=0", "GAMMA_LUT=0", "GAMMA_LUT_SIZE=1024"}},
        {0, false, 256, {"GAMMA_LUT=0", "GAMMA_LUT_SIZE=256"}},
        {17, false, 0, {"DEGAMMA_LUT=0", "DEGAMMA_LUT_SIZE=17"}},
        {0, true, 0, {"CTM=0"}},
    };
    colour_display d;
    run_colour([&](drm_dev* dev, drm_file_priv*) {
        for (const Case& c : cases) {
            drm_kms_crtc* crtc = d.crtc(dev, d.plane(dev, DRM_PLANE_TYPE_PRIMARY));
            // Taken before the call so that the comparison below sees only the colour properties,
            // in the order degamma, matrix, gamma.
            s32 standard = crtc->properties.count;
            drm_crtc_add_color_mgmt_props(crtc, c.degamma, c.ctm, c.gamma);
            EXPECT_EQ(colour_mgmt_props(&crtc->base, standard), c.props);
        }
    });
}

TEST_F(ColourMgmt, LutChecks)
{
    struct Case {
        const char* what;
        std::vector<u16> words;  // 4 per entry; a partial entry at the end is ignored
        u32 tests;
        int result;
        const char* message;
    };
    // Words run red, green, blue, then a fourth that no test looks at, as the 9 in the second row
    // shows. Bit 0x1 asks for equal channels and bit 0x2 for entries that never fall; equal
    // neighbours pass. Each channel is followed on its own: in "blue falls", red and green rise
    // from 1 to 2 while blue drops from 5 to 4, which is enough to fail.
    const Case cases[] = {
        {"no tests", {5, 6, 7, 0, 1, 1, 1, 0}, 0, 0, nullptr},
        {"equal and rising", {1, 1, 1, 0, 2, 2, 2, 0, 2, 2, 2, 9}, 0x3, 0, nullptr},
        {"unequal channels", {1, 1, 1, 0, 2, 3, 2, 0}, 0x1, -EINVAL, "All LUT entries must have equal r/g/b"},
        {"unequal but rising", {1, 2, 3, 0, 2, 3, 4, 0}, 0x2, 0, nullptr},
        {"blue falls", {1, 1, 5, 0, 2, 2, 4, 0}, 0x2, -EINVAL, "LUT entries must never decrease."},
        {"falls, but only equality asked", {9, 9, 9, 0, 2, 2, 2, 0}, 0x1, 0, nullptr},
        // 12 bytes: one entry; the trailing half entry would fail both tests.
        {"half entry", {4, 4, 4, 0, 0, 1}, 0x3, 0, nullptr},
    };
    run_colour([&](drm_dev* dev, drm_file_priv*) {
        // No blob means no table is set, which passes even with both tests asked for.
        EXPECT_EQ(drm_color_lut_validate(nullptr, 0x3), 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            drm_kms_blob* blob = colour_mgmt_blob(dev, c.words);
            // Several rows share the same log, so a message counts only if it is new. Rows that
            // pass have no message to look for.
            size_t before = c.message ? count_of(board(), c.message) : 0;
            EXPECT_EQ(drm_color_lut_validate(blob, c.tests), c.result);
            if (c.message) {
                EXPECT_EQ(count_of(board(), c.message), before + 1);
            }
            drm_property_blob_unref(blob);
        }
    });
}

TEST_F(ColourMgmt, CtmCoefficientsBecomeSaturatedTwosComplement)
{
    // Coefficients come in as sign and magnitude: bit 63 is the sign, and the rest is a magnitude
    // with 32 fraction bits. So 1ull << 32 is 1.0, and negating means setting the top bit, not
    // taking the two's complement.
    constexpr u64 sign = 1ull << 63;
    struct Case {
        u64 value;
        u32 m;
        u32 n;
        u64 expected;
    };
    // m counts the integer bits including the sign, n the fraction bits. For 2 and 16 the result
    // has 18 bits, so it runs from -0x20000 to 0x1ffff; 1.0 drops 16 of its 32 fraction bits and
    // becomes 0x10000. Negative results are sign-extended to 64 bits, hence the subtractions from
    // 0. In the 1 and 32 row, a value just below 2.0 is held at 0xffffffff, just below 1.0.
    const Case cases[] = {
        {1ull << 32, 2, 16, 0x10000},                 // 1.0 in Q2.16
        {sign | (1ull << 31), 2, 16, 0 - 0x8000ull},  // -0.5
        {5ull << 32, 2, 16, 0x1ffff},                 // 5.0 saturates below 2.0
        {sign | (5ull << 32), 2, 16, 0 - 0x20000ull}, // -5.0 saturates at -2.0
        {(1ull << 32) | 0xffffffff, 1, 32, 0xffffffff},
        {sign, 3, 12, 0},  // negative zero
    };
    run_colour([&](drm_dev*, drm_file_priv*) {
        for (const Case& c : cases)
            EXPECT_EQ(drm_color_ctm_to_fixed(c.value, c.m, c.n), c.expected) << std::hex << c.value;
        // The log must still be clean here, or the warning expected from the oversized format
        // below would prove nothing.
        EXPECT_FALSE(board_has("WARNING"));
        // A format past 32 bits warns and is clamped rather than shifted past 63.
        EXPECT_EQ(drm_color_ctm_to_fixed(1ull << 32, 40, 40), 1ull << 32);
        EXPECT_TRUE(board_has("WARNING"));
    });
}

TEST_F(ColourMgmt, GammaStoreStartsAsAnIdentityRamp)
{
    colour_display d;
    run_colour([&](drm_dev* dev, drm_file_priv*) {
        drm_kms_crtc* crtc = d.crtc(dev, d.plane(dev, DRM_PLANE_TYPE_PRIMARY));
        ASSERT_EQ(drm_crtc_set_gamma_size(crtc, 4), 0);
        EXPECT_EQ(crtc->gamma_size, 4u);
        // Entry i is i * 256 whatever the size, so the ramp is not stretched to the full 16-bit
        // range: four entries end at 768, not near 65535. The same ramp is repeated for green and
        // blue.
        EXPECT_EQ(colour_mgmt_store(crtc), (std::vector<u16>{0, 256, 512, 768, 0, 256, 512, 768, 0, 256, 512, 768}));

        // A new size replaces the table.
        ASSERT_EQ(drm_crtc_set_gamma_size(crtc, 2), 0);
        EXPECT_EQ(colour_mgmt_store(crtc), (std::vector<u16>{0, 256, 0, 256, 0, 256}));

        // A table that cannot be had leaves no size behind.
        EXPECT_EQ(drm_crtc_set_gamma_size(crtc, 0xffffffffu), -ENOMEM);
        // The earlier two-entry table is gone as well. Size and pointer must be cleared together,
        // since a size left at 2 beside a null table would send readers through the null pointer.
        EXPECT_EQ(crtc->gamma_size, 0u);
        EXPECT_EQ(crtc->gamma_store, nullptr);
    });
}

namespace {

// Three client arrays of 8 entries each, one after another, in mapped
// memory followed by an unmapped page.
struct colour_mgmt_user_lut {
    u16* red;
    u16* green;
    u16* blue;

    // The arrays take 48 bytes at the start of a one-page buffer. A request for more than 8
    // entries would run one channel into the next.
    explicit colour_mgmt_user_lut(sim::machine& m)
    {
        auto* base = reinterpret_cast<u16*>(user_buffer(m, host_page_size));
        red = base;
        green = base + 8;
        blue = base + 16;
    }
    // Returns a request by value so that a test can spoil a single field of an otherwise good one.
    // The size is passed on unchecked, which the mismatch cases rely on.
    drm_mode_crtc_lut_arg arg(u32 crtc_id, u32 size) const
    {
        return {crtc_id, size, user_field(red), user_field(green),
                user_field(blue)};
    }
};

// An address in the kernel's range, which a client must not be able to name as a source or target
// of a copy.
const u64 colour_mgmt_kernel_address = host_kernel_base + 0x1000u;

}  // namespace

TEST_F(ColourMgmt, GetGammaCopiesTheTableToTheClient)
{
    colour_display d;
    run_colour([&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_crtc* crtc = d.crtc(dev, d.plane(dev, DRM_PLANE_TYPE_PRIMARY));
        ASSERT_EQ(drm_crtc_set_gamma_size(crtc, 3), 0);
        // All three channels start with the same ramp, so a mix-up between them would go
        // unnoticed. One odd green entry makes it visible.
        crtc->gamma_store[4] = 7;  // green[1]
        colour_mgmt_user_lut lut(machine());
        drm_mode_crtc_lut_arg req = lut.arg(crtc->base.id, 3);
        ASSERT_EQ(drm_ioctl_mode_getgamma(dev, &req, file), 0);
        EXPECT_EQ(std::vector<u16>(lut.red, lut.red + 3), (std::vector<u16>{0, 256, 512}));
        EXPECT_EQ(std::vector<u16>(lut.green, lut.green + 3), (std::vector<u16>{0, 7, 512}));
        EXPECT_EQ(std::vector<u16>(lut.blue, lut.blue + 3), (std::vector<u16>{0, 256, 512}));
        EXPECT_FALSE(drm_modeset_is_locked(&crtc->mutex));

        struct Case {
            const char* what;
            drm_mode_crtc_lut_arg req;
            int result;
        };
        drm_mode_crtc_lut_arg kernel_blue = req;
        kernel_blue.blue = colour_mgmt_kernel_address;
        drm_mode_crtc_lut_arg past_end = req;
        // red is the start of the page, so this leaves 4 bytes, room for two entries, while three
        // need 6. Red and green stay valid, so the fault can only come from blue.
        past_end.blue = user_field(lut.red) + host_page_size - 4;  // runs into the unmapped page
        const Case cases[] = {
            {"unknown crtc", lut.arg(crtc->base.id + 100, 3), -ENOENT},
            {"size mismatch", lut.arg(crtc->base.id, 4), -EINVAL},
            {"kernel address", kernel_blue, -EFAULT},
            {"unmapped tail", past_end, -EFAULT},
        };
        for (const Case& c : cases) {
            // A copy, because the request takes a pointer to non-const and the table is const.
            drm_mode_crtc_lut_arg r = c.req;
            EXPECT_EQ(drm_ioctl_mode_getgamma(dev, &r, file), c.result) << c.what;
            // Each error path has to drop the CRTC's lock too, or the next request on this CRTC
            // could not take it.
            EXPECT_FALSE(drm_modeset_is_locked(&crtc->mutex)) << c.what;
        }
        dev->driver_features &= ~DRIVER_MODESET;
        EXPECT_EQ(drm_ioctl_mode_getgamma(dev, &req, file), -EOPNOTSUPP);
        // Put back so that the clean-up after the body finds the device as it was created.
        dev->driver_features |= DRIVER_MODESET;
    });
}

TEST_F(ColourMgmt, SetGammaRefusesCrtcsWithoutLegacyGammaAndBadRequests)
{
    colour_display d;
    run_colour([&](drm_dev* dev, drm_file_priv* file) {
        // Has the legacy slot but no gamma size. The request for it also says 0, so the sizes
        // agree and the refusal must come from the missing table: -ENOSYS, not -EINVAL.
        drm_kms_crtc* no_size = d.crtc(dev, d.plane(dev, DRM_PLANE_TYPE_PRIMARY), &colour_crtc_funcs_legacy_gamma);
        drm_kms_crtc* no_way = d.crtc(dev, d.plane(dev, DRM_PLANE_TYPE_PRIMARY));  // no slot, no LUT property
        // With a size set, the lack of any way to load the table is the only reason left to refuse
        // this CRTC.
        ASSERT_EQ(drm_crtc_set_gamma_size(no_way, 4), 0);
        drm_kms_crtc* legacy = d.crtc(dev, d.plane(dev, DRM_PLANE_TYPE_PRIMARY), &colour_crtc_funcs_legacy_gamma);
        ASSERT_EQ(drm_crtc_set_gamma_size(legacy, 4), 0);
        colour_mgmt_user_lut lut(machine());

        struct Case {
            const char* what;
            drm_mode_crtc_lut_arg req;
            int result;
        };
        // Only green is bad, so a check of the first channel alone would not catch it.
        drm_mode_crtc_lut_arg kernel_green = lut.arg(legacy->base.id, 4);
        kernel_green.green = colour_mgmt_kernel_address;
        const Case cases[] = {
            {"unknown crtc", lut.arg(legacy->base.id + 100, 4), -ENOENT},
            {"zero gamma size", lut.arg(no_size->base.id, 0), -ENOSYS},
            {"neither slot nor property", lut.arg(no_way->base.id, 4), -ENOSYS},
            {"size mismatch", lut.arg(legacy->base.id, 3), -EINVAL},
            {"kernel address", kernel_green, -EFAULT},
        };
        for (const Case& c : cases) {
            drm_mode_crtc_lut_arg r = c.req;
            EXPECT_EQ(drm_ioctl_mode_setgamma(dev, &r, file), c.result) << c.what;
        }
        // Both the legacy slot and the commit hook write to the trace, so an empty one shows that
        // no bad request reached the driver.
        EXPECT_TRUE(colour_trace.empty());
        EXPECT_FALSE(drm_modeset_is_locked(&legacy->mutex));
        EXPECT_FALSE(drm_modeset_is_locked(&dev->mode_config.connection_mutex));

        dev->driver_features &= ~DRIVER_MODESET;
        drm_mode_crtc_lut_arg r = lut.arg(legacy->base.id, 4);
        EXPECT_EQ(drm_ioctl_mode_setgamma(dev, &r, file), -EOPNOTSUPP);
        dev->driver_features |= DRIVER_MODESET;
    });
}

TEST_F(ColourMgmt, SetGammaHandsTheTableToTheLegacySlotUnderEveryLock)
{
    // A driver without atomic mode setting also holds the configuration mutex.
    for (bool atomic : {true, false}) {
        SCOPED_TRACE(atomic);
        // SetUp clears the trace once per test, not once per round of this loop.
        colour_trace.clear();
        colour_display d;
        run_colour([&](drm_dev* dev, drm_file_priv* file) {
            // Both changes are needed to pose as a non-atomic driver: the feature bit goes, and so
            // does the config table that has an atomic_commit hook.
            if (!atomic) {
                dev->driver_features &= ~DRIVER_ATOMIC;
                dev->mode_config.funcs = &colour_legacy_config_funcs;
            }
            drm_kms_crtc* crtc =
                d.crtc(dev, d.plane(dev, DRM_PLANE_TYPE_PRIMARY), &colour_crtc_funcs_legacy_gamma);
            ASSERT_EQ(drm_crtc_set_gamma_size(crtc, 2), 0);
            colour_mgmt_user_lut lut(machine());
            // Two entries per channel, red then green then blue; each memcpy moves 4 bytes, that
            // is two u16 values.
            const u16 values[] = {10, 11, 20, 21, 30, 31};
            std::memcpy(lut.red, values, 4);
            std::memcpy(lut.green, values + 2, 4);
            std::memcpy(lut.blue, values + 4, 4);
            drm_mode_crtc_lut_arg req = lut.arg(crtc->base.id, 2);
            ASSERT_EQ(drm_ioctl_mode_setgamma(dev, &req, file), 0);
            // The hook prints "locked" only if it got an acquire context and the CRTC's mutex is
            // held. The values come out per entry as red/green/blue, so 10/20/30 is entry 0 of
            // each channel.
            EXPECT_EQ(colour_trace, (std::vector<std::string>{std::string("gamma_set crtc-0 size 2 locked") +
                                                              (atomic ? "" : " config-mutex") +
                                                              " 10/20/30 11/21/31"}));
            // The hook never writes to the table, so these values were stored by the request
            // itself.
            EXPECT_EQ(colour_mgmt_store(crtc), (std::vector<u16>{10, 11, 20, 21, 30, 31}));
            EXPECT_FALSE(drm_modeset_is_locked(&crtc->mutex));
            EXPECT_FALSE(mutex_is_locked(&dev->mode_config.mutex));
            EXPECT_TRUE(colour_commits.empty());
        });
    }
}

TEST_F(ColourMgmt, SetGammaOnAnAtomicCrtcCommitsALookUpTable)
{
    struct Case {
        const char* what;
        u32 degamma_size;
        u32 gamma_size;
        bool into_gamma;  // else into degamma
    };
    // The gamma table is taken whenever the CRTC has one; degamma serves only where gamma is
    // absent.
    const Case cases[] = {
        {"gamma only", 0, 256, true},
        {"degamma only", 33, 0, false},
        {"both: gamma", 33, 256, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The loop shares these globals between cases, and the checks below expect exactly one
        // trace line and one commit.
        colour_trace.clear();
        colour_commits.clear();
        colour_display d;
        run_colour([&](drm_dev* dev, drm_file_priv* file) {
            drm_kms_crtc* crtc = d.crtc(dev, d.plane(dev, DRM_PLANE_TYPE_PRIMARY));
            // The request is checked against this legacy size, not the LUT size property: three
            // entries are accepted and committed even where the property says 256 or 33.
            ASSERT_EQ(drm_crtc_set_gamma_size(crtc, 3), 0);
            drm_crtc_add_color_mgmt_props(crtc, c.degamma_size, true, c.gamma_size);
            // The current state has a matrix and a table in the LUT that is not
            // chosen: both go.
            crtc->state->ctm_blob = colour_mgmt_blob(dev, std::vector<u16>(36, 0));
            // The slot the request should not pick. Both blobs go straight into the current state,
            // which keeps their references, so that there is something for the commit to clear.
            // The matrix blob is 36 words, or 72 bytes: nine 64-bit coefficients.
            drm_kms_blob** other = c.into_gamma ? &crtc->state->degamma_lut_blob : &crtc->state->gamma_lut_blob;
            *other = colour_mgmt_blob(dev, {1, 1, 1, 0});

            colour_mgmt_user_lut lut(machine());
            const u16 values[] = {0x100, 0x200, 0x300, 0x1100, 0x1200, 0x1300, 0x2100, 0x2200, 0x2300};
            std::memcpy(lut.red, values, 6);
            std::memcpy(lut.green, values + 3, 6);
            std::memcpy(lut.blue, values + 6, 6);
            drm_mode_crtc_lut_arg req = lut.arg(crtc->base.id, 3);
            ASSERT_EQ(drm_ioctl_mode_setgamma(dev, &req, file), 0);

            // One blocking commit and nothing else: the legacy slot is not used on this path.
            EXPECT_EQ(colour_trace, (std::vector<std::string>{"commit blocking"}));
            ASSERT_EQ(colour_commits.size(), 1u);
            // Refers into colour_commits, as do `chosen` and `cleared`. The second request below
            // appends to that vector and may move its elements, so none of them may be used after
            // it.
            const colour_commit_record& r = colour_commits[0];
            EXPECT_EQ(r.crtc, "crtc-0");
            EXPECT_TRUE(r.color_mgmt_changed);
            EXPECT_FALSE(r.ctm);
            // The client's three arrays are turned into one entry per index: entry 0 takes the
            // first value of each channel, 0x100, 0x1100 and 0x2100, with the fourth word zero.
            const std::vector<drm_color_lut> expected = {
                {0x100, 0x1100, 0x2100, 0}, {0x200, 0x1200, 0x2200, 0}, {0x300, 0x1300, 0x2300, 0}};
            const std::vector<drm_color_lut>& chosen = c.into_gamma ? r.gamma : r.degamma;
            const std::vector<drm_color_lut>& cleared = c.into_gamma ? r.degamma : r.gamma;
            ASSERT_EQ(chosen.size(), expected.size());
            for (size_t i = 0; i < expected.size(); i++)
                EXPECT_EQ(std::memcmp(&chosen[i], &expected[i], sizeof(drm_color_lut)), 0) << i;
            EXPECT_TRUE(cleared.empty());
            // The commit hook installs nothing, yet the legacy table holds the new values, so a
            // later get-gamma request returns what was set.
            EXPECT_EQ(colour_mgmt_store(crtc), std::vector<u16>(values, values + 9));
            EXPECT_FALSE(drm_modeset_is_locked(&crtc->mutex));
            EXPECT_FALSE(drm_modeset_is_locked(&dev->mode_config.connection_mutex));

            // The commit's failure is the request's.
            colour_commit_result = -EINVAL;
            EXPECT_EQ(drm_ioctl_mode_setgamma(dev, &req, file), -EINVAL);
            // The hook records the update before it answers, so the failed commit is counted as
            // well.
            EXPECT_EQ(colour_commits.size(), 2u);
            EXPECT_FALSE(drm_modeset_is_locked(&crtc->mutex));
            // The answer is a global that SetUp resets only once per test; left at -EINVAL it
            // would fail the next case's first request.
            colour_commit_result = 0;
        });
    }
}
