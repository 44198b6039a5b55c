// The LPE audio bridge on VALLEYVIEW: this host refuses the interrupt
// descriptor, so the set-up fails with its messages and leaves nothing
// behind (the audio falls back to the HD-audio component); where LPE audio
// does not apply nothing is logged; and with a device (as a host that can
// create one would give it) the ELD notification fills the record of ports
// B to D and ignores any other port.
#include "display_support.h"

#include "gpu/gpu.h"

#include "drivers/gpu/drm/vyra/display/intel_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_lpe_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"

#include <vantu/device.h>
#include <vantu/errno.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

using namespace vmod;
using namespace display_test;

namespace {

constexpr u32 lpe_chicken = 0x1e2f38;
constexpr u32 lpe_port_regs[] = {0x1e2f20, 0x1e2f30, 0x1e2f34};

template <u16 Device>
class LpeAudioOn : public DisplayTest {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(Device)); }
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }

    void with_device(const std::function<void(vyra_device*)>& body)
    {
        run_display(
            [&] {
                vyra_device* dev = new_display_device();
                ASSERT_NE(dev, nullptr);
                intel_audio_init(dev);
                with_intel_rpm(&dev->runtime_pm) body(dev);
                release_display_device();
            },
            DRM_DBG_CAT_DRIVER | DRM_DBG_CAT_KMS);
    }

    // Writes to an offset from trace entry `from` on, and the last value.
    u32 writes_to(u32 offset, size_t from = 0)
    {
        u32 n = 0;
        const auto& trace = gpu().regs().trace();
        for (size_t i = from; i < trace.size(); i++)
            n += trace[i].write && trace[i].offset == offset;
        return n;
    }
    u32 last_write(u32 offset)
    {
        u32 v = 0;
        for (const auto& t : gpu().regs().trace())
            if (t.write && t.offset == offset)
                v = static_cast<u32>(t.value);
        return v;
    }
};

class VlvLpeAudio : public LpeAudioOn<0x0f31> {};

TEST_F(VlvLpeAudio, SetupFailsCleanlyWhenTheHostRefusesTheInterruptDescriptor)
{
    with_device([&](vyra_device* dev) {
        gpu().regs().record_trace(true, true);
        EXPECT_EQ(intel_lpe_audio_setup(dev), -ENOMEM);
        EXPECT_EQ(dev->audio.lpe_audio_irq, -1);
        EXPECT_EQ(dev->audio.lpe_audio_device, nullptr);
        EXPECT_EQ(writes_to(lpe_chicken), 0u) << "the debug enable is only written for a device";
        const std::string b = board();
        size_t at = 0;
        for (const char* line : {"HDaudio controller not detected, using LPE audio instead",
                                 "*ERROR* Failed to allocate IRQ desc: -12", "*ERROR* failed to setup LPE Audio bridge"}) {
            at = b.find(line, at);
            ASSERT_NE(at, std::string::npos) << line << " in order in\n" << b;
        }

        // Nothing is left to forward to or to tell.
        intel_lpe_audio_irq_handler(dev);
        const u8 eld[LPE_AUDIO_ELD_BYTES] = {0x10};
        intel_lpe_audio_eld_notify(dev, 0, PORT_B, eld, 270000, true);
        EXPECT_EQ(writes_to(lpe_port_regs[0]), 0u);
        EXPECT_FALSE(board_has("error handling LPE audio irq")) << board();

        // The audio set-up goes on with the HD-audio component instead.
        intel_audio_component_setup(dev);
        EXPECT_FALSE(dev->audio.lpe_present);
        EXPECT_TRUE(dev->audio.component_registered);
        intel_audio_component_teardown(dev);
        EXPECT_FALSE(dev->audio.component_registered);
    });
}

class KblLpeAudio : public LpeAudioOn<0x5916> {};

TEST_F(KblLpeAudio, OtherPlatformsAreRefusedSilently)
{
    with_device([&](vyra_device* dev) {
        EXPECT_EQ(intel_lpe_audio_setup(dev), -ENODEV);
        EXPECT_FALSE(board_has("LPE")) << board();
        EXPECT_EQ(dev->audio.lpe_audio_irq, -1);
    });
}

int lpe_told_port = -2;
void lpe_told(platform_device*, int port) { lpe_told_port = port; }

TEST_F(VlvLpeAudio, EldNotificationsReachPortsBToDAndIgnoreOthers)
{
    struct notify_case {
        int port;
        int record;  // -1: ignored
    };
    const notify_case cases[] = {{PORT_A, -1}, {PORT_B, 0}, {PORT_C, 1}, {PORT_D, 2}, {PORT_E, -1}};
    with_device([&](vyra_device* dev) {
        for (const notify_case& c : cases) {
            SCOPED_TRACE(c.port);
            // Heap records, so that a write outside them is caught.
            auto* pdata = new intel_hdmi_lpe_audio_pdata{};
            pdata->notify_audio_lpe = lpe_told;
            for (auto& p : pdata->port)
                p.pipe = -1;
            auto* platdev = new platform_device{};
            platdev->platform_data = pdata;
            dev->audio.lpe_audio_device = platdev;
            lpe_told_port = -2;
            gpu().regs().record_trace(true, true);
            size_t from = gpu().regs().trace().size();

            u8 eld[LPE_AUDIO_ELD_BYTES];
            std::memset(eld, 0x5a, sizeof(eld));
            intel_lpe_audio_eld_notify(dev, 1, c.port, eld, 162000, true);
            if (c.record < 0) {
                EXPECT_EQ(lpe_told_port, -2);
                for (u32 r : lpe_port_regs)
                    EXPECT_EQ(writes_to(r, from), 0u);
                for (const auto& p : pdata->port)
                    EXPECT_EQ(p.pipe, -1);
            } else {
                const auto& rec = pdata->port[c.record];
                EXPECT_EQ(lpe_told_port, c.record);
                EXPECT_EQ(rec.pipe, 1);
                EXPECT_EQ(rec.ls_clock, 162000);
                EXPECT_TRUE(rec.dp_output);
                EXPECT_EQ(rec.eld[127], 0x5a);
                EXPECT_EQ(writes_to(lpe_port_regs[c.record], from), 1u);
                EXPECT_EQ(last_write(lpe_port_regs[c.record]) & 2u, 0u) << "amplifier unmuted";
                // Audio off mutes the amplifier and clears the record.
                intel_lpe_audio_eld_notify(dev, -1, c.port, nullptr, 0, false);
                EXPECT_EQ(rec.pipe, -1);
                EXPECT_EQ(rec.eld[0], 0);
                EXPECT_EQ(last_write(lpe_port_regs[c.record]) & 2u, 2u) << "amplifier muted";
            }
            dev->audio.lpe_audio_device = nullptr;
            delete platdev;
            delete pdata;
        }
    });
}

}  // namespace
