// The LPE audio bridge: the child device, its interrupt and the per-port
// audio state it reads.
#include "drivers/gpu/drm/vyra/display/intel_lpe_audio.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_lpe_audio_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"

#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/interrupt.h>
#include <vantu/ioport.h>
#include <vantu/pci.h>
#include <vantu/pci_ids.h>
#include <vantu/ratelimit.h>
#include <vantu/shims.h>
#include <vantu/slab.h>
#include <vantu/sched.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// An HD-audio controller on the bus takes the audio instead.
constexpr pci_id_row lpe_hda_ids[] = {
    {pci_vendor_intel, lpe_hda_vlv_device, pci_any_id, pci_any_id, 0, 0, 0, 0},
    {pci_vendor_intel, lpe_hda_chv_device, pci_any_id, pci_any_id, 0, 0, 0, 0},
    {},
};

// Masking and unmasking touch no hardware: the chip needs both hooks, but these leave the
// interrupt state as it is.
void lpe_irq_mask_nop(void*) {}
void lpe_irq_unmask_nop(void*) {}

struct lpe_irq_chip_ops {
    const char* name;
    void (*mask)(void* data);
    void (*unmask)(void* data);
};
constexpr lpe_irq_chip_ops lpe_irq_chip = {"hdmi_lpe_audio_irqchip", lpe_irq_mask_nop, lpe_irq_unmask_nop};

void lpe_audio_flow(void*) {}

ratelimit_window lpe_irq_window = ratelimit_default_window;

platform_device* lpe_audio_platdev_create(vyra_device* dev)
{
    // Builds the child device from values already in dev, so lpe_audio_irq must be stored before
    // the call. The caller gets either a device or an error pointer, not null, and has to test
    // with IS_ERR.
    zuv_pci_dev* pdev = dev->pdev;
    // Zeroed memory leaves notify_audio_lpe null, which the ELD notifier takes as no listener yet.
    auto* pdata = static_cast<intel_hdmi_lpe_audio_pdata*>(kzalloc(sizeof(intel_hdmi_lpe_audio_pdata), ALLOC_KERNEL));
    if (!pdata)
        return static_cast<platform_device*>(ERR_PTR(-ENOMEM));
    // The port array has three records on both platforms; this count tells the audio driver how
    // many to use.
    pdata->num_ports = IS_PLATFORM(dev, INTEL_CHERRYVIEW) ? 3 : 2;
    // One pipe per set bit: a mask of 0b111 gives 3.
    pdata->num_pipes = popcount16(INTEL_INFO(dev)->pipe_mask);
    // The zero left by kzalloc would read as a valid pipe number, so audio off has to be written
    // explicitly.
    for (intel_hdmi_lpe_audio_port_pdata& port : pdata->port)
        port.pipe = -1;

    u32 irq = static_cast<u32>(dev->audio.lpe_audio_irq);
    u32 bar0 = pci_resource_start(pdev, 0);
    io_resource res[2] = {};
    res[0] = {irq, irq, "hdmi-lpe-audio-irq", ioresource_irq, 0, nullptr, nullptr, nullptr};
    // Resource ends are inclusive, hence the minus one: the window runs from BAR 0 + 0x1e5000 to
    // BAR 0 + 0x1e5fff.
    res[1] = {bar0 + lpe_mmio_offset, bar0 + lpe_mmio_offset + lpe_mmio_size - 1, "hdmi-lpe-audio-mmio",
              ioresource_mem, 0, nullptr, nullptr, nullptr};
    platform_device_info info = {};
    info.parent = &pdev->dev;
    info.name = "hdmi-lpe-audio";
    info.id = -1;
    info.res = res;
    info.num_res = 2;
    info.data = pdata;
    info.size_data = sizeof(*pdata);
    info.dma_mask = 0xffffffffull;

    platform_device* platdev = platform_device_register_stub(&info);
    // The registration copied the data.
    kfree(pdata);
    if (IS_ERR(platdev))
        dev_print_err(&pdev->dev, "[drm] *ERROR* Failed to allocate LPE audio platform device\n");
    return platdev;
}

}  // namespace

// Works in dependency order: interrupt descriptor, its handler and chip data, then the child
// device that is told the interrupt number. A failure jumps to the label that undoes what exists
// so far. The -ENODEV exit comes before anything is allocated or any audio field is changed.
int intel_lpe_audio_setup(vyra_device* dev)
{
    if (!IS_VLV_OR_CHV(dev) || pci_any_device_matches(lpe_hda_ids))
        return -ENODEV;
    zuv_device* pci_dev = &dev->pdev->dev;
    dev_print_info(pci_dev, "[drm] HDaudio controller not detected, using LPE audio instead\n");

    int err;
    int irq = irq_desc_alloc_stub(-1, 0, 1, -1);
    if (irq < 0) {
        err = irq;
        dev_print_err(pci_dev, "[drm] *ERROR* Failed to allocate IRQ desc: %d\n", err);
        goto err;
    }
    // Stored now because lpe_audio_platdev_create reads it for the interrupt resource.
    dev->audio.lpe_audio_irq = irq;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "irq = %d\n", irq);
    vyra_warn_on(dev, !intel_irqs_enabled(dev), "drm_WARN_ON(!intel_irqs_enabled(dev_priv))");
    irq_chip_handler_set_nop(static_cast<u32>(irq), &lpe_irq_chip, lpe_audio_flow, "hdmi_lpe_audio_irq_handler");
    err = irq_chip_data_set_stub(static_cast<u32>(irq), dev);
    if (err) {
        dev_print_err(pci_dev, "[drm] *ERROR* Failed to initialize irqchip for lpe audio: %d\n", err);
        goto err_free_desc;
    }

    {
        // The enclosing block limits the scope of platdev; without it the earlier goto statements
        // would jump over its initialization, which C++ rejects.
        platform_device* platdev = lpe_audio_platdev_create(dev);
        if (IS_ERR(platdev)) {
            err = static_cast<int>(PTR_ERR(platdev));
            dev_print_err(pci_dev, "[drm] *ERROR* Failed to create lpe audio platform device: %d\n", err);
            goto err_free_desc;
        }
        // From here the non-null pointer marks the bridge as present; teardown, the interrupt
        // handler and the ELD notifier all test it.
        dev->audio.lpe_audio_device = platdev;
    }
    intel_de_write(dev, lpe_chicken, lpe_chicken_debug_enable);
    return 0;

// Falls through to err, so a late failure frees the descriptor and also resets the fields.
err_free_desc:
    irq_desc_free_nop(static_cast<u32>(irq), 1);
err:
    dev->audio.lpe_audio_irq = -1;
    dev->audio.lpe_audio_device = nullptr;
    dev_print_err(pci_dev, "[drm] *ERROR* failed to setup LPE Audio bridge\n");
    return err;
}

// Clearing the pointer at the end makes a second call, or a call after a failed setup, return at
// once. The device goes before the interrupt descriptor because its resources name that interrupt.
void intel_lpe_audio_teardown(vyra_device* dev)
{
    if (!dev->audio.lpe_audio_device)
        return;
    platform_device_unregister_nop(dev->audio.lpe_audio_device);
    irq_desc_free_nop(static_cast<u32>(dev->audio.lpe_audio_irq), 1);
    dev->audio.lpe_audio_irq = -1;
    dev->audio.lpe_audio_device = nullptr;
}

void intel_lpe_audio_irq_handler(vyra_device* dev)
{
    if (!dev->audio.lpe_audio_device)
        return;
    int err = irq_desc_dispatch_stub(static_cast<u32>(dev->audio.lpe_audio_irq));
    // The limiter is consulted only after a failure, so good interrupts do not use up its
    // allowance.
    if (err && ratelimit_allow(&lpe_irq_window, "intel_lpe_audio_irq_handler"))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* error handling LPE audio irq: %d\n", err);
}

void intel_lpe_audio_eld_notify(vyra_device* dev, int pipe, int port, const void* eld, int link_rate, bool dp_output)
{
    platform_device* platdev = dev->audio.lpe_audio_device;
    if (!platdev)
        return;
    // Records exist for ports B to D only.
    if (port < PORT_B || port > PORT_D)
        return;
    auto* pdata = static_cast<intel_hdmi_lpe_audio_pdata*>(platdev->platform_data);
    // Port B maps to record 0, C to 1 and D to 2; the same index selects the port register.
    int index = port - PORT_B;
    intel_hdmi_lpe_audio_port_pdata* ppdata = &pdata->port[index];

    // Held to the end of the function, so the record, the register's read-modify-write and the
    // callback form one section with interrupts off. The callback therefore must not sleep.
    irq_lock_guard irq_off;
    u32 audio_enable = intel_de_read(dev, lpe_port_reg(index));
    if (eld) {
        // Copies the full 128 bytes whatever the ELD's own length, so the caller's buffer must be
        // at least that large.
        memcpy(ppdata->eld, eld, LPE_AUDIO_ELD_BYTES);
        ppdata->pipe = pipe;
        ppdata->ls_clock = link_rate;
        ppdata->dp_output = dp_output;
        // Clears bit 1 and keeps the rest: 0x3 read back is written as 0x1.
        intel_de_write(dev, lpe_port_reg(index), audio_enable & ~lpe_amp_mute);
    } else {
        memset(ppdata->eld, 0, LPE_AUDIO_ELD_BYTES);
        ppdata->pipe = -1;
        ppdata->ls_clock = 0;
        ppdata->dp_output = false;
        intel_de_write(dev, lpe_port_reg(index), audio_enable | lpe_amp_mute);
    }
    // Comes last so that the listener finds the new record and mute state in place.
    if (pdata->notify_audio_lpe)
        pdata->notify_audio_lpe(platdev, index);
}

}  // namespace vmod
