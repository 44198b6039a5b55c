// The GuC's services as its firmware runs them: the ADS it reads at boot,
// SLPC with its shared page, the log level, RC6 control and the policy
// updates.
#include "guc.h"

#include "gt.h"
#include "regfile.h"
#include "uc_regs.h"

#include "host/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim::gpu {

using namespace ucreg;

namespace {

std::string hex32(u32 v)
{
    // The # flag writes the 0x prefix for nonzero values only, so 0 comes out as plain "0"; 16
    // bytes hold the longest result, "0xffffffff", with its terminator.
    char b[16];
    std::snprintf(b, sizeof b, "%#x", v);
    return b;
}

// RP limits in 50 MHz units, and SLPC's frequency bytes in 50/3 MHz units.
u32 rp_field(u32 caps, u32 shift) { return caps >> shift & 0xff; }
// Multiplies before dividing so the 50/3 step stays in integers and rounds down: 1200 MHz gives
// 72, 350 MHz gives 21. Values past 0xff are capped, since the page has one byte per limit.
u8 mhz_to_slpc_units(u32 mhz) { return static_cast<u8>(std::min<u32>(mhz * 3 / 50, 0xff)); }

}  // namespace

// Forgets the SLPC page, its parameters and the RC6 mode, but keeps the ADS, the log level and the
// count of policy updates. Zeroing the page address also disarms a pending SLPC start, whose timer
// compares its captured address with this one.
void guc_model::reset_services()
{
    slpc_shared_ = 0;
    slpc_state_ = 0;
    slpc_params_.clear();
    rc_mode_.reset();
}

// ---------------------------------------------------------------------------
// The ADS: read once the image runs, from the address in boot parameter 4.
// Register lists must lie in mapped memory and be sorted without repeats.

void guc_model::read_ads()
{
    // Cleared first so that a failed read leaves address 0 and nothing from an earlier boot;
    // update_policies refuses while the address is 0.
    ads_ = {};
    u64 at = ads_address();
    if (!at)
        return;
    auto& mem = gt_.mem();
    if (!mem.page(gpu_space{}, at) || !mem.page(gpu_space{}, at + ads::header_bytes - 1)) {
        refuse("ADS at " + hex32(static_cast<u32>(at)) + " is not mapped");
        return;
    }
    std::vector<u8> h(ads::header_bytes);
    mem.read(gpu_space{}, at, h.data(), h.size(), {});
    // Copies through memcpy because h is a byte buffer with no promise of u32 alignment. The
    // offset must leave four bytes inside the header.
    auto word = [&](u32 off) {
        u32 v;
        std::memcpy(&v, &h[off], 4);
        return v;
    };
    ads_.address = at;
    ads_.policies_ptr = word(ads::policies_ptr);
    ads_.system_info_ptr = word(ads::system_info_ptr);
    ads_.private_ptr = word(ads::private_ptr);
    ads_.dpc_promote_time = word(ads::policies + ads::dpc_promote_time);
    ads_.policies_valid = word(ads::policies + ads::policies_valid);
    ads_.max_work_items = word(ads::policies + ads::max_work_items);
    ads_.global_flags = word(ads::policies + ads::global_flags);
    for (u32 c = 0; c < ads::classes; c++) {
        ads_.engine_masks[c] = word(ads::system_info + ads::engine_masks + 4 * c);
        ads_.generic_info[c] = word(ads::system_info + ads::generic_info + 4 * c);
        ads_.golden_addr[c] = word(ads::golden_addr + 4 * c);
        ads_.golden_size[c] = word(ads::golden_size + 4 * c);
        // The mapping table opens the system info block, one byte per instance, with a class's
        // instances side by side.
        for (u32 i = 0; i < ads::instances; i++)
            ads_.mapping[c][i] = h[ads::system_info + c * ads::instances + i];
    }
    for (u32 c = 0; c < ads::classes; c++) {
        for (u32 i = 0; i < ads::instances; i++) {
            // Each table entry is two dwords, the list's address and then its count in the low 16
            // bits. With 32 instances per class, class 1 instance 2 would be entry 34, 272 bytes
            // into the table.
            u32 entry = ads::regset_table + 8 * (c * ads::instances + i);
            u32 addr = word(entry), count = word(entry + 4) & 0xffff;
            // Both zero means the engine has no list, which is fine. An address with a zero count
            // goes on and is refused below.
            if (!addr && !count)
                continue;
            u64 bytes = static_cast<u64>(count) * ads::reg_bytes;
            // The count is tested first, because with zero bytes the last-byte address would fall
            // before the list's start.
            if (!count || !mem.page(gpu_space{}, addr) || !mem.page(gpu_space{}, addr + bytes - 1)) {
                refuse("ADS register list of class " + std::to_string(c) + " instance " + std::to_string(i) +
                       " at " + hex32(addr) + " with " + std::to_string(count) + " entries is not mapped");
                continue;
            }
            std::vector<u32> raw(count * 3);
            mem.read(gpu_space{}, addr, raw.data(), bytes, {});
            std::vector<guc_ads_seen::reg> list;
            for (u32 n = 0; n < count; n++) {
                // The <= catches repeats as well as descending offsets. A bad order is only
                // recorded as a refusal; the entry still joins the list.
                if (n && raw[3 * n] <= raw[3 * (n - 1)])
                    refuse("ADS register list of class " + std::to_string(c) + " instance " + std::to_string(i) +
                           " is not sorted at " + hex32(raw[3 * n]));
                // Keeps the first and third dword of each entry, its offset and flags; the second
                // is dropped.
                list.push_back({raw[3 * n], raw[3 * n + 2]});
            }
            ads_.reg_lists[{static_cast<u8>(c), static_cast<u8>(i)}] = {addr, std::move(list)};
        }
    }
}

// Accepts only the policies address that the last boot read from the ADS, then rereads three
// fields from memory. The valid word keeps its value from boot.
guc_model::reply guc_model::update_policies(const std::vector<u32>& p)
{
    if (p.empty() || !ads_.address || p[0] != ads_.policies_ptr) {
        refuse("policy update not pointing at the ADS's policies");
        return {false, 0, error_invalid_params};
    }
    ads_.dpc_promote_time = gt_.mem().read32(gpu_space{}, p[0] + ads::dpc_promote_time, {});
    ads_.max_work_items = gt_.mem().read32(gpu_space{}, p[0] + ads::max_work_items, {});
    ads_.global_flags = gt_.mem().read32(gpu_space{}, p[0] + ads::global_flags, {});
    policy_updates_++;
    return {};
}

// ---------------------------------------------------------------------------
// The log level.

guc_model::reply guc_model::log_control_action(const std::vector<u32>& p)
{
    // A word with a bit outside the known mask is refused whole, and the level set before stays in
    // force.
    if (p.empty() || (p[0] & ~log_control_known)) {
        refuse("log control " + (p.empty() ? std::string("without a word") : hex32(p[0])));
        return {false, 0, error_invalid_params};
    }
    log_control_ = p[0];
    return {};
}

// ---------------------------------------------------------------------------
// SLPC: only when the boot parameters turned it on. A reset event points at
// the shared page; SLPC reads the overrides there and runs a while later
// (or stays resetting when stuck). Queries publish its state, the GTPERF
// task and the frequency limits in force.

std::optional<u32> guc_model::slpc_param(u32 id) const
{
    // An empty result means no override was given, which slpc_publish takes as leave to use the
    // hardware limit.
    auto it = slpc_params_.find(id);
    if (it == slpc_params_.end())
        return std::nullopt;
    return it->second;
}

guc_model::reply guc_model::slpc(const std::vector<u32>& p)
{
    if (p.empty())
        return {false, 0, error_invalid_params};
    if (!(boot_params_[boot_feature_param] & boot_feature_slpc)) {
        refuse("SLPC request while the boot parameters left SLPC off");
        return {false, 0, error_invalid_params};
    }
    // The low byte counts the arguments after the first word and the rest is the event: 0x302 is
    // event 3 with two arguments, so p must hold at least three words.
    u32 event = p[0] >> 8, args = p[0] & 0xff;
    if (p.size() < 1 + args)
        return {false, 0, error_invalid_params};
    switch (event) {
    case slpc_reset:
        return slpc_reset_event(p);
    case slpc_query:
        // A query must name the page of the last reset event; address 0 means there is none to
        // publish into.
        if (args < 1 || p[1] != slpc_shared_ || !slpc_shared_)
            return {false, 0, error_invalid_params};
        slpc_publish();
        return {};
    case slpc_set_param:
        if (args < 2 || p[1] >= slpc_params)
            return {false, 0, error_invalid_params};
        if (slpc_state_ != slpc_state_running) {
            refuse("SLPC parameter " + std::to_string(p[1]) + " before SLPC runs");
            return {false, 0, error_busy_state};
        }
        // Only stored here; a changed limit reaches the shared page at the next query.
        slpc_params_[p[1]] = p[2];
        return {};
    default:
        refuse("SLPC event " + hex32(event) + " unknown");
        return {false, 0, error_unknown_action};
    }
}

guc_model::reply guc_model::slpc_reset_event(const std::vector<u32>& p)
{
    u32 args = p[0] & 0xff;
    // Relies on slpc having checked p against its argument count, so one argument or more means
    // p[1] exists.
    if (args < 1 || !gt_.mem().page(gpu_space{}, p[1]) || !gt_.mem().page(gpu_space{}, p[1] + slpc_shared_bytes - 1)) {
        refuse("SLPC reset without a mapped shared page");
        return {false, 0, error_invalid_params};
    }
    auto& mem = gt_.mem();
    slpc_shared_ = p[1];
    slpc_params_.clear();
    // On a size mismatch the request itself still gets a success reply; the host learns of the
    // failure from the state word in the page.
    if (mem.read32(gpu_space{}, slpc_shared_ + slpc_size, {}) != slpc_shared_bytes) {
        slpc_state_ = slpc_state_error;
        mem.write32(gpu_space{}, slpc_shared_ + slpc_state, slpc_state_, {});
        refuse("SLPC shared page with a wrong size word");
        return {};
    }
    // One bit per parameter says whether its override counts. Parameter 37 is bit 5 of the second
    // bits dword, and its value lies 148 bytes into the values array.
    for (u32 id = 0; id < slpc_params; id++)
        if (mem.read32(gpu_space{}, slpc_shared_ + slpc_override_bits + 4 * (id / 32), {}) >> (id % 32) & 1)
            slpc_params_[id] = mem.read32(gpu_space{}, slpc_shared_ + slpc_override_values + 4 * id, {});
    slpc_state_ = slpc_state_resetting;
    mem.write32(gpu_space{}, slpc_shared_ + slpc_state, slpc_state_, {});
    if (slpc_stuck_)
        return {};
    // The state may change before the timer fires, so it carries the page address it was started
    // for and does nothing if SLPC was reset, moved to another page or left the resetting state.
    gt_.mach().schedule_in(cfg_.reply_ns, [this, at = slpc_shared_] {
        if (at != slpc_shared_ || slpc_state_ != slpc_state_resetting)
            return;
        slpc_state_ = slpc_state_running;
        slpc_publish();
    });
    return {};
}

// Writes the state, task flags and frequency limits to the shared page, so callers must have
// slpc_shared_ set. Parameters set by the host win over the hardware limits.
void guc_model::slpc_publish()
{
    auto& mem = gt_.mem();
    u32 caps = regs_.get(rp_limits);
    // The top limit sits in the low byte and the minimum in bits 16 to 23: caps of 0x00060018 give
    // 1200 and 300 MHz.
    u32 max_mhz = rp_field(caps, 0) * 50, min_mhz = rp_field(caps, 16) * 50;
    if (auto v = slpc_param(slpc_param_max_mhz))
        max_mhz = *v;
    if (auto v = slpc_param(slpc_param_min_mhz))
        min_mhz = *v;
    u32 flags = slpc_state_ == slpc_state_running ? slpc_gtperf_active : 0;
    mem.write32(gpu_space{}, slpc_shared_ + slpc_state, slpc_state_, {});
    mem.write32(gpu_space{}, slpc_shared_ + slpc_task_flags, flags, {});
    u32 freq = mem.read32(gpu_space{}, slpc_shared_ + slpc_max_freq, {});
    // Replaces only the low half, maximum in byte 0 and minimum in byte 1, and keeps the upper
    // half as read. Limits of 1200 and 300 MHz become 72 and 18, so the low half reads 0x1248.
    freq = (freq & 0xffff0000u) | mhz_to_slpc_units(max_mhz) | static_cast<u32>(mhz_to_slpc_units(min_mhz)) << 8;
    mem.write32(gpu_space{}, slpc_shared_ + slpc_max_freq, freq, {});
}

}  // namespace sim::gpu
