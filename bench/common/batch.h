#pragma once
// The benchmark batch of the controller's record stream, as the Go peer builds it: 1,000 LinksInfo
// and 100 ContainerEventsInfo messages, every eleventh message a container.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/records.h"

namespace nk::bench {

// Round 0 is the Go peer's batch; other rounds give the links other IDs.
inline common::NodeKeepMessages BenchMessages(uint64_t round = 0) {
  using namespace nk::common;
  NodeKeepMessages all;
  for (int i = 0; i < 1100; i++) {
    auto m = std::make_shared<NodeKeepMessage>();
    if (i % 11 == 10) {
      int c = i / 11;
      auto e = std::make_shared<ContainerEventsInfo>();
      e->ContainerID = fmt::format("{:064x}", c * 7919);
      e->ContainerName = fmt::format("/k8s_app_web-{}_default_0", c);
      e->Action = "START";
      e->AppName = "web";
      e->Image = fmt::format("sha256:{:064x}", c);
      e->Repo = "registry.local/web";
      e->Tag = "1.2.3";
      e->Hostname = "node-12";
      e->HostIPs = {"10.1.0.12", "192.168.10.12"};
      e->Labels =
          std::map<std::string, std::string>{{"app", "web"},
                                             {"tier", "frontend"},
                                             {"version", "1.2.3"},
                                             {"io.kubernetes.pod.namespace", "default"},
                                             {"io.kubernetes.pod.name", fmt::format("web-{}", c)},
                                             {"io.kubernetes.container.name", "web"},
                                             {"com.sorvelops.nodetype", "container"},
                                             {"com.sorvelops.hosttag.zone", "eu-1"}};
      e->ContainerIPs = {fmt::format("172.17.{}.{}", c / 250, c % 250 + 2)};
      e->PortMap = std::map<std::string, std::vector<PortBindingInfo>>{
          {"80/tcp", {{"0.0.0.0", std::to_string(30000 + c)}}},
          {"443/tcp", {{"0.0.0.0", std::to_string(31000 + c)}, {"::", std::to_string(31000 + c)}}}};
      e->Timestamp = Time::UnixUTC(1709634030 + c);
      m->MsgType = "ContainerEventsInfo";
      m->ContainerEventsInfo = e;
    } else {
      auto l = std::make_shared<LinksInfo>();
      l->LinkID = fmt::format(
          "{:016x}", (uint64_t(i) * 0x9e3779b97f4a7c15ull) ^ (round * 0xbf58476d1ce4e5b9ull));
      l->SrcID = fmt::format("{:064x}", i % 100 * 7919);
      l->SrcName = fmt::format("/k8s_app_web-{}_default_0", i % 100);
      l->SrcSvcName = "web";
      l->SrcIP = fmt::format("172.17.0.{}", i % 250 + 2);
      l->DestID = fmt::format("{:064x}", i % 37 * 104729);
      l->DestName = fmt::format("/k8s_db_pg-{}_default_0", i % 37);
      l->DestSvcName = "postgres";
      l->DestIP = fmt::format("10.1.{}.{}", i % 7, i % 250 + 1);
      l->DestPort = 5432;
      l->L7Protocol = "UNKNOWN_L7_PROTO";
      l->Type = "CONNECT";
      l->InsertTime = Time::UnixUTC(1709634030 + i, i * 1000);
      l->Hostname = "node-12";
      l->Tgid = 1000 + i;
      l->Ppid = 1;
      m->MsgType = "LinksInfo";
      m->LinksInfo = l;
    }
    all.push_back(m);
  }
  return all;
}

}  // namespace nk::bench
