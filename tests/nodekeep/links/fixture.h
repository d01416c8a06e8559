#pragma once
// A registry on a virtual clock, with the agent's process ID 4242 and the controller at
// 10.9.9.9:8443, and builders of kernel link records.

#include <memory>
#include <string>

#include "nodekeep/links/links.h"
#include "util/clock.h"

namespace nk::nodekeep::links::testing {

inline constexpr int32_t kAgentPid = 4242;

inline LinkPtr Link(uint64_t id, const char* type, std::string destIP, uint64_t destPort,
                    int32_t tgid = 1) {
  auto r = std::make_shared<common::LinksInfo>();
  r->LinkID = IDText(id);
  r->Type = type;
  r->DestIP = std::move(destIP);
  r->DestPort = destPort;
  r->L7Protocol = "UNKNOWN_L7_PROTO";
  r->Tgid = tgid;
  return r;
}
inline LinkPtr Connect(uint64_t id, std::string destIP = "10.0.0.2", uint64_t port = 80,
                       int32_t tgid = 1) {
  return Link(id, "CONNECT", std::move(destIP), port, tgid);
}
inline LinkPtr Accept(uint64_t id, uint64_t port = 80, int32_t tgid = 1) {
  auto r = Link(id, "ACCEPT", "", port, tgid);
  r->SrcIP = "10.0.0.1";
  return r;
}

struct Registry {
  Registry() {
    parapet.SetPort(8443);
    parapet.SetResolvedIP({"10.9.9.9"});
  }
  util::VirtualClock clock;
  cfg::ParapetInfo parapet;
  std::shared_ptr<LinkIDMap> supers = std::make_shared<LinkIDMap>();
  LinkMap m{LinkMap::Env{{"noisy"},
                         kAgentPid,
                         &parapet,
                         &clock,
                         [] {
                           return util::Result<std::string>{"host-a", {}};
                         },
                         supers}};
};

}  // namespace nk::nodekeep::links::testing
