// The display state buffer: queued register writes in an 8 KiB internal
// object bound in the global GTT, run by the pipe's first DSB engine.
//
// Whatever the engine does not run is written by the CPU in queue order:
// the writes queued before an overflow, and all of them when the engine is
// busy or does not finish in time.
#include "drivers/gpu/drm/vyra/display/intel_dsb.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dsb_regs.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Bounds the wait in dsb_execute; after it the CPU writes the queue itself.
constexpr u32 dsb_wait_timeout_ms = 1;

vyra_device* dsb_device(const crtc_state* state) { return crtc_device(crtc_of_state(state)); }

bool dsb_is_busy(vyra_device* dev, pipe pipe, int id)
{
    return intel_de_read(dev, DSB_CTRL(pipe, id)) & DSB_STATUS_BUSY;
}

// The CPU writes what the buffer holds, in order.
void dsb_replay_by_mmio(vyra_device* dev, const display_state_buffer* dsb)
{
    const u32* buf = dsb->cmd_buf;
    u32 pos = 0;
    // A plain write is a pair: the value, then opcode and register. An indexed write is a count,
    // opcode and register, then that many values for the one register, padded to an even end: with
    // a count of 3 at position 0, the values are at 2 to 4 and the next instruction starts at 6.
    while (pos + 1 < dsb->free_pos) {
        u32 opcode = buf[pos + 1] >> DSB_OPCODE_SHIFT;
        vyra_reg reg(buf[pos + 1] & DSB_REG_VALUE_MASK);
        if (opcode == DSB_OPCODE_INDEXED_WRITE) {
            u32 count = buf[pos];
            u32 first = pos + 2;
            for (u32 i = 0; i < count && first + i < dsb->free_pos; i++)
                intel_de_write(dev, reg, buf[first + i]);
            pos = first + count;
            pos += pos & 1;
        } else {
            intel_de_write(dev, reg, buf[pos]);
            pos += 2;
        }
    }
}

// The old dwords stay in the buffer, so what is queued must be judged by free_pos and not by the
// contents.
void dsb_reset_positions(display_state_buffer* dsb)
{
    dsb->free_pos = 0;
    dsb->ins_start_offset = 0;
}

// Room for dwords more (and the padding dword an odd end needs); when
// there is none, the queue so far is written by the CPU and starts over.
void dsb_make_room(const crtc_state* state, u32 dwords)
{
    display_state_buffer* dsb = state->dsb;
    // With free_pos at 6 and one more dword, the end is 7 and is rounded up to 8, which reserves
    // the padding slot.
    u32 end = dsb->free_pos + dwords;
    end += end & 1;
    if (end <= DSB_BUF_DWORDS)
        return;
    vyra_device* dev = dsb_device(state);
    WARN_ON(true);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "DSB buffer overflow\n");
    // The replay needs free_pos, so it comes before the reset. These writes reach the registers
    // now, ahead of dsb_execute.
    dsb_replay_by_mmio(dev, dsb);
    dsb_reset_positions(dsb);
}

void dsb_release_record(display_state_buffer* dsb)
{
    vyra_vma_unpin_and_drop(&dsb->vma, VYRA_VMA_RELEASE_MAP);
    kfree(dsb);
}

}  // namespace

// Failure is logged but not returned: each error path undoes its own steps and leaves state->dsb
// alone. While that is null, the queue functions write the registers at once.
void dsb_buffer_attach(crtc_state* state)
{
    vyra_device* dev = dsb_device(state);
    if (!dev->__info.display.has_dsb)
        return;
    auto* dsb = static_cast<display_state_buffer*>(kzalloc(sizeof(display_state_buffer), ALLOC_KERNEL));
    if (!dsb) {
        drm_error_print("DSB object creation failed\n");
        return;
    }
    // Held for the set-up only, so each return from here on has to drop it.
    intel_rpm_get_ref(&dev->runtime_pm);
    drm_vyra_gem_object* obj = vyra_gem_object_new_internal(dev, DSB_BUF_SIZE);
    if (IS_ERR(obj)) {
        drm_error_print("Gem object creation failed\n");
        kfree(dsb);
        intel_rpm_put_ref(&dev->runtime_pm);
        return;
    }
    vyra_vma* vma = vyra_gem_object_pin_in_ggtt(obj, nullptr, nullptr, 0, 0, 0);
    if (IS_ERR(vma)) {
        drm_error_print("Vma creation failed\n");
        vyra_gem_object_put(obj);
        kfree(dsb);
        intel_rpm_put_ref(&dev->runtime_pm);
        return;
    }
    void* buf = vyra_gem_object_lock_and_map(obj, MAP_WC);
    if (IS_ERR(buf)) {
        drm_error_print("Command buffer creation failed\n");
        // Once pinned, the object is given up through its vma. The flag is 0 because the mapping
        // failed; dsb_release_record passes VYRA_VMA_RELEASE_MAP, as a map exists there.
        vyra_vma_unpin_and_drop(&vma, 0);
        kfree(dsb);
        intel_rpm_put_ref(&dev->runtime_pm);
        return;
    }
    dsb->id = 0;
    dsb->vma = vma;
    dsb->cmd_buf = static_cast<u32*>(buf);
    dsb->ggtt_offset = static_cast<u32>(vyra_vma_offset(vma));
    state->dsb = dsb;
    intel_rpm_put_ref(&dev->runtime_pm);
}

// Writes still queued are dropped, so dsb_execute has to come first. A second call finds null and
// does nothing.
void dsb_buffer_release(crtc_state* state)
{
    display_state_buffer* dsb = state->dsb;
    if (!dsb)
        return;
    state->dsb = nullptr;
    dsb_release_record(dsb);
}

void dsb_queue_write(const crtc_state* state, vyra_reg reg, u32 value)
{
    display_state_buffer* dsb = state->dsb;
    if (!dsb) {
        intel_de_write(dsb_device(state), reg, value);
        return;
    }
    // An odd end needs one dword more, for the padding skipped below. An overflow sets free_pos to
    // 0, so it is read again after this call.
    dsb_make_room(state, 2 + (dsb->free_pos & 1));
    // An odd end after an indexed write is its padding: instructions start
    // on a pair.
    dsb->free_pos += dsb->free_pos & 1;
    // Makes this plain write the latest instruction, so a later indexed write cannot be appended
    // to a run before it.
    dsb->ins_start_offset = dsb->free_pos;
    dsb->cmd_buf[dsb->free_pos++] = value;
    dsb->cmd_buf[dsb->free_pos++] =
        DSB_OPCODE_MMIO_WRITE << DSB_OPCODE_SHIFT | DSB_BYTE_EN | (reg.offset & DSB_REG_VALUE_MASK);
}

// Consecutive writes to one register share an instruction: 10, 20 and 30 become the count 3,
// opcode and register, 10, 20, 30 and a zero, with free_pos at 5.
void dsb_queue_indexed_write(const crtc_state* state, vyra_reg reg, u32 value)
{
    display_state_buffer* dsb = state->dsb;
    if (!dsb) {
        intel_de_write(dsb_device(state), reg, value);
        return;
    }
    u32* buf = dsb->cmd_buf;
    u32 start = dsb->ins_start_offset;
    // The length test comes first because old dwords survive a reset: with an empty queue, 0 > 1
    // fails and buf is not read.
    bool continues = dsb->free_pos > start + 1 && (buf[start + 1] >> DSB_OPCODE_SHIFT) == DSB_OPCODE_INDEXED_WRITE &&
                     (buf[start + 1] & DSB_REG_VALUE_MASK) == (reg.offset & DSB_REG_VALUE_MASK);
    if (continues) {
        dsb_make_room(state, 1);
        // A flush starts the buffer over: the run starts over too.
        continues = dsb->free_pos != 0;
    } else {
        dsb_make_room(state, 3 + (dsb->free_pos & 1));
    }
    if (continues) {
        // Takes the place of the padding zero if the run ended odd, since free_pos does not count
        // that zero.
        buf[dsb->free_pos++] = value;
        buf[dsb->ins_start_offset]++;
    } else {
        dsb->free_pos += dsb->free_pos & 1;
        dsb->ins_start_offset = dsb->free_pos;
        buf[dsb->free_pos++] = 1;
        buf[dsb->free_pos++] = DSB_OPCODE_INDEXED_WRITE << DSB_OPCODE_SHIFT | (reg.offset & DSB_REG_VALUE_MASK);
        buf[dsb->free_pos++] = value;
    }
    // The slot was reserved by dsb_make_room. free_pos stays odd so that the next value of the run
    // can go here.
    if (dsb->free_pos & 1)
        buf[dsb->free_pos] = 0;
}

// Returns with the queue empty, whether the engine or the CPU made the writes. It waits for the
// engine, so the buffer can be filled again afterwards.
void dsb_execute(const crtc_state* state)
{
    display_state_buffer* dsb = state->dsb;
    if (!dsb || !dsb->free_pos)
        return;
    vyra_device* dev = dsb_device(state);
    pipe pipe = crtc_of_state(state)->pipe;
    int id = dsb->id;
    bool ran = false;

    if (dsb_is_busy(dev, pipe, id)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "DSB engine is busy.\n");
    } else {
        intel_de_write(dev, DSB_CTRL(pipe, id), intel_de_read(dev, DSB_CTRL(pipe, id)) | DSB_ENABLE);
        // Pushes the enable out to the device before the status is read again.
        intel_de_posting_read(dev, DSB_CTRL(pipe, id));
        if (dsb_is_busy(dev, pipe, id)) {
            drm_error_print("HEAD_PTR write failed - dsb engine is busy.\n");
        } else {
            intel_de_write(dev, DSB_HEAD(pipe, id), dsb->ggtt_offset);
            // The tail is in bytes, rounded up to 64: a free_pos of 5 is 20 bytes, so the tail is
            // 64 and 44 bytes are cleared. The clearing must precede the tail write that starts
            // the engine, or leftover dwords would be run as instructions.
            u32 tail = (dsb->free_pos * 4 + 63) & ~63u;
            memset(reinterpret_cast<u8*>(dsb->cmd_buf) + dsb->free_pos * 4, 0, tail - dsb->free_pos * 4);
            if (dsb_is_busy(dev, pipe, id)) {
                drm_error_print("TAIL_PTR write failed - dsb engine is busy.\n");
            } else {
                drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "DSB execution started - head 0x%x, tail 0x%x\n",
                                 dsb->ggtt_offset, dsb->ggtt_offset + tail);
                intel_de_write(dev, DSB_TAIL(pipe, id), dsb->ggtt_offset + tail);
                if (intel_de_wait_for_clear(dev, DSB_CTRL(pipe, id), DSB_STATUS_BUSY, dsb_wait_timeout_ms))
                    drm_error_print("Timed out waiting for DSB workload completion.\n");
                else
                    ran = true;
            }
        }
    }
    // Starts from the first queued write even after a timeout, as nothing here records how far the
    // engine got.
    if (!ran)
        dsb_replay_by_mmio(dev, dsb);

    dsb_reset_positions(dsb);
    // The enable bit is cleared only once the engine is idle.
    if (dsb_is_busy(dev, pipe, id)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "DSB engine is busy.\n");
        return;
    }
    intel_de_write(dev, DSB_CTRL(pipe, id), intel_de_read(dev, DSB_CTRL(pipe, id)) & ~DSB_ENABLE);
    intel_de_posting_read(dev, DSB_CTRL(pipe, id));
}

}  // namespace vmod
