// What the vblank tests share: a device with CRTCs whose vblank hooks read
// a fake pipe. The pipe counts frames on the runtime's timer clock (one
// frame every two ticks, 20 ms) or when a test moves it by hand; its
// hardware counter and timestamp follow the frames, and its vblank
// interrupt reaches the core while the core has it on.
#pragma once

#include "drm-core/kms_support.h"

#include <drm/drm_vblank.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>
#include <vantu/timer.h>

#include <array>
#include <string>
#include <vector>

struct vbl_fake_pipe {
    vmod::drm_kms_crtc* crtc = nullptr;
    vmod::u64 frame = 0;
    vmod::ktime_t time = 0;        // of the last frame start
    vmod::ktime_t jitter = 0;      // added to the timestamps the hook gives
    vmod::u32 counter_offset = 0;  // the hardware counter at frame 0
    vmod::u32 counter_mask = 0;    // 0: the pipe has no counter
    bool accurate = true;          // the timestamp hook gives a time
    bool irq_on = false;
    int irq_on_result = 0;
    int irq_on_calls = 0;
    int irq_off_calls = 0;
    vmod::timer_list timer{};
    bool running = false;

    vmod::u32 counter() const { return (counter_offset + static_cast<vmod::u32>(frame)) & counter_mask; }
};

inline std::array<vbl_fake_pipe, 4> vbl_pipes;

inline vbl_fake_pipe& vbl_pipe_of(vmod::drm_kms_crtc* crtc) { return vbl_pipes[crtc->index]; }

// One frame: the counter moves and the interrupt fires when it is on.
inline void vbl_frame(vbl_fake_pipe& p)
{
    p.frame++;
    p.time = vmod::ktime_now();
    if (p.irq_on)
        vmod::drm_crtc_vblank_irq(p.crtc);
}

inline void vbl_timer_fn(vmod::timer_list* t)
{
    vbl_fake_pipe* p = vmod::container_of(t, &vbl_fake_pipe::timer);
    vbl_frame(*p);
    if (p->running)
        vmod::timer_list_arm(t, vmod::zuv_jiffies + 2);
}

// Frames on the timer clock until stopped.
inline void vbl_start(vbl_fake_pipe& p)
{
    p.running = true;
    vmod::timer_list_setup(&p.timer, vbl_timer_fn, 0);
    vmod::timer_list_arm(&p.timer, vmod::zuv_jiffies + 2);
}
inline void vbl_stop(vbl_fake_pipe& p)
{
    if (!p.timer.function)
        return;
    p.running = false;
    vmod::del_timer_sync(&p.timer);
}

inline vmod::u32 vbl_counter_read(vmod::drm_kms_crtc* crtc) { return vbl_pipe_of(crtc).counter(); }
inline int vbl_irq_on(vmod::drm_kms_crtc* crtc)
{
    vbl_fake_pipe& p = vbl_pipe_of(crtc);
    p.irq_on_calls++;
    if (p.irq_on_result)
        return p.irq_on_result;
    p.irq_on = true;
    return 0;
}
inline void vbl_irq_off(vmod::drm_kms_crtc* crtc)
{
    vbl_fake_pipe& p = vbl_pipe_of(crtc);
    p.irq_off_calls++;
    p.irq_on = false;
}
inline bool vbl_timestamp_read(vmod::drm_kms_crtc* crtc, int*, vmod::ktime_t* t, bool)
{
    vbl_fake_pipe& p = vbl_pipe_of(crtc);
    if (!p.accurate)
        return false;
    *t = p.time + p.jitter;
    return true;
}

// A CRTC table with every vblank slot reading the fake pipe.
inline vmod::drm_kms_crtc_funcs vbl_with_hooks(vmod::drm_kms_crtc_funcs f)
{
    f.vblank_counter_read = vbl_counter_read;
    f.vblank_irq_on = vbl_irq_on;
    f.vblank_irq_off = vbl_irq_off;
    f.vblank_timestamp_read = vbl_timestamp_read;
    return f;
}
inline const vmod::drm_kms_crtc_funcs vbl_crtc_funcs = vbl_with_hooks(test_crtc_funcs);
// Without a hardware counter.
inline const vmod::drm_kms_crtc_funcs vbl_crtc_funcs_no_counter = [] {
    vmod::drm_kms_crtc_funcs f = vbl_crtc_funcs;
    f.vblank_counter_read = nullptr;
    return f;
}();

// 1000 x 1000 at 50 MHz: 20 ms a frame, 20 us a line.
inline vmod::drm_kms_mode vbl_mode()
{
    vmod::drm_kms_mode m{};
    m.clock = m.crtc_clock = 50000;
    m.hdisplay = m.crtc_hdisplay = 800;
    m.htotal = m.crtc_htotal = 1000;
    m.vdisplay = m.crtc_vdisplay = 800;
    m.vtotal = m.crtc_vtotal = 1000;
    return m;
}
inline constexpr vmod::s64 vbl_frame_ns = 20'000'000;

class VblankTest : public KmsTest
{
protected:
    void SetUp() override
    {
        KmsTest::SetUp();
        vbl_pipes = {};
    }

    // A warning fails the test unless the test expects one.
    void TearDown() override
    {
        if (machine_ && !vbl_warnings_expected)
            EXPECT_FALSE(board_has("WARNING")) << board();
        KmsTest::TearDown();
    }
    bool vbl_warnings_expected = false;

    // body runs with a device of `crtcs` CRTCs with vblank records, each
    // off as the driver's load leaves them; the pipes are turned off and
    // stopped after it and the device goes. Call it inside run_core, as
    // often as a table needs fresh devices.
    void with_vblank_device(std::function<void(vmod::drm_dev*)> body, int crtcs = 1,
                            const vmod::drm_kms_crtc_funcs* funcs = &vbl_crtc_funcs)
    {
        vbl_pipes = {};
        kms_objects objects;
        vmod::drm_dev* dev = new_device();
        ASSERT_NE(dev, nullptr);
        for (int i = 0; i < crtcs; i++) {
            vmod::drm_kms_crtc* c = objects.crtc(dev, nullptr, nullptr, funcs);
            vbl_pipes[c->index].crtc = c;
        }
        ASSERT_EQ(vmod::drm_vblank_setup(dev, static_cast<vmod::u32>(crtcs)), 0);
        for (int i = 0; i < crtcs; i++)
            vmod::drm_crtc_vblank_reset_state(vbl_pipes[i].crtc);
        body(dev);
        for (int i = 0; i < crtcs; i++) {
            vbl_stop(vbl_pipes[i]);
            vmod::drm_crtc_vblank_off(vbl_pipes[i].crtc);
        }
        release_gpu_resources();
    }

    void run_vblank(std::function<void(vmod::drm_dev*)> body, int crtcs = 1,
                    const vmod::drm_kms_crtc_funcs* funcs = &vbl_crtc_funcs, vmod::u32 mask = 0)
    {
        run_core([&] { with_vblank_device(body, crtcs, funcs); }, mask);
    }

    // Timings set and the CRTC on, as the driver enables a pipe.
    static void vbl_enable(vmod::drm_kms_crtc* crtc)
    {
        vmod::drm_kms_mode m = vbl_mode();
        vmod::drm_crtc_vblank_set_timing(crtc, &m);
        vmod::drm_crtc_vblank_resume(crtc);
    }
};

// The events delivered to a file and not read yet, oldest first.
inline std::vector<vmod::drm_kms_vblank_event*> vbl_delivered(vmod::drm_file_priv* file)
{
    std::vector<vmod::drm_kms_vblank_event*> out;
    for (vmod::list_head* l = file->event_list.next; l != &file->event_list; l = l->next)
        out.push_back(
            vmod::container_of(vmod::container_of(l, &vmod::drm_pending_evt::link), &vmod::drm_kms_vblank_event::base));
    return out;
}
