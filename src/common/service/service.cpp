#include "common/service/service.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "common/service/json.h"
#include "common/service/text.h"

namespace nk::common::service {

OIDCClientInfo Withheld(const OIDCClientInfo& c) {
  OIDCClientInfo w = c;
  if (!w.ClientSecret.empty()) w.ClientSecret = "<withheld>";
  return w;
}

util::Error DecodeInfo(std::string_view text, Info& out) { return UnmarshalJSON(text, out); }

util::Error DecodeOIDCClient(std::string_view text, OIDCClientInfo& out) {
  return UnmarshalJSON(text, out);
}

std::string GetServiceFQDN(const std::string& name, const std::string& ns,
                           const std::string& cluster) {
  const std::string suffix = cluster + ".qvn";
  if (name.empty()) return "UnknownSvc." + suffix;
  std::string n = name;
  std::string lower = ns;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!ns.empty() && lower != "unknown" && n.find(':') == std::string::npos) n = ns + ":" + n;
  if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return n;
  }
  return n + "." + suffix;
}

util::Result<service::Spec> ConvertServiceSpec(const service::Spec& spec) {
  if (spec.Attributes.Addresses.empty() || !spec.Attributes.FrontendAddresses.empty()) {
    return {{}, util::Error("no conversion needed")};
  }
  service::Spec out = spec;
  out.Attributes.Addresses.clear();
  for (const auto& addr : spec.Attributes.Addresses) {
    auto f = text::Fields(addr);
    if (f.size() > 2) return {{}, util::Error("invalid address " + addr)};
    if (f.empty()) continue;
    auto fe = text::Split(f[0], ':');
    if (fe.size() != 2) return {{}, util::Error("invalid address: " + f[0])};
    out.Attributes.FrontendAddresses.push_back({fe[0], fe[1]});
    if (f.size() == 2) {
      auto be = text::Split(f[1], ':');
      if (be.size() != 2) return {{}, util::Error("invalid backend address " + f[1])};
      auto port = text::ParseUint(be[1], 16);
      if (port.err) return {{}, port.err};
      out.Backend.Target.Name = be[0];
      out.Backend.Target.Port = be[1];
    }
  }
  return {std::move(out), {}};
}

namespace {

// An address, or a CIDR when it holds "/".
util::Error CheckAddressOrCIDR(const std::string& s) {
  boost::system::error_code ec;
  if (s.find('/') != std::string::npos) {
    if (s.find(':') != std::string::npos) {
      boost::asio::ip::make_network_v6(s, ec);
    } else {
      boost::asio::ip::make_network_v4(s, ec);
    }
    if (ec) return util::Error("invalid CIDR address: " + s);
    return {};
  }
  boost::asio::ip::make_address(s, ec);
  if (ec) return util::Error("could not parse IP " + s);
  return {};
}

}  // namespace

util::Error ValidateServiceSpec(const service::Spec& spec) {
  const auto& attrs = spec.Attributes;
  if (!attrs.Addresses.empty()) return util::Error("using deprecated addresses field");
  if (attrs.FrontendAddresses.empty()) return util::Error("no frontend addresses given");
  for (const auto& fe : attrs.FrontendAddresses) {
    if (fe.CIDR.empty() && attrs.HostTagSelector.empty()) {
      return util::Error("no frontend CIDR and no host tag selector");
    }
    if (fe.Port.empty()) return util::Error("missing frontend port");
    if (!fe.CIDR.empty()) {
      if (auto err = CheckAddressOrCIDR(fe.CIDR)) return err;
    }
    if (auto p = text::ParseUint(fe.Port, 16); p.err) return p.err;
  }
  const auto& target = spec.Backend.Target;
  if (!target.Name.empty()) {
    if (target.Port.empty()) return util::Error("backend port is empty");
    auto p = text::ParseUint(target.Port, 64);
    if (p.err) return util::Error("invalid port " + target.Port);
    if (p.value == 0) return util::Error("invalid port number: 0");
    if (p.value > 65535) return util::Error("port " + target.Port + " out of range");
  }
  for (const auto& entry : spec.ClientCIDRs) {
    for (const auto& a : entry.Addresses) {
      if (a.CIDR.empty()) return util::Error("empty client cidr");
      if (auto err = CheckAddressOrCIDR(a.CIDR)) return err;
      if (a.Ports.empty()) return util::Error("empty client cidr ports");
      auto pieces = text::Split(a.Ports, ':');
      if (pieces.size() > 2) return util::Error("invalid client cidr ports " + a.Ports);
      for (const auto& piece : pieces) {
        auto p = text::ParseUint(piece, 64);
        if (p.err) return p.err;
        if (p.value > 65535) return util::Error("port number " + piece + " is too big");
      }
    }
  }
  return {};
}

void AddLabelsFromExtensions(const HTTPRedirect& r, LabelMap& labels) {
  if (r.URL.empty()) return;
  labels[kRedirectURLLabel] = r.URL;
  labels[kRedirectStatusCodeLabel] = std::to_string(r.StatusCode);
  labels[kRedirectFromAddressLabel] = text::Join(r.FromAddress, ",");
}

void AddLabelsFromExtensions(const HTTPHealthCheck& h, LabelMap& labels) {
  if (h.Path.empty()) return;
  labels[kHealthCheckPathLabel] = h.Path;
  labels[kHealthCheckMethodLabel] = h.Method;
  labels[kHealthCheckUserAgentLabel] = h.UserAgent;
  labels[kHealthCheckFromAddressLabel] = text::Join(h.FromAddress, ",");
  labels[kHealthCheckHTTPSLabel] = h.HTTPS ? "true" : "false";
}

Extensions ExtFromLabels(const LabelMap& labels) {
  Extensions ext;
  auto get = [&](const char* key) -> const std::string* {
    auto it = labels.find(key);
    return it == labels.end() ? nullptr : &it->second;
  };
  if (const auto* path = get(kHealthCheckPathLabel)) {
    HTTPHealthCheck h;
    h.Path = *path;
    const auto* method = get(kHealthCheckMethodLabel);
    h.Method = method ? *method : "GET";
    if (const auto* ua = get(kHealthCheckUserAgentLabel)) h.UserAgent = *ua;
    if (const auto* from = get(kHealthCheckFromAddressLabel)) h.FromAddress = text::Split(*from, ',');
    const auto* https = get(kHealthCheckHTTPSLabel);
    h.HTTPS = https && *https == "true";
    ext.healthCheck = std::move(h);
  }
  if (const auto* url = get(kRedirectURLLabel)) {
    HTTPRedirect r;
    r.URL = *url;
    r.StatusCode = 302;
    if (const auto* code = get(kRedirectStatusCodeLabel)) {
      if (auto v = text::ParseUint(*code, 63); !v.err) r.StatusCode = static_cast<int64_t>(v.value);
    }
    if (const auto* from = get(kRedirectFromAddressLabel)) r.FromAddress = text::Split(*from, ',');
    ext.redirect = std::move(r);
  }
  return ext;
}

}  // namespace nk::common::service
