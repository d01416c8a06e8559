#pragma once
// Netlink attributes of ctnetlink messages: a bounds-checked decoder and the small encoder the
// requests are built with.

#include <cstdint>
#include <span>
#include <vector>

#include "util/error.h"

namespace nk::conntrack {

inline constexpr uint16_t kAttrNested = 0x8000;
inline constexpr uint16_t kAttrNetByteorder = 0x4000;
inline constexpr uint16_t kAttrTypeMask = 0x3FFF;

// One decoded attribute: a view of its payload (without header and padding) in the received bytes.
struct Attr {
  std::span<const uint8_t> Msg;
  uint16_t Typ = 0;  // flags masked off
  bool IsNested = false;
  bool IsNetByteorder = false;
};

// Splits a payload into its attributes. Every length is checked against the bytes given: a length
// below 4 or beyond the payload is refused, and so are 1 to 3 bytes left after the last attribute
// ("leftover attr bytes").
util::Result<std::vector<Attr>> parseAttrs(std::span<const uint8_t> b);

// An attribute to encode: its type number, its payload (already encoded for a nested one) and the
// two flags added to the type.
struct AttrValue {
  uint16_t Type = 0;
  std::vector<uint8_t> Payload;
  bool Nested = false;
  bool NetByteorder = false;
};

// Encodes attributes in order, each with its header (length = 4 + payload, native byte order) and
// padded to a multiple of 4.
std::vector<uint8_t> EncodeAttrs(std::span<const AttrValue> attrs);

// Big-endian 16-bit reading of a payload of at least 2 bytes.
inline uint16_t BigEndian16(std::span<const uint8_t> b) {
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace nk::conntrack
