/*
 * Puts small register files on the simulated I2C bus and gives some registers behaviour of their
 * own. A transaction starts in on_address(); the first byte written goes to the base memory as the
 * offset, and later bytes pass through the virtual written() before they are stored, while reads
 * pass through read(). The two devices below override these hooks, so an answer can depend on bus
 * time or on how often a register was polled.
 */
#include "ddc_sink_devices.h"

#include <algorithm>

namespace sim {

// ---------------------------------------------------------------------------
// Register file.

bool ddc_register_device::on_address(u16 address, bool read)
{
    if (silent_)
        return false;
    offset_next_ = !read;
    return i2c_memory::on_address(address, read);
}

bool ddc_register_device::on_write(u8 byte)
{
    // The offset byte is accepted before refuse_writes_ is looked at, so a device refusing data
    // can still be pointed at a register and read.
    if (offset_next_) {
        offset_next_ = false;
        return i2c_memory::on_write(byte);
    }
    if (refuse_writes_)
        return false;
    u8 reg = pointer();
    return i2c_memory::on_write(written(reg, bytes()[reg], byte));
}

u8 ddc_register_device::on_read()
{
    // The register number is taken first, because the base read moves on from it.
    u8 reg = pointer();
    return read(reg, i2c_memory::on_read());
}

// ---------------------------------------------------------------------------
// SCDC.

scdc_sink::scdc_sink(u64 frame_ns) : ddc_register_device(scdc_address), frame_ns_(frame_ns)
{
    bytes()[sink_version] = 1;
}

u8 scdc_sink::written(u8 reg, u8 old, u8 value)
{
    switch (reg) {
    case source_version:
    case config_0:
        return value;
    case update_0:
    case update_1:
        return static_cast<u8>(old & ~value);  // flags clear when written with 1
    case tmds_config:
        tmds_config_writes_++;
        value &= 0x03;
        // Only a change of bit 0 restarts the lock time. With the default frame time, enabling at
        // 1'000'000 ns reads as 0 until 17'666'667 ns and as 1 from then on.
        if ((old ^ value) & 0x01) {
            scrambling_before_ = old & 0x01;
            scrambling_changed_at_ = now();
        }
        return value;
    default:
        return old;
    }
}

void scdc_sink::unplugged()
{
    bytes()[tmds_config] = 0;
    // With both the enable and its earlier value cleared, the status reads 0 whatever time has
    // passed.
    scrambling_before_ = false;
}

u8 scdc_sink::read(u8 reg, u8 stored)
{
    if (reg != scrambler_status)
        return stored;
    bool enabled = bytes()[tmds_config] & 0x01;
    bool locked = now() - scrambling_changed_at_ >= frame_ns_ ? enabled : scrambling_before_;
    return locked ? 0x01 : 0x00;
}

// ---------------------------------------------------------------------------
// DP dual-mode adaptor.

dp_dual_mode_adaptor::dp_dual_mode_adaptor(config c) : ddc_register_device(adaptor_address), config_(std::move(c))
{
    std::copy_n(config_.id.begin(), std::min<size_t>(config_.id.size(), 16), bytes().begin() + hdmi_id);
    bytes()[adaptor_id] = config_.adaptor;
    bytes()[max_tmds_clock] = config_.max_clock;
}

u8 dp_dual_mode_adaptor::written(u8 reg, u8 old, u8 value)
{
    bool type2 = (config_.adaptor & 0xa0) == 0xa0;
    if (reg == tmds_oen && type2) {
        oen_writes_++;
        if (config_.drops_first_oen_write && oen_writes_ == 1)
            return old;
        return value & 0x01;
    }
    if (reg == lspcon_mode_change && config_.lspcon) {
        if (refuse_mode_change_)
            return old;
        bool want = value & 0x01;
        if (want != pcon_) {
            pending_ = true;
            pending_pcon_ = want;
            polls_left_ = config_.mode_polls;
        }
        // The request register takes the new value at once; lspcon_current_mode follows through
        // read().
        return value & 0x01;
    }
    return old;
}

u8 dp_dual_mode_adaptor::read(u8 reg, u8 stored)
{
    bytes_read_++;
    if (reg != lspcon_current_mode || !config_.lspcon)
        return stored;
    mode_reads_++;
    // With mode_polls 2, two reads count down and show the old mode, and the third switches and
    // shows the new one.
    if (pending_) {
        if (polls_left_ == 0) {
            pcon_ = pending_pcon_;
            pending_ = false;
        } else {
            polls_left_--;
        }
    }
    return pcon_ ? 0x01 : 0x00;
}

}  // namespace sim
