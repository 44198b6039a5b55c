/*
 * Models an SDVO encoder chip on an I2C bus, on top of a plain register memory. Bus writes fill
 * the argument registers, and the write that lands in the opcode register calls run(), which acts
 * at once, puts any answer into the reply registers and sets the status. Reads come from the same
 * memory except for the status, which on_read() supplies so that it can show Pending first. The
 * bus start and stop hooks track whose transfer is under way and use that to open and close the
 * path to the monitor's EEPROM.
 */
#include "sdvo_chip.h"

namespace sim {

namespace {

// Opcodes the chip answers.
namespace sdvo_op {
// The two halves of a timing have neighbouring opcodes, first half first; run() subtracts the
// first from the opcode to get part 0 or 1.
constexpr u8 reset = 0x01, get_device_caps = 0x02, get_trained_inputs = 0x03, get_active_outputs = 0x04,
             set_active_outputs = 0x05, get_in_out_map = 0x06, set_in_out_map = 0x07,
             get_attached_displays = 0x0b, get_hot_plug_support = 0x0c, set_active_hot_plug = 0x0d,
             get_active_hot_plug = 0x0e, get_interrupt_event_source = 0x0f, set_target_input = 0x10,
             set_target_output = 0x11, get_input_timings_1 = 0x12, get_input_timings_2 = 0x13,
             set_input_timings_1 = 0x14, set_input_timings_2 = 0x15, set_output_timings_1 = 0x16,
             set_output_timings_2 = 0x17, get_output_timings_1 = 0x18, get_output_timings_2 = 0x19,
             create_preferred_input_timing = 0x1a, get_preferred_input_timing_1 = 0x1b,
             get_preferred_input_timing_2 = 0x1c, get_input_pixel_clock_range = 0x1d,
             get_output_pixel_clock_range = 0x1e, get_supported_clock_rate_mults = 0x1f, get_clock_rate_mult = 0x20,
             set_clock_rate_mult = 0x21, get_supported_tv_formats = 0x27, get_tv_format = 0x28, set_tv_format = 0x29,
             get_supported_power_states = 0x2a, get_power_state = 0x2b, set_encoder_power_state = 0x2c,
             set_control_bus_switch = 0x7a, set_display_power_state = 0x7d, get_sdtv_resolution_support = 0x83,
             get_supported_enhancements = 0x84, get_scaled_hdtv_resolution_support = 0x85,
             get_firmware_rev = 0x86, set_pixel_repli = 0x8b, get_pixel_repli = 0x8c, get_colorimetry_cap = 0x8d,
             set_colorimetry = 0x8e, get_colorimetry = 0x8f, get_audio_encrypt_prefer = 0x90, set_audio_stat = 0x91,
             get_audio_stat = 0x92, set_hbuf_index = 0x93, get_hbuf_index = 0x94, get_hbuf_info = 0x95,
             set_hbuf_av_split = 0x96, get_hbuf_av_split = 0x97, set_hbuf_data = 0x98, get_hbuf_data = 0x99,
             set_hbuf_txrate = 0x9a, get_hbuf_txrate = 0x9b, get_supp_encode = 0x9d, get_encode = 0x9e,
             set_encode = 0x9f;
}  // namespace sdvo_op

constexpr u8 sdvo_vendor_id = 0x51;   // the model's own
constexpr u8 sdvo_device_id = 0x01;
constexpr u8 sdvo_caps_flags = 0x01;  // input 0; no scaling, no stall
constexpr u32 sdvo_tv_formats = 0x00000009;  // NTSC-M and PAL-B
// A chip with at least one of these outputs counts as a TV encoder in run().
constexpr u16 sdvo_tv_outputs = sdvo::cvbs0 | sdvo::svid0 | sdvo::yprpb0;
constexpr u32 sdvo_hbuf_bytes = 17;   // each data buffer: an AVI infoframe, or the ELD's first part
constexpr u32 sdvo_eld_bytes = 64;

}  // namespace

sdvo_chip::sdvo_chip(u16 address7, sdvo_chip_config cfg) : i2c_memory(address7), cfg_(cfg)
{
    // Registers start at zero. run() does not clear the arguments afterwards, so an argument the
    // driver leaves out keeps the value last written there.
    bytes().fill(0);
}

bool sdvo_chip::on_address(u16 address, bool read)
{
    // A dead chip refuses before it changes any state, so the transfer does not count as its own
    // either.
    if (cfg_.dead)
        return false;
    // Only a write transfer begins with a register number; after a read address there is none to
    // expect.
    pointer_byte_next_ = !read;
    addressed_ = true;
    return i2c_memory::on_address(address, read);
}

// The register number comes first; a write of the opcode register runs the
// command with the arguments written before it.
bool sdvo_chip::on_write(u8 byte)
{
    // Taken before the base class handles the byte, as that call can move the pointer and the test
    // below needs the register this byte was meant for.
    u8 reg = pointer();
    bool pointer_byte = pointer_byte_next_;
    pointer_byte_next_ = false;
    i2c_memory::on_write(byte);
    // A pointer byte must never run a command. Without this test, a pointer left at the opcode
    // register by an earlier transfer would make the next register number run as an opcode.
    if (pointer_byte)
        return true;
    if (reg == sdvo::reg_opcode)
        run(byte);
    return true;
}

u8 sdvo_chip::on_read()
{
    // The base class is still called for a status read, so the pointer behaves as for other
    // registers; only the value is replaced.
    u8 reg = pointer();
    u8 v = i2c_memory::on_read();
    if (reg != sdvo::reg_status)
        return v;
    // The command has already run and its reply is in place; Pending only delays the answer. With
    // pending set to 2, the first two status reads give Pending and the third the real status.
    if (pending_left_) {
        pending_left_--;
        return sdvo::pending;
    }
    return status_;
}

void sdvo_chip::on_bus_start(bool repeated)
{
    // A repeated start continues the same transfer, so one that addressed the chip in an earlier
    // part remains its own until the next plain start.
    if (!repeated)
        addressed_ = false;
}

// The switch opens at the STOP that ends the command's transfer and closes
// at the STOP of the next transfer that is not the chip's own.
void sdvo_chip::on_bus_stop()
{
    if (!monitor_)
        return;
    // The armed case comes first because this STOP belongs to the command itself. A status poll
    // after it is the chip's own transfer and leaves the switch open; the EDID read that follows
    // is not, and its STOP closes it. With no display attached, the switch stays closed.
    if (switch_armed_) {
        switch_armed_ = false;
        monitor_->set_open(attached_);
    } else if (!addressed_) {
        monitor_->set_open(false);
    }
}

std::vector<u8> sdvo_chip::hbuf(u8 index) const
{
    // find() is used because operator[] would add an entry, which a const method cannot do.
    auto it = hbuf_.find(index);
    return it == hbuf_.end() ? std::vector<u8>{} : it->second;
}

u8 sdvo_chip::hbuf_rate(u8 index) const
{
    auto it = hbuf_rate_.find(index);
    return it == hbuf_rate_.end() ? 0 : it->second;
}

void sdvo_chip::reply(std::initializer_list<u8> b)
{
    // The list may hold at most 8 values, registers 10 to 17. A shorter one leaves the remaining
    // registers as they were. As this also sets success, error branches must not call it.
    u32 i = sdvo::reg_reply;
    for (u8 v : b)
        bytes()[i++] = v;
    status_ = sdvo::success;
}

// A timing for the input the chip wants: the size and clock asked for,
// with fixed blanking.
void sdvo_chip::preferred_timing()
{
    u16 clock = arg16(0), w = arg16(2), h = arg16(4);
    constexpr u16 hblank = 160, vblank = 30, hsync_off = 48, hsync_w = 32, vsync_off = 3, vsync_w = 5;
    // The 16 bytes follow the EDID detailed timing layout, with the high bits of size and blanking
    // sharing a byte. For 1920x1080, width 0x780 gives 0x80 and then 0x70 in byte 4, and height
    // 0x438 gives 0x38 and then 0x40 in byte 7.
    preferred_dtd_ = {static_cast<u8>(clock), static_cast<u8>(clock >> 8), static_cast<u8>(w),
                      static_cast<u8>(hblank), static_cast<u8>((w >> 8) << 4 | hblank >> 8), static_cast<u8>(h),
                      static_cast<u8>(vblank), static_cast<u8>((h >> 8) << 4 | vblank >> 8), hsync_off, hsync_w,
                      static_cast<u8>(vsync_off << 4 | vsync_w), 0, 0x1e, 0, 0, 0};
}

void sdvo_chip::run(u8 opcode)
{
    // Counted and logged before any check, so failing and unknown opcodes show up in the record
    // too.
    commands_++;
    opcodes_.push_back(opcode);
    pending_left_ = cfg_.pending;
    // Success is the default; the cases below change it only to report an error, and those that
    // merely store a value need not touch it.
    status_ = sdvo::success;
    // Zero means that no opcode is set to fail. A failing command changes nothing the driver could
    // query except the status, and its Pending answers still come first.
    if (cfg_.failing_opcode && opcode == cfg_.failing_opcode) {
        status_ = sdvo::not_supported;
        return;
    }
    // Stores the eight arguments as bytes 0 to 7 or 8 to 15. Either half brings the timing to its
    // full 16 bytes, the other half being zero until it is written.
    auto half = [this](std::vector<u8>& dtd, u32 part) {
        dtd.resize(16);
        for (u32 i = 0; i < 8; i++)
            dtd[8 * part + i] = arg(i);
    };
    // A timing that was never set, or was cleared by a reset, is empty and gives an invalid
    // argument instead of a reply.
    auto send_half = [this](const std::vector<u8>& dtd, u32 part) {
        if (dtd.size() != 16) {
            status_ = sdvo::invalid_arg;
            return;
        }
        for (u32 i = 0; i < 8; i++)
            bytes()[sdvo::reg_reply + i] = dtd[8 * part + i];
    };
    bool tv = cfg_.outputs & sdvo_tv_outputs;
    switch (opcode) {
    case sdvo_op::reset:
        active_ = 0;
        input_dtd_.clear();
        output_dtd_.clear();
        break;
    case sdvo_op::get_device_caps:
        reply({sdvo_vendor_id, sdvo_device_id, 1, 1, 3, sdvo_caps_flags, static_cast<u8>(cfg_.outputs), static_cast<u8>(cfg_.outputs >> 8)});
        break;
    case sdvo_op::get_firmware_rev:
        reply({1, 0, 0});
        break;
    case sdvo_op::get_trained_inputs:
        // The input counts as trained as soon as an input timing is present.
        reply({static_cast<u8>(input_dtd_.size() == 16 ? 1 : 0)});
        break;
    case sdvo_op::get_active_outputs:
        reply16(active_);
        break;
    case sdvo_op::set_active_outputs:
        // One flag outside the chip's outputs rejects the whole request and keeps the old set:
        // with outputs 0x0001, asking for 0x0003 changes nothing.
        if (arg16(0) & ~cfg_.outputs)
            status_ = sdvo::invalid_arg;
        else
            active_ = arg16(0);
        break;
    case sdvo_op::get_in_out_map:
        reply({static_cast<u8>(map_[0]), static_cast<u8>(map_[0] >> 8), static_cast<u8>(map_[1]), static_cast<u8>(map_[1] >> 8)});
        break;
    case sdvo_op::set_in_out_map:
        map_[0] = arg16(0);
        map_[1] = arg16(2);
        break;
    case sdvo_op::get_attached_displays:
        reply16(attached_ ? cfg_.outputs : 0);
        break;
    case sdvo_op::get_hot_plug_support:
        reply16(cfg_.outputs & sdvo::tmds0);
        break;
    case sdvo_op::set_active_hot_plug:
        hot_plug_ = arg16(0);
        break;
    case sdvo_op::get_active_hot_plug:
        reply16(hot_plug_);
        break;
    case sdvo_op::get_interrupt_event_source:
        reply16(0);
        break;
    case sdvo_op::set_target_input:
        // Input 0 is the only one the capabilities announce, so there is no target to store.
        if (arg(0) != 0)
            status_ = sdvo::invalid_arg;
        break;
    case sdvo_op::set_target_output:
        target_output_ = arg16(0);
        break;
    case sdvo_op::set_input_timings_1:
    case sdvo_op::set_input_timings_2:
        half(input_dtd_, opcode - sdvo_op::set_input_timings_1);
        break;
    case sdvo_op::get_input_timings_1:
    case sdvo_op::get_input_timings_2:
        send_half(input_dtd_, opcode - sdvo_op::get_input_timings_1);
        break;
    case sdvo_op::set_output_timings_1:
    case sdvo_op::set_output_timings_2:
        half(output_dtd_, opcode - sdvo_op::set_output_timings_1);
        break;
    case sdvo_op::get_output_timings_1:
    case sdvo_op::get_output_timings_2:
        send_half(output_dtd_, opcode - sdvo_op::get_output_timings_1);
        break;
    case sdvo_op::create_preferred_input_timing:
        preferred_timing();
        break;
    case sdvo_op::get_preferred_input_timing_1:
    case sdvo_op::get_preferred_input_timing_2:
        send_half(preferred_dtd_, opcode - sdvo_op::get_preferred_input_timing_1);
        break;
    case sdvo_op::get_input_pixel_clock_range:
    case sdvo_op::get_output_pixel_clock_range: {
        // The range is given in units of 10 kHz to fit 16 bits, low byte first: 165000 kHz becomes
        // 16500, or 0x4074, sent as 0x74 0x40. A limit above 655350 kHz would not fit.
        u16 lo = static_cast<u16>(cfg_.min_khz / 10), hi = static_cast<u16>(cfg_.max_khz / 10);
        reply({static_cast<u8>(lo), static_cast<u8>(lo >> 8), static_cast<u8>(hi), static_cast<u8>(hi >> 8)});
        break;
    }
    case sdvo_op::get_supported_clock_rate_mults:
        reply({0x0b});  // 1, 2 and 4 (coded 8)
        break;
    case sdvo_op::get_clock_rate_mult:
        reply({mult_});
        break;
    case sdvo_op::set_clock_rate_mult:
        // These are codes and not factors: 4 is refused, because a factor of four is coded 8. A
        // refused value leaves the old multiplier in force.
        if (arg(0) != 1 && arg(0) != 2 && arg(0) != 8)
            status_ = sdvo::invalid_arg;
        else
            mult_ = arg(0);
        break;
    case sdvo_op::get_supported_tv_formats:
        if (!tv) {
            status_ = sdvo::not_supported;
            break;
        }
        reply({static_cast<u8>(sdvo_tv_formats), 0, 0, 0, 0, 0});
        break;
    case sdvo_op::get_tv_format:
        reply({static_cast<u8>(tv_format_), static_cast<u8>(tv_format_ >> 8), static_cast<u8>(tv_format_ >> 16), 0, 0, 0});
        break;
    case sdvo_op::set_tv_format:
        tv_format_ = static_cast<u32>(arg(0) | arg(1) << 8 | arg(2) << 16 | arg(3) << 24);
        if (!tv || !(tv_format_ & sdvo_tv_formats))
            status_ = sdvo::invalid_arg;
        break;
    case sdvo_op::get_sdtv_resolution_support:
        if (!tv)
            status_ = sdvo::not_supported;
        else
            reply({0x20, 0x04, 0x02});  // 640x480, 720x480, 800x600... a small set
        break;
    case sdvo_op::get_scaled_hdtv_resolution_support:
        status_ = sdvo::not_supported;
        break;
    case sdvo_op::get_supported_enhancements:
        reply16(0);
        break;
    case sdvo_op::get_supported_power_states:
        reply({0x0f});
        break;
    case sdvo_op::get_power_state:
        reply({encoder_power_});
        break;
    case sdvo_op::set_encoder_power_state:
        encoder_power_ = arg(0);
        break;
    case sdvo_op::set_display_power_state:
        display_power_ = arg(0);
        break;
    case sdvo_op::set_control_bus_switch:
        // Only armed here, since the command's transfer is still running; on_bus_stop() does the
        // opening. The bus byte is recorded but does not affect whether the switch opens.
        switch_armed_ = true;
        bus_switches_.push_back(arg(0));
        break;
    case sdvo_op::get_supp_encode:
        if (!cfg_.hdmi)
            status_ = sdvo::not_supported;
        else
            reply16(0x0003);
        break;
    case sdvo_op::get_encode:
        reply({encode_});
        break;
    case sdvo_op::set_encode:
        // Mode 0 is accepted on any chip, mode 1 only on one that encodes HDMI, and higher values
        // on none.
        if (arg(0) > 1 || (arg(0) && !cfg_.hdmi))
            status_ = sdvo::invalid_arg;
        else
            encode_ = arg(0);
        break;
    case sdvo_op::set_pixel_repli:
        pixel_repli_ = arg(0);
        break;
    case sdvo_op::get_pixel_repli:
        reply({pixel_repli_});
        break;
    case sdvo_op::get_colorimetry_cap:
        if (!cfg_.hdmi)
            status_ = sdvo::not_supported;
        else
            reply({0x03});
        break;
    case sdvo_op::set_colorimetry:
        colorimetry_ = arg(0);
        break;
    case sdvo_op::get_colorimetry:
        reply({colorimetry_});
        break;
    case sdvo_op::get_audio_encrypt_prefer:
        reply({0});
        break;
    case sdvo_op::set_audio_stat:
        audio_stat_ = arg(0);
        break;
    case sdvo_op::get_audio_stat:
        reply({audio_stat_});
        break;
    case sdvo_op::set_hbuf_index:
        hbuf_index_ = arg(0);
        hbuf_offset_ = arg(1);
        break;
    case sdvo_op::get_hbuf_index:
        reply({hbuf_index_, hbuf_offset_});
        break;
    case sdvo_op::get_hbuf_info:
        // The answer is the size less one: 63 for buffer 0 and 16 for the others.
        reply({static_cast<u8>((hbuf_index_ == 0 ? sdvo_eld_bytes : sdvo_hbuf_bytes) - 1)});
        break;
    case sdvo_op::set_hbuf_av_split:
        av_split_ = arg(0);
        break;
    case sdvo_op::get_hbuf_av_split:
        reply({av_split_});
        break;
    case sdvo_op::set_hbuf_data:
    case sdvo_op::get_hbuf_data: {
        std::vector<u8>& b = hbuf_[hbuf_index_];
        u32 size = hbuf_index_ == 0 ? sdvo_eld_bytes : sdvo_hbuf_bytes;
        // The first access through either opcode creates the buffer at its full size, filled with
        // zeros.
        b.resize(size);
        for (u32 i = 0; i < 8; i++) {
            u32 at = hbuf_offset_ + i;
            // Bytes past the end are dropped on a write and read as zero. A 17-byte buffer takes
            // three writes, at offsets 0, 8 and 16, and the last stores only its first argument.
            if (opcode == sdvo_op::set_hbuf_data && at < size)
                b[at] = arg(i);
            else if (opcode == sdvo_op::get_hbuf_data)
                bytes()[sdvo::reg_reply + i] = at < size ? b[at] : 0;
        }
        // Reads and writes share this offset, so the driver must set the index again before
        // reading back what it wrote. The offset wraps at 256.
        hbuf_offset_ = static_cast<u8>(hbuf_offset_ + 8);
        break;
    }
    case sdvo_op::set_hbuf_txrate:
        hbuf_rate_[hbuf_index_] = arg(0);
        break;
    case sdvo_op::get_hbuf_txrate:
        // A buffer whose rate was never set answers 0, the same as hbuf_rate() gives.
        reply({hbuf_rate_[hbuf_index_]});
        break;
    default:
        // The reply registers are not touched, so they still hold the answer of an earlier
        // command.
        status_ = sdvo::not_supported;
        break;
    }
}

}  // namespace sim
