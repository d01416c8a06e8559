#pragma once
// Public address discovery: the address a cloud or an echo service sees for this host.

#include <string>
#include <string_view>

#include "common/constants.h"
#include "httpclient/httpclient.h"
#include "util/error.h"

namespace nk::ipdetect {

// Where the three sources are asked: each an address (host[:port]) spoken to over plain HTTP.
struct PublicIPEndpoints {
  std::string AWS = common::kAWSMetadataAddress;
  std::string GCE = common::kGCEMetadataAddress;
  std::string Echo = common::kPublicIPEchoAddress;
};

inline constexpr std::string_view kAWSPublicIPPath = "/latest/meta-data/public-ipv4";
inline constexpr std::string_view kGCEPublicIPPath =
    "/computeMetadata/v1/instance/network-interfaces/0/access-configs/0/external-ip";

// The public address by the `public_ip_source` setting ("aws", "gce", "none" or "default", any
// case): "default" tries AWS, then GCE, then the echo service, returning the first non-empty
// answer, else the echo service's answer whatever it is. "none" sends nothing and fails with
// "public IP discovery disabled"; anything else fails with "invalid setting %s". No client fails.
util::Result<std::string> PublicIP(const httpclient::Client* client, std::string_view source,
                                   const PublicIPEndpoints& endpoints);

// The address text of an answer: "nil resp" without one, "bad status code" outside 200-299, the
// body trimmed of white space at both ends, with "invalid IP" when it is no IPv4 or IPv6 address.
util::Result<std::string> parseResp(const httpclient::Response* resp);

}  // namespace nk::ipdetect
