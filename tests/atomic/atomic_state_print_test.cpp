// The state printers: the device dump of a two-pipe state, the new states
// of an update, and a missing printer.
#include "atomic_state_fixture.h"

#include <drm/drm_print.h>

using namespace vmod;

using AtomicStatePrint = AtomicStateTest;

namespace {

// Lights crtc in mode with fb on its primary plane at the framebuffer's
// origin x, y, routed to connector.
void atst_print_light(drm_dev* dev, drm_kms_atomic_state* state, drm_kms_crtc* crtc, const drm_kms_mode& mode,
                      drm_kms_framebuffer* fb, u32 x, u32 y, drm_kms_connector* connector)
{
    // The fetches return an error pointer on failure and not null, so the results are tested with
    // IS_ERR before use.
    drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(state, crtc);
    drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(state, crtc->primary);
    drm_kms_connector_state* ns = drm_atomic_fetch_connector_state(state, connector);
    ASSERT_FALSE(IS_ERR(cs));
    ASSERT_FALSE(IS_ERR(ps));
    ASSERT_FALSE(IS_ERR(ns));
    atst_give_mode(dev, cs, mode);
    cs->active = 1;
    // Linking also sets the connector's bit in the CRTC's mask, which the dump then prints: 1 for
    // the first connector and 2 for the second.
    ASSERT_EQ(drm_atomic_connector_state_link_crtc(ns, crtc), 0);
    atst_show(state, ps, crtc, fb, mode.hdisplay, mode.vdisplay);
    // The origin comes in whole pixels and is stored as 16.16 fixed point, so it must stay below
    // 65536. An x of 1024 is printed as 1024.000000.
    ps->src_x = x << 16;
    ps->src_y = y << 16;
}

// The pairs are applied one after another over the whole text. The search goes on behind the
// inserted text, so a replacement that contains its own key is not expanded again. A key must not
// be empty, as it would match at each position without end.
std::string atst_print_subst(std::string text, const std::vector<std::pair<std::string, std::string>>& subst)
{
    for (const auto& [from, to] : subst)
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// The text is captured while the device exists and compared after run_update returns. Object ids
// are known only at run time, so the expected text holds names in braces that are filled in at the
// end.
TEST_F(AtomicStatePrint, DumpOfTwoLitPipes)
{
    std::string dump;
    // Starts with a character, so the later comparison with an empty string also proves that the
    // second dump was captured.
    std::string empty_dump = "-";
    std::vector<std::pair<std::string, std::string>> ids;
    run_update([&](drm_dev* dev, drm_file_priv* file, drm_kms_atomic_state* state) {
        drm_kms_framebuffer* fb = this->fb(dev, file, 1024, 768);
        drm_kms_framebuffer* wide = this->fb(dev, file, 2048, 768);
        // The refresh rate is printed from the timings: 40000 kHz over 1056 x 628 gives 60.3,
        // shown as 60. The two sync flags make up the 0x5 at the end of the mode line.
        drm_kms_mode half = drm_mode_table_entry(40000, 800, 840, 968, 1056, 600, 601, 605, 628,
                                                 DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC);
        atst_print_light(dev, state, &display.crtcs[0], atst_mode_xga(), fb, 0, 0, display.connectors[0]);
        // The second pipe shows the right part of the wide framebuffer: 1024 + 800 = 1824 columns,
        // within its 2048.
        atst_print_light(dev, state, &display.crtcs[1], half, wide, 1024, 0, display.connectors[1]);
        drm_kms_plane_state* cursor = drm_atomic_fetch_plane_state(state, display.crtcs[1].cursor);
        ASSERT_FALSE(IS_ERR(cursor));
        // This cursor has no CRTC and no framebuffer, so its values can be odd ones chosen for the
        // printer. A half turn prints as 4, and 0x8000 out of 0x10000 as 0.500000.
        cursor->rotation = DRM_MODE_ROTATE_180;
        cursor->src_w = 0x8000;  // half a pixel
        // A negative offset brings its own sign, so the position reads 0x0-16+0 and not 0x0+-16+0.
        cursor->crtc_x = -16;
        cursor->yuv_encoding = 1;
        cursor->yuv_range = 1;
        ASSERT_EQ(drm_atomic_commit_blocking(state), 0);
        // The braces keep the keys apart from the same names in plain text. In "plane[{plane-0}]:
        // plane-0" only the first is replaced by the id.
        for (drm_kms_plane& p : display.planes)
            ids.emplace_back(std::string("{") + p.name + "}", std::to_string(p.base.id));
        for (drm_kms_crtc& c : display.crtcs)
            ids.emplace_back(std::string("{") + c.name + "}", std::to_string(c.base.id));
        for (drm_kms_connector* c : display.connectors)
            ids.emplace_back(std::string("{") + c->name + "}", std::to_string(c->base.id));
        ids.emplace_back("{fb-0}", std::to_string(fb->base.id));
        ids.emplace_back("{fb-1}", std::to_string(wide->base.id));
        // Dropped before the dump on purpose: each framebuffer is then held by its plane state
        // alone, which is why the expected text says refcount=1.
        drm_framebuffer_unref(fb);
        drm_framebuffer_unref(wide);

        capture_sink sink;
        // Takes the device and not the update, so it prints the states the commit made current.
        drm_kms_state_dump(dev, &sink.sink);
        dump = sink.text;

        // A device without atomic mode setting prints nothing.
        dev->driver_features &= ~DRIVER_ATOMIC;
        dev->mode_config.funcs = &kmsfb_config_funcs;
        capture_sink none;
        drm_kms_state_dump(dev, &none.sink);
        empty_dump = none.text;
        // Both the feature bit and the hooks are put back, so that the teardown meets the atomic
        // device it was set up with.
        dev->driver_features |= DRIVER_ATOMIC;
        dev->mode_config.funcs = &atst_config_funcs;
    });
    EXPECT_EQ(empty_dump, "");
    // Planes, then CRTCs, then connectors; each framebuffer's own
    // description two tabs in.
    std::string fb_desc = "\t\tallocated by = zuv\n"
                          "\t\trefcount=1\n"
                          "\t\tformat=XR24 little-endian (0x34325258)\n"
                          "\t\tmodifier=0x0\n"
                          "\t\tsize={W}x768\n"
                          "\t\tlayers:\n"
                          "\t\t\tsize[0]={W}x768\n"
                          "\t\t\tpitch[0]={P}\n"
                          "\t\t\toffset[0]=0\n"
                          "\t\t\tobj[0]:\n"
                          "\t\t\t\tname=0\n"
                          "\t\t\t\trefcount=2\n"
                          "\t\t\t\tstart=00000000\n"
                          "\t\t\t\tsize={S}\n"
                          "\t\t\t\timported=no\n";
    // The framebuffer blocks are filled in first, since their sizes differ by pipe: 1024 x 4 =
    // 4096 bytes a line and 4096 x 768 = 3145728 in all, then twice that for the wide one. A mask
    // has one bit per object index, so plane-2 gives plane_mask=4.
    std::string expected =
        "plane[{plane-0}]: plane-0\n"
        "\tcrtc=crtc-0\n"
        "\tfb={fb-0}\n" +
        atst_print_subst(fb_desc, {{"{W}", "1024"}, {"{P}", "4096"}, {"{S}", "3145728"}}) +
        "\tcrtc-pos=1024x768+0+0\n"
        "\tsrc-pos=1024.000000x768.000000+0.000000+0.000000\n"
        "\trotation=1\n"
        "\tnormalized-zpos=0\n"
        "\tcolor-encoding=ITU-R BT.601 YCbCr\n"
        "\tcolor-range=YCbCr limited range\n"
        "plane[{plane-1}]: plane-1\n"
        "\tcrtc=(null)\n"
        "\tfb=0\n"
        "\tcrtc-pos=0x0+0+0\n"
        "\tsrc-pos=0.000000x0.000000+0.000000+0.000000\n"
        "\trotation=1\n"
        "\tnormalized-zpos=0\n"
        "\tcolor-encoding=ITU-R BT.601 YCbCr\n"
        "\tcolor-range=YCbCr limited range\n"
        "plane[{plane-2}]: plane-2\n"
        "\tcrtc=crtc-1\n"
        "\tfb={fb-1}\n" +
        atst_print_subst(fb_desc, {{"{W}", "2048"}, {"{P}", "8192"}, {"{S}", "6291456"}}) +
        "\tcrtc-pos=800x600+0+0\n"
        "\tsrc-pos=800.000000x600.000000+1024.000000+0.000000\n"
        "\trotation=1\n"
        "\tnormalized-zpos=0\n"
        "\tcolor-encoding=ITU-R BT.601 YCbCr\n"
        "\tcolor-range=YCbCr limited range\n"
        "plane[{plane-3}]: plane-3\n"
        "\tcrtc=(null)\n"
        "\tfb=0\n"
        "\tcrtc-pos=0x0-16+0\n"
        "\tsrc-pos=0.500000x0.000000+0.000000+0.000000\n"
        "\trotation=4\n"
        "\tnormalized-zpos=0\n"
        "\tcolor-encoding=ITU-R BT.709 YCbCr\n"
        "\tcolor-range=YCbCr full range\n"
        "crtc[{crtc-0}]: crtc-0\n"
        "\tenable=1\n"
        "\tactive=1\n"
        "\tself_refresh_active=0\n"
        "\tplanes_changed=0\n"
        "\tmode_changed=0\n"
        "\tactive_changed=0\n"
        "\tconnectors_changed=0\n"
        "\tcolor_mgmt_changed=0\n"
        "\tplane_mask=1\n"
        "\tconnector_mask=1\n"
        "\tencoder_mask=0\n"
        "\tmode: \"1024x768\": 60 65000 1024 1048 1184 1344 768 771 777 806 0x40 0x0\n"
        "crtc[{crtc-1}]: crtc-1\n"
        "\tenable=1\n"
        "\tactive=1\n"
        "\tself_refresh_active=0\n"
        "\tplanes_changed=0\n"
        "\tmode_changed=0\n"
        "\tactive_changed=0\n"
        "\tconnectors_changed=0\n"
        "\tcolor_mgmt_changed=0\n"
        "\tplane_mask=4\n"
        "\tconnector_mask=2\n"
        "\tencoder_mask=0\n"
        "\tmode: \"800x600\": 60 40000 800 840 968 1056 600 601 605 628 0x40 0x5\n"
        "connector[{DP-1}]: DP-1\n"
        "\tcrtc=crtc-0\n"
        "\tself_refresh_aware=0\n"
        "\tmax_requested_bpc=0\n"
        "connector[{HDMI-A-1}]: HDMI-A-1\n"
        "\tcrtc=crtc-1\n"
        "\tself_refresh_aware=0\n"
        "\tmax_requested_bpc=0\n";
    EXPECT_EQ(dump, atst_print_subst(expected, ids));
}

namespace {

// Adds a line of the driver's own to a CRTC's block. It starts with a tab like the core's lines,
// so the test finds it by its "driver:" text.
void atst_print_crtc_extra(drm_print_sink* p, const drm_kms_crtc_state* state)
{
    drm_printer_printf(p, "\tdriver: %s\n", state->crtc->name);
}

// Copied from the fixture's table, so states of this CRTC are still duplicated and destroyed as
// usual and only the printing differs.
const drm_kms_crtc_funcs atst_print_crtc_funcs = [] {
    drm_kms_crtc_funcs f = atst_crtc_funcs;
    f.atomic_print_state = atst_print_crtc_extra;
    return f;
}();

}  // namespace

// Puts one object of each kind into an update that is never committed, and checks which blocks are
// printed and in what order.
TEST_F(AtomicStatePrint, NewStatesOfAnUpdateWithTheDriversOwnLines)
{
    std::string text;
    run_update([&](drm_dev*, drm_file_priv*, drm_kms_atomic_state* state) {
        display.crtcs[1].funcs = &atst_print_crtc_funcs;
        // Fetched in the reverse of the printed order, so the order checked below is the printer's
        // and not that of the calls.
        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_connector_state(state, display.connectors[1])));
        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_crtc_state(state, &display.crtcs[1])));
        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_plane_state(state, display.crtcs[0].cursor)));

        // Without a printer the call reports an error and returns. The update is untouched, and
        // the same states are printed properly right after.
        drm_atomic_state_print_new(state, nullptr);
        EXPECT_TRUE(board_has("*ERROR* invalid drm printer")) << board();

        capture_sink sink;
        drm_atomic_state_print_new(state, &sink.sink);
        text = sink.text;
        drm_atomic_state_empty(state);
        display.crtcs[1].funcs = &atst_crtc_funcs;
    });
    // Planes, CRTCs, connectors of the update only; the CRTC's own lines
    // after the core's.
    std::vector<std::string> heads;
    // Cuts the text down to its block heads: "crtc[31]: crtc-1" becomes "crtc", and indented lines
    // are skipped except the driver's. The text has to end with a newline, since the next position
    // is taken from the one just found.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        if (!line.empty() && (line[0] != '\t' || contains(line, "driver:")))
            heads.push_back(contains(line, "driver:") ? line : line.substr(0, line.find('[')));
        at = end + 1;
    }
    EXPECT_EQ(heads, (std::vector<std::string>{"plane", "crtc", "\tdriver: crtc-1", "connector"})) << text;
    // The heads give only the kinds. These two lines pin down the objects: plane-1 is the first
    // CRTC's cursor, and HDMI-A-1 is the second connector.
    EXPECT_TRUE(contains(text, "]: plane-1\n")) << text;
    EXPECT_TRUE(contains(text, "]: HDMI-A-1\n")) << text;
}
