// Memory bandwidth: the QGV and PSF points the memory offers the display,
// the usable bandwidth per plane count, the check of a commit's traffic
// and the CD clock the DBUF traffic needs.
#include "drivers/gpu/drm/vyra/display/intel_bw.h"

#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/intel_pcode.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_reg.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/math64.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

// The bandwidth query carries the point index in bits 16 and up, OR-ed onto this command in
// bw_qgv_point_read.
constexpr u32 bw_pcode_qgv_info = 0x10d;
constexpr u32 bw_pcode_psf_info = 0x20d;
constexpr u32 bw_pcode_qgv_restrict = 0xe;
constexpr u32 bw_qgv_reply_mask = 0xf;
// The largest u32 compares as enough for any data rate, so a point with this figure passes the
// check in intel_bw_atomic_check.
constexpr u32 bw_no_limit = 0xffffffffu;

// Platform inputs to intel_bw_read_points: rt_ids is shared out over the channels to give the
// queue depth, burst sets the smallest request group, bw_limit_gbps caps the result and
// derating_pct is the percentage taken off it.
struct intel_system_agent_limits {
    u16 rt_ids;
    u8 burst;
    u8 bw_limit_gbps;
    u8 derating_pct;
};

constexpr intel_system_agent_limits adlp_sa_info = {256, 16, 38, 20};
constexpr intel_system_agent_limits adls_sa_info = {256, 16, 38, 10};
constexpr intel_system_agent_limits rkl_sa_info = {128, 16, 20, 10};
constexpr intel_system_agent_limits tgl_sa_info = {256, 16, 34, 10};
constexpr intel_system_agent_limits icl_sa_info = {128, 8, 25, 10};

struct qgv_point {
    u16 dclk, t_rp, t_rdpre, t_rc, t_ras, t_rcd;
};

// Scratch data for one run of intel_bw_read_points. The counts come from the DRAM info and are
// clipped to the array sizes before the arrays are filled.
struct qgv_info {
    qgv_point points[8];
    u8 psf_clk[3];
    u8 num_points;
    u8 num_psf;
};

bool bw_is(const vyra_device* dev, intel_platform p) { return IS_PLATFORM(dev, p); }

// Division rounded to nearest: (7, 2) gives (7 + 1) / 2 = 4. A zero divisor gives 0 instead of a
// fault.
u32 bw_div_closest(u32 a, u32 b) { return b ? (a + b / 2) / b : 0; }

vyra_device* bw_state_device(const display_atomic_state* state) { return to_vyra_device(state->base.dev); }

// Keeps null as null, so callers of the old and new state getters can test the result directly.
intel_bw_global_state* bw_from_head(intel_global_state_head* head)
{
    return head ? container_of(head, &intel_bw_global_state::base) : nullptr;
}

// Fills one point from one of two sources: DG1 reads memory controller registers and ignores the
// point index, while other platforms ask pcode for the point by number. On error the point may be
// left partly filled or untouched.
int bw_qgv_point_read(vyra_device* dev, qgv_point* sp, int point)
{
    if (bw_is(dev, INTEL_DG1)) {
        u32 r = intel_de_read(dev, SA_PERF_STATUS_0_0_0_MCHBAR_PC);
        // The clock is a ratio times 6 or 8, doubled when the gear bit is set. A ratio of 50 with
        // the reference bit gives 300, or 600 with the gear bit as well.
        u32 dclk = field_get(DG1_QCLK_RATIO, r) * ((r & DG1_QCLK_REFERENCE) ? 6 : 8);
        if (intel_de_read(dev, SKL_MC_BIOS_DATA_0_0_0_MCHBAR_PCU) & DG1_GEAR_TYPE)
            dclk *= 2;
        if (!dclk)
            return -EINVAL;
        sp->dclk = static_cast<u16>(dclk);
        r = intel_de_read(dev, MCHBAR_CH0_CR_TC_PRE_0_0_0_MCHBAR);
        sp->t_rp = static_cast<u16>(field_get(DG1_DRAM_T_RP, r));
        sp->t_rdpre = static_cast<u16>(field_get(DG1_DRAM_T_RDPRE, r));
        r = intel_de_read(dev, MCHBAR_CH0_CR_TC_PRE_0_0_0_MCHBAR_HIGH);
        sp->t_ras = static_cast<u16>(field_get(DG1_DRAM_T_RAS, r));
        sp->t_rcd = static_cast<u16>(field_get(DG1_DRAM_T_RCD, r));
    } else {
        u32 val = 0, val2 = 0;
        int err = pcode_mbox_read(dev, bw_pcode_qgv_info | static_cast<u32>(point) << 16, &val, &val2);
        if (err)
            return err;
        // The first reply word packs the clock in bits 0-15, tRP in 16-23 and tRCD in 24-31; the
        // second holds tRDPRE in bits 0-7 and tRAS in 8-15.
        sp->dclk = static_cast<u16>(val & 0xffff);
        sp->t_rp = static_cast<u16>((val >> 16) & 0xff);
        sp->t_rcd = static_cast<u16>((val >> 24) & 0xff);
        sp->t_rdpre = static_cast<u16>(val2 & 0xff);
        sp->t_ras = static_cast<u16>((val2 >> 8) & 0xff);
    }
    // The row cycle time is not read from either source; it is the precharge time plus the row
    // active time.
    sp->t_rc = static_cast<u16>(sp->t_rp + sp->t_ras);
    return 0;
}

// The two kinds of point fail differently. An unreadable QGV point fails the whole read, since the
// bandwidth figures are built from them, while a failed PSF read just drops the PSF points and
// still returns 0.
int bw_qgv_info_read(vyra_device* dev, qgv_info* qi)
{
    const intel_dram_info* dram = &dev->dram_info;
    qi->num_points = dram->qgv_point_count;
    qi->num_psf = dram->psf_gv_point_count;
    if (vyra_warn_on(dev, qi->num_points > 8,
                     "drm_WARN_ON(qi->num_points > (sizeof(qi->points) / sizeof((qi->points)[0]) + ((int)(sizeof(struct { int:(-!!(__builtin_types_compatible_p(typeof((qi->points)), typeof(&(qi->points)[0])))); })))))"))
        qi->num_points = 8;
    for (int i = 0; i < qi->num_points; i++) {
        qgv_point* sp = &qi->points[i];
        int err = bw_qgv_point_read(dev, sp, i);
        if (err)
            return err;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "QGV %d: DCLK=%d tRP=%d tRDPRE=%d tRAS=%d tRCD=%d tRC=%d\n", i,
                         sp->dclk, sp->t_rp, sp->t_rdpre, sp->t_ras, sp->t_rcd, sp->t_rc);
    }
    if (qi->num_psf > 0) {
        u32 val = 0;
        if (pcode_mbox_read(dev, bw_pcode_psf_info, &val, nullptr)) {
            dev_print_err(&dev->pdev->dev,
                          "[drm] *ERROR* Failed to read PSF point data; PSF points will not be considered in bandwidth calculations.\n");
            qi->num_psf = 0;
        } else {
            // The reply holds one byte per point, lowest first, so 0x302010 gives clocks 0x10,
            // 0x20 and 0x30. Three is the size of psf_clk and also the number of PSF bits (0x700)
            // that intel_bw_atomic_check tests.
            if (qi->num_psf > 3)
                qi->num_psf = 3;
            for (int j = 0; j < qi->num_psf; j++) {
                qi->psf_clk[j] = static_cast<u8>((val >> (8 * j)) & 0xff);
                drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "PSF GV %d: CLK=%d \n", j, qi->psf_clk[j]);
            }
        }
    }
    return 0;
}

// Turns the memory timings into a table of groups, with a bandwidth per point in each. Later
// groups use larger request groups and serve fewer planes. A failed read returns before the table
// or sagv_state is touched.
int intel_bw_read_points(vyra_device* dev, const intel_system_agent_limits* sa)
{
    qgv_info qi = {};
    u32 type = static_cast<u32>(dev->dram_info.type);
    u32 burst_time = 0;
    if (DISPLAY_VER(dev) == 12)
        burst_time = type == 2 ? 4 : type == 5 ? 8 : 16;
    else if (DISPLAY_VER(dev) == 11)
        burst_time = type == 2 ? 4 : 8;

    int err = bw_qgv_info_read(dev, &qi);
    if (err) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "Failed to get memory subsystem information, ignoring bandwidth limits");
        return err;
    }

    // The channel count is a divisor below, so an unknown count of zero is taken as one.
    u32 num_channels = dev->dram_info.channel_count ? dev->dram_info.channel_count : 1;
    // A quarter of the channels, rounded up: 1 to 4 channels give 1, 8 channels give 2.
    u32 interleave = (num_channels + 3) / 4;
    u32 dclk_max = 0;
    for (int i = 0; i < qi.num_points; i++)
        if (qi.points[i].dclk > dclk_max)
            dclk_max = qi.points[i].dclk;
    // The cap is the lower of the platform limit and about 60% of the peak at the fastest clock.
    // With dclk_max 100 the memory side gives 26667 * 6 / 10 = 16000, which beats a platform limit
    // of 38000.
    u32 bw_cap = sa->bw_limit_gbps * 1000u;
    u32 mem_cap = bw_div_closest(dclk_max * 1600, 6) * 6 / 10;
    if (mem_cap < bw_cap)
        bw_cap = mem_cap;
    u32 queue_depth = sa->rt_ids / num_channels;
    if (queue_depth > 16)
        queue_depth = 16;

    for (int g = 0; g < VYRA_BW_GROUPS; g++) {
        intel_bw_group* grp = &dev->bw.bw_groups[g];
        // The group size doubles per step and the plane count shrinks with it. With burst 16, two
        // channels and queue depth 16, group 0 has size 8 and (16 - 8) / 8 + 1 = 2 planes; group 1
        // has size 16 and one plane.
        u32 group_size = (sa->burst * interleave / num_channels) << g;
        // With many channels the integer division can reach zero, and the size is a divisor in the
        // next step.
        if (!group_size)
            break;
        u32 np = queue_depth >= group_size ? (queue_depth - group_size) / group_size + 1 : 1;
        grp->num_planes = static_cast<u8>(np);
        grp->num_qgv_points = qi.num_points;
        grp->num_psf_gv_points = qi.num_psf;
        for (int j = 0; j < qi.num_points; j++) {
            const qgv_point* sp = &qi.points[j];
            // Time to serve one group: precharge, activate, the remaining bursts and the
            // read-to-precharge delay. It cannot be shorter than the row cycle time, hence the
            // raise to t_rc.
            u32 ct = sp->t_rp + sp->t_rcd + (group_size - 1) * burst_time + sp->t_rdpre;
            if (sp->t_rc > ct)
                ct = sp->t_rc;
            // For dclk 100, group size 8, two channels and ct 50 this is 5120000 / 300, or 17067.
            // Derating by 10% leaves 15360, which is stored if it lies under the cap.
            u32 bw = bw_div_closest(sp->dclk * group_size * 32 * num_channels * 100, ct * 6);
            u32 derated = bw * (100 - sa->derating_pct) / 100;
            grp->deratedbw[j] = derated < bw_cap ? derated : bw_cap;
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "BW%d / QGV %d: num_planes=%d deratedbw=%u\n", g, j,
                             grp->num_planes, grp->deratedbw[j]);
        }
        for (int j = 0; j < qi.num_psf; j++) {
            // This depends on the PSF clock alone, so the groups filled here hold equal values and
            // the check can read group 0. A clock of 30 gives 192000 / 6 = 32000.
            grp->psf_max_bw[j] = bw_div_closest(qi.psf_clk[j] * 6400u, 6);
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "BW%d / PSF GV %d: num_planes=%d bw=%u\n", g, j,
                             grp->num_planes, grp->psf_max_bw[j]);
        }
        // One plane is the minimum, so a larger group could not serve a smaller count.
        if (np == 1)
            break;
    }
    // With a single point there is nothing to switch between.
    dev->sagv_state = qi.num_points == 1 ? SAGV_STATE_NOT_CONTROLLED : SAGV_STATE_ENABLED;
    return 0;
}

// Adds the rates of the planes the CRTC owns whose ids lie below PLANE_CURSOR, so the cursor is
// left out. The DBUF sum in intel_bw_dbuf_min_cdclk runs over the cursor id too.
u32 bw_plane_rate_sum(const crtc_state* cs)
{
    const intel_crtc* crtc = crtc_of_state(cs);
    u32 sum = 0;
    for (int id = 0; id < PLANE_CURSOR; id++)
        if (crtc->plane_ids_mask & (1u << id))
            sum += cs->data_rate[id];
    return sum;
}

// Counts bits 0 to 6 and ignores higher ones: 0x83 gives 2.
u8 bw_plane_count(const crtc_state* cs) { return static_cast<u8>(popcount16(cs->active_planes & 0x7fu)); }

// Relies on num_planes falling from group to group and takes the first group that is not above the
// requested count. With groups for 4, 2 and 1 planes, three planes use the second group and five
// use the first.
u32 bw_qgv_point_bw(const vyra_device* dev, int point, u32 planes)
{
    // Filled groups have a plane count of at least one, so zero would match none of them and yield
    // a bandwidth of 0.
    if (!planes)
        planes = 1;
    for (int g = 0; g < VYRA_BW_GROUPS; g++) {
        const intel_bw_group* grp = &dev->bw.bw_groups[g];
        if (grp->num_qgv_points <= point)
            return bw_no_limit;
        if (grp->num_planes <= planes)
            return grp->deratedbw[point];
    }
    return 0;
}

// Gives a commit its own flat copy to change, leaving the current state as it was. Pipes the
// commit does not touch therefore keep their previous figures. Returns null when the allocation
// fails.
intel_global_state_head* bw_state_dup(intel_global_object* obj)
{
    auto* copy = static_cast<intel_bw_global_state*>(
        kmalloc_memdup(obj->state, sizeof(intel_bw_global_state), ALLOC_KERNEL));
    return copy ? &copy->base : nullptr;
}

void bw_state_free(intel_global_object*, intel_global_state_head* state) { kfree(bw_from_head(state)); }

constexpr intel_global_object_funcs bw_state_funcs = {bw_state_dup, bw_state_free};

}  // namespace

// Fills the bandwidth table once the DRAM info is known. Read errors are dropped on purpose:
// without points, intel_bw_atomic_check does not limit bandwidth.
void intel_bw_hw_setup(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    if (bw_is(dev, INTEL_DG2)) {
        intel_bw_group* g0 = &dev->bw.bw_groups[0];
        // DG2 uses a fixed figure instead of reading memory. One group with one plane and one
        // point makes bw_qgv_point_bw return it for any plane count.
        g0->deratedbw[0] = IS_SUBPLATFORM(dev, INTEL_DG2, 1) ? 38000 : 50000;
        g0->num_qgv_points = 1;
        g0->num_planes = 1;
        dev->sagv_state = SAGV_STATE_NOT_CONTROLLED;
        return;
    }
    // Named platforms are tested before display versions; a version 12 platform with its own
    // limits would otherwise get the tgl ones.
    if (bw_is(dev, INTEL_ALDERLAKE_P))
        (void)intel_bw_read_points(dev, &adlp_sa_info);
    else if (bw_is(dev, INTEL_ALDERLAKE_S))
        (void)intel_bw_read_points(dev, &adls_sa_info);
    else if (bw_is(dev, INTEL_ROCKETLAKE))
        (void)intel_bw_read_points(dev, &rkl_sa_info);
    else if (DISPLAY_VER(dev) == 12)
        (void)intel_bw_read_points(dev, &tgl_sa_info);
    else if (DISPLAY_VER(dev) == 11)
        (void)intel_bw_read_points(dev, &icl_sa_info);
}

// Registers a zeroed first state, meaning no traffic on any pipe and no point masked. It has to
// run before a commit asks for the bandwidth state.
int intel_bw_state_init(vyra_device* dev)
{
    auto* state = static_cast<intel_bw_global_state*>(kzalloc(sizeof(intel_bw_global_state), ALLOC_KERNEL));
    if (!state)
        return -ENOMEM;
    intel_global_obj_register(dev, &dev->bw.obj, &state->base, &bw_state_funcs);
    return 0;
}

intel_bw_global_state* intel_atomic_bw_state_get(display_atomic_state* state)
{
    intel_global_state_head* head = intel_global_state_get_for_commit(state, &bw_state_device(state)->bw.obj);
    // An error pointer is passed on by a plain cast, because container_of could shift its value.
    // Callers must test with IS_ERR, not for null.
    if (IS_ERR(head))
        return static_cast<intel_bw_global_state*>(static_cast<void*>(head));
    return bw_from_head(head);
}

// Unlike intel_atomic_bw_state_get, this does not add the state to the commit, and the result can
// be null.
intel_bw_global_state* intel_bw_old_state(const display_atomic_state* state)
{
    return bw_from_head(intel_global_state_old_in_commit(state, &bw_state_device(state)->bw.obj));
}

intel_bw_global_state* intel_bw_new_state(const display_atomic_state* state)
{
    return bw_from_head(intel_global_state_new_in_commit(state, &bw_state_device(state)->bw.obj));
}

// Set bits in points_mask are the points to turn off, not the ones to keep. A negative pcode
// result is logged and returned; anything else becomes 0.
int intel_bw_restrict_qgv(vyra_device* dev, u32 points_mask)
{
    int err = pcode_request_with_retry(dev, bw_pcode_qgv_restrict, points_mask, bw_qgv_reply_mask, 0, 1);
    if (err < 0) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to disable qgv points (%d) points: 0x%x\n", err,
                      points_mask);
        return err;
    }
    return 0;
}

// Writes one pipe's rate and plane count from its CRTC state straight into the given bandwidth
// state, using the same sums as intel_bw_atomic_check so that the two agree.
void intel_bw_crtc_update(intel_bw_global_state* bw, const crtc_state* cs)
{
    vyra_device* dev = crtc_device(crtc_of_state(cs));
    pipe p = crtc_of_state(cs)->pipe;
    bw->data_rate[p] = bw_plane_rate_sum(cs);
    bw->num_active_planes[p] = bw_plane_count(cs);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "pipe %c data rate %u num active planes %u\n", pipe_name(p),
                     bw->data_rate[p], bw->num_active_planes[p]);
}

// Recomputes the per-slice traffic of the CRTCs in the commit, then adds up the slices of every
// present pipe, including pipes whose figures were carried over in the copied state. The total
// divided by 64 is the clock needed.
int intel_bw_dbuf_min_cdclk(display_atomic_state* state)
{
    vyra_device* dev = bw_state_device(state);
    intel_bw_global_state* new_bw = nullptr;
    const intel_bw_global_state* old_bw = nullptr;
    u8 slice_mask = INTEL_INFO(dev)->dbuf.slice_mask;

    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        if (!e->new_state)
            continue;
        new_bw = intel_atomic_bw_state_get(state);
        if (IS_ERR(new_bw))
            return static_cast<int>(PTR_ERR(new_bw));
        old_bw = intel_bw_old_state(state);
        intel_crtc* crtc = to_intel_crtc(e->ptr);
        const crtc_state* cs = to_crtc_state(e->new_state);
        pipe p = crtc->pipe;
        // The copied state still holds the old traffic. Clearing comes before the active test so
        // that a pipe being switched off ends up contributing nothing.
        for (u32 s = 0; s < VYRA_MAX_DBUF_SLICES; s++)
            new_bw->dbuf_bw[p][s] = 0;
        if (!cs->hw.active)
            continue;
        for (int id = 0; id < VYRA_MAX_PLANE_IDS; id++) {
            if (!(crtc->plane_ids_mask & (1u << id)))
                continue;
            u8 slices = skl_ddb_range_slices(dev, &cs->wm.skl.plane_ddb_y[id]) |
                        skl_ddb_range_slices(dev, &cs->wm.skl.plane_ddb_uv[id]);
            // A plane whose buffer spans two slices adds its full rate to both: 640000 on two
            // slices counts as 1280000, or 20000 after the division by 64.
            for (u32 s = 0; s < VYRA_MAX_DBUF_SLICES; s++)
                if ((slices & (1u << s)) && (slice_mask & (1u << s)))
                    new_bw->dbuf_bw[p][s] += cs->data_rate[id];
        }
    }
    // Both pointers are set inside the loop, so null here can mean that no CRTC had a new state,
    // and new_bw must not be used.
    if (!old_bw)
        return 0;

    u32 sum = 0;
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!(INTEL_INFO(dev)->pipe_mask & (1u << p)))
            continue;
        for (u32 s = 0; s < VYRA_MAX_DBUF_SLICES; s++)
            if (slice_mask & (1u << s))
                sum += new_bw->dbuf_bw[p][s];
    }
    new_bw->min_cdclk = static_cast<int>(sum / 64);
    // The minimum clock is shared by the pipes, so a change to it has to lock them all; an
    // unchanged value avoids that cost.
    if (new_bw->min_cdclk != old_bw->min_cdclk)
        return intel_global_state_lock_all_pipes(&new_bw->base);
    return 0;
}

// Takes the highest per-pipe minimum from the commit's CD clock state: 300000 and 450000 give
// 450000. It writes the same min_cdclk field as intel_bw_dbuf_min_cdclk, so whichever runs last
// decides the value.
int intel_bw_pipe_min_cdclk(display_atomic_state* state)
{
    vyra_device* dev = bw_state_device(state);
    intel_bw_global_state* new_bw = nullptr;
    const intel_bw_global_state* old_bw = nullptr;
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        if (!e->new_state)
            continue;
        new_bw = intel_atomic_bw_state_get(state);
        if (IS_ERR(new_bw))
            return static_cast<int>(PTR_ERR(new_bw));
        old_bw = intel_bw_old_state(state);
    }
    if (!old_bw)
        return 0;
    // Without a new CD clock state in the commit the previous minimum stands.
    const intel_cdclk_global_state* cdclk = intel_atomic_cdclk_new_state(state);
    if (!cdclk)
        return 0;
    int min = 0;
    for (int p = 0; p < VYRA_MAX_PIPES; p++)
        if ((INTEL_INFO(dev)->pipe_mask & (1u << p)) && cdclk->min_cdclk[p] > min)
            min = cdclk->min_cdclk[p];
    new_bw->min_cdclk = min;
    if (new_bw->min_cdclk != old_bw->min_cdclk)
        return intel_global_state_lock_all_pipes(&new_bw->base);
    return 0;
}

// Records the new traffic of changed CRTCs, totals it over the pipes, finds the memory points that
// can carry it and stores the rest as a mask of points to forbid. Returns -EINVAL when no point is
// fast enough.
int intel_bw_atomic_check(display_atomic_state* state)
{
    vyra_device* dev = bw_state_device(state);
    if (DISPLAY_VER(dev) < 11)
        return 0;
    const intel_bw_group* g0 = &dev->bw.bw_groups[0];
    u32 num_qgv = g0->num_qgv_points;
    u32 num_psf = g0->num_psf_gv_points;
    // QGV points take the bits from 0 and PSF points those from 8. Three QGV and two PSF points
    // give 0x307.
    u32 allowed = ((1u << num_qgv) - 1) | ((1u << num_psf) - 1) << 8;

    bool changed = false;
    for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(&state->base)) {
        if (!e->new_state || !e->old_state)
            continue;
        const crtc_state* o = to_crtc_state(e->old_state);
        const crtc_state* n = to_crtc_state(e->new_state);
        u32 old_rate = bw_plane_rate_sum(o), new_rate = bw_plane_rate_sum(n);
        u8 old_planes = bw_plane_count(o), new_planes = bw_plane_count(n);
        // A CRTC with the same rate and plane count does not pull the shared state into the
        // commit.
        if (old_rate == new_rate && old_planes == new_planes)
            continue;
        intel_bw_global_state* bw = intel_atomic_bw_state_get(state);
        if (IS_ERR(bw))
            return static_cast<int>(PTR_ERR(bw));
        pipe p = to_intel_crtc(e->ptr)->pipe;
        bw->data_rate[p] = new_rate;
        bw->num_active_planes[p] = new_planes;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "pipe %c data rate %u num active planes %u\n", pipe_name(p),
                         new_rate, new_planes);
        changed = true;
    }

    intel_bw_global_state* new_bw = intel_bw_new_state(state);
    const intel_bw_global_state* old_bw = intel_bw_old_state(state);
    if (!new_bw || !old_bw)
        return 0;
    // The state may be in the commit for another reason. A change in whether SAGV is allowed still
    // matters by itself, because it alters the mask chosen below.
    if (!changed && intel_sagv_allowed(dev, old_bw) == intel_sagv_allowed(dev, new_bw))
        return 0;
    // The total below includes pipes outside this commit, so they are locked before their figures
    // are used.
    if (int err = intel_global_state_lock_all_pipes(&new_bw->base))
        return err;

    // Without known points nothing can be checked: the limits are ignored,
    // as the load said.
    if (!num_qgv)
        return 0;

    u64 total = 0;
    u32 planes = 0;
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!(INTEL_INFO(dev)->pipe_mask & (1u << p)))
            continue;
        total += new_bw->data_rate[p];
        planes += new_bw->num_active_planes[p];
    }
    // Rounds up so that a fraction is not lost in the comparison: 2500001 becomes 2501. The sum is
    // 64-bit because several u32 rates could overflow 32 bits.
    u32 data_rate = static_cast<u32>(u64_div(total + 999, 1000));

    u32 mask = 0;
    u32 best_bw = 0;
    int best = 0;
    for (u32 i = 0; i < num_qgv; i++) {
        u32 bw = bw_qgv_point_bw(dev, static_cast<int>(i), planes);
        // The first point seeds the search, and the strict comparison keeps the lowest index on a
        // tie.
        if (i == 0 || bw > best_bw) {
            best_bw = bw;
            best = static_cast<int>(i);
        }
        if (bw >= data_rate)
            mask |= 1u << i;
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "QGV point %d: max bw %d required %d\n", i, bw, data_rate);
    }
    for (u32 j = 0; j < num_psf; j++) {
        u32 bw = g0->psf_max_bw[j];
        if (bw >= data_rate)
            mask |= 1u << (8 + j);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "PSF GV point %d: max bw %d required %d\n", j, bw, data_rate);
    }
    if (!(mask & 0xffu)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "No QGV points provide sufficient memory bandwidth %d for display configuration(%d active planes).\n",
                         data_rate, planes);
        return -EINVAL;
    }
    // PSF points are required only if the platform reported some; 0x700 covers their three
    // possible bits.
    if (num_psf && !(mask & 0x700u)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "No PSF GV points provide sufficient memory bandwidth %d for display configuration(%d active planes).\n",
                         data_rate, planes);
        return -EINVAL;
    }
    if (!intel_sagv_allowed(dev, new_bw)) {
        // With SAGV off the memory must stay at one point, so the fastest is kept. It is known to
        // suffice, since some point passed the test above. The PSF bits are left alone.
        mask = (1u << best) | (mask & 0x700u);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "No SAGV, using single QGV point %d\n", best);
    }
    // Inverts usable into forbidden, within the points that exist: allowed 0x307 with mask 0x304
    // gives 0x003, which turns off QGV points 0 and 1.
    new_bw->qgv_points_mask = static_cast<u16>(allowed & ~mask);
    // The restriction applies to memory shared by all pipes, so a changed mask calls for
    // serializing them, beyond the lock already taken.
    if (new_bw->qgv_points_mask != old_bw->qgv_points_mask)
        return intel_global_state_serialize_all_pipes(&new_bw->base);
    return 0;
}

}  // namespace vmod
