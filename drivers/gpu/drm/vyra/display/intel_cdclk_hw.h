// The CD clock's per-platform routines, which the hook selection puts into
// the display hook table: the readouts (slot read_cdclk) and the
// programming (slot set_cdclk). Only the CD clock code calls them directly.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"

namespace vmod {

// Readouts: they write only the fields their platform knows.
template <u32 Khz>
void fixed_cdclk_read(vyra_device*, cdclk_config* out)
{
    out->cdclk = Khz;
}
void i85x_cdclk_read(vyra_device* dev, cdclk_config* out);
void vyragm_cdclk_read(vyra_device* dev, cdclk_config* out);
void i945gm_cdclk_read(vyra_device* dev, cdclk_config* out);
void pnv_cdclk_read(vyra_device* dev, cdclk_config* out);
void i965gm_cdclk_read(vyra_device* dev, cdclk_config* out);
void g33_cdclk_read(vyra_device* dev, cdclk_config* out);
void gm45_cdclk_read(vyra_device* dev, cdclk_config* out);
void vlv_cdclk_read(vyra_device* dev, cdclk_config* out);
void hsw_cdclk_read(vyra_device* dev, cdclk_config* out);
void bdw_cdclk_read(vyra_device* dev, cdclk_config* out);
void skl_cdclk_read(vyra_device* dev, cdclk_config* out);
void bxt_cdclk_read(vyra_device* dev, cdclk_config* out);

// Programming.
void bxt_cdclk_set(vyra_device* dev, const cdclk_config* config, pipe pipe);
void skl_cdclk_set(vyra_device* dev, const cdclk_config* config, pipe pipe);
void bdw_cdclk_set(vyra_device* dev, const cdclk_config* config, pipe pipe);
void vlv_cdclk_set(vyra_device* dev, const cdclk_config* config, pipe pipe);
void chv_cdclk_set(vyra_device* dev, const cdclk_config* config, pipe pipe);

// Display version 9: the voltage level of a frequency.
u8 skl_cdclk_voltage_level(int cdclk);
// CD clock control's frequency field for cdclk.
constexpr u32 cdclk_freq_decimal(u32 cdclk) { return (cdclk - 1000 + 250) / 500; }

}  // namespace vmod
