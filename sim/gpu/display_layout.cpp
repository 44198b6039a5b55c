/*
 * Turns a platform's kind and display version into the description other display code reads:
 * register offsets, pipe and plane counts, port masks and PHY numbers. find_display_layout walks a
 * constant table in order, and make fills a display_layout from the matching row and the offset
 * set it points to, cut down to the pipes the platform has. The functions after it work on such a
 * layout and keep no state: phy_of_port maps a port to its PHY, and tc_index and combo_phy test
 * that PHY against the Type-C and the combo range, giving -1 outside it.
 */
#include "display_layout.h"

namespace sim::gpu {

namespace {

// In the table's TC column this marks a part without Type-C PHYs, for which tc_index answers -1
// whatever the port.
constexpr u8 N = no_port;

// Register blocks of transcoders A, B, C, D, EDP, DSI A, DSI C (0: absent)
// and of the cursors of pipes A-D.
struct offsets {
    // The index is the transcoder number: EDP sits at 4 and the DSI pair at 5 and 6, above the
    // four entries that go with pipes A to D. make relies on this split when it clears entries by
    // pipe number.
    u32 trans[max_transcoders];
    // Sized by transcoder rather than by pipe, since EDP and DSI have blocks here too, such as
    // 0x7f000 for EDP.
    u32 pipe[max_transcoders];
    u32 cursor[max_pipes];
    // make hands it on as display_base, and a nonzero value there is how vlv_layout recognises
    // these platforms. Adding it to an offset again would count it twice.
    u32 base;  // the display block's, already added to the offsets above
};
// Pipe B's cursor block lies just 0x40 past pipe A's here, while in three_pipes the cursors step
// by 0x1000 like the pipes.
constexpr offsets two_pipes = {{0x60000, 0x61000, 0, 0, 0, 0, 0},
                               {0x70000, 0x71000, 0, 0, 0, 0, 0},
                               {0x70080, 0x700c0, 0, 0}, 0};
constexpr offsets three_pipes = {{0x60000, 0x61000, 0x62000, 0, 0, 0, 0},
                                 {0x70000, 0x71000, 0x72000, 0, 0, 0, 0},
                                 {0x70080, 0x71080, 0x72080, 0}, 0};
// Slot 3 is 0 although slot 4 is in use, so a walk over the transcoders has to skip zeros and not
// stop at the first one.
constexpr offsets with_edp = {{0x60000, 0x61000, 0x62000, 0, 0x6f000, 0, 0},
                              {0x70000, 0x71000, 0x72000, 0, 0x7f000, 0, 0},
                              {0x70080, 0x71080, 0x72080, 0}, 0};
constexpr offsets edp_dsi = {{0x60000, 0x61000, 0x62000, 0, 0x6f000, 0x6b000, 0x6b800},
                             {0x70000, 0x71000, 0x72000, 0, 0x7f000, 0x7b000, 0x7b800},
                             {0x70080, 0x71080, 0x72080, 0}, 0};
constexpr offsets four_dsi = {{0x60000, 0x61000, 0x62000, 0x63000, 0, 0x6b000, 0x6b800},
                              {0x70000, 0x71000, 0x72000, 0x73000, 0, 0x7b000, 0x7b800},
                              {0x70080, 0x71080, 0x72080, 0x73080}, 0};
// VALLEYVIEW and CHERRYVIEW (pipe C's blocks sit apart) at the display
// base.
constexpr u32 vlv_base = 0x180000;
constexpr offsets vlv_pipes = {{vlv_base + 0x60000, vlv_base + 0x61000, 0, 0, 0, 0, 0},
                               {vlv_base + 0x70000, vlv_base + 0x71000, 0, 0, 0, 0, 0},
                               {vlv_base + 0x70080, vlv_base + 0x700c0, 0, 0},
                               vlv_base};
// Pipe C's timings sit at 0x63000 and its pipe block at 0x74000 past the base, where a fixed
// 0x1000 stride would give 0x62000 and 0x72000. Offsets must therefore be looked up, not computed
// from the pipe number.
constexpr offsets chv_pipes = {{vlv_base + 0x60000, vlv_base + 0x61000, vlv_base + 0x63000, 0, 0, 0, 0},
                               {vlv_base + 0x70000, vlv_base + 0x71000, vlv_base + 0x74000, 0, 0, 0, 0},
                               {vlv_base + 0x70080, vlv_base + 0x700c0, vlv_base + 0x700e0, 0},
                               vlv_base};
constexpr offsets four_pipes = {{0x60000, 0x61000, 0x62000, 0x63000, 0, 0, 0},
                                {0x70000, 0x71000, 0x72000, 0x73000, 0, 0, 0},
                                {0x70080, 0x71080, 0x72080, 0x73080}, 0};

struct row {
    std::optional<platform_kind> kind;  // none: any platform of the display version
    // Both ends are included, so 9, 9 matches display version 9 alone.
    u8 min_ver, max_ver;
    dfamily family;
    pch_kind pch;
    bool g4x, mobile, lp;
    // An upper limit: make lowers it to the platform's own count when that is smaller.
    u8 pipes;
    const offsets* off;
    u8 planes[max_pipes];
    // Bit 0 is port A. The rocketlake row's 0x1b is binary 11011: ports A, B, D and E, without C.
    u16 ddi_ports;
    u8 combo_phys;
    // These count PHYs, not ports. The display version 13 row has 5 and 4, so PHYs 5 to 8, which
    // phy_of_port gives to ports D to G.
    u8 first_tc_phy, tc_ports;
    u8 dbuf;
    u8 combo_plls;
};

using Fam = dfamily;
using Pch = pch_kind;
using K = platform_kind;
constexpr std::nullopt_t any = std::nullopt;

// First matching row wins: the named platforms before the rows of any
// platform of a display version.
constexpr row rows[] = {
    // kind         vers     family     pch        g4x    mobile lp     pipes offsets       planes        ports  combo TC PHY   dbuf plls
    {K::i830,       2, 2,    Fam::gmch, Pch::none, false, true,  false, 2, &two_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {K::i85x,       2, 2,    Fam::gmch, Pch::none, false, true,  false, 2, &two_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {any,           2, 2,    Fam::gmch, Pch::none, false, false, false, 2, &two_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {K::vyragm,     3, 3,    Fam::gmch, Pch::none, false, true,  false, 2, &two_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {K::i945gm,     3, 3,    Fam::gmch, Pch::none, false, true,  false, 2, &two_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {K::pineview,   3, 3,    Fam::gmch, Pch::none, false, true,  false, 2, &two_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {any,           3, 3,    Fam::gmch, Pch::none, false, false, false, 2, &two_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {K::g45,        4, 4,    Fam::gmch, Pch::none, true,  false, false, 2, &two_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {K::gm45,       4, 4,    Fam::gmch, Pch::none, true,  true,  false, 2, &two_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {K::i965gm,     4, 4,    Fam::gmch, Pch::none, false, true,  false, 2, &two_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {any,           4, 4,    Fam::gmch, Pch::none, false, false, false, 2, &two_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {K::ironlake,   5, 5,    Fam::pch,  Pch::ibx,  false, true,  false, 2, &two_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {K::sandybridge, 6, 6,    Fam::pch,  Pch::cpt,  false, true,  false, 2, &two_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {K::valleyview, 7, 7,    Fam::gmch, Pch::none, false, true,  false, 2, &vlv_pipes,   {1, 1, 0, 0}, 0,     0, N, 0,  0,   0},
    {K::cherryview, 8, 8,    Fam::gmch, Pch::none, false, true,  false, 3, &chv_pipes,   {1, 1, 1, 0}, 0,     0, N, 0,  0,   0},
    {K::ivybridge,  7, 7,    Fam::pch,  Pch::cpt,  false, true,  false, 3, &three_pipes, {1, 1, 1, 0}, 0,     0, N, 0,  0,   0},
    {K::haswell,    7, 7,    Fam::hsw,  Pch::lpt,  false, false, false, 3, &with_edp,    {1, 1, 1, 0}, 0x1f,  0, N, 0,  0,   0},
    {K::broadwell,  8, 8,    Fam::hsw,  Pch::lpt,  false, false, false, 3, &with_edp,    {1, 1, 1, 0}, 0x1f,  0, N, 0,  0,   0},
    {K::broxton,    9, 9,    Fam::skl,  Pch::none, false, false, true,  3, &edp_dsi,     {3, 3, 2, 0}, 0x07,  0, N, 0,  0x1, 0},
    {K::geminilake, 10, 10,  Fam::skl,  Pch::none, false, false, true,  3, &edp_dsi,     {4, 4, 4, 0}, 0x07,  0, N, 0,  0x1, 0},
    {K::coffeelake, 9, 9,    Fam::skl,  Pch::cnp,  false, false, false, 3, &with_edp,    {2, 2, 2, 0}, 0x1f,  0, N, 0,  0x1, 0},
    {K::cometlake,  9, 9,    Fam::skl,  Pch::cnp,  false, false, false, 3, &with_edp,    {2, 2, 2, 0}, 0x1f,  0, N, 0,  0x1, 0},
    {any,           9, 9,    Fam::skl,  Pch::spt,  false, false, false, 3, &with_edp,    {2, 2, 2, 0}, 0x1f,  0, N, 0,  0x1, 0},
    {K::elkhartlake, 11, 11,  Fam::icl,  Pch::icp,  false, false, false, 3, &edp_dsi,     {7, 7, 7, 0}, 0x0f,  3, N, 0,  0x3, 3},
    {K::jasperlake, 11, 11,  Fam::icl,  Pch::icp,  false, false, false, 3, &edp_dsi,     {7, 7, 7, 0}, 0x0f,  3, N, 0,  0x3, 3},
    {any,           11, 11,  Fam::icl,  Pch::icp,  false, false, false, 3, &edp_dsi,     {7, 7, 7, 0}, 0x3f,  2, 2, 4,  0x3, 2},
    {K::rocketlake, 12, 12,  Fam::tgl,  Pch::tgp,  false, false, false, 3, &four_dsi,    {5, 5, 5, 0}, 0x1b,  4, N, 0,  0x3, 3},
    {K::alderlake_s, 12, 12,  Fam::tgl,  Pch::adp,  false, false, false, 4, &four_dsi,    {5, 5, 5, 5}, 0x79,  5, N, 0,  0x3, 4},
    {any,           12, 12,  Fam::tgl,  Pch::tgp,  false, false, false, 4, &four_dsi,    {7, 7, 7, 7}, 0x1ff, 3, 3, 6,  0x3, 2},
    {any,           13, 13,  Fam::tgl,  Pch::adp,  false, false, false, 4, &four_pipes,  {5, 5, 5, 5}, 0x7b,  2, 5, 4,  0xf, 2},
};

// The row describes the platform family at its fullest and p the actual part; where both give a
// pipe count, the smaller one holds.
display_layout make(const row& r, const platform& p)
{
    display_layout l{};
    // Only the pointer is kept, so the text must live as long as the layout does.
    l.name = p.name;
    l.kind = p.kind;
    l.family = r.family;
    l.pch = r.pch;
    l.g4x = r.g4x;
    l.mobile = r.mobile;
    l.lp = r.lp;
    l.display_base = r.off->base;
    l.display_ver = p.display_ver;
    l.pipes = r.pipes < p.pipes ? r.pipes : p.pipes;
    std::memcpy(l.trans_offset, r.off->trans, sizeof l.trans_offset);
    std::memcpy(l.pipe_offset, r.off->pipe, sizeof l.pipe_offset);
    std::memcpy(l.cursor_offset, r.off->cursor, sizeof l.cursor_offset);
    // With a four-pipe row and a three-pipe part, index 3 is zeroed. The loop ends at max_pipes,
    // which leaves the EDP and DSI transcoders at 4 to 6 as the row has them.
    for (u32 i = l.pipes; i < max_pipes; i++) {
        // A pipe the part lacks has no transcoder or cursor either.
        l.trans_offset[i] = l.pipe_offset[i] = l.cursor_offset[i] = 0;
    }
    // The counts come over for the row's full set of pipes, so they mean something only below
    // l.pipes.
    std::memcpy(l.planes, r.planes, sizeof l.planes);
    l.ddi_ports = r.ddi_ports;
    l.combo_phys = r.combo_phys;
    l.first_tc_phy = r.first_tc_phy;
    l.tc_ports = r.tc_ports;
    l.dbuf_slices = r.dbuf;
    l.combo_plls = r.combo_plls;
    return l;
}

}  // namespace

std::optional<display_layout> find_display_layout(const platform& p)
{
    // The order of the table carries meaning: a row for any kind placed above a named row of the
    // same version would hide it.
    for (const row& r : rows) {
        if (p.display_ver < r.min_ver || p.display_ver > r.max_ver)
            continue;
        // An empty kind skips this test, and the version match alone decides.
        if (r.kind && *r.kind != p.kind)
            continue;
        return make(r, p);
    }
    // Reached for versions outside the table, such as 1 or 14, and for an unlisted kind of version
    // 7, where each row names its platform.
    return std::nullopt;
}

// Ports from D on ride on other PHYs on some parts: the rules in order.
u32 phy_of_port(const display_layout& l, u32 port)
{
    // Ports and PHYs are both numbered from A = 0. The tests run from special to general, and a
    // port that none of them claims falls through to its own number.
    constexpr u32 port_d = 3, phy_b = 1, phy_c = 2, phy_d = 3, phy_f = 5;
    // Must come before the next test, which also accepts ports from 7 up. Ports 7 and 8 get PHYs 3
    // and 4, below the Type-C range that starts at 5.
    if (l.display_ver >= 13 && port >= 7)
        return phy_d + (port - 7);
    if (l.display_ver >= 13 && port >= port_d)
        return phy_f + (port - port_d);
    // Ports D to G take PHYs 1 to 4, right after port A's PHY 0, so all five fall within the row's
    // 5 combo PHYs.
    if (l.kind == platform_kind::alderlake_s && port >= port_d)
        return phy_b + (port - port_d);
    // Ports D and E take PHYs 2 and 3, the numbers left free after A and B because this part has
    // no port C.
    if (l.kind == platform_kind::rocketlake && port >= port_d)
        return phy_c + (port - port_d);
    // Port D shares PHY 0 with port A here, so a PHY number does not lead back to one port.
    if ((l.kind == platform_kind::jasperlake || l.kind == platform_kind::elkhartlake) && port == port_d)
        return 0;
    return port;
}

int tc_index(const display_layout& l, u32 port)
{
    u32 phy = phy_of_port(l, port);
    // The range is tested on the PHY but the index comes from the port. On display version 13,
    // port E (4) maps to PHY 6, inside 5 to 8, and gives 4 - 3 = 1.
    if (l.first_tc_phy == no_port || phy < l.first_tc_phy || phy >= l.first_tc_phy + l.tc_ports)
        return -1;
    // Type-C port 1 is port D from display version 12, port C before.
    return static_cast<int>(port - (l.display_ver >= 12 ? 3 : 2));
}

int combo_phy(const display_layout& l, u32 port)
{
    u32 phy = phy_of_port(l, port);
    // Combo PHYs start at 0, so one comparison is enough; a row with a count of 0 yields -1 for
    // each port.
    return phy < l.combo_phys ? static_cast<int>(phy) : -1;
}

}  // namespace sim::gpu
