// Payloads on the dock's hub: streams on two monitors written into the
// hub's VC payload table and allocated along their paths, ACT, removal of
// the first with the second moved up; the atomic check's refusal of more
// time slots or more bandwidth than a link has; and unplug and replug of
// the daisy chain under a stream, more often than there are payload ids.
#include "tests/dp-mst/mst_fixture.h"

#include <drm/drm_atomic.h>
#include <drm/drm_modeset_lock.h>

using namespace vmod;

namespace {

class MstPayload : public MstTest {};

// Step 1, the ACT the link layer would send, its wait, step 2.
void payload_update(sim::mst_branch* hub, mst_manager* mgr)
{
    ASSERT_EQ(drm_dp_mst_update_payloads_local(mgr), 0);
    hub->act();
    ASSERT_EQ(drm_dp_mst_wait_act_handled(mgr), 0);
    ASSERT_EQ(drm_dp_mst_update_payloads_remote(mgr), 0);
}

// The hub's table: VCPI of slots 1 to 63.
std::vector<int> payload_slots(sim::mst_branch* hub)
{
    std::vector<int> s;
    for (u8 i = 1; i <= 63; i++)
        s.push_back(hub->payload_slot(i));
    return s;
}

std::vector<int> payload_expect(std::initializer_list<std::pair<int, int>> runs)
{
    std::vector<int> s;
    for (auto [vcpi, count] : runs)
        s.insert(s.end(), static_cast<size_t>(count), vcpi);
    s.resize(63, 0);
    return s;
}

}  // namespace

TEST_F(MstPayload, StreamsAreAllocatedAndTheTableCompactedWithAct)
{
    run_mst([&](drm_dev*, mst_rig* rig) {
        mst_manager* mgr = &rig->mgr;
        enable(mgr);
        EXPECT_EQ(mgr->pbn_per_slot, 40);  // HBR2 x 4
        mst_port* a = conn("mst:7-1")->port;
        mst_port* b = conn("mst:7-2-1")->port;
        int pbn_a = drm_dp_mode_to_pbn(241500, 24, false);
        int pbn_b = drm_dp_mode_to_pbn(148500, 24, false);
        EXPECT_EQ(pbn_a, 864);
        EXPECT_EQ(pbn_b, 532);
        int slots_a = drm_dp_mst_slots_for_pbn(mgr, pbn_a);
        int slots_b = drm_dp_mst_slots_for_pbn(mgr, pbn_b);
        EXPECT_EQ(slots_a, 22);
        EXPECT_EQ(slots_b, 14);
        ASSERT_TRUE(drm_dp_mst_vcpi_assign(mgr, a, pbn_a, slots_a));
        ASSERT_TRUE(drm_dp_mst_vcpi_assign(mgr, b, pbn_b, slots_b));
        int vcpi_a = a->vcpi.vcpi, vcpi_b = b->vcpi.vcpi;
        EXPECT_NE(vcpi_a, vcpi_b);
        payload_update(hub(), mgr);
        EXPECT_EQ(payload_slots(hub()), payload_expect({{vcpi_a, slots_a}, {vcpi_b, slots_b}}));
        // Along the paths: the hub's ports 1 and 2, and port 1 of the chain.
        EXPECT_EQ(hub()->allocated_pbn(1), static_cast<u32>(pbn_a));
        EXPECT_EQ(hub()->allocated_pbn(2), static_cast<u32>(pbn_b));
        EXPECT_EQ(hub()->branch_at(2)->allocated_pbn(1), static_cast<u32>(pbn_b));

        // The first stream goes (slots cleared, the tables updated, then
        // the VCPI released): the second moves up to slot 1.
        drm_dp_mst_vcpi_slots_clear(mgr, a);
        payload_update(hub(), mgr);
        drm_dp_mst_vcpi_release(mgr, a);
        EXPECT_EQ(payload_slots(hub()), payload_expect({{vcpi_b, slots_b}}));
        EXPECT_EQ(hub()->allocated_pbn(1), 0u);
        EXPECT_EQ(mgr->payload_table[0].slot_count, slots_b);
        EXPECT_EQ(mgr->payload_table[0].first_slot, 1);

        drm_dp_mst_vcpi_slots_clear(mgr, b);
        payload_update(hub(), mgr);
        drm_dp_mst_vcpi_release(mgr, b);
        EXPECT_EQ(payload_slots(hub()), payload_expect({}));
        EXPECT_EQ(hub()->branch_at(2)->allocated_pbn(1), 0u);
        EXPECT_EQ(mgr->payload_mask, 1u);
        EXPECT_EQ(mgr->vcpi_mask, 0u);
    });
}

// The atomic check: the 63 time slots of the link, and the bandwidth of
// the hub's port 2 that both monitors of the chain share.
TEST_F(MstPayload, TheCheckRefusesAnOvercommit)
{
    run_mst(
        [&](drm_dev* dev, mst_rig* rig) {
            mst_manager* mgr = &rig->mgr;
            enable(mgr);
            mst_port* a = conn("mst:7-1")->port;
            mst_port* b = conn("mst:7-2-1")->port;
            mst_port* c = conn("mst:7-2-2")->port;
            EXPECT_EQ(b->branch->upstream_port->path_pbn, 2560);
            struct {
                const char* what;
                std::vector<std::pair<mst_port*, int>> claims;  // port, PBN
                int pbn_per_slot;
                int result;
            } cases[] = {
                {"63 slots", {{a, 40 * 40}, {b, 23 * 40}}, 40, 0},
                {"64 slots", {{a, 40 * 40}, {b, 24 * 40}}, 40, -ENOSPC},
                {"port 2 shared", {{b, 1280}, {c, 1280}}, 80, 0},
                {"port 2 overcommitted", {{b, 1300}, {c, 1300}}, 80, -ENOSPC},
            };
            for (const auto& k : cases) {
                SCOPED_TRACE(k.what);
                drm_kms_acquire_ctx ctx;
                drm_modeset_acquire_ctx_init(&ctx, 0);
                drm_kms_atomic_state* state = drm_atomic_state_create(dev);
                ASSERT_NE(state, nullptr);
                state->acquire_ctx = &ctx;
                for (auto [port, pbn] : k.claims)
                    EXPECT_GT(drm_dp_mst_state_claim_slots(state, mgr, port, pbn, k.pbn_per_slot), 0);
                EXPECT_EQ(drm_dp_mst_state_check(state), k.result);
                drm_atomic_state_put(state);
                drm_modeset_unlock_ctx_locks(&ctx);
                drm_modeset_acquire_ctx_fini(&ctx);
            }
        },
        DRM_DBG_CAT_KMS | DRM_DBG_CAT_ATOMIC);
    EXPECT_TRUE(board_has("not enough VCPI slots")) << board();
    EXPECT_TRUE(board_has("exceeds port limit of 2560")) << board();
}

// A stream on the chain's first monitor through repeated unplugs and
// replugs of the chain: each time the stream goes, its ids come back, so
// more cycles than there are ids all succeed, and the hub's table ends
// empty.
TEST_F(MstPayload, ReplugCyclesDoNotUseUpPayloadIds)
{
    run_mst(
        [&](drm_dev*, mst_rig* rig) {
            mst_manager* mgr = &rig->mgr;
            enable(mgr);
            int pbn = drm_dp_mode_to_pbn(148500, 24, false);
            int slots = drm_dp_mst_slots_for_pbn(mgr, pbn);
            for (int cycle = 0; cycle < 2 * mst_test_max_payloads; cycle++) {
                SCOPED_TRACE(cycle);
                mst_conn* k = conn("mst:7-2-1");
                ASSERT_NE(k, nullptr);
                mst_port* port = k->port;
                ASSERT_TRUE(drm_dp_mst_vcpi_assign(mgr, port, pbn, slots));
                payload_update(hub(), mgr);
                EXPECT_EQ(payload_slots(hub()), payload_expect({{port->vcpi.vcpi, slots}}));
                EXPECT_EQ(hub()->branch_at(2)->allocated_pbn(1), static_cast<u32>(pbn));

                ASSERT_TRUE(hub()->plug(2, false, now()));
                settle(mgr);
                ASSERT_EQ(conn("mst:7-2-1"), nullptr);
                // The driver turns the stream off: the port, gone from the
                // tree, is still held by its VCPI.
                drm_dp_mst_vcpi_release(mgr, port);
                payload_update(hub(), mgr);
                EXPECT_EQ(payload_slots(hub()), payload_expect({}));
                EXPECT_EQ(mgr->payload_mask, 1u);

                ASSERT_TRUE(hub()->plug(2, true, now()));
                settle(mgr);
            }
        },
        DRM_DBG_CAT_KMS);
}

// A stream whose bandwidth changes while it runs is assigned again with
// the new PBN: it keeps its one VCPI and payload id, the hub's table holds
// it once with the new slot count, the path carries the new PBN, and when
// it goes both masks are empty again.
TEST_F(MstPayload, AStreamAssignedAgainWithANewPbnKeepsItsIds)
{
    run_mst([&](drm_dev*, mst_rig* rig) {
        mst_manager* mgr = &rig->mgr;
        enable(mgr);
        mst_port* a = conn("mst:7-1")->port;
        mst_port* b = conn("mst:7-2-1")->port;
        int pbn_small = drm_dp_mode_to_pbn(148500, 24, false);
        int pbn_big = drm_dp_mode_to_pbn(241500, 24, false);
        ASSERT_TRUE(drm_dp_mst_vcpi_assign(mgr, a, pbn_small, 14));
        ASSERT_TRUE(drm_dp_mst_vcpi_assign(mgr, b, pbn_small, 14));
        payload_update(hub(), mgr);
        int vcpi_a = a->vcpi.vcpi, vcpi_b = b->vcpi.vcpi;

        ASSERT_TRUE(drm_dp_mst_vcpi_assign(mgr, b, pbn_big, 22));
        EXPECT_EQ(b->vcpi.vcpi, vcpi_b);
        payload_update(hub(), mgr);
        EXPECT_EQ(payload_slots(hub()), payload_expect({{vcpi_a, 14}, {vcpi_b, 22}}));
        EXPECT_EQ(hub()->allocated_pbn(2), static_cast<u32>(pbn_big));
        EXPECT_EQ(hub()->branch_at(2)->allocated_pbn(1), static_cast<u32>(pbn_big));

        for (mst_port* p : {a, b}) {
            drm_dp_mst_vcpi_slots_clear(mgr, p);
            payload_update(hub(), mgr);
            drm_dp_mst_vcpi_release(mgr, p);
        }
        EXPECT_EQ(payload_slots(hub()), payload_expect({}));
        EXPECT_EQ(mgr->payload_mask, 1u);
        EXPECT_EQ(mgr->vcpi_mask, 0u);
    });
}

// With three payload ids, a fourth stream is refused and says why.
TEST_F(MstPayload, AStreamBeyondThePayloadIdsIsRefused)
{
    run_mst(
        [&](drm_dev*, mst_rig* rig) {
            mst_manager* mgr = &rig->mgr;
            enable(mgr);
            const char* paths[] = {"mst:7-1", "mst:7-2-1", "mst:7-2-2", "mst:7-3"};
            for (int i = 0; i < 4; i++) {
                SCOPED_TRACE(paths[i]);
                mst_conn* k = conn(paths[i]);
                ASSERT_NE(k, nullptr);
                EXPECT_EQ(drm_dp_mst_vcpi_assign(mgr, k->port, 400, 10), i < 3);
            }
            EXPECT_EQ(mgr->payload_mask, 0xfu);
            EXPECT_EQ(conn("mst:7-3")->port->vcpi.vcpi, 0);
            for (const char* path : paths)
                drm_dp_mst_vcpi_release(mgr, conn(path)->port);
            EXPECT_EQ(mgr->payload_mask, 1u);
        },
        DRM_DBG_CAT_KMS, 3);
    EXPECT_TRUE(board_has("out of payload ids -22")) << board();
    EXPECT_TRUE(board_has("failed to init vcpi slots=10 max=63 ret=-22")) << board();
}
