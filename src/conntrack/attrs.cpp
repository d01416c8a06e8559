#include "conntrack/attrs.h"

#include <cstring>

#include "util/gofmt.h"

namespace nk::conntrack {

namespace {
constexpr size_t kHeader = 4;
constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }
}  // namespace

util::Result<std::vector<Attr>> parseAttrs(std::span<const uint8_t> b) {
  util::Result<std::vector<Attr>> r;
  while (b.size() > 3) {
    uint16_t len, typ;
    memcpy(&len, b.data(), 2);
    memcpy(&typ, b.data() + 2, 2);
    if (len < kHeader || len > b.size()) {
      return {{}, util::Error(util::gofmt("invalid attr length %d of %d bytes", len, b.size()))};
    }
    r.value.push_back(Attr{b.subspan(kHeader, len - kHeader),
                           static_cast<uint16_t>(typ & kAttrTypeMask), (typ & kAttrNested) != 0,
                           (typ & kAttrNetByteorder) != 0});
    b = b.subspan(std::min(Align4(len), b.size()));
  }
  if (!b.empty()) return {{}, util::Error("leftover attr bytes")};
  return r;
}

std::vector<uint8_t> EncodeAttrs(std::span<const AttrValue> attrs) {
  std::vector<uint8_t> out;
  for (const AttrValue& a : attrs) {
    size_t at = out.size();
    uint16_t len = static_cast<uint16_t>(kHeader + a.Payload.size());
    uint16_t typ = static_cast<uint16_t>(a.Type | (a.Nested ? kAttrNested : 0) |
                                         (a.NetByteorder ? kAttrNetByteorder : 0));
    out.resize(at + Align4(len), 0);
    memcpy(out.data() + at, &len, 2);
    memcpy(out.data() + at + 2, &typ, 2);
    if (!a.Payload.empty()) memcpy(out.data() + at + kHeader, a.Payload.data(), a.Payload.size());
  }
  return out;
}

}  // namespace nk::conntrack
