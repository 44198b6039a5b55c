// MST bandwidth: PBN, the per-port VCPI, the first branch's payload table
// with its two-step update around link enabling and disabling and the ACT
// wait, the time-slot claims of atomic updates with their check against
// the slots and the bandwidth of every port on the way, and the channel
// that carries DSC for a port.
#include <drm/drm_dp_mst_helper.h>

#include "drm_dp_mst_internal.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/ktime.h>
#include <vantu/math64.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Passed to mst_warn when a claim meets an entry that was released in the same state.
constexpr int claim_released_warn_line = 4444;
constexpr int release_missing_warn_line = 4532;
// The status is read 20 times with 19 sleeps of 10 to 20 ms in between, so mst_payload_table_write
// gives up after about 190 to 380 ms plus the time of the reads.
constexpr int table_status_reads = 20;
// Three seconds; act_timeout_ms is the same span for the error text, so the two have to change
// together.
constexpr u64 act_timeout_ns = 3'000'000'000ull;
constexpr int act_timeout_ms = 3000;

// Works because payload_assign_ids is handed the vcpi member inside a port, so every pointer in
// slot_owners leads back to one. A free-standing mst_port_vcpi in that array would yield a bogus
// port.
mst_port* payload_port_of(mst_port_vcpi* vcpi) { return container_of(vcpi, &mst_port::vcpi); }

bool payload_port_in_tree(mst_manager* mgr, const mst_port* port)
{
    // The update functions call this with payload_lock held, so the order is payload_lock first,
    // then mgr->lock. Taking payload_lock while holding mgr->lock could deadlock against them.
    mutex_guard guard(&mgr->lock);
    return mst_port_in_tree_locked(mgr, port);
}

// 689 over 40 gives (689 + 39) / 40 = 18. A divisor of 0 or less gives 0 instead of a division
// fault.
int payload_div_round_up(int n, int d) { return d > 0 ? (n + d - 1) / d : 0; }

// The lowest clear bit of mask among bits 0 .. last, or -1.
int payload_first_zero(u32 mask, int last)
{
    // With mask 0b0111 and last 4 the result is 3; with bits 0 to 4 set it is -1. last has to stay
    // below 32, the width of the mask.
    for (int bit = 0; bit <= last; bit++)
        if (!(mask & (1u << bit)))
            return bit;
    return -1;
}

// Takes two independent numbers: id is the position in the table, the VCPI names the stream to the
// branches. With payload_mask 0b0011 and vcpi_mask 0b0001, id is 2 and bit is 1, so the stream
// gets VCPI 2 and slot_owners[1].
int payload_assign_ids(mst_manager* mgr, mst_port_vcpi* vcpi)
{
    mutex_guard guard(&mgr->payload_lock);
    int id = payload_first_zero(mgr->payload_mask, mgr->max_payloads);
    if (id < 0) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "out of payload ids %d\n", -EINVAL);
        return -EINVAL;
    }
    int bit = payload_first_zero(mgr->vcpi_mask, mgr->max_payloads);
    if (bit < 0) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "out of vcpi ids %d\n", -EINVAL);
        return -EINVAL;
    }
    {
        // Both numbers are found before either mask changes, so running out of one does not leave
        // the other taken.
        irq_lock_guard irq;
        mgr->payload_mask |= 1u << id;
        mgr->vcpi_mask |= 1u << bit;
    }
    vcpi->vcpi = bit + 1;
    // Ids count from 1 and the array from 0. Bit 0 of payload_mask therefore has to be set
    // beforehand, or id 0 would index in front of the array.
    mgr->slot_owners[id - 1] = vcpi;
    return 0;
}

// A port's stream is deleted from the table: the path forgets it, then
// the first branch does.
void payload_delete_step1(mst_manager* mgr, mst_port* port, mst_payload_entry* payload)
{
    drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "\n");
    // port is null when the owner was already released; then just the first branch is told. A PBN
    // of 0 gives the bandwidth back. Both results are dropped because the entry has to go even if
    // the devices no longer answer.
    if (port)
        (void)mst_allocate_payload_req(mgr, port, payload->vcpi, 0);
    (void)mst_payload_table_write(mgr, payload->vcpi, payload->first_slot, 0);
    // payload_compact looks for this state at the end of the same update and removes the entry.
    payload->state = MST_PAYLOAD_DELETE_LOCAL;
    payload->first_slot = 0;
}

// Entries being deleted close their gaps; the masks follow the owners.
void payload_compact(mst_manager* mgr)
{
    int max = mgr->max_payloads;
    for (int i = 0; i < max;) {
        // i moves on only past entries that stay. After a removal the next entry has shifted into
        // position i and may itself be marked for deletion.
        if (mgr->payload_table[i].state != MST_PAYLOAD_DELETE_LOCAL) {
            i++;
            continue;
        }
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "removing payload %d\n", i);
        irq_lock_guard irq;
        for (int j = i; j < max - 1; j++) {
            // Table and owners shift together, since position i in one belongs to position i in
            // the other. With A, B, C and B deleted, C moves from 2 to 1, and its mask bit from 3
            // to 2, because the bit is the position plus 1.
            mgr->payload_table[j] = mgr->payload_table[j + 1];
            mgr->slot_owners[j] = mgr->slot_owners[j + 1];
            if (mgr->slot_owners[j] && mgr->slot_owners[j]->slots)
                mgr->payload_mask |= 1u << (j + 1);
            else
                mgr->payload_mask &= ~(1u << (j + 1));
        }
        // The last position has nothing to its right to copy, so it is emptied by hand along with
        // its mask bit; otherwise the last entry would exist twice.
        mgr->payload_table[max - 1] = {};
        mgr->slot_owners[max - 1] = nullptr;
        mgr->payload_mask &= ~(1u << max);
    }
}

// The branch to send a port's allocation to when its own parent has left
// the tree: the nearest one above the cut that is still there.
mst_branch* payload_last_connected_branch(mst_manager* mgr, mst_branch* mstb, u8* port_num)
{
    // Held over the whole walk so that the child and upstream links do not change between the
    // steps.
    mutex_guard guard(&mgr->lock);
    if (!mgr->root_branch)
        return nullptr;
    for (;;) {
        mst_port* found = nullptr;
        for (mst_branch* b = mstb; b->upstream_port; b = b->upstream_port->branch) {
            // A branch that was cut off still points up to its old port, but that port no longer
            // names it as its child. That mismatch marks the cut.
            if (b->upstream_port->child != b) {
                found = b->upstream_port;
                break;
            }
        }
        if (!found)
            return nullptr;
        // The branch above the cut may itself be on its way out with a count of 0, hence the try.
        // On success the caller owns the reference, and port_num becomes the port at the cut,
        // which is the one this branch knows.
        if (mst_branch_ref_tryget(found->branch)) {
            *port_num = found->pn;
            return found->branch;
        }
        // That branch is gone too, so the search starts again from it and finds the next cut
        // further up.
        mstb = found->branch;
    }
}

mst_slot_allocation* payload_find_allocation(mst_topology_state* state, const mst_port* port)
{
    // A port has at most one entry, because drm_dp_mst_state_claim_slots searches here before it
    // adds one.
    for (list_head* p = state->allocations.next; p != &state->allocations; p = p->next) {
        auto* pos = container_of(p, &mst_slot_allocation::link);
        if (pos->port == port)
            return pos;
    }
    return nullptr;
}

bool payload_port_below(const mst_port* port, const mst_branch* branch)
{
    // Climbs from the port towards the root. A port directly on the branch counts as below it.
    for (;;) {
        const mst_branch* b = port->branch;
        if (b == branch)
            return true;
        const mst_port* up = b->upstream_port;
        // Reached the root without a match, or a link that was cut; a port beyond a cut uses no
        // bandwidth of this tree.
        if (!up || up->child != b)
            return false;
        port = up;
    }
}

// Declared ahead because the two checks call each other: a branch sums its ports, and a port with
// a child asks that branch.
int mst_branch_check_bandwidth(mst_branch* mstb, mst_topology_state* state);

// Returns the PBN that passes through the port, 0 when it carries nothing, or a negative error
// that ends the whole check.
int payload_check_port(mst_port* port, mst_topology_state* state)
{
    mst_branch* mstb = port->branch;
    int used;
    if (port->pdt == DP_PEER_DEVICE_NONE)
        return 0;
    if (mst_is_end_device(port->pdt, port->mcs)) {
        mst_slot_allocation* pos = payload_find_allocation(state, port);
        if (!pos || !pos->pbn)
            return 0;
        used = pos->pbn;
        // A port without bandwidth gets its own error; the comparison below would report it as
        // -ENOSPC.
        if (!port->path_pbn) {
            drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MSTB:%p] [MST PORT:%p] no BW available for the port\n",
                            static_cast<void*>(mstb), static_cast<void*>(port));
            return -EINVAL;
        }
    } else {
        if (!port->child)
            return 0;
        used = mst_branch_check_bandwidth(port->child, state);
        // 0 means no stream below, so the limit need not be checked; a negative value is passed up
        // unchanged.
        if (used <= 0)
            return used;
    }
    // Streams add up on the way to the root. Two sinks of 689 PBN each may fit their own ports,
    // yet a shared port above them with a limit of 1200 fails on 1378.
    if (used > port->path_pbn) {
        drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MSTB:%p] [MST PORT:%p] required PBN of %d exceeds port limit of %d\n",
                        static_cast<void*>(mstb), static_cast<void*>(port), used, port->path_pbn);
        return -ENOSPC;
    }
    drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MSTB:%p] [MST PORT:%p] uses %d out of %d PBN\n", static_cast<void*>(mstb),
                    static_cast<void*>(port), used, port->path_pbn);
    return used;
}

int mst_branch_check_bandwidth(mst_branch* mstb, mst_topology_state* state)
{
    // Looks first for a claim with PBN below this branch, so that subtrees without streams are
    // skipped before the recursion visits their ports.
    bool found = false;
    for (list_head* p = state->allocations.next; p != &state->allocations && !found; p = p->next) {
        auto* pos = container_of(p, &mst_slot_allocation::link);
        found = pos->pbn && payload_port_below(pos->port, mstb);
    }
    if (!found)
        return 0;
    if (mst_port* up = mstb->upstream_port)
        drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MSTB:%p] [MST PORT:%p] Checking bandwidth limits on [MSTB:%p]\n",
                        static_cast<void*>(up->branch), static_cast<void*>(up), static_cast<void*>(mstb));
    else
        drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MSTB:%p] Checking bandwidth limits\n", static_cast<void*>(mstb));
    int sum = 0;
    for (list_head* p = mstb->port_list.next; p != &mstb->port_list; p = p->next) {
        int used = payload_check_port(container_of(p, &mst_port::sibling_link), state);
        if (used < 0)
            return used;
        // Errors have returned already, so the sum holds plain PBN values.
        sum += used;
    }
    return sum;
}

// Checks the totals that a single claim does not look at: drm_dp_mst_state_claim_slots hands out
// slots without comparing them with those of other ports.
int payload_check_slots(mst_manager* mgr, mst_topology_state* state)
{
    int avail = MST_TIME_SLOTS;
    int count = 0;
    for (list_head* p = state->allocations.next; p != &state->allocations; p = p->next) {
        auto* pos = container_of(p, &mst_slot_allocation::link);
        void* port = pos->port;
        // Released entries stay in the list until the state is duplicated. They take neither slots
        // nor a place in the payload count.
        if (!pos->slots) {
            drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MST PORT:%p] releases all VCPI slots\n", port);
            continue;
        }
        drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MST PORT:%p] requires %d vcpi slots\n", port, pos->slots);
        if (avail - pos->slots < 0) {
            drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MST PORT:%p] not enough VCPI slots in mst state %p (avail=%d)\n",
                            port, static_cast<void*>(state), avail);
            return -ENOSPC;
        }
        // Each stream needs a table position of its own, so many small streams can fail here with
        // slots still left over.
        if (++count > mgr->max_payloads) {
            drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MST MGR:%p] state %p has too many payloads (max=%d)\n",
                            static_cast<void*>(mgr), static_cast<void*>(state), mgr->max_payloads);
            return -EINVAL;
        }
        avail -= pos->slots;
    }
    drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MST MGR:%p] mst state %p VCPI avail=%d used=%d\n", static_cast<void*>(mgr),
                    static_cast<void*>(state), avail, MST_TIME_SLOTS - avail);
    return 0;
}

void payload_free_allocations(list_head* list)
{
    list_head* p;
    list_head* n;
    list_for_each_safe(p, n, list)
    {
        auto* pos = container_of(p, &mst_slot_allocation::link);
        // Mirrors the rule of the claims: an entry holds a memory reference exactly while its
        // slots are not 0. Dropping one for a released entry would free the port too early.
        if (pos->slots)
            drm_dp_mst_port_memref_put(pos->port);
        kfree(pos);
    }
    // The nodes are freed, so the head must not go on pointing at them.
    list_init(list);
}

drm_kms_private_state* mst_state_duplicate(drm_kms_private_obj* obj)
{
    auto* old = reinterpret_cast<mst_topology_state*>(obj->state);
    auto* state = static_cast<mst_topology_state*>(kmalloc_memdup(old, sizeof(*old), ALLOC_KERNEL));
    if (!state)
        return nullptr;
    // The byte copy took over the old state's owner, which does not own the new one.
    state->base.owner_state = nullptr;
    // The copied head still points into the old state's list. It has to be emptied before the
    // first list_add, or both states would share nodes.
    list_init(&state->allocations);
    for (list_head* p = old->allocations.next; p != &old->allocations; p = p->next) {
        auto* pos = container_of(p, &mst_slot_allocation::link);
        // Released slots are not carried over.
        if (!pos->slots)
            continue;
        auto* copy = static_cast<mst_slot_allocation*>(kmalloc_memdup(pos, sizeof(*pos), ALLOC_KERNEL));
        if (!copy) {
            // Also drops the memory references taken for the entries copied so far.
            payload_free_allocations(&state->allocations);
            kfree(state);
            return nullptr;
        }
        // Old and new state are destroyed separately, and each drops a reference per entry with
        // slots, so the copy needs its own.
        mst_port_memref_get(copy->port);
        list_add(&copy->link, &state->allocations);
    }
    return &state->base;
}

void mst_state_destroy(drm_kms_private_obj*, drm_kms_private_state* base)
{
    auto* state = reinterpret_cast<mst_topology_state*>(base);
    payload_free_allocations(&state->allocations);
    kfree(state);
}

// Whether the port answers DPCD reads of its own (a virtual DPCD).
bool payload_has_virtual_dpcd(mst_manager* mgr, mst_port* port)
{
    if (port->dpcd_rev < 0x14)
        return false;
    if (port->pn >= MST_LOGICAL_PORT_0)
        return true;
    if (port->pdt == DP_PEER_DEVICE_DP_LEGACY_CONV && !port->mcs && port->ldps)
        return true;
    // A first look without the lock that avoids taking it for ports that cannot match.
    if (port->pdt != DP_PEER_DEVICE_MST_BRANCHING || !port->child)
        return false;
    mutex_guard guard(&mgr->lock);
    // Read again because the child may have changed before the lock was taken.
    mst_branch* child = port->child;
    if (!child || child->num_ports != 2)
        return false;
    for (list_head* p = child->port_list.next; p != &child->port_list; p = p->next) {
        mst_port* pos = container_of(p, &mst_port::sibling_link);
        // With two ports on the branch, this matches one whose output leads straight to an SST
        // sink.
        if (!pos->input && pos->pdt == DP_PEER_DEVICE_SST_SINK)
            return true;
    }
    return false;
}

// Success means exactly one byte arrived; both an error and an empty read count as failure, so
// value is not used unset.
bool payload_read_byte(dp_aux_channel* aux, u32 address, u8* value)
{
    return drm_dp_aux_read_dpcd_byte(aux, address, value) == 1;
}

}  // namespace

const drm_kms_private_state_funcs mst_state_funcs = {mst_state_duplicate, mst_state_destroy};

// ---------------------------------------------------------------------------
// Bandwidth units.

int drm_dp_mode_to_pbn(int clock_khz, int bpp, bool dsc)
{
    // 64 / 54 of the rate with a 0.6 % margin: 64 x 1006 over 8 x 54 x 10^6.
    u32 product = dsc ? static_cast<u32>(clock_khz) * static_cast<u32>(bpp / 16)
                      : static_cast<u32>(clock_khz) * static_cast<u32>(bpp);
    // Widened to 64 bits before the multiplication: 154000 kHz at 30 bpp is 4620000, and times 64
    // x 1006 that is 297454080000, far beyond 32 bits. With DSC, bpp counts sixteenths of a bit,
    // so 384 stands for 24.
    u64 num = static_cast<u64>(product) * 64u * 1006u;
    u64 den = 8ull * 54u * 1000u * 1000u;
    // Rounds up so that a stream does not get less than it needs: the example above gives 688.6
    // and returns 689.
    return static_cast<int>(u64_div(num + den - 1, den));
}

int drm_dp_mst_pbn_divider(mst_manager* mgr, int rate, int lanes)
{
    if (rate == 0 || lanes == 0) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "invalid link rate/lane count: (%d / %d)\n", rate, lanes);
        return 0;
    }
    // PBN that one time slot carries: 540000 with 4 lanes gives 2160000 / 54000 = 40. The division
    // rounds down, so the capacity of a slot is not overstated.
    return rate * lanes / 54000;
}

int drm_dp_mst_slots_for_pbn(mst_manager* mgr, int pbn)
{
    // Without a divider no slot count can be derived; payload_div_round_up would return 0, which
    // looks like a stream that needs nothing.
    if (mgr->pbn_per_slot <= 0)
        return -EINVAL;
    // At 40 PBN per slot, 689 PBN take 18 slots, the last one partly filled.
    int slots = payload_div_round_up(pbn, mgr->pbn_per_slot);
    return slots > MST_TIME_SLOTS ? -ENOSPC : slots;
}

// ---------------------------------------------------------------------------
// VCPI.

bool drm_dp_mst_vcpi_assign(mst_manager* mgr, mst_port* port, int pbn, int slots)
{
    if (slots < 0)
        return false;
    // Success comes with a tree reference, which each exit below has to drop.
    port = mst_port_get_validated(mgr, port);
    if (!port)
        return false;
    // A stream whose PBN changes keeps its VCPI, payload id and memory
    // reference: a second set would leave the first taken for good and
    // put the stream into the table twice.
    bool keep_ids = false;
    if (port->vcpi.vcpi > 0) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "payload: vcpi %d already allocated for pbn %d - requested pbn %d\n",
                         port->vcpi.vcpi, port->vcpi.pbn, pbn);
        // The comparison is by PBN alone: with an equal PBN the call succeeds at once and the
        // slots argument is not applied.
        if (pbn == port->vcpi.pbn) {
            mst_port_ref_put(port);
            return true;
        }
        keep_ids = true;
    }
    int ret = -ENOSPC;
    if (slots <= MST_TIME_SLOTS) {
        port->vcpi.pbn = pbn;
        // The PBN the slots really carry, which can exceed the request: 18 slots of 40 make 720
        // for a stream of 689.
        port->vcpi.slot_pbn = slots * mgr->pbn_per_slot;
        port->vcpi.slots = slots;
        ret = keep_ids ? 0 : payload_assign_ids(mgr, &port->vcpi);
    }
    if (ret) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "failed to init vcpi slots=%d max=63 ret=%d\n",
                         payload_div_round_up(pbn, mgr->pbn_per_slot), ret);
        mst_port_ref_put(port);
        return false;
    }
    drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "initing vcpi for pbn=%d slots=%d\n", pbn, port->vcpi.slots);
    // Kept until the VCPI is released.
    if (!keep_ids)
        mst_port_memref_get(port);
    // Drops just the tree reference. The memory reference stays, since slot_owners points into the
    // port even after it has left the tree.
    mst_port_ref_put(port);
    return true;
}

// Also for a port that has left the tree: its ids would otherwise stay
// taken for good, and every unplug of a stream's sink would use one up.
void drm_dp_mst_vcpi_release(mst_manager* mgr, mst_port* port)
{
    // VCPI 0 means none is assigned. This makes a second release do nothing, so the memory
    // reference is not dropped twice.
    if (!port->vcpi.vcpi)
        return;
    {
        mutex_guard guard(&mgr->payload_lock);
        int vcpi = port->vcpi.vcpi;
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "putting payload %d\n", vcpi);
        irq_lock_guard irq;
        // VCPIs count from 1 and the mask bits from 0, the reverse of the step in
        // payload_assign_ids.
        mgr->vcpi_mask &= ~(1u << (vcpi - 1));
        // Searched by VCPI because payload_compact may have moved the owner since it was assigned.
        // The table entry itself stays; the next drm_dp_mst_update_payloads_local finds it without
        // an owner and deletes it.
        for (int i = 0; i < mgr->max_payloads; i++) {
            if (mgr->slot_owners[i] && mgr->slot_owners[i]->vcpi == vcpi) {
                mgr->slot_owners[i] = nullptr;
                mgr->payload_mask &= ~(1u << (i + 1));
            }
        }
    }
    // Cleared after slot_owners has let go of it and before the reference is dropped, since that
    // may free the port.
    port->vcpi = {};
    drm_dp_mst_port_memref_put(port);
}

// Keeps the VCPI and its ids. The next local update sees 0 wanted slots and deletes the stream
// while its port is still known, so the path can be told as well.
void drm_dp_mst_vcpi_slots_clear(mst_manager*, mst_port* port) { port->vcpi.slots = 0; }

int drm_dp_mst_vcpi_slot_count(mst_manager* mgr, mst_port* port)
{
    // A port that is no longer valid reports 0 slots, the same as one without a stream.
    port = mst_port_get_validated(mgr, port);
    if (!port)
        return 0;
    int slots = port->vcpi.slots;
    mst_port_ref_put(port);
    return slots;
}

// ---------------------------------------------------------------------------
// The payload table.

int mst_payload_table_write(mst_manager* mgr, int id, int first_slot, int slot_count)
{
    (void)drm_dp_aux_write_dpcd_byte(mgr->channel, DP_PAYLOAD_TABLE_UPDATE_STATUS, DP_PAYLOAD_TABLE_UPDATED);
    // One entry of the table: the VCPI, its first slot and its number of slots. A count of 0
    // deletes the stream.
    u8 alloc[3] = {static_cast<u8>(id), static_cast<u8>(first_slot), static_cast<u8>(slot_count)};
    int ret = drm_dp_aux_write_dpcd(mgr->channel, DP_PAYLOAD_ALLOCATE_SET, alloc, sizeof(alloc));
    if (ret != static_cast<int>(sizeof(alloc))) {
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "failed to write payload allocation %d\n", ret);
        return ret;
    }
    u8 status = 0;
    // The flag was written before the allocation to clear it, so seeing it set here means the
    // branch has taken up this change and not an earlier one.
    for (int reads = 1;; reads++) {
        ret = drm_dp_aux_read_dpcd_byte(mgr->channel, DP_PAYLOAD_TABLE_UPDATE_STATUS, &status);
        if (ret < 0) {
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "failed to read payload table status %d\n", ret);
            return ret;
        }
        if (status & DP_PAYLOAD_TABLE_UPDATED)
            return 0;
        // Leaves before the sleep, so no time is spent waiting after the last read.
        if (reads == table_status_reads)
            break;
        zuv_delay_us(10000, 20000);
    }
    drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "status not set after read payload table status %d\n", status);
    return -EINVAL;
}

int mst_allocate_payload_req(mst_manager* mgr, mst_port* port, int id, int pbn)
{
    u8 port_num = port->pn;
    mst_branch* mstb = mst_branch_get_validated(mgr, port->branch);
    if (!mstb) {
        // Needed when a stream is taken down after an unplug: the branches above the cut still
        // reserve its bandwidth. port_num then becomes the port at the cut.
        mstb = payload_last_connected_branch(mgr, port->branch, &port_num);
        if (!mstb)
            return -EINVAL;
    }
    sideband_tx_msg* txmsg = sideband_tx_alloc(mstb);
    if (!txmsg) {
        mst_branch_ref_put(mstb);
        return -ENOMEM;
    }
    sideband_req_body req = {};
    req.req_type = DP_ALLOCATE_PAYLOAD;
    sideband_allocate_payload_req* a = &req.u.allocate_payload;
    a->port_number = port_num;
    a->vcpi = static_cast<u8>(id);
    a->pbn = static_cast<u16>(pbn);
    // Limited to 15, which also bounds the loop that numbers the sinks 0, 1, 2 and so on.
    a->number_sdp_streams = port->sdp_streams & 0xf;
    for (u8 i = 0; i < a->number_sdp_streams; i++)
        a->sdp_stream_sink[i] = i;
    txmsg->path_msg = true;
    int ret = sideband_tx_send_and_wait(mgr, txmsg, &req);
    // A positive value just says that a reply arrived. A NAK in it becomes -EINVAL and other
    // replies become 0, so callers can test for nonzero.
    if (ret > 0)
        ret = txmsg->answer.reply_kind == DP_SIDEBAND_REPLY_NAK ? -EINVAL : 0;
    // The message stays owned here, and answer lives inside it, so it is freed after the reply was
    // looked at.
    kfree(txmsg);
    mst_branch_ref_put(mstb);
    return ret;
}

// First step: brings the first branch's table in line with what slot_owners want. Streams added
// here are left in MST_PAYLOAD_LOCAL for drm_dp_mst_update_payloads_remote, which then allocates
// them along the path.
int drm_dp_mst_update_payloads_local(mst_manager* mgr)
{
    mutex_guard guard(&mgr->payload_lock);
    // Slot 0 of the frame carries the header, so streams start at 1. They are packed without gaps:
    // owners with 10, 0 and 8 slots start at 1, 11 and 11, and the next would start at 19.
    int next_slot = 1;
    for (int i = 0; i < mgr->max_payloads; i++) {
        mst_port_vcpi* owner = mgr->slot_owners[i];
        mst_payload_entry* payload = &mgr->payload_table[i];
        mst_port* port = nullptr;
        mst_port* validated = nullptr;
        int want_slots = 0;
        int want_vcpi = 0;
        int first = next_slot;
        if (owner) {
            port = payload_port_of(owner);
            if (!payload_port_in_tree(mgr, port)) {
                drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "Virtual channel %d is not in current topology\n", i);
                continue;
            }
            // An owner that gives up its slots needs no validated port, because deleting has to
            // work for a sink that is going away.
            if (owner->slots) {
                validated = mst_port_get_validated(mgr, port);
                if (!validated) {
                    // The port cannot be validated, but its allocation does not change: it keeps
                    // its slots, and the streams after it still get the right start.
                    if (owner->slots == payload->slot_count) {
                        next_slot += owner->slots;
                        payload->first_slot = first;
                        continue;
                    }
                    drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "Fail:set payload to invalid sink");
                    return -EINVAL;
                }
            }
            want_slots = owner->slots;
            want_vcpi = owner->vcpi;
        }
        payload->first_slot = first;
        // Compares slot counts, so an entry whose count stays the same is not written again, even
        // when its first slot moved.
        if (payload->slot_count != want_slots) {
            if (want_slots) {
                int ret = mst_payload_table_write(mgr, want_vcpi, first, want_slots);
                payload->state = ret == 0 ? MST_PAYLOAD_LOCAL : MST_PAYLOAD_NONE;
                payload->slot_count = want_slots;
                payload->vcpi = want_vcpi;
            } else if (payload->slot_count) {
                // The entry's own VCPI is used for the delete, since owner may be null here and
                // want_vcpi 0.
                payload->slot_count = 0;
                payload_delete_step1(mgr, port, payload);
            }
        }
        next_slot += want_slots;
        if (validated)
            mst_port_ref_put(validated);
    }
    // Runs after the loop, because shifting entries during it would make the pass skip some.
    payload_compact(mgr);
    return 0;
}

// Second step: tells the branches along the path about the streams that the local step put into
// the table.
int drm_dp_mst_update_payloads_remote(mst_manager* mgr)
{
    mutex_guard guard(&mgr->payload_lock);
    for (int i = 0; i < mgr->max_payloads; i++) {
        mst_port_vcpi* owner = mgr->slot_owners[i];
        if (!owner)
            continue;
        mst_port* port = payload_port_of(owner);
        // No branch can be asked on behalf of a port outside the tree, and one such stream must
        // not keep the others from being allocated.
        if (!payload_port_in_tree(mgr, port))
            continue;
        mst_payload_entry* payload = &mgr->payload_table[i];
        drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "payload %d %d\n", i, payload->state);
        if (payload->state == MST_PAYLOAD_LOCAL) {
            int ret = mst_allocate_payload_req(mgr, port, owner->vcpi, port->vcpi.pbn);
            // Stops at the first failure. The entry stays in MST_PAYLOAD_LOCAL, so a later call
            // tries it again, while those already done are skipped.
            if (ret)
                return ret;
            payload->state = MST_PAYLOAD_REMOTE;
        } else if (payload->state == MST_PAYLOAD_DELETE_LOCAL) {
            payload->state = MST_PAYLOAD_NONE;
        }
    }
    return 0;
}

// Polls until the first branch reports the allocation change trigger as handled, that is, until
// the new table is in effect on the link.
int drm_dp_mst_wait_act_handled(mst_manager* mgr)
{
    u64 deadline = zuv_clock_monotonic_ns() + act_timeout_ns;
    u8 status = 0;
    for (;;) {
        // Taken before the read, so one read still follows the deadline. A thread that was
        // scheduled out for long does not report a timeout for a trigger that was handled
        // meanwhile.
        bool last = zuv_clock_monotonic_ns() > deadline;
        int ret = drm_dp_aux_read_dpcd_byte(mgr->channel, DP_PAYLOAD_TABLE_UPDATE_STATUS, &status);
        if (ret < 0) {
            drm_device_debug(mgr->drm, DRM_DBG_CAT_KMS, "Failed to read payload table status: %d\n", ret);
            return ret;
        }
        if (status & DP_PAYLOAD_ACT_HANDLED)
            return 0;
        if (last)
            break;
        zuv_delay_us(51, 200);
    }
    drm_error_print("Failed to get ACT after %dms, last status: %02x\n", act_timeout_ms, status);
    return -EINVAL;
}

// ---------------------------------------------------------------------------
// Atomic claims.

mst_topology_state* drm_dp_mst_state_get(drm_kms_atomic_state* state, mst_manager* mgr)
{
    drm_kms_private_state* s = drm_atomic_fetch_private_obj_state(state, &mgr->base);
    // The error stays encoded in the pointer, so callers test with IS_ERR and not for null.
    if (IS_ERR(s))
        return static_cast<mst_topology_state*>(static_cast<void*>(s));
    return reinterpret_cast<mst_topology_state*>(s);
}

int drm_dp_mst_state_claim_slots(drm_kms_atomic_state* state, mst_manager* mgr, mst_port* port, int pbn,
                                 int pbn_per_slot)
{
    mst_topology_state* ts = drm_dp_mst_state_get(state, mgr);
    if (IS_ERR(ts))
        return static_cast<int>(PTR_ERR(ts));
    mst_slot_allocation* pos = payload_find_allocation(ts, port);
    // mst_state_duplicate drops entries without slots, so one found here lost its slots within
    // this state. Claiming again is refused.
    if (pos && !pos->slots) {
        mst_warn(claim_released_warn_line);
        drm_error_print("cannot allocate and release VCPI on [MST PORT:%p] in the same state\n",
                        static_cast<void*>(port));
        return -EINVAL;
    }
    int prev_slots = pos ? pos->slots : 0;
    int prev_pbn = pos ? pos->pbn : 0;
    // Lets a caller pass its own divider and otherwise takes that of the current link.
    if (pbn_per_slot <= 0)
        pbn_per_slot = mgr->pbn_per_slot;
    int slots = payload_div_round_up(pbn, pbn_per_slot);
    int conn_id = port->conn ? static_cast<int>(port->conn->base.id) : 0;
    const char* conn_name = port->conn && port->conn->name ? port->conn->name : "";
    drm_debug_print(DRM_DBG_CAT_ATOMIC, "[CONNECTOR:%d:%s] [MST PORT:%p] VCPI %d -> %d\n", conn_id, conn_name,
                    static_cast<void*>(port), prev_slots, slots);
    drm_debug_print(DRM_DBG_CAT_ATOMIC, "[CONNECTOR:%d:%s] [MST PORT:%p] PBN %d -> %d\n", conn_id, conn_name,
                    static_cast<void*>(port), prev_pbn, pbn);
    if (!pos) {
        pos = static_cast<mst_slot_allocation*>(kzalloc(sizeof(*pos), ALLOC_KERNEL));
        if (!pos)
            return -ENOMEM;
        // Slots are still 0 from kzalloc, so the step below takes the memory reference for a new
        // entry.
        pos->port = port;
        list_add(&pos->link, &ts->allocations);
    }
    // The memory reference is held exactly while slots are claimed.
    if (!pos->slots && slots)
        mst_port_memref_get(port);
    else if (pos->slots && !slots)
        drm_dp_mst_port_memref_put(port);
    // Set after the reference step, which compares the old count with the new one. A claim that
    // changes from 18 to 20 slots touches no reference.
    pos->slots = slots;
    pos->pbn = pbn;
    return slots;
}

int drm_dp_mst_state_release_slots(drm_kms_atomic_state* state, mst_manager* mgr, mst_port* port)
{
    mst_topology_state* ts = drm_dp_mst_state_get(state, mgr);
    if (IS_ERR(ts))
        return static_cast<int>(PTR_ERR(ts));
    mst_slot_allocation* pos = payload_find_allocation(ts, port);
    if (!pos) {
        mst_warn(release_missing_warn_line);
        drm_error_print("no VCPI for [MST PORT:%p] found in mst state %p\n", static_cast<void*>(port),
                        static_cast<void*>(ts));
        return -EINVAL;
    }
    drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MST PORT:%p] VCPI %d -> 0\n", static_cast<void*>(port), pos->slots);
    // The entry stays in the list with 0 slots, which is how a later claim in this state notices
    // the release. Releasing twice succeeds but drops the reference once.
    if (pos->slots) {
        drm_dp_mst_port_memref_put(port);
        pos->slots = 0;
        pos->pbn = 0;
    }
    return 0;
}

int drm_dp_mst_state_set_dsc(drm_kms_atomic_state* state, mst_port* port, int pbn, int pbn_per_slot, bool enable)
{
    mst_manager* mgr = port->manager;
    mst_topology_state* ts = drm_dp_mst_state_get(state, mgr);
    if (IS_ERR(ts))
        return static_cast<int>(PTR_ERR(ts));
    mst_slot_allocation* pos = payload_find_allocation(ts, port);
    if (!pos) {
        drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MST PORT:%p] Couldn't find VCPI allocation in mst state %p\n",
                        static_cast<void*>(port), static_cast<void*>(ts));
        return -EINVAL;
    }
    // No change of the flag means no new claim: pbn and pbn_per_slot are ignored and the present
    // slot count is returned.
    if (pos->dsc_flag == enable) {
        drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MST PORT:%p] DSC flag is already set to %d, returning %d VCPI slots\n",
                        static_cast<void*>(port), enable, pos->slots);
        return pos->slots;
    }
    int slots = 0;
    if (enable) {
        // DSC changes the PBN of the stream, so the claim is made anew, and the flag is set only
        // once that has worked.
        slots = drm_dp_mst_state_claim_slots(state, mgr, port, pbn, pbn_per_slot);
        drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MST PORT:%p] Enabling DSC flag, reallocating %d VCPI slots on the port\n",
                        static_cast<void*>(port), slots);
        if (slots < 0)
            return -EINVAL;
    }
    pos->dsc_flag = enable;
    // Turning DSC off returns 0 and leaves the entry's slots and PBN as they are.
    return slots;
}

int drm_dp_mst_state_check(drm_kms_atomic_state* state)
{
    for (int i = 0; i < state->num_private_objs; i++) {
        drm_kms_private_obj_entry* entry = &state->private_objs[i];
        // The table of functions identifies the object as an MST manager; without this test
        // container_of would be applied to foreign private objects.
        if (!entry->ptr || entry->ptr->funcs != &mst_state_funcs)
            continue;
        mst_manager* mgr = container_of(entry->ptr, &mst_manager::base);
        auto* ts = reinterpret_cast<mst_topology_state*>(entry->new_state ? entry->new_state : entry->state);
        if (!mgr->mst_on || !ts)
            continue;
        // Slots come first since they need just the state. The bandwidth check walks the live tree
        // and so runs under mgr->lock, which is released at the end of each round.
        int ret = payload_check_slots(mgr, ts);
        if (ret)
            return ret;
        mutex_guard guard(&mgr->lock);
        if (mgr->root_branch) {
            ret = mst_branch_check_bandwidth(mgr->root_branch, ts);
            // A positive result is the PBN in use and not an error, hence the test for negative
            // values.
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// DSC.

dp_aux_channel* drm_dp_mst_port_dsc_aux(mst_port* port)
{
    // Calls payload_has_virtual_dpcd, which takes mgr->lock itself, so the caller must not hold
    // that lock.
    mst_manager* mgr = port->manager;
    mst_port* up = port->branch->upstream_port;

    for (mst_port* p = up; p; p = p->branch->upstream_port)
        if (!payload_has_virtual_dpcd(mgr, p) && !p->fec)
            return nullptr;

    // First case: the port above has registers of its own, so either the sink or that port can
    // decompress.
    if (up && payload_has_virtual_dpcd(mgr, up)) {
        u8 port_dsc, port_fec, up_dsc;
        if (!payload_read_byte(&port->remote_channel, DP_DSC_SUPPORT, &port_dsc) ||
            !payload_read_byte(&port->remote_channel, DP_FEC_CAPABILITY, &port_fec) ||
            !payload_read_byte(&up->remote_channel, DP_DSC_SUPPORT, &up_dsc))
            return nullptr;
        // The sink decompresses itself if it has DSC and FEC and the port above can pass the
        // compressed stream through. If one of the three is missing, the work falls to the port
        // above.
        if ((port_dsc & DP_DSC_DECOMPRESSION_IS_SUPPORTED) && (port_fec & DP_FEC_CAPABLE) &&
            (up_dsc & DP_DSC_PASSTHROUGH_IS_SUPPORTED))
            return &port->remote_channel;
        return &up->remote_channel;
    }

    // Second case: the port itself has a virtual DPCD and is addressed through its own remote
    // channel.
    if (payload_has_virtual_dpcd(mgr, port))
        return &port->remote_channel;

    dp_sink_descriptor desc;
    if (drm_dp_read_device_descriptor(mgr->channel, &desc, true) < 0)
        return nullptr;
    // Third case: a device with this quirk is reached through the manager's channel, and just for
    // ports directly on the first branch.
    if ((desc.quirks & DPCD_QUIRK_DSC_NO_VIRTUAL_DPCD) && mgr->caps[DP_DPCD_REV] >= 0x14 &&
        port->branch == mgr->root_branch) {
        u8 caps[DP_RECEIVER_CAP_SIZE];
        if (drm_dp_read_receiver_caps(mgr->channel, caps) < 0)
            return nullptr;
        u8 dfp = caps[DP_DOWNSTREAMPORT_PRESENT];
        if ((dfp & DP_DWN_STRM_PORT_PRESENT) &&
            ((dfp & DP_DWN_STRM_PORT_TYPE_MASK) >> 1) != DP_DWN_STRM_PORT_TYPE_ANALOG)
            return mgr->channel;
    }

    u8 dsc, fec;
    // Last case: a plain sink has to offer both DSC and FEC. A failed read counts as no support,
    // and null tells the caller that DSC is not possible for this port.
    if (payload_read_byte(&port->remote_channel, DP_DSC_SUPPORT, &dsc) &&
        payload_read_byte(&port->remote_channel, DP_FEC_CAPABILITY, &fec) &&
        (dsc & DP_DSC_DECOMPRESSION_IS_SUPPORTED) && (fec & DP_FEC_CAPABLE))
        return &port->remote_channel;
    return nullptr;
}

// Makes the CRTCs of DSC-capable streams go through a full mode set, so that their configuration
// is computed again in this atomic state.
int drm_dp_mst_flag_dsc_crtcs(drm_kms_atomic_state* state, mst_manager* mgr)
{
    mst_topology_state* ts = drm_dp_mst_state_get(state, mgr);
    if (IS_ERR(ts))
        return static_cast<int>(PTR_ERR(ts));
    for (list_head* p = ts->allocations.next; p != &ts->allocations; p = p->next) {
        auto* pos = container_of(p, &mst_slot_allocation::link);
        mst_port* port = pos->port;
        if (!port->conn)
            return -EINVAL;
        drm_kms_connector_state* conn_state = drm_atomic_fetch_connector_state(state, port->conn);
        if (IS_ERR(conn_state))
            return static_cast<int>(PTR_ERR(conn_state));
        // A connector without a CRTC has nothing to set again, and that test comes first because
        // the DSC lookup may read from the devices.
        if (!conn_state->crtc || !drm_dp_mst_port_dsc_aux(port))
            continue;
        drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, conn_state->crtc);
        if (IS_ERR(crtc_state))
            return static_cast<int>(PTR_ERR(crtc_state));
        drm_debug_print(DRM_DBG_CAT_ATOMIC, "[MST MGR:%p] Setting mode_changed flag on CRTC %p\n",
                        static_cast<void*>(mgr), static_cast<void*>(conn_state->crtc));
        // Added with OR so that changes already noted for the CRTC are kept; two ports that lead
        // to one CRTC do no harm.
        crtc_state->changed |= DRM_CRTC_MODE_CHANGED;
    }
    return 0;
}

}  // namespace vmod
