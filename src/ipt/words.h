#pragma once
// Checks of the words that reach a firewall command from outside the agent (interception lines,
// exceptions, flows, client addresses), so that every such word is an address, a network or a port
// and never an option of the tool.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nk::ipt {

// Dotted-quad IPv4 address ("10.1.2.3"; no leading zeros, nothing else).
bool IsIPv4(std::string_view s);
// An IPv4 address or an IPv4 network "a.b.c.d/n" with n from 0 to 32.
bool IsIPv4OrCIDR(std::string_view s);
// A decimal port 1-65535.
std::optional<uint16_t> ParsePort(std::string_view s);
// A port, or a range "LO:HI" of ports with LO <= HI.
bool IsPortOrRange(std::string_view s);

}  // namespace nk::ipt
