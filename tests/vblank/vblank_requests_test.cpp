// Vblank events and the client requests: events sent at their target
// count or early when the CRTC goes off, WAIT_VBLANK, the CRTC sequence
// requests and MODESET_CTL.
#include "tests/vblank/vblank_support.h"

#include <drm/drm_auth.h>
#include <drm/drm_lease.h>
#include <vantu/delay.h>
#include <vantu/idr.h>

using namespace vmod;

namespace
{

class VblankRequests : public VblankTest
{
protected:
    // A client file on a device whose CRTC 0 is on, with a vblank
    // reference held so that its interrupt stays on.
    void run_client(std::function<void(drm_dev*, drm_file_priv*, vbl_fake_pipe&)> body, int crtcs = 1)
    {
        run_vblank(
            [&](drm_dev* dev) {
                drm_file_priv* file = drm_file_alloc(dev->primary);
                ASSERT_FALSE(IS_ERR(file));
                vbl_fake_pipe& p = vbl_pipes[0];
                // The pipe and the device must agree on a 24-bit counter, and both are set before
                // the CRTC is enabled, so that counting starts with the right wrap.
                p.counter_mask = 0xffffff;
                dev->max_vblank_count = 0xffffff;
                vbl_enable(p.crtc);
                // A failed ASSERT in the body returns from the body alone, so the file is still
                // destroyed afterwards.
                body(dev, file, p);
                drm_file_destroy(file);
            },
            crtcs, &vbl_crtc_funcs, DRM_DBG_CAT_CORE | DRM_DBG_CAT_VBLANK);
    }
};

// The answer comes back in the same argument, so the tests build a fresh one for the next request
// instead of reusing it. The signal value returns as the user data of an event.
drm_wait_vblank_arg requests_wait(u32 type, u32 sequence, u32 signal = 0)
{
    drm_wait_vblank_arg a{};
    a.request.type = type;
    a.request.sequence = sequence;
    a.request.signal = signal;
    return a;
}

}  // namespace

TEST_F(VblankRequests, QueuedSequenceEventsAreSentAtTheirTargetCount)
{
    run_client([&](drm_dev*, drm_file_priv* file, vbl_fake_pipe& p) {
        u64 start = drm_crtc_vblank_read_count(p.crtc);
        // Asks for three vblanks from now. The request writes the absolute target back: with a
        // start of 10, q.sequence becomes 13.
        drm_crtc_queue_sequence_arg q = {p.crtc->base.id, DRM_CRTC_SEQUENCE_RELATIVE, 3, 0xfeed};
        ASSERT_EQ(drm_ioctl_crtc_queue_sequence(p.crtc->dev, &q, file), 0);
        EXPECT_EQ(q.sequence, start + 3);
        EXPECT_TRUE(p.irq_on);  // the armed event holds a reference

        // Two vblanks bring the count to start + 2, one short of the target, so nothing may be
        // delivered yet.
        vbl_frame(p);
        vbl_frame(p);
        EXPECT_TRUE(vbl_delivered(file).empty());
        msleep(20);
        vbl_frame(p);
        auto events = vbl_delivered(file);
        ASSERT_EQ(events.size(), 1u);
        const drm_event_crtc_sequence& e = events[0]->seq;
        EXPECT_EQ(e.base.type, DRM_EVENT_CRTC_SEQUENCE);
        // Type and length take 8 bytes, and the user data, time and sequence 8 each: 32 in all.
        EXPECT_EQ(e.base.length, 32u);
        EXPECT_EQ(e.user_data, 0xfeedu);
        EXPECT_EQ(e.sequence, start + 3);
        // The time is that of the vblank that met the target, not of the request.
        EXPECT_EQ(e.time_ns, p.time);

        // Sending it dropped its reference: the interrupt goes off at the
        // next vblank on this driver.
        p.crtc->dev->vblank_disable_immediate = true;
        vbl_frame(p);
        EXPECT_FALSE(p.irq_on);
    });
}

TEST_F(VblankRequests, AFlipEventArmedForTheNextVblankCarriesItsCountAndTime)
{
    run_client([&](drm_dev* dev, drm_file_priv* file, vbl_fake_pipe& p) {
        // This reference passes to the event when it is armed, and sending the event drops it, so
        // the test has no matching unref.
        ASSERT_EQ(drm_crtc_vblank_get(p.crtc), 0);
        // Heap memory, because the file owns the event once it is reserved and delivered. It can
        // still be read through e below, as nothing has taken it off the file's list.
        auto* e = static_cast<drm_kms_vblank_event*>(kzalloc(sizeof(drm_kms_vblank_event), ALLOC_KERNEL));
        e->event.base.type = DRM_EVENT_FLIP_COMPLETE;
        // The header has to be complete before the reserve, which is given it to account for the
        // event's size.
        e->event.base.length = sizeof(e->event);
        e->event.user_data = 77;
        e->event.crtc_id = p.crtc->base.id;
        ASSERT_EQ(drm_event_reserve(dev, file, &e->base, &e->event.base), 0);
        p.frame += 2;  // the count is read from the hardware when arming
        {
            // Arming happens under the lock, and the scope ends before a vblank is simulated.
            irq_lock_guard event_lock;
            drm_crtc_vblank_event_arm_next(p.crtc, e);
        }
        // Arming has already caught up with the two silent frames: a count of 10 before them is 12
        // now, and the target is 13.
        u64 target = drm_crtc_vblank_read_count(p.crtc) + 1;
        EXPECT_EQ(e->sequence, target);
        // More than a second passes between arming and sending, so a time taken when arming would
        // give the wrong seconds.
        msleep(1500);
        vbl_frame(p);
        ASSERT_EQ(vbl_delivered(file).size(), 1u);
        // The armed target has 64 bits, but a flip event reports only the low 32.
        EXPECT_EQ(e->event.sequence, static_cast<u32>(target));
        // The nanoseconds are split into seconds and whole microseconds: 1500020000 ns gives 1 and
        // 500020.
        EXPECT_EQ(e->event.tv_sec, static_cast<u32>(p.time / 1'000'000'000));
        EXPECT_EQ(e->event.tv_usec, static_cast<u32>(p.time % 1'000'000'000 / 1000));
        EXPECT_EQ(e->event.user_data, 77u);
    });
}

TEST_F(VblankRequests, ATargetUpToTwoToTheTwentyThirdBehindCountsAsPassed)
{
    // An absolute target is passed when the count minus it is at most
    // 2^23; anything else lies in the future and stays armed.
    struct {
        const char* what;
        // Added as an unsigned value, so a small count wraps below zero. The distance survives
        // that: with a count of 5 and an offset of -8388608, count minus target is still 8388608,
        // which is just within the limit.
        s64 offset;  // from the current count
        bool at_once;
    } const cases[] = {
        {"the current count", 0, true},
        {"one behind", -1, true},
        {"2^23 behind", -(1ll << 23), true},
        {"2^23 + 1 behind", -(1ll << 23) - 1, false},
        {"one ahead", 1, false},
    };
    run_client([&](drm_dev*, drm_file_priv* file, vbl_fake_pipe& p) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            u64 count = drm_crtc_vblank_read_count(p.crtc);
            // No flags means an absolute target, used exactly as given.
            drm_crtc_queue_sequence_arg q = {p.crtc->base.id, 0, count + static_cast<u64>(c.offset), 0};
            ASSERT_EQ(drm_ioctl_crtc_queue_sequence(p.crtc->dev, &q, file), 0);
            EXPECT_EQ(vbl_delivered(file).size(), c.at_once ? 1u : 0u);
            // A passed target is answered with the current count, an armed one with the target
            // itself.
            EXPECT_EQ(q.sequence, c.at_once ? count : count + static_cast<u64>(c.offset));
            // The rest go when the CRTC does.
            drm_crtc_vblank_off(p.crtc);
            // Does by hand what reading the file would do: unlinks the event, returns its 32 bytes
            // to the budget and frees it. Otherwise the next case would find this one's event in
            // its count.
            for (drm_kms_vblank_event* e : vbl_delivered(file)) {
                list_del(&e->base.link);
                file->event_space += 32;
                kfree(e);
            }
            // Back on for the next case, since a CRTC that is off refuses to queue.
            drm_crtc_vblank_resume(p.crtc);
        }
    });
}

TEST_F(VblankRequests, TurningTheCrtcOffSendsItsArmedEventsWithTheCurrentCount)
{
    run_client(
        [&](drm_dev* dev, drm_file_priv* file, vbl_fake_pipe& p) {
            // The later target is queued first, on purpose: the checks below show that events sent
            // early go out in the order they were queued, not by target.
            drm_crtc_queue_sequence_arg q = {p.crtc->base.id, DRM_CRTC_SEQUENCE_RELATIVE, 10, 1};
            ASSERT_EQ(drm_ioctl_crtc_queue_sequence(dev, &q, file), 0);
            drm_wait_vblank_arg w = requests_wait(DRM_VBLANK_RELATIVE | DRM_VBLANK_EVENT, 5, 2);
            ASSERT_EQ(drm_ioctl_wait_vblank(dev, &w, file), 0);
            // An event on the other CRTC stays.
            vbl_enable(vbl_pipes[1].crtc);
            // Due after one vblank, but only the first pipe gets one, so this event is still armed
            // at the end. It would land on the same file, so the size of 2 below proves that it
            // was not sent.
            drm_crtc_queue_sequence_arg other = {vbl_pipes[1].crtc->base.id, DRM_CRTC_SEQUENCE_RELATIVE, 1, 3};
            ASSERT_EQ(drm_ioctl_crtc_queue_sequence(dev, &other, file), 0);

            // Moves the count on by one, so the events must carry neither the count at queueing
            // nor their targets of 10 and 5 ahead.
            vbl_frame(p);
            u64 count = drm_crtc_vblank_read_count(p.crtc);
            drm_crtc_vblank_off(p.crtc);
            auto events = vbl_delivered(file);
            ASSERT_EQ(events.size(), 2u);
            // The sequence event carries the full count, the vblank event only its low 32 bits.
            EXPECT_EQ(events[0]->seq.sequence, count);
            EXPECT_EQ(events[0]->seq.user_data, 1u);
            EXPECT_EQ(events[1]->event.sequence, static_cast<u32>(count));
            EXPECT_EQ(events[1]->event.user_data, 2u);
            EXPECT_EQ(events[1]->event.crtc_id, p.crtc->base.id);
            // Sending the events early also dropped their references, so nothing keeps the
            // interrupt on.
            EXPECT_FALSE(p.irq_on);
        },
        2);
    EXPECT_TRUE(board_has("Sending premature vblank event on disable: wanted")) << board();
}

TEST_F(VblankRequests, WaitVblankWaitsForARelativeOrAbsoluteCount)
{
    struct {
        const char* what;
        u32 type;
        s32 sequence;  // relative, or from the current count for absolute
        // How far the frame counter must move during the request. A passed target takes no frames,
        // or one with next on miss.
        s64 waits;     // frames
        u32 reply_type;
    } const cases[] = {
        {"relative 3", DRM_VBLANK_RELATIVE, 3, 3, DRM_VBLANK_ABSOLUTE},
        {"absolute, 2 ahead", DRM_VBLANK_ABSOLUTE, 2, 2, DRM_VBLANK_ABSOLUTE},
        {"absolute, 5 behind", DRM_VBLANK_ABSOLUTE, -5, 0, DRM_VBLANK_ABSOLUTE},
        {"absolute, 5 behind, next on miss", DRM_VBLANK_NEXTONMISS, -5, 1, DRM_VBLANK_ABSOLUTE},
        {"relative 0", DRM_VBLANK_RELATIVE, 0, 0, DRM_VBLANK_ABSOLUTE},
    };
    run_client([&](drm_dev* dev, drm_file_priv* file, vbl_fake_pipe& p) {
        // Past 2^32, so that a 32-bit absolute sequence must be widened.
        ASSERT_EQ(drm_crtc_vblank_get(p.crtc), 0);
        // Each round jumps by 2^24 - 1 frames, the largest step a 24-bit counter can show; one
        // more would look like no change. From a count near zero it takes 257 rounds, as 256 of
        // them end 256 short of 2^32.
        while (drm_crtc_vblank_read_count(p.crtc) < (1ull << 32)) {
            p.frame += 0xffffff;
            drm_crtc_vblank_count_now(p.crtc);
        }
        // From here on vblanks come by themselves. The requests below block, so the test could not
        // step the frames itself while they wait.
        vbl_start(p);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            u64 count = drm_crtc_vblank_read_count(p.crtc);
            // Only the relative flag makes the sequence a distance; next on miss alone is
            // absolute. At a count of 2^32 + 3, five behind is sent as 0xfffffffe, and widening
            // must give 2^32 - 2 rather than a count far ahead.
            u32 seq = c.type & DRM_VBLANK_RELATIVE ? static_cast<u32>(c.sequence)
                                                   : static_cast<u32>(count) + static_cast<u32>(c.sequence);
            drm_wait_vblank_arg w = requests_wait(c.type, seq);
            u64 frames = p.frame;
            ASSERT_EQ(drm_ioctl_wait_vblank(dev, &w, file), 0);
            EXPECT_EQ(static_cast<s64>(p.frame - frames), c.waits);
            EXPECT_EQ(w.reply.type, c.reply_type);
            // The reply is the count when the wait ended: the current one for a passed target, one
            // more with next on miss.
            EXPECT_EQ(w.reply.sequence, static_cast<u32>(count + static_cast<u64>(c.waits)));
            ktime_t t;
            drm_crtc_vblank_read_count_and_time(p.crtc, &t);
            EXPECT_EQ(w.reply.tval_sec, static_cast<u32>(t / 1'000'000'000));
            EXPECT_EQ(w.reply.tval_usec, static_cast<u32>(t % 1'000'000'000 / 1000));
        }
        // Pairs with the reference taken before the counting loop.
        drm_crtc_vblank_unref(p.crtc);
    });
}

TEST_F(VblankRequests, WaitVblankRefusesWhatItCannotServe)
{
    struct {
        const char* what;
        u32 type;
        int want;
    } const cases[] = {
        {"the signal flag", DRM_VBLANK_RELATIVE | DRM_VBLANK_SIGNAL, -EINVAL},
        {"the flip flag", DRM_VBLANK_RELATIVE | DRM_VBLANK_FLIP, -EINVAL},
        {"an unknown bit", DRM_VBLANK_RELATIVE | 0x100, -EINVAL},
        {"the secondary CRTC of a one-CRTC device", DRM_VBLANK_RELATIVE | DRM_VBLANK_SECONDARY, -EINVAL},
        {"CRTC index 5", DRM_VBLANK_RELATIVE | (5u << DRM_VBLANK_HIGH_CRTC_SHIFT), -EINVAL},
    };
    run_client([&](drm_dev* dev, drm_file_priv* file, vbl_fake_pipe&) {
        // No vblanks are running here, so a request accepted by mistake would time out with -EBUSY
        // and fail the comparison instead of hanging.
        for (const auto& c : cases) {
            drm_wait_vblank_arg w = requests_wait(c.type, 1);
            EXPECT_EQ(drm_ioctl_wait_vblank(dev, &w, file), c.want) << c.what;
        }
    });
    // 0x101 is the relative flag 0x1 together with the unknown bit 0x100.
    EXPECT_TRUE(board_has("Unsupported type value 0x101, supported mask 0x7400003f\n")) << board();

    // A device without vblank records.
    run_kms([&](drm_dev* dev) {
        drm_file_priv* file = drm_file_alloc(dev->primary);
        drm_wait_vblank_arg w = requests_wait(DRM_VBLANK_RELATIVE, 1);
        EXPECT_EQ(drm_ioctl_wait_vblank(dev, &w, file), -EOPNOTSUPP);
        // The id need not name a CRTC: the lack of vblank support is reported before any lookup,
        // which could only give -ENOENT.
        drm_crtc_get_sequence_arg g = {1, 0, 0, 0};
        EXPECT_EQ(drm_ioctl_crtc_get_sequence(dev, &g, file), -EOPNOTSUPP);
        drm_file_destroy(file);
    });
}

TEST_F(VblankRequests, WaitVblankGivesUpAfterThreeSeconds)
{
    run_client([&](drm_dev* dev, drm_file_priv* file, vbl_fake_pipe& p) {
        u64 count = drm_crtc_vblank_read_count(p.crtc);
        // The frames are neither started nor stepped in this test, so a target even one vblank
        // away is never reached.
        drm_wait_vblank_arg w = requests_wait(DRM_VBLANK_RELATIVE, 1);
        ktime_t start = ktime_now();
        EXPECT_EQ(drm_ioctl_wait_vblank(dev, &w, file), -EBUSY);
        // The margins around three seconds leave room for timer rounding while still catching a
        // wait that ends early or starts over.
        EXPECT_GT(ktime_now() - start, 2'990'000'000ll);
        EXPECT_LT(ktime_now() - start, 3'100'000'000ll);
        // The reply is filled in even on failure, with the count that never moved.
        EXPECT_EQ(w.reply.sequence, static_cast<u32>(count));
    });
}

TEST_F(VblankRequests, WaitVblankWithAnEventAnswersAtOnce)
{
    run_client([&](drm_dev* dev, drm_file_priv* file, vbl_fake_pipe& p) {
        u64 count = drm_crtc_vblank_read_count(p.crtc);
        // A target that has passed: sent now, the reply the current count.
        drm_wait_vblank_arg w = requests_wait(DRM_VBLANK_EVENT, static_cast<u32>(count - 4), 9);
        ASSERT_EQ(drm_ioctl_wait_vblank(dev, &w, file), 0);
        EXPECT_EQ(w.reply.sequence, static_cast<u32>(count));
        auto events = vbl_delivered(file);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->event.base.type, DRM_EVENT_VBLANK);
        EXPECT_EQ(events[0]->event.sequence, static_cast<u32>(count));
        EXPECT_EQ(events[0]->event.user_data, 9u);
        // The log shows the target after it was widened to the full count, not the 32 bits that
        // were passed.
        EXPECT_TRUE(board_has("event on vblank count " + std::to_string(count - 4) + ", current " +
                              std::to_string(count) + ", crtc 0\n"))
            << board();

        // Ahead: armed, the reply the target, sent when it comes.
        w = requests_wait(DRM_VBLANK_RELATIVE | DRM_VBLANK_EVENT, 2, 10);
        ASSERT_EQ(drm_ioctl_wait_vblank(dev, &w, file), 0);
        EXPECT_EQ(w.reply.sequence, static_cast<u32>(count + 2));
        // The first vblank only reaches count + 1. The one event still found is the earlier one,
        // which nobody has read.
        vbl_frame(p);
        EXPECT_EQ(vbl_delivered(file).size(), 1u);
        msleep(20);
        vbl_frame(p);
        events = vbl_delivered(file);
        ASSERT_EQ(events.size(), 2u);
        // New events go to the end of the file's list, so the second entry is the one just sent.
        EXPECT_EQ(events[1]->event.sequence, static_cast<u32>(count + 2));
        EXPECT_EQ(events[1]->event.user_data, 10u);

        // A full event budget: the request fails and keeps no reference.
        file->event_space = 16;
        w = requests_wait(DRM_VBLANK_RELATIVE | DRM_VBLANK_EVENT, 2, 11);
        EXPECT_EQ(drm_ioctl_wait_vblank(dev, &w, file), -ENOMEM);
        drm_crtc_queue_sequence_arg q = {p.crtc->base.id, DRM_CRTC_SEQUENCE_RELATIVE, 2, 0};
        EXPECT_EQ(drm_ioctl_crtc_queue_sequence(dev, &q, file), -ENOMEM);
        // Puts back the true budget: two delivered events of 32 bytes each are still unread.
        file->event_space = drm_event_budget - 64;
        dev->vblank_disable_immediate = true;
        vbl_frame(p);
        EXPECT_FALSE(p.irq_on);
    });
}

TEST_F(VblankRequests, TheSequenceRequestsReadAndQueueByCrtcId)
{
    run_client([&](drm_dev* dev, drm_file_priv* file, vbl_fake_pipe& p) {
        p.crtc->enabled = true;
        vbl_frame(p);
        drm_crtc_get_sequence_arg g = {p.crtc->base.id, 0, 0, 0};
        ASSERT_EQ(drm_ioctl_crtc_get_sequence(dev, &g, file), 0);
        ktime_t t;
        // The call also fills t, which is why the time is compared in a separate statement after
        // it.
        EXPECT_EQ(g.sequence, drm_crtc_vblank_read_count_and_time(p.crtc, &t));
        EXPECT_EQ(g.sequence_ns, t);
        EXPECT_EQ(g.active, 1u);

        struct {
            const char* what;
            drm_crtc_queue_sequence_arg q;
            int want;
        } const refused[] = {
            {"unknown CRTC", {4242, 0, 0, 0}, -ENOENT},
            {"unknown flag", {p.crtc->base.id, 0x4, 0, 0}, -EINVAL},
        };
        for (const auto& c : refused) {
            // Works on a copy, because the request writes into its argument and the table is
            // const.
            drm_crtc_queue_sequence_arg q = c.q;
            EXPECT_EQ(drm_ioctl_crtc_queue_sequence(dev, &q, file), c.want) << c.what;
        }
        g.crtc_id = 4242;
        EXPECT_EQ(drm_ioctl_crtc_get_sequence(dev, &g, file), -ENOENT);

        // Next on miss moves a passed target to the next vblank. Arming it
        // logs nothing: that line is WAIT_VBLANK's.
        u64 count = drm_crtc_vblank_read_count(p.crtc);
        // With a count of 20 this asks for 19, which has passed. The flag turns it into an event
        // armed for 21 instead of one sent at once.
        drm_crtc_queue_sequence_arg q = {p.crtc->base.id, DRM_CRTC_SEQUENCE_NEXT_ON_MISS, count - 1, 0};
        ASSERT_EQ(drm_ioctl_crtc_queue_sequence(dev, &q, file), 0);
        EXPECT_EQ(q.sequence, count + 1);
        EXPECT_TRUE(vbl_delivered(file).empty());
        EXPECT_FALSE(board_has("event on vblank count")) << board();

        // A CRTC that is off gives no count to queue against.
        drm_crtc_vblank_off(p.crtc);
        q = {p.crtc->base.id, DRM_CRTC_SEQUENCE_RELATIVE, 1, 0};
        EXPECT_EQ(drm_ioctl_crtc_queue_sequence(dev, &q, file), -EINVAL);
        // The id was changed to an unknown one above and has to be valid again, or the lookup
        // would fail first.
        g.crtc_id = p.crtc->base.id;
        EXPECT_EQ(drm_ioctl_crtc_get_sequence(dev, &g, file), -EINVAL);
    });
}

TEST_F(VblankRequests, ModesetCtlBracketsOnlyALegacyDriversModesets)
{
    // This driver: nothing happens, whatever the command.
    run_client([&](drm_dev* dev, drm_file_priv* file, vbl_fake_pipe& p) {
        // 7 is neither of the two commands and still succeeds, as the driver type is looked at
        // before the arguments.
        for (u32 cmd : {1u, 2u, 7u}) {
            drm_modeset_ctl_arg a = {0, cmd};
            EXPECT_EQ(drm_ioctl_modeset_ctl(dev, &a, file), 0) << cmd;
        }
        // The same goes for a CRTC index that does not exist. The interrupt staying off shows that
        // command 1 took no reference either.
        drm_modeset_ctl_arg a = {9, 1};
        EXPECT_EQ(drm_ioctl_modeset_ctl(dev, &a, file), 0);
        EXPECT_FALSE(p.irq_on);
    });

    // A legacy driver: within the bracket a jump counts as one vblank, and
    // the end of the bracket adds one.
    desc.driver_features = (desc.driver_features & ~DRIVER_ATOMIC) | DRIVER_LEGACY;
    run_client([&](drm_dev* dev, drm_file_priv* file, vbl_fake_pipe& p) {
        // The first names CRTC 1 on a device that has only CRTC 0, the second a command beyond pre
        // and post. A legacy driver does check both.
        drm_modeset_ctl_arg bad[] = {{1, 1}, {0, 3}};
        for (auto& a : bad)
            EXPECT_EQ(drm_ioctl_modeset_ctl(dev, &a, file), -EINVAL);
        drm_modeset_ctl_arg pre = {0, DRM_PRE_MODESET};
        ASSERT_EQ(drm_ioctl_modeset_ctl(dev, &pre, file), 0);
        // Opening the bracket takes a reference, so the interrupt stays on for the whole modeset.
        EXPECT_TRUE(p.irq_on);
        u64 count = drm_crtc_vblank_read_count(p.crtc);
        // Five silent frames and the one from vbl_frame make a difference of 6, the number in the
        // log line. The count rises by 1 only.
        p.frame += 5;
        vbl_frame(p);
        EXPECT_EQ(drm_crtc_vblank_read_count(p.crtc), count + 1);
        drm_modeset_ctl_arg post = {0, DRM_POST_MODESET};
        ASSERT_EQ(drm_ioctl_modeset_ctl(dev, &post, file), 0);
        // Closing the bracket adds its one vblank without a frame, so the total is 2 more than at
        // the start.
        EXPECT_EQ(drm_crtc_vblank_read_count(p.crtc), count + 2);
        // Counting is normal again and gives 3. The frames clamped away inside the bracket are not
        // made up for later.
        vbl_frame(p);
        EXPECT_EQ(drm_crtc_vblank_read_count(p.crtc), count + 3);
    });
    EXPECT_TRUE(board_has("clamping vblank bump to 1 on crtc 0: diffr=6 due to pre-modeset.\n")) << board();
}

TEST_F(VblankRequests, ALesseeCountsOnlyItsOwnCrtcs)
{
    // A lessee holding CRTC 2 of three knows it as its CRTC 0; the sequence
    // requests do not find the others.
    run_vblank(
        [&](drm_dev* dev) {
            drm_file_priv* master = drm_file_alloc(dev->primary);
            // The first file becomes master, which it must be before a lease can be made from it.
            ASSERT_EQ(drm_master_on_open(master), 0);
            idr_map leases = idr_map_initial();
            int id = static_cast<int>(vbl_pipes[2].crtc->base.id);
            // A range of one value forces the entry to sit at the CRTC's own object id, since a
            // lease is looked up by object id.
            ASSERT_EQ(idr_alloc_in_range(&leases, &drm_lease_object_marker, id, id + 1, ALLOC_KERNEL), id);
            drm_master_state* lessee = drm_lease_create(master->master, &leases);
            // The local map is torn down whether or not the lease was created, so this comes
            // before the check of the result.
            idr_teardown(&leases);
            ASSERT_FALSE(IS_ERR(lessee));
            drm_file_priv* lf = drm_file_alloc(dev->primary);
            // Makes the second file a client of the lease by hand. It takes a reference of its
            // own; the one from creation stays in lessee until the end of the test.
            lf->master = drm_master_ref(lessee);
            lf->is_master = 1;

            vbl_pipes[2].counter_mask = 0xffffff;
            // Set for this CRTC alone, not for the whole device, and before it is enabled.
            drm_crtc_vblank_set_hw_counter_mask(vbl_pipes[2].crtc, 0xffffff);
            for (int i = 0; i < 3; i++)
                vbl_enable(vbl_pipes[i].crtc);
            // The jump gives CRTC 2 a count unlike that of CRTC 0, so the count in a reply tells
            // which CRTC was really read.
            vbl_pipes[2].frame = 40;
            u64 count2 = drm_crtc_vblank_count_now(vbl_pipes[2].crtc);
            ASSERT_NE(count2, drm_crtc_vblank_read_count(vbl_pipes[0].crtc));

            // No CRTC bits means index 0. For the lessee that is the first CRTC it holds, which is
            // CRTC 2 of the device.
            drm_wait_vblank_arg w = requests_wait(DRM_VBLANK_RELATIVE, 0);
            ASSERT_EQ(drm_ioctl_wait_vblank(dev, &w, lf), 0);
            EXPECT_EQ(w.reply.sequence, static_cast<u32>(count2));
            // The secondary flag means index 1, which is past the end for a lessee with one CRTC
            // although the device has three.
            w = requests_wait(DRM_VBLANK_RELATIVE | DRM_VBLANK_SECONDARY, 0);
            EXPECT_EQ(drm_ioctl_wait_vblank(dev, &w, lf), -EINVAL);
            // The master sees every CRTC.
            w = requests_wait(DRM_VBLANK_RELATIVE | (2u << DRM_VBLANK_HIGH_CRTC_SHIFT), 0);
            // Here index 2 is the device's own numbering, and it leads to the same CRTC that the
            // lessee reaches with 0.
            ASSERT_EQ(drm_ioctl_wait_vblank(dev, &w, master), 0);
            EXPECT_EQ(w.reply.sequence, static_cast<u32>(count2));

            // These requests name the CRTC by object id, which a lease does not renumber. An id
            // outside the lease looks as if it did not exist.
            drm_crtc_get_sequence_arg g = {vbl_pipes[0].crtc->base.id, 0, 0, 0};
            EXPECT_EQ(drm_ioctl_crtc_get_sequence(dev, &g, lf), -ENOENT);
            g.crtc_id = vbl_pipes[2].crtc->base.id;
            ASSERT_EQ(drm_ioctl_crtc_get_sequence(dev, &g, lf), 0);
            EXPECT_EQ(g.sequence, count2);

            // The lessee's file goes first, then the reference from creation, and last the master
            // that the lease was made from.
            drm_file_destroy(lf);
            drm_master_unref_clear(&lessee);
            drm_file_destroy(master);
        },
        3);
}
