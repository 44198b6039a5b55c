// The floating-point save bracket: per host thread slot, the first enter
// saves the unit's state and the last leave restores it.
#include <runtime/task.h>
#include <vantu/cpu.h>
#include <vantu/fpu.h>
#include <vantu/preempt.h>
#include <vantu/printk.h>
#include <vantu/slab.h>

#include <stddef.h>

namespace vmod {

namespace {

constexpr u32 fxsave_area_bytes = 512;  // FNSAVE uses the first 108

// Code inside the bracket uses SSE registers, which only FXSAVE saves; it
// needs its area on a 16-byte boundary.
struct zuv_fpu_state {
    s32 depth;
    u32 reserved[3];
    alignas(16) u8 area[fxsave_area_bytes];
};
static_assert(offsetof(zuv_fpu_state, area) % 16 == 0);

zuv_fpu_state* fpu_states[task_slot_count];

enum save_form : u8 { form_unknown = 0, form_fxsave, form_fnsave };
save_form fpu_form;

save_form current_form()
{
    if (fpu_form == form_unknown)
        fpu_form = cpu_has_fxsr() ? form_fxsave : form_fnsave;
    return fpu_form;
}

}  // namespace

void kernel_fpu_enter()
{
    u32 slot = task_current_slot();
    if (WARN_ON_ONCE(in_hardirq() || !task_slot_valid(slot)))
        return;
    zuv_fpu_state* st = fpu_states[slot];
    if (!st) {
        st = static_cast<zuv_fpu_state*>(kmalloc(sizeof *st, ALLOC_ATOMIC | ALLOC_ZERO));
        if (!st)
            return;
        // Class blocks are aligned to their size; anything else would fault.
        if (WARN_ON_ONCE(reinterpret_cast<uptr>(st->area) & 15)) {
            kfree(st);
            return;
        }
        fpu_states[slot] = st;
    }
    if (st->depth++ == 0) {
        if (current_form() == form_fxsave)
            cpu_fxsave(st->area);
        else
            cpu_fnsave(st->area);
        cpu_fninit();
    }
}

void kernel_fpu_leave()
{
    u32 slot = task_current_slot();
    if (in_hardirq() || !task_slot_valid(slot))
        return;
    zuv_fpu_state* st = fpu_states[slot];
    if (!st || st->depth <= 0)
        return;
    if (--st->depth == 0) {
        if (current_form() == form_fxsave)
            cpu_fxrstor(st->area);
        else
            cpu_frstor(st->area);
    }
}

}  // namespace vmod
