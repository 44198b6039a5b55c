// A DisplayPort AUX channel for tests and benchmarks: its transfer hook
// speaks the AUX wire format to a simulated device (a DP sink, an eDP
// panel, a plain DPCD register file) in virtual time, with replies the
// caller writes by hand ahead of the device's own, and logs every
// transaction as the simulated machine's AUX log decodes it. It stands
// where the driver's hook will be; it is no part of the module.
#pragma once

#include "devices/dp_aux.h"
#include "host/machine.h"

#include <drm/drm_dp_helper.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/list.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

// A hand-written answer to one transaction: a negative error returned by
// the hook, or a reply code (the helpers' encoding, DP_AUX_*_REPLY_*)
// with the byte count the hook reports and the data of a read.
struct aux_step {
    int error = 0;
    vmod::u8 rep = vmod::DP_AUX_NATIVE_REPLY_ACK;
    int count = -1;  // -1: the message's length
    std::vector<vmod::u8> data;

    static aux_step fail(int e) { return {e}; }
    static aux_step reply(vmod::u8 rep, int count = -1, std::vector<vmod::u8> data = {})
    {
        return {0, rep, count, std::move(data)};
    }
};

// One message as the hook saw it.
struct aux_seen {
    vmod::u32 addr;
    vmod::u8 req;
    vmod::usize len;
    const void* data;
    std::vector<vmod::u8> bytes;  // what a write carried
};

// A device that stores every DPCD write and answers every read from what
// it holds (0 where nothing was written), as DP-to-HDMI converters' and
// test registers do.
class dpcd_register_file : public sim::aux_device {
public:
    std::map<sim::u32, sim::u8> regs;

    sim::aux_reply transact(const std::vector<sim::u8>& raw, sim::u64) override
    {
        auto r = sim::aux_request::parse(raw);
        if (!r || !r->native() || r->length > sim::aux::max_data)
            return sim::aux_reply::code(sim::aux::nack);
        sim::aux_reply rep = sim::aux_reply::code(sim::aux::ack);
        for (size_t i = 0; i < r->length; i++) {
            sim::u32 a = (r->address + static_cast<sim::u32>(i)) & 0xfffff;
            if (r->read())
                rep.bytes.push_back(regs.count(a) ? regs[a] : 0);
            else
                regs[a] = r->data[i];
        }
        return rep;
    }
    sim::u8 at(sim::u32 a) { return regs.count(a) ? regs[a] : 0; }
};

// The channel and the device behind it.
struct aux_link {
    vmod::dp_aux_channel aux = {};
    sim::aux_device* device = nullptr;
    std::deque<aux_step> script;  // answered before the device is asked
    std::vector<aux_seen> seen;
    sim::aux_log log;

    static constexpr sim::u64 timeout_ns = 400 * sim::us;

    explicit aux_link(const char* label = "AUX A/test")
    {
        aux.label = label;
        aux.xfer_hook = hook;
    }
    aux_link(const aux_link&) = delete;

    static aux_link* of(vmod::dp_aux_channel* aux) { return vmod::container_of(aux, &aux_link::aux); }

    // The log's decoded lines, one per transaction.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const auto& e : log.entries())
            out.push_back(sim::aux_log::describe(e.request, *e.reply));
        return out;
    }
    void forget()
    {
        seen.clear();
        log.clear();
    }

    static void wait_ns(sim::u64 ns) { vmod::zuv_busy_wait_ns(ns); }

    static bool is_read(const vmod::dp_aux_message* msg)
    {
        return msg->req == vmod::DP_AUX_NATIVE_READ ||
               (!(msg->req & 0x8) && (msg->req & 0x3) == vmod::DP_AUX_I2C_READ);
    }

    static int scripted(vmod::dp_aux_message* msg, const aux_step& s)
    {
        if (s.error)
            return s.error;
        msg->rep = s.rep;
        int count = s.count < 0 ? static_cast<int>(msg->len) : s.count;
        if (is_read(msg))
            for (size_t i = 0; i < s.data.size() && i < msg->len; i++)
                static_cast<vmod::u8*>(msg->data)[i] = s.data[i];
        return count;
    }

    // The request on the wire: header, length byte (none for an
    // address-only transaction), the data of a write; then the time it
    // takes, the device's answer, and the reply in the helpers' encoding.
    static int hook(vmod::dp_aux_channel* aux, vmod::dp_aux_message* msg)
    {
        aux_link* link = of(aux);
        bool read = is_read(msg);
        aux_seen s{msg->addr, msg->req, msg->len, msg->data, {}};
        if (!read && msg->data)
            s.bytes.assign(static_cast<vmod::u8*>(msg->data), static_cast<vmod::u8*>(msg->data) + msg->len);
        link->seen.push_back(s);
        if (!link->script.empty()) {
            aux_step step = link->script.front();
            link->script.pop_front();
            return scripted(msg, step);
        }
        if (msg->len > sim::aux::max_data)
            return -E2BIG;

        std::vector<sim::u8> request = {static_cast<sim::u8>(msg->req << 4 | ((msg->addr >> 16) & 0xf)),
                                        static_cast<sim::u8>(msg->addr >> 8), static_cast<sim::u8>(msg->addr)};
        if (msg->len) {
            request.push_back(static_cast<sim::u8>(msg->len - 1));
            if (!read)
                request.insert(request.end(), s.bytes.begin(), s.bytes.end());
        }
        sim::machine& m = sim::machine::current();
        sim::u64 start = m.now_ns();
        wait_ns(sim::aux::overhead_ns + sim::aux::byte_ns * request.size());
        sim::aux_reply reply =
            link->device ? link->device->transact(request, m.now_ns()) : sim::aux_reply::none();
        link->log.transaction(start, "A", request, reply);
        if (reply.timed_out) {
            wait_ns(timeout_ns);
            return -ETIMEDOUT;
        }
        wait_ns(reply.delay_ns + sim::aux::overhead_ns + sim::aux::byte_ns * reply.bytes.size());
        if (reply.corrupt || reply.bytes.empty())
            return -EIO;
        msg->rep = static_cast<vmod::u8>(reply.bytes[0] >> 4);
        size_t got = reply.bytes.size() - 1;
        if (read) {
            for (size_t i = 0; i < got && i < msg->len; i++)
                static_cast<vmod::u8*>(msg->data)[i] = reply.bytes[1 + i];
            return static_cast<int>(got < msg->len ? got : msg->len);
        }
        // A write is taken whole unless the sink says how much it took.
        return got ? reply.bytes[1] : static_cast<int>(msg->len);
    }
};

