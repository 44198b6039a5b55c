/*
 * Models the GuC as the driver sees it: a DMA copies firmware into WOPCM, a timed boot follows,
 * and then requests are served through the send registers or a pair of rings in memory. A doorbell
 * schedules the work, which answers an MMIO request first, then drains the H2G ring and flushes
 * the G2H queue. Context actions submit images to the engines, and an engine's idle hook starts
 * the next queued context and confirms pending disables. The WOPCM registers must be locked before
 * a DMA, and the GuC must be running before a doorbell counts. Requests the model rejects are
 * mostly logged through refuse().
 */
#include "guc.h"

#include "gt.h"
#include "gt_regs.h"
#include "regfile.h"
#include "uc_image.h"
#include "uc_regs.h"

#include "host/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace sim::gpu {

using namespace ucreg;

namespace {

constexpr std::pair<guc_boot, const char*> boot_words[] = {
    {guc_boot::ready, "ready"},
    {guc_boot::low_power_ready, "low_power_ready"},
    {guc_boot::bad_signature, "bad_signature"},
    {guc_boot::exception, "exception"},
    {guc_boot::hang, "hang"},
};

constexpr u32 exception_eip = 0x2f8c0;   // where the uKernel faults
constexpr u32 guc_image_room = 0x2000;   // the GuC's image starts this far into its region
constexpr u32 ads_param = 4;
constexpr size_t h2g_record_max = 1024;  // H2G requests kept for a test to read

std::string hex(u32 v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%#x", v);
    return b;
}

// The data is cut to data_mask, so an oversized value cannot spill into the type or origin bits.
u32 header(u32 type, u32 bits) { return origin_guc | type << type_shift | (bits & data_mask); }

}  // namespace

const char* guc_boot_name(guc_boot b)
{
    for (auto& [kind, word] : boot_words)
        if (kind == b)
            return word;
    return "";
}

std::optional<guc_boot> guc_boot_named(std::string_view w)
{
    for (auto& [kind, word] : boot_words)
        if (w == word)
            return kind;
    return std::nullopt;
}

guc_model::guc_model(gt_model& gt, regfile& regs, const guc_config& c)
    : gt_(gt),
      regs_(regs),
      cfg_(c),
      gen_(gt.hw().gen),
      send_(gen_ >= 11 ? send_gen11 : soft_scratch),
      doorbell_(gen_ >= 11 ? doorbell_gen11 : doorbell_gen9)
{
    // The WOPCM buffer is sized from gen_, and build_registers() uses the doorbell_ offset set
    // above, so both depend on the initialiser list having run in member order.
    wopcm_.resize(wopcm_total());
    build_registers();
    // With the lock bit already set, the write handler keeps the old value, so the driver has to
    // live with the sizes configured here.
    if (cfg_.wopcm_locked) {
        regs_.set(guc_wopcm_size, (cfg_.locked_size & wopcm_size_mask) | wopcm_locked);
        regs_.set(dma_guc_wopcm_offset, (cfg_.locked_offset & wopcm_offset_mask) | wopcm_locked);
    }
    write_images();
}

// The machine's firmware files; a path may not leave the disk folder.
void guc_model::write_images() const
{
    for (const uc_disk_image& i : cfg_.images) {
        // relative_path() drops a leading slash. Without it, joining an absolute path to disk_dir
        // would replace the folder instead of descending into it.
        std::filesystem::path rel = std::filesystem::path(i.path).relative_path();
        for (const auto& part : rel)
            if (part == "..")
                throw std::invalid_argument("firmware image " + i.path + " leaves the disk folder");
        std::filesystem::path file = gt_.mach().config().disk_dir / rel;
        std::filesystem::create_directories(file.parent_path());
        std::vector<u8> bytes = uc_image(i.spec);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out)
            throw std::runtime_error("cannot write the firmware image " + file.string());
    }
}

u32 guc_model::wopcm_total() const { return gen_ >= 11 ? wopcm_bytes_gen11 : wopcm_bytes_gen9; }

u32 guc_model::wopcm_size() const { return regs_.get(guc_wopcm_size); }

u32 guc_model::wopcm_offset() const { return regs_.get(dma_guc_wopcm_offset); }

bool guc_model::wopcm_ready() const { return (wopcm_size() & wopcm_locked) && (wopcm_offset() & wopcm_locked); }

void guc_model::build_registers()
{
    auto name = [](const char* n) { return [n](u32) { return std::string(n); }; };
    // Both WOPCM registers take their first write only; the hardware sets
    // the lock and valid bits itself.
    auto write_once = [this](u32 offset, const char* reg_name, u32 keep) {
        regs_.add({.offset = offset, .name = reg_name});
        // The handler gets the value from before the write. If that value carries the lock bit it
        // is put back, otherwise the kept bits are stored together with the lock.
        regs_.on_write(offset, [this, keep](u32 off, u32 old, u32 written) {
            regs_.set(off, (old & wopcm_locked) ? old : (written & keep) | wopcm_locked);
        });
    };
    write_once(guc_wopcm_size, "GUC_WOPCM_SIZE", wopcm_size_mask);
    write_once(dma_guc_wopcm_offset, "DMA_GUC_WOPCM_OFFSET", wopcm_offset_mask | wopcm_huc_agent);
    // The status is computed at read time from the clock, so no event has to advance the boot
    // stages; writes are ignored.
    regs_.add_block(guc_status, guc_status, [this](u32) { return status(); }, [](u32, u32, u32) {},
                    name("GUC_STATUS"));
    for (u32 r : {dma_src_lo, dma_src_hi, dma_dst_lo, dma_dst_hi, dma_size})
        regs_.add({.offset = r, .name = "DMA_GUC"});
    regs_.add_block(
        dma_ctrl, dma_ctrl, [this](u32) { return dma_ctrl_; }, [this](u32, u32 v, u32 bytes) { dma_write(v, bytes); },
        name("DMA_CTRL"));
    for (u32 i = 0; i < soft_scratch_count; i++)
        regs_.add({.offset = soft_scratch + 4 * i, .name = "SOFT_SCRATCH"});
    // The separate send registers come on top of SOFT_SCRATCH, which still carries the boot
    // parameters on these generations. Before generation 11 the same SOFT_SCRATCH registers serve
    // both purposes.
    if (gen_ >= 11)
        for (u32 i = 0; i < send_count; i++)
            regs_.add({.offset = send_gen11 + 4 * i, .name = "GEN11_SOFT_SCRATCH"});
    for (u32 i = 0; i < rsa_dwords; i++)
        regs_.add({.offset = rsa_scratch + 4 * i, .name = "UOS_RSA_SCRATCH"});
    regs_.add_block(
        doorbell_, doorbell_, [](u32) { return 0u; },
        [this](u32, u32 v, u32 bytes) {
            // The byte mask is applied first, so a partial write that leaves out the low byte does
            // not ring the doorbell.
            if (v & bytes & 1)
                doorbell();
        },
        name("GUC_HOST_INTERRUPT"));
    regs_.add({.offset = shim_control, .name = "GUC_SHIM_CONTROL"});
    regs_.add({.offset = gt_.hw().lp && gen_ == 9 ? gt_pm_config_lp : gt_pm_config, .name = "GT_PM_CONFIG"});
    // Adding is skipped when another part of the model has declared this register already.
    if (!regs_.declared(dop_clock_gate))
        regs_.add({.offset = dop_clock_gate, .name = "GEN7_MISCCPCTL"});
    regs_.add({.offset = guc_args_a178, .name = "GUC_ARAT_C6DIS"});
    regs_.add_block(
        gen_ >= 11 ? huc_status_gen11 : huc_status_gen9, gen_ >= 11 ? huc_status_gen11 : huc_status_gen9,
        [this](u32) { return huc_verified_ ? (gen_ >= 11 ? huc_verified_gen11 : huc_verified_gen9) : 0u; },
        [](u32, u32, u32) {}, name("HUC_STATUS"));
    // The field holds the count less one from bit 16 up, so a configured 256 reads as 0xff0000.
    if (gen_ >= 12)
        regs_.add({.offset = doorbells_per_sqidi,
                   .reset = (cfg_.doorbells_per_sqidi - 1) << 16,
                   .writable = 0,
                   .name = "GEN12_DOORBELLS_PER_SQIDI"});
}

// ---------------------------------------------------------------------------
// DMA and boot.

void guc_model::dma_write(u32 v, u32 bytes)
{
    // A masked register: the upper half of the write selects which lower bits change, and both
    // halves must be among the bytes written. Writing 0x00010001 in full sets bit 0, 0x00010000
    // clears it, and 0x00000001 changes nothing.
    u32 mask = (v >> 16) & (bytes >> 16) & bytes;
    u32 was = dma_ctrl_;
    dma_ctrl_ = (dma_ctrl_ & ~mask) | (v & mask & 0xffff);
    // A transfer begins when the start bit goes from 0 to 1. Writes to other bits while it is set
    // do not begin a second one.
    if (!(dma_ctrl_ & dma_start) || (was & dma_start))
        return;
    u32 size = regs_.get(dma_size);
    std::string why;
    if (!dma_fits(dma_ctrl_, regs_.get(dma_dst_lo), size, why)) {
        // The start bit stays set and no completion is scheduled, so a driver polling for it to
        // clear sees a transfer that does not finish.
        dma_stuck_ = true;
        refuse("DMA refused: " + why);
        return;
    }
    // The duration is the size over the configured rate plus a fixed reply time, with a rate of 0
    // counted as 1 byte per ns. The event is kept so that reset() can cancel it.
    dma_event_ = gt_.mach().schedule_in(size / std::max<u64>(1, cfg_.dma_bytes_per_ns) + cfg_.reply_ns,
                                        [this] { dma_done(); });
}

bool guc_model::dma_fits(u32 flags, u32 dst, u32 size, std::string& why) const
{
    if (regs_.get(dma_dst_hi) != dma_dst_space_wopcm) {
        why = "destination is not WOPCM";
        return false;
    }
    if (!wopcm_ready()) {
        why = "the GuC's WOPCM region is not locked";
        return false;
    }
    // A GuC that has booted holds WOPCM, so loading again takes a reset() first.
    if (booted_ && !in_reset_) {
        why = "WOPCM is locked by the running GuC";
        return false;
    }
    u32 base = wopcm_offset() & wopcm_offset_mask, region = wopcm_size() & wopcm_size_mask;
    if (flags & dma_guc_image) {
        // A GuC destination counts from the region's base. Testing dst > region first keeps region
        // - dst from wrapping: with a region of 0x100000 and dst 0x2000, sizes up to 0xfe000 fit.
        // The last two tests keep the region itself inside WOPCM in the same way.
        if (dst > region || size > region - dst || base > wopcm_total() || region > wopcm_total() - base) {
            why = "image " + hex(size) + " at " + hex(dst) + " outside the GuC region of " + hex(region);
            return false;
        }
        return true;
    }
    if (flags & dma_huc_image) {
        // A HuC destination counts from the start of WOPCM, and the image must end at or below the
        // GuC region's base.
        if (dst > base || size > base - dst) {
            why = "HuC image " + hex(size) + " at " + hex(dst) + " runs into the GuC region at " + hex(base);
            return false;
        }
        return true;
    }
    why = "no image flag";
    return false;
}

void guc_model::dma_done()
{
    dma_event_ = 0;
    u64 src = regs_.get(dma_src_lo) | static_cast<u64>(regs_.get(dma_src_hi)) << 32;
    u32 dst = regs_.get(dma_dst_lo), size = regs_.get(dma_size);
    bool guc = dma_ctrl_ & dma_guc_image;
    // With a region base of 0x100000 and dst 0x2000, a GuC image lands at 0x102000, while a HuC
    // image with that dst lands at 0x2000.
    u32 at = guc ? (wopcm_offset() & wopcm_offset_mask) + dst : dst;
    gt_.mem().read(gpu_space{}, src, wopcm_.data() + at, size, {});
    // Clearing the start bit is what tells a polling driver that the copy is done.
    dma_ctrl_ &= ~dma_start;
    gt_.note(rcs0, "GuC DMA of " + hex(size) + " bytes to WOPCM " + hex(at) + " done");
    if (!guc) {
        // The size is remembered as the bound huc_auth() checks against. A new image also voids an
        // earlier verdict, so it has to be authenticated again.
        huc_image_bytes_ = size;
        huc_verified_ = false;
        return;
    }
    // The boot ROM takes over: the MIA core leaves reset.
    image_good_ = signature_good();
    outcome_ = cfg_.boot;
    in_reset_ = false;
    // status() measures the boot stages from this moment.
    boot_at_ = gt_.now();
    // The parameters are latched from scratch registers 1 onward, skipping register 0, so
    // parameter 4 comes from register 5. Later writes to those registers, which double as send
    // registers before generation 11, do not change them.
    for (u32 i = 0; i < boot_params_.size(); i++)
        boot_params_[i] = regs_.get(soft_scratch + 4 * (i + 1));
    read_ads();
}

// The image at the GuC region's start against the signature the driver
// left in the RSA scratch registers; the header says how much it covers.
bool guc_model::signature_good()
{
    // The header is looked for at a fixed distance into the region, whatever destination the DMA
    // used, so the driver has to place the image there for it to verify.
    u32 at = (wopcm_offset() & wopcm_offset_mask) + guc_image_room;
    if (at + uc_css_bytes > wopcm_.size())
        return false;
    u32 total, header;
    std::memcpy(&header, &wopcm_[at + 4 * css::header_dwords], 4);
    std::memcpy(&total, &wopcm_[at + 4 * css::total_dwords], 4);
    // The CSS block plus the dwords beyond the header are covered: a total of 1000 and a header of
    // 200 add 3200 bytes. The min() turns a header larger than the total into 0 extra dwords
    // instead of a wrapped count, and the 64-bit product cannot overflow.
    u64 covered = uc_css_bytes + 4ull * (total - std::min(total, header));
    // The bounds are checked before uc_signature() runs, because the sizes come from the image
    // itself and could otherwise lead it past the buffer.
    if (covered > regs_.get(dma_size) || at + covered > wopcm_.size())
        return false;
    auto sig = uc_signature(&wopcm_[at], static_cast<u32>(covered));
    for (u32 i = 0; i < rsa_dwords; i++) {
        u32 want;
        std::memcpy(&want, sig.data() + 4 * i, 4);
        if (regs_.get(rsa_scratch + 4 * i) != want)
            return false;
    }
    return true;
}

// Boot stages from the image's arrival, each stage_ns long: the boot ROM
// verifies, starts the uKernel, which initialises and reports ready.
u32 guc_model::status()
{
    if (in_reset_)
        return status_mia_reset;
    // With stage_ns at 1000, a read 2500 ns after the image arrived falls in stage 2. A stage
    // length of 0 counts as 1 ns.
    u64 stage = (gt_.now() - boot_at_) / std::max<u64>(1, cfg_.stage_ns);
    u32 rom = bootrom_verifying, uk = 0, mia = mia_running, auth = 0;
    // A bad signature comes either from the image itself or from a configured outcome. In both
    // cases the uKernel field stays 0 and the boot ROM field shows the failure from stage 1 on.
    bool good = image_good_ && outcome_ != guc_boot::bad_signature;
    if (stage >= 1) {
        rom = good ? bootrom_jumped : bootrom_bad_signature;
        auth = good ? auth_passed : auth_failed;
    }
    if (good && stage >= 2)
        uk = ukernel_starting;
    if (good && stage >= 3)
        uk = ukernel_init;
    // The hang outcome falls to the default case, so the status stays at ukernel_init from here on
    // however long the driver waits.
    if (good && stage >= 4) {
        switch (outcome_) {
        case guc_boot::ready:
            uk = ukernel_ready;
            break;
        case guc_boot::low_power_ready:
            uk = ukernel_low_power_ready;
            break;
        case guc_boot::exception:
            uk = ukernel_exception;
            regs_.set(scratch_eip, exception_eip);
            break;
        default:
            break;
        }
        // booted_ changes as a side effect of computing the status, which is why running() calls
        // status() before testing it.
        booted_ = outcome_ == guc_boot::ready || outcome_ == guc_boot::low_power_ready;
    }
    return rom << status_bootrom_shift | uk << status_ukernel_shift | mia << status_mia_shift |
           auth << status_auth_shift;
}

// Boot parameter 4: the ADS's GGTT page number, doubled.
u64 guc_model::ads_address() const { return static_cast<u64>(boot_params_[ads_param] >> 1) << 12; }

bool guc_model::running()
{
    // Called for its effect on booted_. Without it, a GuC whose status nobody has read since stage
    // 4 would still count as not running.
    status();
    return booted_ && !in_reset_;
}

std::string guc_model::describe()
{
    char b[160];
    std::snprintf(b, sizeof b, "GuC: status %#x, %s, CT %s, %zu contexts, %u submissions, %zu refusals", status(),
                  in_reset_ ? "in reset" : running() ? "running" : "booting", ct_registered() ? "registered" : "off",
                  contexts_.size(), submissions_, refusals_.size());
    return b;
}

bool guc_model::scheduling_enabled(u16 id) const
{
    auto it = contexts_.find(id);
    return it != contexts_.end() && it->second.enabled;
}

std::vector<guc_context_seen> guc_model::contexts() const
{
    std::vector<guc_context_seen> seen;
    for (const auto& [id, c] : contexts_)
        seen.push_back({id, c.lrc, c.cls, c.engines, c.enabled, runs_of(id)});
    return seen;
}

void guc_model::reset()
{
    // A copy still under way must not finish after the reset, since dma_done() would clear
    // in_reset_ and start a boot.
    if (dma_event_)
        gt_.mach().cancel_event(dma_event_);
    dma_event_ = 0;
    dma_ctrl_ = 0;
    dma_stuck_ = false;
    in_reset_ = true;
    booted_ = false;
    image_good_ = false;
    // An authentication still scheduled checks this size when it fires, and with 0 it leaves the
    // HuC unverified.
    huc_image_bytes_ = 0;
    huc_verified_ = false;
    // Emptied rings count as unregistered, so the host has to register both again after the next
    // boot.
    h2g_ = {};
    g2h_ = {};
    g2h_queue_.clear();
    contexts_.clear();
    runq_.clear();
    disabling_.clear();
    // Zero marks that no MMIO exchange is open, so the next request starts with fresh retry and
    // busy counts.
    mmio_busy_until_ = 0;
    reset_services();
    gt_.note(rcs0, "GuC reset");
}

void guc_model::refuse(std::string why)
{
    // The note is built before the string is moved into refusals_, after which it must not be
    // read.
    gt_.note(rcs0, "GuC: " + why);
    refusals_.push_back(std::move(why));
}

void guc_model::raise() { gt_.irq().raise_guc(); }

// ---------------------------------------------------------------------------
// The doorbell: an MMIO request waiting in the send registers, and the H2G
// ring.

void guc_model::doorbell()
{
    if (!running()) {
        refuse("doorbell while the GuC does not run");
        return;
    }
    u32 h = regs_.get(send_);
    // Replies carry the origin_guc bit. A doorbell meant for the ring therefore does not run the
    // previous MMIO request again while its answer is still in the send registers.
    bool mmio = h && !(h & origin_guc);
    gt_.mach().schedule_in(cfg_.reply_ns, [this, mmio] {
        // The MMIO request goes first, so an H2G ring registered by it is read in the same pass.
        // The flush at the end retries messages that found no room earlier.
        if (mmio)
            mmio_request();
        ct_process();
        g2h_flush();
    });
}

void guc_model::mmio_request()
{
    std::vector<u32> req(send_count);
    for (u32 i = 0; i < send_count; i++)
        req[i] = regs_.get(send_ + 4 * i);
    // A request identical to the last one continues the open exchange, so repeating it after a
    // retry answer uses up the retry count instead of restarting it. Different contents, or no
    // open exchange, start anew.
    if (req != mmio_last_ || mmio_busy_until_ == 0) {
        mmio_last_ = req;
        mmio_retries_left_ = cfg_.mmio_retries;
        mmio_busy_until_ = gt_.now() + cfg_.mmio_busy_ns;
    }
    // With mmio_retries at 2, the first two attempts get a retry answer and the third goes on to
    // the busy check. The answer overwrites the request header, so the host must write it again.
    if (mmio_retries_left_) {
        mmio_retries_left_--;
        regs_.set(send_, header(type_retry, 1));
        return;
    }
    // The deferred answer works from the captured copy, because the first send register now holds
    // the busy reply.
    if (gt_.now() < mmio_busy_until_) {
        regs_.set(send_, header(type_busy, 0));
        gt_.mach().schedule_at(mmio_busy_until_, [this, req] { mmio_answer(req); });
        return;
    }
    mmio_answer(req);
}

void guc_model::mmio_answer(const std::vector<u32>& req)
{
    // An answer scheduled before a reset is dropped here, as scheduled replies are not cancelled.
    if (in_reset_)
        return;
    // This closes the exchange, so the same request sent again is treated as a new one.
    mmio_busy_until_ = 0;
    mmio_last_.clear();
    reply r = mmio_action(req);
    for (u32 i = 1; i < send_count; i++)
        regs_.set(send_ + 4 * i, 0);
    // The low bits carry the action's data on success and the error code on failure.
    regs_.set(send_, r.ok ? header(type_success, r.data) : header(type_failure, r.code));
}

guc_model::reply guc_model::mmio_action(const std::vector<u32>& req)
{
    u32 h = req[0];
    if ((h >> type_shift & 7) != type_request)
        return {false, 0, error_invalid_params};
    switch (h & action_mask) {
    case action::register_ctb:
        return register_ctb(req);
    case action::deregister_ctb: {
        ring& r = (req[1] >> 8 & 0xf) == ct_type_g2h ? g2h_ : h2g_;
        if (!r.ring)
            return {false, 0, error_not_registered};
        // The cleared ring address is what marks the buffer as unregistered, for ct_registered()
        // and for a later registration alike.
        r = {};
        return {};
    }
    // The client's contexts and their queues are forgotten, while both rings stay registered.
    case action::reset_client:
        contexts_.clear();
        runq_.clear();
        disabling_.clear();
        return {};
    default:
        refuse("MMIO action " + hex(h & action_mask) + " unknown");
        return {false, 0, error_unknown_action};
    }
}

// A CT buffer: its size in pages - 1 and type, the descriptor and the ring.
guc_model::reply guc_model::register_ctb(const std::vector<u32>& req)
{
    u32 type = req[1] >> 8 & 0xf;
    // The low byte is the page count less one: 0x103 means type 1 with 4 pages, 16384 bytes,
    // stored below as 4096 dwords.
    u32 bytes = ((req[1] & 0xff) + 1) * 4096;
    // The descriptor must be aligned to 64 bytes and the ring to 4 KiB.
    if (type > ct_type_g2h || (req[2] & 63) || (req[3] & 0xfff)) {
        refuse("CT registration " + hex(req[1]) + " with a misaligned descriptor or ring");
        return {false, 0, error_invalid_params};
    }
    ring& r = type == ct_type_g2h ? g2h_ : h2g_;
    // A buffer in use is not replaced; the host has to deregister it first.
    if (r.ring)
        return {false, 0, error_busy_state};
    if (!gt_.mem().page(gpu_space{}, req[2]) || !gt_.mem().page(gpu_space{}, req[3]) ||
        !gt_.mem().page(gpu_space{}, req[3] + bytes - 1)) {
        refuse("CT registration with an unmapped descriptor or ring");
        return {false, 0, error_invalid_params};
    }
    // The size is kept in dwords because head and tail are dword indices.
    r = {req[2], req[3], bytes / 4};
    return {};
}

// ---------------------------------------------------------------------------
// The command transport.

u32 guc_model::desc_word(const ring& r, u32 i) { return gt_.mem().read32(gpu_space{}, r.desc + 4 * i, {}); }

void guc_model::set_desc_word(const ring& r, u32 i, u32 v) { gt_.mem().write32(gpu_space{}, r.desc + 4 * i, v, {}); }

// The next H2G message, or false (nothing there, or the ring is unusable:
// its status is then set).
bool guc_model::ct_read_message(std::vector<u32>& msg)
{
    const ring& r = h2g_;
    // A nonzero status stops all reading from the ring, including after the errors set below,
    // until the descriptor's status is cleared.
    if (desc_word(r, desc_status))
        return false;
    u32 head = desc_word(r, desc_head), tail = desc_word(r, desc_tail);
    if (head >= r.dwords || tail >= r.dwords) {
        set_desc_word(r, desc_status, ct_status_overflow);
        refuse("H2G descriptor with head " + std::to_string(head) + " tail " + std::to_string(tail) +
               " outside the ring of " + std::to_string(r.dwords) + " dwords");
        return false;
    }
    if (head == tail)
        return false;
    // The modulo handles a tail that has wrapped: with 1024 dwords, head 1020 and tail 4, 8 dwords
    // are waiting.
    u32 avail = (tail + r.dwords - head) % r.dwords;
    auto at = [&](u32 i) { return gt_.mem().read32(gpu_space{}, r.ring + 4 * ((head + i) % r.dwords), {}); };
    // The length field leaves out the transport header, hence the + 1. A message longer than what
    // the host has published is an error, not something to wait for.
    u32 len = (at(0) & ct_len_mask) + 1;
    if (len > avail) {
        set_desc_word(r, desc_status, ct_status_underflow);
        refuse("H2G message of " + std::to_string(len) + " dwords with " + std::to_string(avail) + " written");
        return false;
    }
    msg.resize(len);
    for (u32 i = 0; i < len; i++)
        msg[i] = at(i);
    // The head moves after the copy, since it hands the space back to the host. From head 1020, a
    // message of 8 dwords moves it to 4.
    set_desc_word(r, desc_head, (head + len) % r.dwords);
    return true;
}

void guc_model::ct_process()
{
    if (!ct_registered() || in_reset_)
        return;
    std::vector<u32> m;
    while (ct_read_message(m)) {
        u32 fence = m[0] >> ct_fence_shift;
        // The size test guards the read of m[1] below, as a message may consist of the header
        // alone. ct_read_message() has already moved the head, so continuing skips this message.
        if ((m[0] >> ct_format_shift & 0xf) != 0 || m.size() < 2) {
            refuse("H2G message " + hex(m[0]) + " in an unknown format");
            continue;
        }
        u32 hxg = m[1];
        u32 type = hxg >> type_shift & 7;
        if ((hxg & origin_guc) || (type != type_request && type != type_event)) {
            refuse("H2G message " + hex(hxg) + " is no request");
            g2h(fence, header(type_failure, error_invalid_params), {});
            continue;
        }
        std::vector<u32> payload(m.begin() + 2, m.end());
        // The request is recorded before it is carried out, so failed ones appear too. The oldest
        // record goes once the limit is passed.
        h2g_seen_.push_back({hxg & action_mask, payload});
        if (h2g_seen_.size() > h2g_record_max)
            h2g_seen_.pop_front();
        // Events an action posts are queued before its reply. A failure is reported for events and
        // requests alike, but success is reported for requests alone. The fence is copied back so
        // that the host can match the reply to its message.
        reply r = ct_action(hxg & action_mask, payload);
        if (!r.ok)
            g2h(fence, header(type_failure, r.code), {});
        else if (type == type_request)
            g2h(fence, header(type_success, r.data), {});
    }
}

guc_model::reply guc_model::ct_action(u32 a, const std::vector<u32>& p)
{
    auto need = [&](size_t n) { return p.size() >= n; };
    auto known = [&](u32 id) -> context* {
        auto it = contexts_.find(static_cast<u16>(id));
        return it == contexts_.end() ? nullptr : &it->second;
    };
    auto unregistered = [&](u32 id) {
        refuse("action " + hex(a) + " for context " + std::to_string(id) + ", which is not registered");
        return reply{false, 0, error_not_registered};
    };
    switch (a) {
    case action::register_context:
        return register_context(p);
    case action::deregister_context:
        if (!need(1))
            return {false, 0, error_invalid_params};
        if (!known(p[0]))
            return unregistered(p[0]);
        // The id leaves the run queues before the context is erased, so a later registration under
        // the same id does not inherit an old queue entry.
        unqueue(static_cast<u16>(p[0]));
        contexts_.erase(static_cast<u16>(p[0]));
        post_event(action::deregister_done, {p[0]});
        return {};
    case action::set_sched_mode: {
        if (!need(2))
            return {false, 0, error_invalid_params};
        context* c = known(p[0]);
        if (!c)
            return unregistered(p[0]);
        u16 id = static_cast<u16>(p[0]);
        c->enabled = p[1] != 0;
        if (c->enabled) {
            // The confirmation is posted before the context is started or queued by run().
            post_event(action::sched_mode_done, {p[0], p[1]});
            run(id);
            return {};
        }
        // A disabled context must not be started from a queue when its engine goes idle.
        unqueue(id);
        // A running context is confirmed off once it left its engine.
        cs_engine* eng = engine_of(*c);
        if (eng && eng->context_loaded() && eng->running_context() == id) {
            // The confirmation is left to engine_idle(), or to the preemption timeout below if one
            // is set. The record is kept under the engine's id, where both look it up.
            disabling_[eng->id()] = id;
            // A context that does not yield within its preemption timeout
            // (the descriptor's, or the one set later) is reset off its
            // engine.
            if (c->preempt_us)
                gt_.mach().schedule_in(u64{c->preempt_us} * 1000,
                                       [this, id, e = eng->id()] { preemption_timed_out(id, e); });
        } else
            post_event(action::sched_mode_done, {p[0], p[1]});
        return {};
    }
    case action::schedule_context:
        if (!need(1))
            return {false, 0, error_invalid_params};
        return schedule(static_cast<u16>(p[0]));
    case action::set_priority:
    case action::set_preempt_timeout: {
        if (!need(2))
            return {false, 0, error_invalid_params};
        context* c = known(p[0]);
        if (!c)
            return unregistered(p[0]);
        // A new timeout applies to later disables; one already being waited for keeps the delay it
        // was scheduled with.
        if (a == action::set_priority)
            c->band = p[1];
        else
            c->preempt_us = p[1];
        return {};
    }
    case action::huc_auth:
        return huc_auth(p);
    case action::slpc_request:
        return slpc(p);
    case action::rc_control:
        if (!need(1))
            return {false, 0, error_invalid_params};
        rc_mode_ = p[0];
        return {};
    case action::update_policies:
        return update_policies(p);
    case action::log_control:
        return log_control_action(p);
    // Log flushes are accepted without further work.
    case action::log_flush:
    case action::log_flush_done:
        return {};
    default:
        refuse("CT action " + hex(a) + " unknown");
        return {false, 0, error_unknown_action};
    }
}

// A context from its descriptor in the pool: the image, the engines of
// its class and its priority band.
guc_model::reply guc_model::register_context(const std::vector<u32>& p)
{
    if (p.size() < 2 || p[0] >= guc_ids)
        return {false, 0, error_invalid_params};
    u16 id = static_cast<u16>(p[0]);
    if (contexts_.count(id)) {
        refuse("context " + std::to_string(id) + " registered twice");
        return {false, 0, error_busy_state};
    }
    u8 d[ctx_desc_bytes];
    // The descriptor is copied once, so later changes to it in memory do not reach the registered
    // context.
    gt_.mem().read(gpu_space{}, p[1], d, sizeof d, {});
    context c;
    std::memcpy(&c.lrc, d + ctx_desc_lrc, 4);
    std::memcpy(&c.engines, d + ctx_desc_engines, 4);
    std::memcpy(&c.band, d + ctx_desc_band, 4);
    std::memcpy(&c.preempt_us, d + ctx_desc_preempt_timeout, 4);
    c.cls = d[ctx_desc_class];
    // At least one existing engine must match both the class and the instance mask: a mask of 0x2
    // names instance 1, and fails if the class has no such engine.
    bool engine = false;
    for (u32 e = 0; e < gt_engine_ids && !engine; e++)
        engine = gt_.engine(e) && static_cast<u8>(gt_.engine(e)->cls()) == c.cls &&
                 (c.engines >> gt_.engine(e)->instance() & 1);
    if (!(c.lrc & 1) || !engine) {
        refuse("context " + std::to_string(id) + " descriptor names no image or no engine of class " +
               std::to_string(c.cls) + " in mask " + hex(c.engines));
        return {false, 0, error_invalid_params};
    }
    contexts_[id] = c;
    return {};
}

// The context's image onto the first engine of its mask.
guc_model::reply guc_model::schedule(u16 id)
{
    auto it = contexts_.find(id);
    if (it == contexts_.end()) {
        refuse("schedule of context " + std::to_string(id) + ", which is not registered");
        return {false, 0, error_not_registered};
    }
    const context& c = it->second;
    if (!c.enabled) {
        refuse("schedule of context " + std::to_string(id) + " with scheduling disabled");
        return {false, 0, error_busy_state};
    }
    if (!engine_of(c))
        return {false, 0, error_invalid_params};
    run(id);
    return {};
}

// The first engine of the context's class in its mask.
cs_engine* guc_model::engine_of(const context& c)
{
    for (u32 e = 0; e < gt_engine_ids; e++) {
        cs_engine* eng = gt_.engine(e);
        if (eng && static_cast<u8>(eng->cls()) == c.cls && (c.engines >> eng->instance() & 1)) {
            // Each successful lookup installs the hook, so run() has it in place before it
            // submits. The index e must equal the engine's id(), since the queues are filled under
            // id() and drained under e.
            eng->set_idle_hook([this, e] { engine_idle(e); });
            return eng;
        }
    }
    return nullptr;
}

// The context's image onto its engine now, or once the engine is free.
void guc_model::run(u16 id)
{
    // at() throws for an unknown id, so callers check the registration first.
    const context& c = contexts_.at(id);
    cs_engine* eng = engine_of(c);
    if (!eng)
        return;
    if (eng->context_loaded()) {
        std::deque<u16>& q = runq_[eng->id()];
        // A context is queued at most once per engine. One that is already running may be queued
        // too, and is then submitted again when the engine goes idle.
        if (std::find(q.begin(), q.end(), id) == q.end())
            q.push_back(id);
        return;
    }
    submissions_++;
    runs_[id]++;
    // The image descriptor forms the low dword and the id the high one: id 5 with 0x123001 gives
    // 0x500123001.
    eng->submit_context(c.lrc | static_cast<u64>(id) << 32);
}

void guc_model::engine_idle(u32 e)
{
    // A pending disable is confirmed before the next context is started.
    auto d = disabling_.find(e);
    if (d != disabling_.end()) {
        post_event(action::sched_mode_done, {d->second, 0});
        disabling_.erase(d);
    }
    std::deque<u16>& q = runq_[e];
    // Entries that are no longer registered or enabled are dropped on the way. Starting one
    // context ends the loop, and the rest wait for the next idle report.
    while (!q.empty()) {
        u16 id = q.front();
        q.pop_front();
        auto it = contexts_.find(id);
        if (it != contexts_.end() && it->second.enabled) {
            run(id);
            return;
        }
    }
}

void guc_model::unqueue(u16 id)
{
    // The id is removed from the queues of all engines, since nothing here depends on which one
    // holds it.
    for (auto& [e, q] : runq_)
        q.erase(std::remove(q.begin(), q.end(), id), q.end());
}

u32 guc_model::runs_of(u16 id) const
{
    auto it = runs_.find(id);
    return it == runs_.end() ? 0 : it->second;
}

void guc_model::break_h2g()
{
    if (ct_registered())
        set_desc_word(h2g_, desc_status, ct_status_overflow);
}

// A disable still waiting for the context to leave its engine: the engine
// is reset under it, the host hears of the reset, then of the disable.
void guc_model::preemption_timed_out(u16 id, u32 e)
{
    // The context may have left its engine in time, in which case engine_idle() has removed the
    // record and sent the confirmation.
    auto d = disabling_.find(e);
    if (d == disabling_.end() || d->second != id)
        return;
    // The record goes before the reset. An engine_idle() that still found it would confirm the
    // disable ahead of the context_reset event.
    disabling_.erase(d);
    if (reset_context(id))
        post_event(action::sched_mode_done, {id, 0});
}

// The engine is reset under the context and its submission mode restored;
// the context's scheduling stays off until the host enables it again.
bool guc_model::reset_context(u16 id)
{
    auto it = contexts_.find(id);
    if (it == contexts_.end())
        return false;
    // Disabling and unqueueing come before the reset, so that engine_idle() below cannot pick the
    // same context again.
    it->second.enabled = false;
    unqueue(id);
    if (cs_engine* eng = engine_of(it->second)) {
        // The run-list mode and the status page address are saved so that the engine can take
        // further submissions after the reset without the host setting it up again.
        u32 mode = regs_.get(eng->base() + gtreg::ring_mode);
        u32 hws = regs_.get(eng->base() + gtreg::hws_pga);
        eng->reset();
        regs_.set(eng->base() + gtreg::ring_mode, mode);
        regs_.set(eng->base() + gtreg::hws_pga, hws);
        disabling_.erase(eng->id());
        // The engine is free now, so the next waiting context starts without waiting for an idle
        // report.
        engine_idle(eng->id());
    }
    post_event(action::context_reset, {id});
    return true;
}

// The HuC's image is verified against the signature copy the driver
// points at; the verdict shows in the HuC status register a while later.
guc_model::reply guc_model::huc_auth(const std::vector<u32>& p)
{
    if (p.empty())
        return {false, 0, error_invalid_params};
    std::array<u8, uc_rsa_bytes> given{};
    gt_.mem().read(gpu_space{}, p[0], given.data(), given.size(), {});
    bool good = false;
    // An image shorter than the CSS header fails at once, without reading sizes from bytes that
    // were not loaded.
    if (huc_image_bytes_ >= uc_css_bytes) {
        u32 header, total;
        std::memcpy(&header, &wopcm_[4 * css::header_dwords], 4);
        std::memcpy(&total, &wopcm_[4 * css::total_dwords], 4);
        // The image is read from the start of WOPCM, and the covered size follows the same rule as
        // in signature_good().
        u64 covered = uc_css_bytes + 4ull * (total - std::min(total, header));
        // The size is compared first, which keeps the signature calculation within the bytes the
        // DMA brought in.
        good = covered <= huc_image_bytes_ && uc_signature(wopcm_.data(), static_cast<u32>(covered)) == given;
    }
    if (!good)
        refuse("HuC image failed verification");
    else
        gt_.mach().schedule_in(cfg_.auth_ns, [this] { huc_verified_ = huc_image_bytes_ != 0; });
    // The request succeeds whether or not the image verified; the host learns the verdict from
    // HUC_STATUS.
    return {};
}

// ---------------------------------------------------------------------------
// GuC to host.

void guc_model::g2h(u32 fence, u32 hxg, const std::vector<u32>& payload)
{
    std::vector<u32> m;
    // The length counts the HXG header and the payload but not this dword: a payload of 2 gives a
    // length of 3 and a message of 4 dwords.
    m.push_back(fence << ct_fence_shift | static_cast<u32>(payload.size() + 1));
    m.push_back(hxg);
    m.insert(m.end(), payload.begin(), payload.end());
    g2h_queue_.push_back(std::move(m));
    g2h_flush();
}

void guc_model::post_event(u32 action, const std::vector<u32>& payload)
{
    // Events answer no request, so they carry fence 0.
    g2h(0, header(type_event, action), payload);
}

// Messages go out while the G2H ring has room; the rest wait for the next
// doorbell.
void guc_model::g2h_flush()
{
    // Messages stay queued while no ring is registered.
    if (!g2h_.ring || in_reset_)
        return;
    const ring& r = g2h_;
    bool sent = false;
    while (!g2h_queue_.empty()) {
        if (desc_word(r, desc_status))
            break;
        u32 head = desc_word(r, desc_head), tail = desc_word(r, desc_tail);
        if (head >= r.dwords || tail >= r.dwords) {
            set_desc_word(r, desc_status, ct_status_overflow);
            refuse("G2H descriptor with an index outside the ring");
            break;
        }
        const std::vector<u32>& m = g2h_queue_.front();
        // One dword is kept free, so that a full ring does not look empty. With 1024 dwords, equal
        // indices leave 1023 free, and head 10 with tail 8 leaves 1.
        u32 space = (head + r.dwords - tail - 1) % r.dwords;
        // Stopping at the first message that does not fit keeps the order; a shorter one behind it
        // must not overtake.
        if (m.size() > space)
            break;
        for (u32 i = 0; i < m.size(); i++)
            gt_.mem().write32(gpu_space{}, r.ring + 4 * ((tail + i) % r.dwords), m[i], {});
        // The tail is published after the contents, so the host does not see a message before it
        // is complete.
        set_desc_word(r, desc_tail, static_cast<u32>((tail + m.size()) % r.dwords));
        g2h_queue_.erase(g2h_queue_.begin());
        sent = true;
    }
    // One interrupt covers however many messages went out in this pass.
    if (sent)
        raise();
}

void guc_model::post_host_message(u32 bits)
{
    // The bits are added to those already there, so a message the host has not yet cleared is not
    // lost.
    regs_.set(scratch_host_message, regs_.get(scratch_host_message) | bits);
    raise();
}

}  // namespace sim::gpu
