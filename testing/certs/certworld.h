#pragma once
// A small world for the certificate code: containers the test adds, a proxy that records every
// control record both sides take, a controller that records the requests it is sent, and the
// maps the code files into.

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "keypair/maps.h"
#include "nodekeep/certs.h"
#include "nodekeep/proxyctl.h"
#include "tests/nodekeep/containers/fixture.h"

namespace nk::testing {

// The real container directory (over scripted host facts) as the certificate code sees it; tests
// add workload containers and may name the agent's own container.
class TestDirectory : public nodekeep::MapDirectory {
 public:
  TestDirectory(nodekeep::containers::testing::Fixture& fx,
                const std::shared_ptr<nodekeep::containers::NamespaceContainerMap>& map)
      : MapDirectory(map), fx_(fx) {}
  // A workload container with these addresses, stored in the directory.
  safe::ContainerPtr Add(const std::string& id, const std::string& name,
                         std::vector<std::string> ips) {
    auto r = std::make_shared<common::ContainerEventsInfo>();
    r->ContainerID = id;
    r->ContainerName = name;
    r->ContainerIPs = std::move(ips);
    auto c = safe::NewContainerEventsInfo(common::DOCKER_CONTAINER_TYPE, r);
    if (auto err = fx_.Map().AddDockerContainer(c)) throw std::runtime_error(err.What());
    return ContainerByID(id);
  }
  std::string NodekeepContainerID() override {
    return nodekeepID.empty() ? MapDirectory::NodekeepContainerID() : nodekeepID;
  }
  std::string nodekeepID;

 private:
  nodekeep::containers::testing::Fixture& fx_;
};

class FakeServices : public nodekeep::ServiceCertSettings {
 public:
  std::optional<CustomTLSCert> CustomTLSCertOf(const std::string& sid) override {
    std::lock_guard lk(mu);
    auto it = custom.find(sid);
    if (it == custom.end()) return std::nullopt;
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, CustomTLSCert> custom;
};

// Takes what the proxy's two sides are sent, for as long as it lives.
class RecordingProxy {
 public:
  explicit RecordingProxy(nodekeep::ProxyQueues& q) {
    for (int side = 0; side < 2; side++) {
      threads_.emplace_back([this, &q, side] {
        nodekeep::ProxyQueues::Handler alive(q, side);
        for (;;) {
          auto r = q.proxyDataChan[side]->recv();
          if (!r.ok) return;
          std::lock_guard lk(mu_);
          got_[side].push_back(r.value);
          cv_.notify_all();
        }
      });
    }
    q_ = &q;
  }
  ~RecordingProxy() {
    q_->proxyDataChan[0]->close();
    q_->proxyDataChan[1]->close();
    for (auto& t : threads_) t.join();
  }
  // Waits (up to 10 s) until `side` has taken n records; a copy of them.
  std::vector<nodekeep::UserProxyInfoPtr> Wait(int side, size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return got_[side].size() >= n; });
    return got_[side];
  }
  // The records of one kind taken so far by `side`.
  std::vector<nodekeep::UserProxyInfoPtr> Of(int side, nodekeep::UserProxyMsgType t) {
    std::lock_guard lk(mu_);
    std::vector<nodekeep::UserProxyInfoPtr> out;
    for (auto& r : got_[side])
      if (r->MsgType == t) out.push_back(r);
    return out;
  }

 private:
  nodekeep::ProxyQueues* q_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nodekeep::UserProxyInfoPtr> got_[2];
  std::vector<std::thread> threads_;
};

// The certificate code wired to fakes; `sent` holds every request sent to the controller.
struct CertWorld {
  nodekeep::containers::testing::Fixture fx;
  std::shared_ptr<nodekeep::containers::NamespaceContainerMap> map{&fx.Map(), [](auto*) {}};
  TestDirectory dir{fx, map};
  FakeServices services;
  nodekeep::ProxyQueues proxyQueues;
  keypair::CSRMap csrs;
  keypair::CertMap certs{util::Clock::Real()};
  std::mutex sentMu;
  std::vector<common::CASignInfo> sent;
  nodekeep::WorkloadCerts certsCode{
      nodekeep::WorkloadCertsDeps{.csrs = csrs,
                                  .certs = certs,
                                  .dir = dir,
                                  .services = services,
                                  .proxy = proxyQueues,
                                  .sendCASignInfo =
                                      [this](std::shared_ptr<common::CASignInfo> i) {
                                        std::lock_guard lk(sentMu);
                                        sent.push_back(*i);
                                      },
                                  .hostname = []() -> util::Result<std::string> {
                                    return {"host-a", {}};
                                  },
                                  .fullServerCertChain = true}};

  std::vector<common::CASignInfo> Sent() {
    std::lock_guard lk(sentMu);
    return sent;
  }
};

}  // namespace nk::testing
