#pragma once
// A socket end as both sides of the Kafka bridge, and hooks that keep the events, for the bridge's
// tests. The client's policy denies the topic "secret".
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "kafkawire/bridge.h"

namespace nk::kafkawire::testwire {

class FdConn : public BridgeClient {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { ::close(fd_); }
  size_t Read(char* p, size_t n, std::error_code& ec) override {
    ssize_t k = ::read(fd_, p, n);
    if (k < 0) ec = std::error_code(errno, std::generic_category());
    return k < 0 ? 0 : size_t(k);
  }
  size_t Write(const std::string& b, std::error_code& ec) override {
    size_t at = 0;
    while (at < b.size()) {
      ssize_t k = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (k < 0) {
        ec = std::error_code(errno, std::generic_category());
        break;
      }
      at += size_t(k);
    }
    return at;
  }
  void CloseRead() override { ::shutdown(fd_, SHUT_RD); }
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  std::string RemoteAddr() const override { return "10.0.0.7:40000"; }
  DeniedTopics L7RuleCheck(QueryRequestInfo& r) override {
    DeniedTopics d;
    for (const auto& t : r.QueryResources)
      if (t == "secret") d[t] = "denied";
    return d;
  }
  bool PolicyEnabled() const override { return enforcing; }
  bool enforcing = true;

 private:
  int fd_;
};

struct Hooks : BridgeHooks {
  std::mutex mu;
  std::vector<std::pair<bool, KafkaRequestInfo>> events;
  void Event(bool authorised, const std::string&, KafkaRequestInfo info) override {
    std::lock_guard lk(mu);
    events.emplace_back(authorised, std::move(info));
  }
  void Closed(HalfClose, const std::string&) override {}
};

}  // namespace nk::kafkawire::testwire
