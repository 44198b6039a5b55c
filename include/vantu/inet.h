// Socket address records of the printers ('%pIS'): IPv4 and IPv6, with the
// port, address and flow label in network byte order.
#pragma once

#include <vantu/types.h>

namespace vmod {

inline constexpr u16 addr_family_inet = 2;
inline constexpr u16 addr_family_inet6 = 10;

struct sock_addr_in {
    u16 family;
    u16 port;     // network order
    u8 addr[4];
    u8 zero[8];
};
VMOD_CHECK_SIZE(sock_addr_in, 16);

struct sock_addr_in6 {
    u16 family;
    u16 port;      // network order
    u32 flowinfo;  // network order; the low 28 bits are the flow label
    u8 addr[16];
    u32 scope_id;
};
VMOD_CHECK_SIZE(sock_addr_in6, 28);

}  // namespace vmod
