// What the interrupt tests share: a device brought up as the load does up
// to the interrupt installation (PCH, power domains with the INIT
// reference, CRTCs, the interrupt set-up), the installation itself, and
// the register trace of the simulated GPU.
#pragma once

#include "display_support.h"

#include "gpu/gpu.h"
#include "host/machines.h"
#include "host/pci.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"

#include <drm/drm_encoder.h>
#include <drm/drm_vblank.h>
#include <vantu/delay.h>
#include <vantu/wait.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vantu/workqueue.h>
#include <vector>

namespace irq_test {

using vmod::u16;
using vmod::u32;
using vmod::u64;

// A small PC with the GPU of this id and its PCH's ISA bridge.
inline sim::machine_config pc_with_pch(u16 gpu, u16 isa_bridge, u16 host_bridge = 0x0100)
{
    sim::machine_config c = vyra_test::pc_with(vyra_test::gpu_of(gpu), host_bridge);
    if (isa_bridge)
        c.pci.push_back(sim::make_isa_bridge(isa_bridge));
    return c;
}

inline sim::machine_config named(const char* name) { return *sim::named_machine(name); }

// The load's steps before the interrupt installation that it depends on:
// the PCH, the power domains with the display wells on under the INIT
// reference; then the interrupt set-up and, unless `attach` is false, the
// installation.
inline void irq_install(vmod::vyra_device* dev, bool attach = true)
{
    dev->drm.dev = &dev->pdev->dev;
    vmod::intel_pch_probe(dev);
    EXPECT_EQ(vmod::intel_power_domains_init(dev), 0);
    vyra_test::display_power_init_hw(dev);
    vmod::intel_irq_setup(dev);
    if (attach)
        EXPECT_EQ(vmod::intel_irq_attach(dev), 0);
}

inline void irq_uninstall(vmod::vyra_device* dev)
{
    vmod::intel_irq_detach(dev);
    vmod::intel_irq_teardown(dev);
    vmod::intel_power_domains_cleanup(dev);
}

// Inside a machine thread with the DRM core started: the device with its
// CRTCs as the load leaves it, its interrupts installed unless `attach` is
// false. Null after a failed assertion.
inline vmod::vyra_device* irq_device_up(bool attach = true)
{
    vmod::vyra_device* dev = display_test::new_display_device();
    if (!dev)
        return nullptr;
    display_test::create_crtcs(dev);
    irq_install(dev, attach);
    return dev;
}

inline void irq_device_down(vmod::vyra_device* dev)
{
    irq_uninstall(dev);
    display_test::release_display_device();
}

// An encoder on each pin of the mask, as the outputs' set-up creates them.
inline void add_encoders_on_pins(vmod::vyra_device* dev, u32 pins)
{
    static const vmod::drm_kms_encoder_funcs funcs{};
    for (int pin = 1; pin < vmod::HPD_NUM_PINS; pin++) {
        if (!(pins & (1u << pin)))
            continue;
        void* rec = vmod::drmm_encoder_new(&dev->drm, sizeof(vmod::intel_encoder), offsetof(vmod::intel_encoder, base),
                                           &funcs, vmod::DRM_MODE_ENCODER_TMDS, "pin %d", pin);
        ASSERT_FALSE(vmod::IS_ERR(rec));
        static_cast<vmod::intel_encoder*>(rec)->hpd_pin = pin;
    }
}

// A DDI port on A whose sink reported PSR, its PSR registers on
// transcoder t (the port's own set-up is not run, so it has no panel power
// sequencer to take down).
inline vmod::intel_dp* add_psr_output(vmod::vyra_device* dev, vmod::transcoder t)
{
    auto* dig_port = static_cast<vmod::digital_port*>(vmod::kzalloc(sizeof(vmod::digital_port), vmod::ALLOC_KERNEL));
    EXPECT_EQ(vmod::drm_encoder_setup(&dev->drm, &dig_port->encoder.base, &vmod::intel_ddi_encoder_funcs,
                                      vmod::DRM_MODE_ENCODER_TMDS, "psr"),
              0);
    dig_port->encoder.type = vmod::INTEL_OUTPUT_DP;
    dig_port->encoder.port = vmod::PORT_A;
    vmod::intel_dp* dp = &dig_port->dp;
    dp->output_reg = 1;
    vmod::intel_psr_init(dp);
    dp->psr.sink_support = true;
    dp->psr.transcoder = t;
    return dp;
}

// Compression initialised as on a device whose stolen memory is set up.
inline void irq_fbc_init(vmod::vyra_device* dev)
{
    bool stolen = dev->mm.stolen_ready;
    dev->mm.stolen_ready = true;
    vmod::intel_fbc_init(dev);
    dev->mm.stolen_ready = stolen;
}

// Compression is made the owner of pipe A (without compressing) so that an
// underrun handed to it shows: it latches compression off.
inline void irq_fbc_owns_pipe_a(vmod::vyra_device* dev, bool own)
{
    if (own)
        irq_fbc_init(dev);
    if (INTEL_INFO(dev)->display.has_fbc)
        dev->fbc.crtc = own ? dev->display_core.pipe_to_crtc[vmod::PIPE_A] : nullptr;
}
// Whether an underrun reached compression (queued work included).
inline bool irq_fbc_saw_underrun(vmod::vyra_device* dev)
{
    vmod::workqueue_wait_idle(vmod::system_wq);
    const char* why = vmod::intel_fbc_inactive_reason(dev);
    return why && std::string(why) == "FIFO underrun";
}

// Counts the wake-ups of a wait queue (the GMBUS and AUX waiters', a
// CRTC's vblank waiters') while it is added.
struct wake_counter {
    vmod::waitq_entry entry{};
    vmod::waitq_head* queue = nullptr;
    int wakes = 0;

    static int on_wake(vmod::waitq_entry* e, vmod::u32, int, void*)
    {
        wake_counter* self = vmod::container_of(e, &wake_counter::entry);
        self->wakes++;
        return 0;
    }
    void add(vmod::waitq_head* q)
    {
        queue = q;
        vmod::list_init(&entry.entry);
        entry.func = on_wake;
        vmod::wait_queue_entry_add(q, &entry);
    }
    void remove()
    {
        if (queue)
            vmod::wait_queue_entry_remove(queue, &entry);
        queue = nullptr;
    }
};

class IrqTest : public display_test::DisplayTest {
protected:
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
    // A register as the driver would read it (banks answer through their block).
    u32 reg(u32 offset) { return static_cast<u32>(gpu().regs().read(offset, 4)); }

    // Writes of the trace from index `from` on.
    std::vector<sim::gpu::reg_access> writes_since(size_t from)
    {
        std::vector<sim::gpu::reg_access> out;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].write)
                out.push_back(t[i]);
        return out;
    }
    size_t trace_size() { return gpu().regs().trace().size(); }

    // Lets the line's handler and the polling thread run for a few ticks.
    static void let_handlers_run() { vmod::msleep(30); }

    // body runs on the installed device (or the device right before the
    // installation); the interrupts go with the device after it.
    void run_installed(const std::function<void(vmod::vyra_device*)>& body, bool attach = true, u32 debug_mask = 0)
    {
        run_display(
            [&] {
                gpu().regs().record_trace(true);
                vmod::vyra_device* dev = irq_device_up(attach);
                ASSERT_NE(dev, nullptr);
                irq_fbc_owns_pipe_a(dev, true);
                if (!testing::Test::HasFatalFailure())
                    with_intel_rpm(&dev->runtime_pm) body(dev);
                irq_fbc_owns_pipe_a(dev, false);
                irq_device_down(dev);
            },
            debug_mask);
    }
};

}  // namespace irq_test
