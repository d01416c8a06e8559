#pragma once
// The sample values of testing/gob_peer/samples.go, built on the agent's side. Keep the two alike.

#include <bit>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/jsonform.h"
#include "common/records.h"

namespace nk::testing {

using namespace nk::common;  // NOLINT

inline const Time kUTC = Time::UnixUTC(1709634030, 123456789);
inline const Time kIndia = Time::UnixIn(1709634030, 0, 19800);
inline const Time kWest = Time::UnixIn(-1, 999999999, -25200);
inline const Time kZeroOffset = Time::UnixIn(1700000000, 0, 0);
inline const std::string kBadUTF8 = "caf\xe9 \xff\xfe";

template <class T>
Ref<T> New(T v) {
  return std::make_shared<T>(std::move(v));
}

inline std::vector<NodeKeepMessages> SampleStreams() {
  LinksInfo links{"00000000deadbeef",
                  "src",
                  "/web",
                  "web",
                  "10.0.0.1",
                  "dst",
                  "/db",
                  "db",
                  "10.0.0.2",
                  ~0ull,
                  "HTTP",
                  "CONNECT",
                  kUTC,
                  "node-1",
                  -2147483647 - 1,
                  2147483647,
                  kBadUTF8};
  LinkStatsInfo stats{
      "00000000deadbeef",       "GET",     "/x",  2.0,   0.1, -17.5, 1e-300, 1e300, 65, -0.25,
      std::chrono::seconds(90), INT64_MIN, "dev", "a@b", 3,   4.5,   "svc"};
  ContainerEventsInfo container;
  container.ContainerID = "c1";
  container.ContainerName = "/c1";
  container.Action = "START";
  container.AppName = "app";
  container.Image = "sha256:1";
  container.Repo = "repo";
  container.Tag = "latest";
  container.Hostname = "node-1";
  container.HostIPs = {"10.0.0.1", "192.168.1.1"};
  container.Labels = std::map<std::string, std::string>{
      {"a", "1"}, {"com.sorvelops.nodetype", "container"}, {"", ""}, {"k" + kBadUTF8, kBadUTF8}};
  container.ContainerIPs = {"172.17.0.2"};
  container.PortMap = std::map<std::string, std::vector<PortBindingInfo>>{
      {"80/tcp", {{"0.0.0.0", "8080"}, {"::", "8080"}}}, {"53/udp", {{}}}, {"443/tcp", {}}};
  container.Timestamp = kIndia;
  container.ClusterID = "cluster";
  ContainerEventsInfo empty_maps;
  empty_maps.ContainerID = "c2";
  empty_maps.Labels.emplace();
  empty_maps.PortMap.emplace();
  ContainerEventsInfo bare;
  bare.ContainerID = "c3";
  ProcessEventsInfo process{4294967296, "nginx",     "START",
                            "h",        {"1.2.3.4"}, {{"1.2.3.4", "80"}, {}}};
  TLSInfo tls{"1",    "TLS 1.3",  "TLS_AES_128_GCM_SHA256",
              "CN=a", {"a", "b"}, "CN=ca",
              kUTC,   kWest,      "h2",
              "CN=c", "CN=ca2",   kZeroOffset,
              {}};

  auto msg = [](std::string type, auto set) {
    auto m = std::make_shared<NodeKeepMessage>();
    m->MsgType = std::move(type);
    set(*m);
    return Ref<NodeKeepMessage>(m);
  };
  NodeKeepMessages all{
      msg("LinksInfo", [&](NodeKeepMessage& m) { m.LinksInfo = New(links); }),
      msg("LinkStatsInfo", [&](NodeKeepMessage& m) { m.LinkStatsInfo = New(stats); }),
      msg("ContainerEventsInfo",
          [&](NodeKeepMessage& m) { m.ContainerEventsInfo = New(container); }),
      msg("ContainerEventsInfo",
          [&](NodeKeepMessage& m) { m.ContainerEventsInfo = New(empty_maps); }),
      msg("ContainerEventsInfo", [&](NodeKeepMessage& m) { m.ContainerEventsInfo = New(bare); }),
      msg("ProcessEventsInfo", [&](NodeKeepMessage& m) { m.ProcessEventsInfo = New(process); }),
      msg("HostInfo",
          [&](NodeKeepMessage& m) {
            m.HostInfo = New(HostInfo{"node-1", {"10.0.0.1"}});
          }),
      msg("TLSInfo", [&](NodeKeepMessage& m) { m.TLSInfo = New(tls); }),
      msg("SecurityMessageInfo",
          [&](NodeKeepMessage& m) {
            m.SecurityMessageInfo = New(
                SecurityMessageInfo{TRUSTSCORE_TYPE, {R"({"TrustType": "Device", "Score": -5})"}});
          }),
      msg("SecurityMessageInfo",
          [&](NodeKeepMessage& m) {
            m.SecurityMessageInfo =
                New(SecurityMessageInfo{static_cast<SecurityMessageType>(-1), {}});
          }),
      msg("CASignInfo",
          [&](NodeKeepMessage& m) {
            m.CASignInfo = New(CASignInfo{"7", "p", "req", "cert", "u@x"});
          }),
      msg("SecurityEventsInfo",
          [&](NodeKeepMessage& m) {
            m.SecurityEventsInfo =
                New(SecurityEventsInfo{1709634030123456789, "access", "authorized", "s", "n", "c",
                                       "cn", R"({"a":"<b>"})"});
          }),
      msg("BootstrapNodekeepInfo",
          [&](NodeKeepMessage& m) {
            m.BootstrapNodekeepInfo = New(
                BootstrapNodekeepInfo{New(CASignInfo{"-1", "", "pem", "", ""}), "abcdefghijklmnop",
                                      kIndia, std::string("\x00\xff\x80sig\xc3", 7)});
          }),
      msg("BootstrapNodekeepInfo",
          [&](NodeKeepMessage& m) { m.BootstrapNodekeepInfo = New(BootstrapNodekeepInfo{}); }),
      msg("BootstrapParapetInfo",
          [&](NodeKeepMessage& m) {
            m.BootstrapParapetInfo = New(BootstrapParapetInfo{New(CACertInfo{"ca", "cl"}),
                                                              New(CASignInfo{"", "", "", "c", ""}),
                                                              "parapet", "n", kUTC, "s"});
          }),
      msg("NodekeepDownInfo",
          [&](NodeKeepMessage& m) {
            m.NodekeepDownInfo =
                New(NodekeepDownInfo{kWest, std::chrono::nanoseconds(-1), New(HostInfo{})});
          }),
      msg("NodekeepServiceHandlingInfo",
          [&](NodeKeepMessage& m) {
            m.NodekeepServiceHandlingInfo = New(NodekeepServiceHandlingInfo{"h", "{}"});
          }),
      msg("DiscardLinks",
          [&](NodeKeepMessage& m) {
            m.DiscardLinks = {"0000000000000001", ""};
          }),
      msg("UndiscardLinksCIDs", [&](NodeKeepMessage& m) { m.UndiscardLinksCIDs = {"c1"}; }),
      msg("ContainerMDs",
          [&](NodeKeepMessage& m) {
            m.ContainerMDs = {
                New(ContainerMDInfo{"c1", "n", "s", "sn", "1.1.1.1", "v1", "a", {"x.local"}}),
                New(ContainerMDInfo{})};
          }),
      msg("ServiceAddresses",
          [&](NodeKeepMessage& m) {
            m.ServiceAddresses = {New(ServiceAddressInfo{"s", "i", {"1.1.1.1"}, {"80"}})};
          }),
      msg("", [](NodeKeepMessage&) {}),
  };
  return {{msg("KeepAlive", [](NodeKeepMessage&) {})}, all, {}};
}

// A record of any kind with the name the Go peer prints it under, and its JSON forms.
struct NamedSample {
  std::string name;
  std::function<util::Result<std::string>(JsonStyle)> marshal;
  // Reads JSON into a fresh record and writes it again in Go style.
  std::function<util::Result<std::string>(std::string_view)> reread;
};

template <class T>
NamedSample Named(std::string name, T v) {
  auto p = std::make_shared<T>(std::move(v));
  return {std::move(name), [p](JsonStyle s) { return MarshalJSON(*p, s); },
          [](std::string_view text) -> util::Result<std::string> {
            T fresh{};
            if (auto err = UnmarshalJSON(text, fresh)) return {{}, err};
            return MarshalJSON(fresh);
          }};
}

inline std::vector<NamedSample> SampleJSON() {
  std::vector<NamedSample> out;
  auto streams = SampleStreams();
  for (size_t i = 0; i < streams[1].size(); i++)
    out.push_back(Named("message" + std::to_string(i), *streams[1][i]));
  DeviceInfo device;
  device.DeviceID = "d1";
  device.MACAddress = "aa:bb";
  device.UDID = "u";
  device.SerialNumber = "sn";
  device.RegisteredStatus = true;
  device.CompromisedStatus = "no";
  device.Name = "n";
  device.Email = {"a@b"};
  device.LastMDMDataSyncedAt = 1700000000;
  device.DeviceJSON = "{\"x\":1}\u2028<&>\t\x01" + kBadUTF8;
  RequestInfo req{"HTTP", "GET", {"READ"}, {"/a"}, {{"r", 2, "i"}}, New(device)};
  ServiceAccessInfo bare;
  bare.ConnectionID = "c";
  bare.AccessLevel = "connection";
  bare.RequestData.Protocol = "TCP";
  ServiceAccessInfo full{
      "c",
      {"a", "", "", "", "", "1.1.1.1", ""},
      {"", "", "", "", "", "", "h"},
      {"x", "y"},
      {{"r", 0, ""}},
      {"p", -3, ""},
      "l7resource",
      New(UserDeviceInfo{"d", "", {"e"}, {}}),
      req,
      New(AccessTrustScoreInfo{"a", -1, 0, "", 0, 0, "", 0, 0, 2147483647, "", "", "high"}),
      "ok",
      true};
  SecurityPoliciesInfo policy;
  policy.PolicyID = "p";
  policy.PolicySpec = R"({"rules":[]})";
  policy.CreatedAt = -1;
  policy.PolicyVersion = INT64_MAX;
  SecurityRoleInfo role;
  role.RoleID = "r";
  role.RoleVersion = 3;
  SecurityRoleBindingInfo binding;
  binding.RoleID = "r";
  binding.BoundAt = 5;
  SecurityDeleteMessageInfo del;
  del.DelType = TRUSTSCORE_TYPE;
  del.TrustID = "t";
  TrustScoreInfo trust;
  trust.TrustType = "Device";
  trust.Score = INT32_MIN;
  RegisteredServiceInfo registered;
  registered.ServiceID = "s";
  registered.ServiceVersion = 2;
  registered.OIDCClientSpec = "{}";
  KernelLinkDetails kernel;
  kernel.Dir = "in";
  kernel.LinkID = ~0ull;
  kernel.RID = 4294967295u;
  kernel.L7Proto = TLS;
  kernel.SrcPort = 443;
  std::string payload("GET / HTTP/1.1\r\n\x00\xff", 18);
  kernel.Payload.assign(payload.begin(), payload.end());
  LinkStatsInfo floats;
  floats.Tput = 1e21;
  floats.RTimeMean = 1e-7;
  floats.RTime95 = 100000;
  floats.ErrorRate = 0.000001;
  floats.TxRate = 123456789.125;
  floats.RxRate = -1e-320;
  floats.ConnRate = 5e-324;
  BootstrapParapetInfo reply;
  reply.CACertInfo = New(CACertInfo{"-----BEGIN CERTIFICATE-----\nMII<&>\n", "c"});
  reply.CASignInfo = New(CASignInfo{"-1", "", "", "cert", ""});
  reply.ParapetCN = "parapet";
  BootstrapParapetInfo reply_bare;
  reply_bare.ParapetCN = "p";
  out.push_back(Named("device", device));
  out.push_back(Named("deviceEmpty", DeviceInfo{}));
  out.push_back(Named("request", req));
  out.push_back(Named("accessBare", bare));
  out.push_back(Named("accessFull", full));
  out.push_back(Named("policy", policy));
  out.push_back(Named("attach", SecurityAttachPolicyInfo{"p", 1, "", "", 0, "true"}));
  out.push_back(Named("role", role));
  out.push_back(Named("binding", binding));
  out.push_back(Named("delete", del));
  out.push_back(Named("transaction", SecurityTransactionInfo{"t", "BEGIN"}));
  out.push_back(Named("trust", trust));
  out.push_back(Named("registered", registered));
  out.push_back(Named("kernel", kernel));
  out.push_back(Named("kernelEmpty", KernelLinkDetails{}));
  LinkStatsInfo infinite, nan;
  infinite.RTimeMean = -std::numeric_limits<double>::infinity();
  nan.ErrorRate = std::bit_cast<double>(uint64_t{0xfff4000000000123});
  out.push_back(Named("infinite", infinite));
  out.push_back(Named("nan", nan));
  out.push_back(Named("floats", floats));
  out.push_back(Named("signedReply", reply));
  out.push_back(Named("signedReplyBare", reply_bare));
  out.push_back(Named("casignUPN", CASignInfo{"1", "", "", "", ""}));
  return out;
}

}  // namespace nk::testing
