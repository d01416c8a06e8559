#pragma once
// A small world for the security intake: containers bound to services, a proxy whose two sides
// record what they take, the security-event queue, the status queue read by a supervision loop,
// and roles and registered services that are only recorded.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/jsonform.h"
#include "nodekeep/security/intake.h"
#include "util/chan.h"

namespace nk::nodekeep::security::testing {

class FakeDirectory : public Directory {
 public:
  // A container bound to `serviceID`.
  void Add(const std::string& id, const std::string& serviceID) {
    auto r = std::make_shared<common::ContainerEventsInfo>();
    r->ContainerID = id;
    r->ContainerName = "name-" + id;
    containers[id] = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, r);
    services[serviceID].push_back(id);
  }
  safe::ContainerPtr ContainerByID(const std::string& id) override {
    auto it = containers.find(id);
    return it == containers.end() ? nullptr : it->second;
  }
  std::vector<std::string> ContainerIDsByServiceID(const std::string& sid) override {
    auto it = services.find(sid);
    return it == services.end() ? std::vector<std::string>{} : it->second;
  }
  std::map<std::string, safe::ContainerPtr> containers;
  std::map<std::string, std::vector<std::string>> services;
};

class RecordingRest : public RolesAndServices {
 public:
  util::Error ProcessSecurityRole(const secpolicy::Rec<common::SecurityRoleInfo>& r,
                                  bool) override {
    calls.push_back("role " + r->RoleID);
    return {};
  }
  void EndTransactionRoles(
      const std::vector<secpolicy::Rec<common::SecurityRoleInfo>>& s) override {
    calls.push_back("end roles " + std::to_string(s.size()));
  }
  util::Error ProcessSecurityRegisteredService(
      const secpolicy::Rec<common::RegisteredServiceInfo>& r) override {
    calls.push_back("service " + r->ServiceID);
    return {};
  }
  void EndTransactionRegisteredServicesMap(
      const std::vector<secpolicy::Rec<common::RegisteredServiceInfo>>& s) override {
    calls.push_back("end services " + std::to_string(s.size()));
  }
  void DeleteRole(const std::string& id) override { calls.push_back("delete role " + id); }
  void DeleteRegisteredService(const std::string& id) override {
    calls.push_back("delete service " + id);
  }
  std::vector<std::string> calls;
};

// One security event, as its kind, action and the fields the tests look at.
struct Event {
  std::string type, action, policyID, serviceID, enabled, containerID;
  int64_t version = 0;
  friend bool operator==(const Event&, const Event&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Event& e) {
    return o << e.type << "/" << e.action << " " << e.policyID << "@" << e.version << " "
             << e.serviceID << " " << e.enabled << " " << e.containerID;
  }
};

struct World {
  FakeDirectory dir;
  RecordingRest rest;
  proxy::ProxyQueues queues;
  util::ChanPtr<proxy::SecEventPtr> events = util::MakeChan<proxy::SecEventPtr>(1000);
  StatusChan status = util::MakeChan<std::string>();
  std::vector<std::string> cas;
  SecurityIntake intake{
      Env{.proxy = &queues,
          .secEvents = events,
          .dir = &dir,
          .rolesAndServices = &rest,
          .processCACertInfo =
              [this](std::shared_ptr<common::CACertInfo> ca) { cas.push_back(ca->ClusterName); },
          .bindContainerMDs = {},
          .assignRoles = {}}};

  World() {
    for (int side = 0; side < 2; side++) {
      takers_.emplace_back([this, side] {
        proxy::ProxyQueues::Handler alive(queues, side);
        while (true) {
          auto r = queues.proxyDataChan[side]->recv();
          if (!r.ok) return;
          std::lock_guard lk(mu_);
          cv_.notify_all();
          taken_.push_back(proxy::String(r.value->MsgType) + " " +
                           (r.value->SecurityPoliciesInfo ? r.value->SecurityPoliciesInfo->PolicyID
                            : r.value->SecurityDeleteMessageInfo
                                ? r.value->SecurityDeleteMessageInfo->PolicyID
                                : ""));
        }
      });
    }
    supervisor_ = std::thread([this] {
      while (true) {
        auto w = status->recv();
        if (!w.ok) return;
        std::lock_guard lk(mu_);
        cv_.notify_all();
        words_.push_back(w.value);
      }
    });
  }
  ~World() {
    for (auto& ch : queues.proxyDataChan) ch->close();
    status->close();
    for (auto& t : takers_) t.join();
    supervisor_.join();
  }

  // Sends one message of `type` with the JSON of `rec` as its payload.
  template <class R>
  void Send(common::SecurityMessageType type, const R& rec) {
    common::SecurityMessageInfo m;
    m.MsgType = type;
    m.Message.data = common::MarshalJSON(rec).value;
    intake.handleSecurityMessageInfo(&m, status);
  }
  void SendRaw(common::SecurityMessageType type, std::string payload) {
    common::SecurityMessageInfo m;
    m.MsgType = type;
    m.Message.data = std::move(payload);
    intake.handleSecurityMessageInfo(&m, status);
  }
  void Marker(const std::string& t) {
    Send(common::TRANSACTION_TYPE, common::SecurityTransactionInfo{"tx", t});
  }

  // The control records the proxy took, as kind and policy ID, once at least `n` came (or 5 s
  // passed), and forgets them.
  std::vector<std::string> Taken(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return taken_.size() >= n; });
    return std::exchange(taken_, {});
  }
  // The status words taken so far, once at least `n` came (or 5 s passed).
  std::vector<std::string> Words(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return words_.size() >= n; });
    return words_;
  }
  // Every event queued so far, and forgets them.
  std::vector<Event> Events() {
    std::vector<Event> out;
    while (true) {
      auto got = events->try_recv();
      if (!got) return out;
      const auto& e = *got;
      auto j = nlohmann::json::parse(e->EventJSON);
      Event ev{e->EventType,
               e->EventAction,
               j.value("PolicyID", ""),
               j.value("ServiceID", ""),
               j.value("Enabled", ""),
               j.value("ContainerID", "")};
      ev.version = j.value("PolicyVersion", int64_t(0));
      out.push_back(ev);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> taken_, words_;
  std::vector<std::thread> takers_;
  std::thread supervisor_;
};

inline common::SecurityPoliciesInfo Policy(std::string id, int64_t version) {
  common::SecurityPoliciesInfo p;
  p.PolicyID = std::move(id);
  p.PolicyName = "name of " + p.PolicyID;
  p.PolicySpec = R"({"Metadata":{"name":"n"}})";
  p.PolicyVersion = version;
  return p;
}

inline common::SecurityAttachPolicyInfo Attach(std::string pid, std::string sid,
                                               std::string enabled) {
  common::SecurityAttachPolicyInfo a;
  a.PolicyID = std::move(pid);
  a.ServiceID = std::move(sid);
  a.Enabled = std::move(enabled);
  return a;
}

}  // namespace nk::nodekeep::security::testing
