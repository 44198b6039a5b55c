// The display power wells of each platform: which wells exist, in which
// order they are switched on, which domains each serves and how it is
// switched.
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"

#include "drivers/gpu/drm/vyra/vyra_drv.h"

namespace vmod {

// Holds constant tables of the display's switchable power supplies, one per hardware generation,
// and picks the table that fits a device. Small constexpr helpers build the rows: one family pairs
// a register set with a control index, the other pairs an operations table with PHY or Punit
// numbers. The lookup at the end runs its platform tests from top to bottom and returns a row
// pointer, a count and a mask of ids to skip, so no row is copied. Row order carries meaning, as
// wells are switched on from first to last.
constexpr power_well_register_set hsw_power_well_regs = {
    .bios = HSW_PWR_WELL_CTL_BIOS,
    .driver = HSW_PWR_WELL_CTL_DRIVER,
    .kvmr = HSW_PWR_WELL_CTL_KVMR,
    .debug = HSW_PWR_WELL_CTL_DEBUG,
};

// DDI IO wells have registers of their own here, so their indexes start again from 0 without
// clashing with the main set. The kvmr slot has offset 0 and must be tested for before any access.
constexpr power_well_register_set icl_ddi_power_well_regs = {
    .bios = ICL_PWR_WELL_CTL_DDI_BIOS,
    .driver = ICL_PWR_WELL_CTL_DDI_DRIVER,
    .kvmr = PWR_WELL_CTL_NONE,
    .debug = ICL_PWR_WELL_CTL_DDI_DEBUG,
};

constexpr power_well_register_set icl_aux_power_well_regs = {
    .bios = ICL_PWR_WELL_CTL_AUX_BIOS,
    .driver = ICL_PWR_WELL_CTL_AUX_DRIVER,
    .kvmr = PWR_WELL_CTL_NONE,
    .debug = ICL_PWR_WELL_CTL_AUX_DEBUG,
};

namespace {

using pd = power_domain;

// ORs the domain bits together, so order and repeats make no difference. The fold has no value for
// an empty pack: a call without arguments doesn't compile, and wells without domains pass a plain
// 0.
template <typename... Domains>
constexpr u64 pwmap_domains(Domains... d)
{
    return (power_domain_bit(d) | ...);
}

// Flags of a request-bit or AUX well.
constexpr u32 pwmap_always_on_flag = 1, pwmap_vga = 2, pwmap_fuses = 4, pwmap_tbt = 8;
// Interrupt pipes.
constexpr u8 pwmap_pipe_a = 1, pwmap_pipe_b = 2, pwmap_pipe_c = 4, pwmap_pipe_d = 8;

constexpr power_well_description pwmap_always_on()
{
    power_well_description d{};
    d.name = "always-on";
    d.always_on = true;
    // With all 64 bits set, each domain is served by at least this row, even in a table that has
    // no other.
    d.domains = ~0ull;
    d.ops = &always_on_well_ops;
    return d;
}

// Common builder behind the main, DDI IO and AUX helpers. Index i means request bit 2i + 1 and
// state bit 2i in the registers of regs: 14 gives bits 29 and 28, 15 gives bits 31 and 30. A
// 32-bit register has no room for a higher index.
constexpr power_well_description pwmap_request_bit(const char* name, int id, const power_well_register_set* regs,
                                                   u8 idx, u64 domains, u8 irq_pipes = 0, u32 flags = 0,
                                                   u16 delay_us = 0,
                                                   const power_well_ops_table* ops = &request_bit_well_ops)
{
    // Unpacks the flag word into bools: flags 5 sets always_on and wait_fuses and leaves the other
    // two false. The initialisers must keep the order in which power_well_description declares its
    // fields, or this doesn't compile.
    return {
        .name = name,
        .always_on = (flags & pwmap_always_on_flag) != 0,
        .domains = domains,
        .id = id,
        .regs = regs,
        .ctl_idx = idx,
        .irq_pipe_mask = irq_pipes,
        .fixed_enable_delay_us = delay_us,
        .vga_redisable = (flags & pwmap_vga) != 0,
        .wait_fuses = (flags & pwmap_fuses) != 0,
        .tbt_aux = (flags & pwmap_tbt) != 0,
        .phy = 0,
        .punit_idx = 0,
        .ops = ops,
    };
}

constexpr power_well_description pwmap_main(const char* name, int id, u8 idx, u64 domains, u8 irq_pipes = 0,
                                            u32 flags = 0)
{
    return pwmap_request_bit(name, id, &hsw_power_well_regs, idx, domains, irq_pipes, flags);
}

// One domain, no flags and no delay. Id 0 is shared by many rows, so a well that must be found or
// skipped by id needs a distinct, nonzero one.
constexpr power_well_description pwmap_ddi_io(const char* name, u8 idx, pd domain)
{
    return pwmap_request_bit(name, 0, &icl_ddi_power_well_regs, idx, pwmap_domains(domain));
}

// AUX rows run on aux_well_ops instead of the request-bit operations. The delay is in microseconds
// and follows flags, so a row with a delay but no flag still passes 0 first.
constexpr power_well_description pwmap_aux(const char* name, u8 idx, u64 domains, u32 flags = 0, u16 delay_us = 0)
{
    return pwmap_request_bit(name, 0, &icl_aux_power_well_regs, idx, domains, 0, flags, delay_us, &aux_well_ops);
}

// A well driven by operations of its own (DC off, TC cold, ...).
constexpr power_well_description pwmap_special(const char* name, int id, u64 domains,
                                               const power_well_ops_table* ops, u8 phy = 0, u8 punit_idx = 0)
{
    // Value-initialised first, so regs, ctl_idx, the interrupt pipes and the flags keep their
    // defaults. The operations given to these rows can't count on a request register described in
    // the row.
    power_well_description d{};
    d.name = name;
    d.domains = domains;
    d.id = id;
    d.phy = phy;
    d.punit_idx = punit_idx;
    d.ops = ops;
    return d;
}

// 1 | 4 = 5: stays on and waits for fuses. Power well 1 rows have domain mask 0, so no domain
// leads to them and only the flag marks the well as needed.
constexpr u32 pwmap_pw1 = pwmap_always_on_flag | pwmap_fuses;

// Display version 13 and later.
constexpr power_well_description pwmap_xelpd_wells[] = {
    pwmap_always_on(),
    pwmap_main("power well 1", DISP_PW_1, 0, 0, 0, pwmap_pw1),
    pwmap_special("DC off", DISP_PW_DC_OFF, 0x88f3ffc003f81ddcull, &dc_off_well_ops),
    pwmap_main("power well 2", DISP_PW_2, 1, 0x80f3f94003f81ddcull, 0, pwmap_vga | pwmap_fuses),
    pwmap_main("power well A", 0, 5, pwmap_domains(pd::PIPE_A, pd::PIPE_A_PANEL_FITTER, pd::INIT), pwmap_pipe_a,
               pwmap_fuses),
    pwmap_main("power well B", 0, 6,
               pwmap_domains(pd::PIPE_B, pd::PIPE_B_PANEL_FITTER, pd::TRANSCODER_B, pd::INIT), pwmap_pipe_b,
               pwmap_fuses),
    pwmap_main("power well C", 0, 7,
               pwmap_domains(pd::PIPE_C, pd::PIPE_C_PANEL_FITTER, pd::TRANSCODER_C, pd::INIT), pwmap_pipe_c,
               pwmap_fuses),
    pwmap_main("power well D", 0, 8,
               pwmap_domains(pd::PIPE_D, pd::PIPE_D_PANEL_FITTER, pd::TRANSCODER_D, pd::INIT), pwmap_pipe_d,
               pwmap_fuses),
    pwmap_ddi_io("DDI A IO", 0, pd::PORT_DDI_A_IO),
    pwmap_ddi_io("DDI B IO", 1, pd::PORT_DDI_B_IO),
    pwmap_ddi_io("DDI C IO", 2, pd::PORT_DDI_C_IO),
    pwmap_ddi_io("DDI IO D_XELPD", 7, pd::PORT_DDI_H_IO),
    pwmap_ddi_io("DDI IO E_XELPD", 8, pd::PORT_DDI_I_IO),
    pwmap_ddi_io("DDI IO TC1", 3, pd::PORT_DDI_D_IO),
    pwmap_ddi_io("DDI IO TC2", 4, pd::PORT_DDI_E_IO),
    pwmap_ddi_io("DDI IO TC3", 5, pd::PORT_DDI_F_IO),
    pwmap_ddi_io("DDI IO TC4", 6, pd::PORT_DDI_G_IO),
    pwmap_aux("AUX A", 0, pwmap_domains(pd::AUX_A, pd::AUX_IO_A), 0, 600),
    pwmap_aux("AUX B", 1, pwmap_domains(pd::AUX_B), 0, 600),
    pwmap_aux("AUX C", 2, pwmap_domains(pd::AUX_C), 0, 600),
    pwmap_aux("AUX D_XELPD", 7, pwmap_domains(pd::AUX_H), 0, 600),
    pwmap_aux("AUX E_XELPD", 8, pwmap_domains(pd::AUX_I)),
    pwmap_aux("AUX USBC1", 3, pwmap_domains(pd::AUX_D), 0, 600),
    pwmap_aux("AUX USBC2", 4, pwmap_domains(pd::AUX_E)),
    pwmap_aux("AUX USBC3", 5, pwmap_domains(pd::AUX_F)),
    pwmap_aux("AUX USBC4", 6, pwmap_domains(pd::AUX_G)),
    pwmap_aux("AUX TBT1", 9, pwmap_domains(pd::AUX_D_TBT), pwmap_tbt),
    pwmap_aux("AUX TBT2", 10, pwmap_domains(pd::AUX_E_TBT), pwmap_tbt),
    pwmap_aux("AUX TBT3", 11, pwmap_domains(pd::AUX_F_TBT), pwmap_tbt),
    pwmap_aux("AUX TBT4", 12, pwmap_domains(pd::AUX_G_TBT), pwmap_tbt),
};

// Indexes follow the hardware bits, not the row number: there is no DDI C IO row, so index 2 stays
// unused and TC1 keeps 3. The masks nest. Power well 4's low bits 0x1998 lie within the 0x1ddc of
// well 3, and those within the 0x5ddc of well 2, so well 4's domains need all three, in row order.
constexpr power_well_description pwmap_dg1_wells[] = {
    pwmap_always_on(),
    pwmap_main("power well 1", DISP_PW_1, 0, 0, 0, pwmap_pw1),
    pwmap_special("DC off", DISP_PW_DC_OFF, 0x880037c000301ddcull, &dc_off_well_ops),
    pwmap_main("power well 2", DISP_PW_2, 1, 0x8000314000305ddcull, 0, pwmap_fuses),
    pwmap_main("power well 3", DISP_PW_3, 2, 0x8000314000301ddcull, pwmap_pipe_b, pwmap_vga | pwmap_fuses),
    pwmap_ddi_io("DDI A IO", 0, pd::PORT_DDI_A_IO),
    pwmap_ddi_io("DDI B IO", 1, pd::PORT_DDI_B_IO),
    pwmap_ddi_io("DDI IO TC1", 3, pd::PORT_DDI_D_IO),
    pwmap_ddi_io("DDI IO TC2", 4, pd::PORT_DDI_E_IO),
    pwmap_aux("AUX A", 0, pwmap_domains(pd::AUX_A, pd::AUX_IO_A)),
    pwmap_aux("AUX B", 1, pwmap_domains(pd::AUX_B)),
    pwmap_aux("AUX USBC1", 3, pwmap_domains(pd::AUX_D)),
    pwmap_aux("AUX USBC2", 4, pwmap_domains(pd::AUX_E)),
    pwmap_main("power well 4", 0, 3, 0x8000000000001998ull, pwmap_pipe_c, pwmap_fuses),
    pwmap_main("power well 5", 0, 4,
               pwmap_domains(pd::PIPE_D, pd::PIPE_D_PANEL_FITTER, pd::TRANSCODER_D, pd::INIT), pwmap_pipe_d,
               pwmap_fuses),
};

// Has no power well 2 row, yet power well 3 keeps index 2, because the index picks the register
// bit. A lookup of DISP_PW_2 finds nothing in this table.
constexpr power_well_description pwmap_rkl_wells[] = {
    pwmap_always_on(),
    pwmap_main("power well 1", DISP_PW_1, 0, 0, 0, pwmap_pw1),
    pwmap_special("DC off", DISP_PW_DC_OFF, 0x880037c000300cccull, &dc_off_well_ops),
    pwmap_main("power well 3", DISP_PW_3, 2, 0x800031c000300cccull, pwmap_pipe_b, pwmap_vga | pwmap_fuses),
    pwmap_main("power well 4", 0, 3,
               pwmap_domains(pd::PIPE_C, pd::PIPE_C_PANEL_FITTER, pd::TRANSCODER_C, pd::INIT), pwmap_pipe_c,
               pwmap_fuses),
    pwmap_ddi_io("DDI A IO", 0, pd::PORT_DDI_A_IO),
    pwmap_ddi_io("DDI B IO", 1, pd::PORT_DDI_B_IO),
    pwmap_ddi_io("DDI IO TC1", 3, pd::PORT_DDI_D_IO),
    pwmap_ddi_io("DDI IO TC2", 4, pd::PORT_DDI_E_IO),
    pwmap_aux("AUX A", 0, pwmap_domains(pd::AUX_A, pd::AUX_IO_A)),
    pwmap_aux("AUX B", 1, pwmap_domains(pd::AUX_B)),
    pwmap_aux("AUX USBC1", 3, pwmap_domains(pd::AUX_D)),
    pwmap_aux("AUX USBC2", 4, pwmap_domains(pd::AUX_E)),
};

// Display version 12 (ALDERLAKE_S without the TC cold well).
constexpr power_well_description pwmap_tgl_wells[] = {
    pwmap_always_on(),
    pwmap_main("power well 1", DISP_PW_1, 0, 0, 0, pwmap_pw1),
    pwmap_special("DC off", DISP_PW_DC_OFF, 0x8bf3ffc003f01ddcull, &dc_off_well_ops),
    pwmap_main("power well 2", DISP_PW_2, 1, 0x83f3f1c003f05ddcull, 0, pwmap_fuses),
    pwmap_main("power well 3", DISP_PW_3, 2, 0x83f3f1c003f01ddcull, pwmap_pipe_b, pwmap_vga | pwmap_fuses),
    pwmap_ddi_io("DDI A IO", 0, pd::PORT_DDI_A_IO),
    pwmap_ddi_io("DDI B IO", 1, pd::PORT_DDI_B_IO),
    pwmap_ddi_io("DDI C IO", 2, pd::PORT_DDI_C_IO),
    pwmap_ddi_io("DDI IO TC1", 3, pd::PORT_DDI_D_IO),
    pwmap_ddi_io("DDI IO TC2", 4, pd::PORT_DDI_E_IO),
    pwmap_ddi_io("DDI IO TC3", 5, pd::PORT_DDI_F_IO),
    pwmap_ddi_io("DDI IO TC4", 6, pd::PORT_DDI_G_IO),
    pwmap_ddi_io("DDI IO TC5", 7, pd::PORT_DDI_H_IO),
    pwmap_ddi_io("DDI IO TC6", 8, pd::PORT_DDI_I_IO),
    pwmap_special("TC cold off", DISP_PW_TC_COLD_OFF, 0x43f3f00000000000ull, &tc_cold_off_well_ops),
    pwmap_aux("AUX A", 0, pwmap_domains(pd::AUX_A, pd::AUX_IO_A)),
    pwmap_aux("AUX B", 1, pwmap_domains(pd::AUX_B)),
    pwmap_aux("AUX C", 2, pwmap_domains(pd::AUX_C)),
    pwmap_aux("AUX USBC1", 3, pwmap_domains(pd::AUX_D)),
    pwmap_aux("AUX USBC2", 4, pwmap_domains(pd::AUX_E)),
    pwmap_aux("AUX USBC3", 5, pwmap_domains(pd::AUX_F)),
    pwmap_aux("AUX USBC4", 6, pwmap_domains(pd::AUX_G)),
    pwmap_aux("AUX USBC5", 7, pwmap_domains(pd::AUX_H)),
    pwmap_aux("AUX USBC6", 8, pwmap_domains(pd::AUX_I)),
    pwmap_aux("AUX TBT1", 9, pwmap_domains(pd::AUX_D_TBT), pwmap_tbt),
    pwmap_aux("AUX TBT2", 10, pwmap_domains(pd::AUX_E_TBT), pwmap_tbt),
    pwmap_aux("AUX TBT3", 11, pwmap_domains(pd::AUX_F_TBT), pwmap_tbt),
    pwmap_aux("AUX TBT4", 12, pwmap_domains(pd::AUX_G_TBT), pwmap_tbt),
    pwmap_aux("AUX TBT5", 13, pwmap_domains(pd::AUX_H_TBT), pwmap_tbt),
    pwmap_aux("AUX TBT6", 14, pwmap_domains(pd::AUX_I_TBT), pwmap_tbt),
    pwmap_main("power well 4", 0, 3, 0x8000000000001998ull, pwmap_pipe_c, pwmap_fuses),
    pwmap_main("power well 5", 0, 4,
               pwmap_domains(pd::PIPE_D, pd::PIPE_D_PANEL_FITTER, pd::TRANSCODER_D, pd::INIT), pwmap_pipe_d,
               pwmap_fuses),
};

// Display version 11.
constexpr power_well_description pwmap_icl_wells[] = {
    pwmap_always_on(),
    pwmap_main("power well 1", DISP_PW_1, 0, 0, 0, pwmap_pw1),
    pwmap_special("DC off", DISP_PW_DC_OFF, 0xa8787fc0007c4eccull, &dc_off_well_ops),
    pwmap_main("power well 2", DISP_PW_2, 1, 0x80787dc0007c4eccull, 0, pwmap_fuses),
    pwmap_main("power well 3", DISP_PW_3, 2, 0x80787dc0007c0eccull, pwmap_pipe_b, pwmap_vga | pwmap_fuses),
    pwmap_ddi_io("DDI A IO", 0, pd::PORT_DDI_A_IO),
    pwmap_ddi_io("DDI B IO", 1, pd::PORT_DDI_B_IO),
    pwmap_ddi_io("DDI C IO", 2, pd::PORT_DDI_C_IO),
    pwmap_ddi_io("DDI D IO", 3, pd::PORT_DDI_D_IO),
    pwmap_ddi_io("DDI E IO", 4, pd::PORT_DDI_E_IO),
    pwmap_ddi_io("DDI F IO", 5, pd::PORT_DDI_F_IO),
    pwmap_aux("AUX A", 0, pwmap_domains(pd::AUX_A, pd::AUX_IO_A)),
    pwmap_aux("AUX B", 1, pwmap_domains(pd::AUX_B)),
    pwmap_aux("AUX C TC1", 2, pwmap_domains(pd::AUX_C)),
    pwmap_aux("AUX D TC2", 3, pwmap_domains(pd::AUX_D)),
    pwmap_aux("AUX E TC3", 4, pwmap_domains(pd::AUX_E)),
    pwmap_aux("AUX F TC4", 5, pwmap_domains(pd::AUX_F)),
    pwmap_aux("AUX C TBT1", 8, pwmap_domains(pd::AUX_C_TBT), pwmap_tbt),
    pwmap_aux("AUX D TBT2", 9, pwmap_domains(pd::AUX_D_TBT), pwmap_tbt),
    pwmap_aux("AUX E TBT3", 10, pwmap_domains(pd::AUX_E_TBT), pwmap_tbt),
    pwmap_aux("AUX F TBT4", 11, pwmap_domains(pd::AUX_F_TBT), pwmap_tbt),
    pwmap_main("power well 4", 0, 3, pwmap_domains(pd::PIPE_C, pd::PIPE_C_PANEL_FITTER, pd::INIT), pwmap_pipe_c,
               pwmap_fuses),
};

// Wells 1 and 2 take the top indexes of the main set, the DDI IO wells 1 to 3 and the AUX wells 8
// to 10. The AUX rows go through pwmap_main because separate AUX registers start with display
// version 11. Each DPIO well has its own PHY: A on 1, B on 0, C on 2.
constexpr power_well_description pwmap_glk_wells[] = {
    pwmap_always_on(),
    pwmap_main("power well 1", DISP_PW_1, 14, 0, 0, pwmap_pw1),
    pwmap_special("DC off", DISP_PW_DC_OFF, 0x9c000fc0000c0eccull, &dc_off_well_ops),
    pwmap_main("power well 2", DISP_PW_2, 15, 0x80000dc0000c0eccull, pwmap_pipe_b | pwmap_pipe_c,
               pwmap_vga | pwmap_fuses),
    pwmap_special("dpio-common-a", BXT_DISP_PW_DPIO_CMN_A,
                  pwmap_domains(pd::PORT_DDI_A_LANES, pd::AUX_A, pd::INIT), &dpio_common_well_ops, 1),
    pwmap_special("dpio-common-b", VLV_DISP_PW_DPIO_CMN_BC,
                  pwmap_domains(pd::PORT_DDI_B_LANES, pd::AUX_B, pd::INIT), &dpio_common_well_ops, 0),
    pwmap_special("dpio-common-c", GLK_DISP_PW_DPIO_CMN_C,
                  pwmap_domains(pd::PORT_DDI_C_LANES, pd::AUX_C, pd::INIT), &dpio_common_well_ops, 2),
    pwmap_main("AUX A", 0, 8, pwmap_domains(pd::AUX_A, pd::AUX_IO_A, pd::INIT)),
    pwmap_main("AUX B", 0, 9, pwmap_domains(pd::AUX_B, pd::INIT)),
    pwmap_main("AUX C", 0, 10, pwmap_domains(pd::AUX_C, pd::INIT)),
    pwmap_main("DDI A IO power well", 0, 1, pwmap_domains(pd::PORT_DDI_A_IO)),
    pwmap_main("DDI B IO power well", 0, 2, pwmap_domains(pd::PORT_DDI_B_IO)),
    pwmap_main("DDI C IO power well", 0, 3, pwmap_domains(pd::PORT_DDI_C_IO)),
};

// Ports B and C share PHY 0 and one common well, so a lane or AUX reference on either port holds
// it for both. Its id recurs in other tables; ids identify a well only within one table.
constexpr power_well_description pwmap_bxt_wells[] = {
    pwmap_always_on(),
    pwmap_main("power well 1", DISP_PW_1, 14, 0, 0, pwmap_pw1),
    pwmap_special("DC off", DISP_PW_DC_OFF, 0x9c000fc0000c0eccull, &dc_off_well_ops),
    pwmap_main("power well 2", DISP_PW_2, 15, 0x80000dc0000c0eccull, pwmap_pipe_b | pwmap_pipe_c,
               pwmap_vga | pwmap_fuses),
    pwmap_special("dpio-common-a", BXT_DISP_PW_DPIO_CMN_A,
                  pwmap_domains(pd::PORT_DDI_A_LANES, pd::AUX_A, pd::INIT), &dpio_common_well_ops, 1),
    pwmap_special("dpio-common-bc", VLV_DISP_PW_DPIO_CMN_BC,
                  pwmap_domains(pd::PORT_DDI_B_LANES, pd::PORT_DDI_C_LANES, pd::AUX_B, pd::AUX_C, pd::INIT),
                  &dpio_common_well_ops, 0),
};

// Display version 9: SKYLAKE, KABYLAKE, COFFEELAKE, COMETLAKE.
constexpr power_well_description pwmap_skl_wells[] = {
    pwmap_always_on(),
    pwmap_main("power well 1", DISP_PW_1, 14, 0, 0, pwmap_pw1),
    pwmap_main("MISC IO power well", SKL_DISP_PW_MISC_IO, 0, 0, 0, pwmap_always_on_flag),
    pwmap_special("DC off", DISP_PW_DC_OFF, 0x98001fc0003c0eccull, &dc_off_well_ops),
    pwmap_main("power well 2", DISP_PW_2, 15, 0x80001dc0003c0eccull, pwmap_pipe_b | pwmap_pipe_c,
               pwmap_vga | pwmap_fuses),
    pwmap_main("DDI A/E IO power well", 0, 1, pwmap_domains(pd::PORT_DDI_A_IO, pd::PORT_DDI_E_IO, pd::INIT)),
    pwmap_main("DDI B IO power well", 0, 2, pwmap_domains(pd::PORT_DDI_B_IO, pd::INIT)),
    pwmap_main("DDI C IO power well", 0, 3, pwmap_domains(pd::PORT_DDI_C_IO, pd::INIT)),
    pwmap_main("DDI D IO power well", 0, 4, pwmap_domains(pd::PORT_DDI_D_IO, pd::INIT)),
};

// The PHY wells both pass phy 0 and differ by id and Punit index. In the Punit power-gate
// registers, index 5 means mask 3 << 10 = 0xc00 and index 12 means 3 << 24 = 0x3000000.
constexpr power_well_description pwmap_chv_wells[] = {
    pwmap_always_on(),
    pwmap_special("display", 0, 0x84001dc8001c0eefull, &chv_pipe_well_ops),
    pwmap_special("dpio-common-bc", VLV_DISP_PW_DPIO_CMN_BC,
                  pwmap_domains(pd::PORT_DDI_B_LANES, pd::PORT_DDI_C_LANES, pd::AUX_B, pd::AUX_C, pd::INIT),
                  &chv_dpio_common_well_ops, 0, 5),
    pwmap_special("dpio-common-d", CHV_DISP_PW_DPIO_CMN_D,
                  pwmap_domains(pd::PORT_DDI_D_LANES, pd::AUX_D, pd::INIT), &chv_dpio_common_well_ops, 0, 12),
};

// Shared by the four TX lane wells, so a reference to any of these domains asks for all of them,
// whichever lanes the port uses.
constexpr u64 pwmap_vlv_tx_domains =
    pwmap_domains(pd::PORT_DDI_B_LANES, pd::PORT_DDI_C_LANES, pd::AUX_B, pd::AUX_C, pd::INIT);

// The lane wells use Punit indexes 6 to 9, whose two-bit masks run from 3 << 12 to 3 << 18.
// Display comes first and dpio-common last; a new row has to respect that power-up order.
constexpr power_well_description pwmap_vlv_wells[] = {
    pwmap_always_on(),
    pwmap_special("display", VLV_DISP_PW_DISPLAY, 0x84000dd8000c0667ull, &vlv_display_well_ops, 0, 3),
    pwmap_special("dpio-tx-b-01", 0, pwmap_vlv_tx_domains, &vlv_dpio_tx_well_ops, 0, 6),
    pwmap_special("dpio-tx-b-23", 0, pwmap_vlv_tx_domains, &vlv_dpio_tx_well_ops, 0, 7),
    pwmap_special("dpio-tx-c-01", 0, pwmap_vlv_tx_domains, &vlv_dpio_tx_well_ops, 0, 8),
    pwmap_special("dpio-tx-c-23", 0, pwmap_vlv_tx_domains, &vlv_dpio_tx_well_ops, 0, 9),
    pwmap_special("dpio-common", VLV_DISP_PW_DPIO_CMN_BC, 0x80000c10000c0000ull, &vlv_dpio_common_well_ops, 0,
                  5),
};

// Index 15 puts the request at bit 31 and the state at bit 30. No fuse flag is passed, so
// wait_fuses stays false.
constexpr power_well_description pwmap_bdw_wells[] = {
    pwmap_always_on(),
    pwmap_main("display", HSW_DISP_PW_DISPLAY, 15, 0x800001d0001c0eccull, pwmap_pipe_b | pwmap_pipe_c, pwmap_vga),
};

// Uses the same register bits as the BROADWELL row, but the domain mask has one more bit, 0x20,
// and there are no interrupt pipes, so the two tables can't be merged.
constexpr power_well_description pwmap_hsw_wells[] = {
    pwmap_always_on(),
    pwmap_main("display", HSW_DISP_PW_DISPLAY, 15, 0x800001d0001c0eecull, 0, pwmap_vga),
};

constexpr power_well_description pwmap_i830_wells[] = {
    pwmap_always_on(),
    pwmap_special("pipes", 0, 0x8000000000000666ull, &i830_pipes_well_ops),
};

constexpr power_well_description pwmap_other_wells[] = {
    pwmap_always_on(),
};

// A row added or lost breaks the build until the count is changed too. Here 8 rows up to power
// well D, 9 DDI IO, 9 AUX and 4 TBT rows make 30. Row order is not checked.
static_assert(sizeof(pwmap_xelpd_wells) / sizeof(pwmap_xelpd_wells[0]) == 30);
static_assert(sizeof(pwmap_dg1_wells) / sizeof(pwmap_dg1_wells[0]) == 15);
static_assert(sizeof(pwmap_rkl_wells) / sizeof(pwmap_rkl_wells[0]) == 13);
static_assert(sizeof(pwmap_tgl_wells) / sizeof(pwmap_tgl_wells[0]) == 32);
static_assert(sizeof(pwmap_icl_wells) / sizeof(pwmap_icl_wells[0]) == 22);
static_assert(sizeof(pwmap_glk_wells) / sizeof(pwmap_glk_wells[0]) == 13);
static_assert(sizeof(pwmap_skl_wells) / sizeof(pwmap_skl_wells[0]) == 9);

// Taking the array by reference lets N be deduced, so the count follows the table. The pointer
// stays valid after return because the tables have static storage. Bit n of skip_ids stands for
// well id n.
template <usize N>
constexpr power_well_table pwmap_table(const power_well_description (&wells)[N], u64 skip_ids = 0)
{
    return {wells, static_cast<int>(N), skip_ids};
}

}  // namespace

// First match wins.
power_well_table intel_power_well_table_of(const vyra_device* dev)
{
    // Null rows and count 0: callers must go by the count before touching a row. Unlike the last
    // fallback, there is not even an always-on well.
    if (!HAS_DISPLAY(dev))
        return {nullptr, 0, 0};
    if (DISPLAY_VER(dev) >= 13)
        return pwmap_table(pwmap_xelpd_wells);
    // This test and the next two must stay above the version 12 one. These platforms have version
    // 12 displays too and would otherwise get the general table with a different set of wells.
    if (IS_PLATFORM(dev, INTEL_DG1))
        return pwmap_table(pwmap_dg1_wells);
    // Shares the version 12 table and marks one id to be left out. The count is still 32, so
    // whoever walks the rows has to test each id against skip_ids.
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_S))
        return pwmap_table(pwmap_tgl_wells, 1ull << DISP_PW_TC_COLD_OFF);
    if (IS_PLATFORM(dev, INTEL_ROCKETLAKE))
        return pwmap_table(pwmap_rkl_wells);
    if (DISPLAY_VER(dev) == 12)
        return pwmap_table(pwmap_tgl_wells);
    if (DISPLAY_VER(dev) == 11)
        return pwmap_table(pwmap_icl_wells);
    if (IS_PLATFORM(dev, INTEL_GEMINILAKE))
        return pwmap_table(pwmap_glk_wells);
    // BROXTON has a version 9 display as well, so it must be caught before the version 9 test
    // below.
    if (IS_PLATFORM(dev, INTEL_BROXTON))
        return pwmap_table(pwmap_bxt_wells);
    if (DISPLAY_VER(dev) == 9)
        return pwmap_table(pwmap_skl_wells);
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        return pwmap_table(pwmap_chv_wells);
    if (IS_PLATFORM(dev, INTEL_BROADWELL))
        return pwmap_table(pwmap_bdw_wells);
    if (IS_PLATFORM(dev, INTEL_HASWELL))
        return pwmap_table(pwmap_hsw_wells);
    if (IS_PLATFORM(dev, INTEL_VALLEYVIEW))
        return pwmap_table(pwmap_vlv_wells);
    if (IS_PLATFORM(dev, INTEL_I830))
        return pwmap_table(pwmap_i830_wells);
    // Whatever matched nothing above gets the single always-on row, so its domains are still
    // served by a well.
    return pwmap_table(pwmap_other_wells);
}

}  // namespace vmod
