#include "ipdetect/publicip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "util/gofmt.h"

namespace nk::ipdetect {
namespace {

const util::Error kNoClient("no HTTP client given");

bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

util::Result<std::string> Ask(const httpclient::Client* client, const std::string& url,
                              const httpclient::Headers& headers = {}) {
  if (client == nullptr) return {{}, kNoClient};
  auto [resp, err] = client->Get(url, headers);
  if (err) return {{}, err};
  return parseResp(&resp);
}

util::Result<std::string> publicIPAWS(const httpclient::Client* client,
                                      const PublicIPEndpoints& ep) {
  return Ask(client, "http://" + ep.AWS + std::string(kAWSPublicIPPath));
}

util::Result<std::string> publicIPGCE(const httpclient::Client* client,
                                      const PublicIPEndpoints& ep) {
  return Ask(client, "http://" + ep.GCE + std::string(kGCEPublicIPPath),
             {{"Metadata-Flavor", "Google"}});
}

util::Result<std::string> publicIPbyHTTP(const httpclient::Client* client,
                                         const PublicIPEndpoints& ep) {
  return Ask(client, "http://" + ep.Echo + "/");
}

}  // namespace

util::Result<std::string> parseResp(const httpclient::Response* resp) {
  if (resp == nullptr) return {{}, util::Error("nil resp")};
  if (resp->StatusCode < 200 || resp->StatusCode > 299) return {{}, util::Error("bad status code")};
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  const std::string& b = resp->Body;
  auto first = std::find_if_not(b.begin(), b.end(), space);
  auto last = std::find_if_not(b.rbegin(), b.rend(), space).base();
  std::string text = first < last ? std::string(first, last) : std::string();
  if (!IsIP(text)) return {text, util::Error("invalid IP")};
  return {text, {}};
}

util::Result<std::string> PublicIP(const httpclient::Client* client, std::string_view source,
                                   const PublicIPEndpoints& endpoints) {
  if (client == nullptr) return {{}, kNoClient};
  std::string s(source);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "aws") return publicIPAWS(client, endpoints);
  if (s == "gce") return publicIPGCE(client, endpoints);
  if (s == "none") return {{}, util::Error("public IP discovery disabled")};
  if (s == "default") {
    for (auto* source : {publicIPAWS, publicIPGCE}) {
      auto r = source(client, endpoints);
      if (!r.err && !r.value.empty()) return r;
    }
    return publicIPbyHTTP(client, endpoints);
  }
  return {{}, util::Error(util::gofmt("invalid setting %s", source))};
}

}  // namespace nk::ipdetect
