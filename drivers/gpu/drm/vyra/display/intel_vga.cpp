// The legacy VGA plane.
#include "drivers/gpu/drm/vyra/display/intel_vga.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_vga_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/cpu.h>
#include <vantu/delay.h>

namespace vmod {

namespace {

// Every plane-off path goes through one control register, picked by platform and display version.
// The paths nest: the powered variant holds a VGA power reference around the checked one, which
// logs and calls the plain one. The disable bit is read first, so a repeat call writes nothing.
display_vga_reg vga_control_reg(const vyra_device* dev)
{
    if (IS_VLV_OR_CHV(dev))
        return VLV_VGACNTRL;
    if (DISPLAY_VER(dev) < 5)
        return VGACNTRL_GMCH;
    return CPU_VGACNTRL;
}

}  // namespace

void intel_vga_plane_off(vyra_device* dev)
{
    display_vga_reg reg = vga_control_reg(dev);
    if (intel_de_read(dev, reg) & VGA_DISP_DISABLE)
        return;
    // The index port selects SR01 for the data port; the read-modify-write then keeps its other
    // bits.
    cpu_outb(VGA_SEQ_INDEX, VGA_SR01);
    u8 sr01 = cpu_inb(VGA_SEQ_DATA);
    cpu_outb(VGA_SEQ_DATA, static_cast<u8>(sr01 | VGA_SR01_SCREEN_OFF));
    udelay_us(300);
    intel_de_write(dev, reg, VGA_DISP_DISABLE);
    intel_de_posting_read(dev, reg);
}

void intel_vga_plane_off_if_enabled(vyra_device* dev)
{
    if (intel_de_read(dev, vga_control_reg(dev)) & VGA_DISP_DISABLE)
        return;
    drm_debug_print(DRM_DBG_CAT_KMS, "Something enabled VGA plane, disabling it\n");
    intel_vga_plane_off(dev);
}

void intel_vga_plane_off_if_powered(vyra_device* dev)
{
    // Takes a reference only if the domain is already on, so this check never powers it up.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, power_domain::VGA);
    if (!wakeref)
        return;
    intel_vga_plane_off_if_enabled(dev);
    intel_display_power_release(dev, power_domain::VGA, wakeref);
}

void intel_vga_decode_rearm(vyra_device*)
{
    // Reads and writes use different ports for this register; its value stays the same.
    cpu_outb(VGA_MISC_OUT_WRITE, cpu_inb(VGA_MISC_OUT_READ));
}

int intel_vga_client_register(vyra_device*) { return 0; }
void intel_vga_client_unregister(vyra_device*) {}

}  // namespace vmod
