#include "common/records.h"

#include <fmt/format.h>

#include <array>

#include "common/base64.h"
#include "common/jsonform.h"

namespace nk::common {
namespace {

template <size_t N>
std::string Name(const std::array<std::string_view, N>& names, std::string_view type, int64_t v) {
  if (v >= 0 && static_cast<size_t>(v) < N) return std::string(names[static_cast<size_t>(v)]);
  return fmt::format("{}({})", type, v);
}

constexpr std::array<std::string_view, 4> kLinkTypes = {"DUMMY_LINK_TYPE", "CONNECT", "ACCEPT",
                                                        "MAX_SIZE_LINK_TYPE"};
constexpr std::array<std::string_view, 6> kL7Protos = {
    "DUMMY_L7_PROTO", "HTTP", "MYSQL", "UNKNOWN_L7_PROTO", "TLS", "MAX_SIZE_L7_PROTO"};
constexpr std::array<std::string_view, 14> kSecurityMessageTypes = {
    "DUMMY_SECURITY_MESSAGE_TYPE",
    "POLICY_TYPE",
    "ATTACH_POLICY_TYPE",
    "ROLE_TYPE",
    "ROLE_BINDING_TYPE",
    "DELETE_TYPE",
    "TRANSACTION_TYPE",
    "CACERT_TYPE",
    "CSR_TYPE",
    "SCEP_TYPE",
    "REGISTERED_SERVICE_TYPE",
    "MAX_SECURITY_MESSAGE_TYPE",
    "TRUSTSCORE_TYPE",
    "NODEKEEP_SERVICE_HANDLING_TYPE"};

}  // namespace

std::string String(LinkType v) { return Name(kLinkTypes, "LinkType", v); }
std::string String(L7ProtoType v) { return Name(kL7Protos, "L7ProtoType", v); }
std::string String(SecurityMessageType v) {
  return Name(kSecurityMessageTypes, "SecurityMessageType", v);
}

bool Updated(const TLSInfo& n, const TLSInfo* e) {
  if (e == nullptr) return true;
  if (n.LinkID != e->LinkID || n.Version != e->Version || n.CipherSuite != e->CipherSuite ||
      n.Subject != e->Subject || n.DNSNames != e->DNSNames || n.Issuer != e->Issuer ||
      n.ALPN != e->ALPN || n.ClientSubject != e->ClientSubject ||
      n.ClientIssuer != e->ClientIssuer) {
    return true;
  }
  return n.NotBefore.After(e->NotBefore) || n.ClientNotBefore.After(e->ClientNotBefore);
}

namespace {

constexpr std::string_view kMsgKindTexts[] = {
    "",
    "LinksInfo",
    "LinkStatsInfo",
    "ContainerEventsInfo",
    "TLSInfo",
    "CASignReqInfo",
    "SecurityEventsInfo",
    "NodekeepServiceHandlingInfo",
    "DiscardLinks",
    "ResyncRequest",
    "ResyncDone",
    "KeepAlive",
    "HostInfo",
};
static_assert(std::size(kMsgKindTexts) == size_t(MsgKind::HostInfo) + 1);

}  // namespace

std::string_view MsgKindText(MsgKind k) { return kMsgKindTexts[size_t(k)]; }

MsgKind MsgKindOf(std::string_view text) {
  if (text.empty()) return MsgKind::Other;
  for (size_t i = 1; i < std::size(kMsgKindTexts); i++) {
    if (kMsgKindTexts[i] == text) return MsgKind(i);
  }
  return MsgKind::Other;
}

bool NodeKeepMessage::Updated(const nk::common::TLSInfo* earlier) const {
  return common::Updated(TLSInfo ? *TLSInfo : nk::common::TLSInfo{}, earlier);
}

std::string DeviceInfo::GetDeviceID() const {
  for (const std::string* s : {&DeviceID, &SerialNumber, &MACAddress, &UDID}) {
    if (!s->empty()) return *s;
  }
  return {};
}

util::Result<std::string> DeviceInfo::EncodeClaimsString() const {
  auto j = MarshalJSON(*this);
  if (j.err) return j;
  return {Base64Encode(j.value, true), {}};
}

util::Error DeviceInfo::DecodeClaimsString(std::string_view claims) {
  auto raw = Base64Decode(claims, true);
  if (!raw) return util::Error("illegal base64 data in claims string");
  return UnmarshalJSON(*raw, *this);
}

std::string RequestInfo::GetDeviceID() const { return DeviceInfo ? DeviceInfo->GetDeviceID() : ""; }

util::Result<std::string> RequestInfo::EncodeClaimsString() const {
  return DeviceInfo ? DeviceInfo->EncodeClaimsString()
                    : nk::common::DeviceInfo{}.EncodeClaimsString();
}

util::Error RequestInfo::DecodeClaimsString(std::string_view claims) {
  if (!DeviceInfo) DeviceInfo = std::make_shared<nk::common::DeviceInfo>();
  return DeviceInfo->DecodeClaimsString(claims);
}

}  // namespace nk::common
