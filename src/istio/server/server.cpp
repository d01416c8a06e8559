#include "istio/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "log/log.h"
#include "parapet/recordstream.h"
#include "util/tasks.h"

namespace nk::istio::server {
namespace {

struct HostPort {
  std::string host, port;
};

// "host:port", "[v6]:port" or ":port".
util::Result<HostPort> SplitHostPort(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {{}, util::Error("address " + address + ": missing port")};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {{host, address.substr(colon + 1)}, {}};
}

struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

util::Result<AddrInfoPtr> Resolve(const HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc != 0) return {nullptr, util::Error("lookup " + hp.host + ": " + gai_strerror(rc))};
  return {AddrInfoPtr(res), {}};
}

std::string SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
}

// Errors after which another accept may well succeed (Go's temporary network errors).
bool TemporaryAcceptError(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
         e == EINTR || e == EAGAIN || e == EPROTO || e == EPERM;
}

}  // namespace

util::Duration NextAcceptDelay(util::Duration previous) {
  constexpr util::Duration kFirst = std::chrono::milliseconds(5), kMax = std::chrono::seconds(1);
  if (previous.count() == 0) return kFirst;
  return std::min(previous * 2, kMax);
}

bool IsLoopbackListenAddress(const std::string& address) {
  auto hp = SplitHostPort(address);
  if (hp.err || hp.value.host.empty()) return false;
  auto ai = Resolve(hp.value);
  if (ai.err) return false;
  for (const addrinfo* a = ai.value.get(); a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) return false;
    } else if (a->ai_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return false;
    } else {
      return false;
    }
  }
  return true;
}

Server::Server(std::string network, std::string address,
               std::shared_ptr<Authorizeder> authorizeder, Limits limits)
    : network_(std::move(network)),
      address_(std::move(address)),
      authorizeder_(std::move(authorizeder)),
      limits_(limits),
      bound_(boundPromise_.get_future().share()) {}

Server::~Server() {
  if (listener_ >= 0) ::close(listener_);
}

util::Error Server::Listen() {
  if (network_ != "tcp") return util::Error("listen " + network_ + ": unknown network");
  auto hp = SplitHostPort(address_);
  if (hp.err) return util::Error("listen tcp " + address_ + ": " + hp.err.What());
  auto ai = Resolve(hp.value);
  if (ai.err) return util::Error("listen tcp " + address_ + ": " + ai.err.What());
  // IPv4 first, as the agent is IPv4 only; an IPv6 address when that is all the name gives.
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = ai.value.get(); a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (!pick) pick = a;
  }
  if (!pick) return util::Error("listen tcp " + address_ + ": no address");
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Error("listen tcp " + address_ + ": socket: " + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return util::Error("listen tcp " + address_ + ": " + std::strerror(e));
  }
  listener_ = fd;
  return {};
}

util::Error Server::ListenAndServe() {
  if (auto err = Listen()) {
    boundPromise_.set_value("");
    return err;
  }
  {
    std::lock_guard lk(quitMu_);
    listening_ = true;
  }
  log::Info("istio-server listening on address %s", address_);
  if (!IsLoopbackListenAddress(address_)) {
    (void)log::Warn(
        "istio-server address %s is not a loopback address: the authorization listener has no "
        "authentication",
        address_);
  }
  boundPromise_.set_value(SockName(listener_));
  util::Duration delay{0};
  util::Error acceptErr;
  for (;;) {
    if (QuitWaiting()) {
      log::Info("istio-server Received quit command");
      break;
    }
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      acceptErr = util::Error(std::string("accept: ") + std::strerror(e));
      if (QuitWaiting()) {
        log::Info("istio-server Received quit command");
        acceptErr = {};
        break;
      }
      if (TemporaryAcceptError(e)) {
        delay = NextAcceptDelay(delay);
        (void)log::Error("istio-server Accept error: %v; retrying in %v", acceptErr, delay);
        if (SleepOrQuit(delay)) continue;
      } else {
        (void)log::Error("istio-server Accept other error: %s", acceptErr);
        log::Debug("istio-server Accept retrying in 1 minute");
        if (SleepOrQuit(kAcceptOtherErrorDelay)) continue;
      }
      continue;
    }
    acceptErr = {};
    delay = util::Duration{0};
    auto conn = std::make_shared<parapet::Conn>(fd);
    addConn(conn);
    util::StartTask("istio-server connection", [self = shared_from_this(), conn] {
      (void)self->handleConn(conn);
    });
  }
  {
    std::lock_guard lk(quitMu_);
    listening_ = false;
  }
  ::close(listener_);
  listener_ = -1;
  closeConns();
  return acceptErr;
}

bool Server::QuitWaiting() {
  std::lock_guard lk(quitMu_);
  if (!quit_) return false;
  quit_ = false;
  quitCv_.notify_all();
  return true;
}

bool Server::SleepOrQuit(util::Duration d) {
  std::unique_lock lk(quitMu_);
  return quitCv_.wait_for(lk, d, [&] { return quit_; });
}

void Server::Quit() {
  std::unique_lock lk(quitMu_);
  quitCv_.wait(lk, [&] { return !quit_; });
  quit_ = true;
  quitCv_.notify_all();
  // Wakes an accept that is waiting; the loop closes the listener on its way out.
  if (listening_ && listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
}

size_t Server::Connections() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void Server::addConn(const std::shared_ptr<parapet::Conn>& c) {
  std::shared_ptr<parapet::Conn> oldest;
  bool logFull = false;
  {
    std::lock_guard lk(mu_);
    if (!conns_.empty() && conns_.size() >= limits_.maxConns) {
      auto it = std::min_element(conns_.begin(), conns_.end(), [](const auto& a, const auto& b) {
        return a.second.seq < b.second.seq;
      });
      oldest = it->second.conn;
      conns_.erase(it);
      logFull = !full_;
      full_ = true;
    }
    conns_.emplace(c.get(), Open{c, nextSeq_++});
  }
  if (oldest) {
    oldest->Close();
    if (logFull) {
      (void)log::Warn("istio-server %d connections open: closing the oldest to take a new one",
                   limits_.maxConns);
    }
  }
}

void Server::delConn(const parapet::Conn* c) {
  std::lock_guard lk(mu_);
  if (conns_.erase(c) && conns_.size() < limits_.maxConns) full_ = false;
}

void Server::closeConns() {
  log::Info("istio-server Closing all connections");
  size_t n = 0;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, o] : conns_) o.conn->Close();
    n = conns_.size();
  }
  log::Info("istio-server Closed all %d connections", n);
}

util::Error Server::handleConn(const std::shared_ptr<parapet::Conn>& c) {
  log::Info("istio-server handling client connection");
  util::Error ended;
  try {
    parapet::RecordEncoder enc(*c);
    parapet::RecordDecoder dec(*c, limits_.maxMessage);
    for (;;) {
      util::SetTaskState("reading a query");
      c->SetReadDeadline(parapet::Conn::In(limits_.idle));
      Query q;
      if (auto err = dec.Decode(q)) {
        if (!parapet::IsEndOfStream(err)) {
          (void)log::Error("istio-server query decode error: %s", err);
          ended = err;
        }
        break;
      }
      log::Info("istio-server Received query %+v", q);
      util::SetTaskState("deciding");
      auto [authorized, err] = authorizeder_->Authorized(q);
      Response r{authorized, err ? kErrorCodeError : kErrorCodeNone};
      log::Info("istio-server Query %+v authorized=%v errCode=%v", q, r.Authorized, r.ErrorCode);
      util::SetTaskState("writing an answer");
      c->SetWriteDeadline(parapet::Conn::In(limits_.write));
      if (auto werr = enc.Encode(r)) {
        (void)log::Error("istio-server result encode error: %s", werr);
        ended = werr;
        break;
      }
      c->SetWriteDeadline({});
      log::Info("istio-server Wrote response %+v", r);
    }
  } catch (const std::exception& e) {
    (void)log::Error("istio-server connection failed: %s", e.what());
    ended = util::Error(e.what());
  }
  c->Close();
  delConn(c.get());
  return ended;
}

void istioAuth(const std::string& listen, std::shared_ptr<Authorizeder> authorizeder,
               Limits limits, const std::function<void(const std::shared_ptr<Server>&)>& started) {
  if (listen.empty()) {
    (void)log::Error("istio Failed to create authorization server");
    return;
  }
  auto server = std::make_shared<Server>("tcp", listen, std::move(authorizeder), limits);
  if (started) started(server);
  if (auto err = server->ListenAndServe()) {
    (void)log::Error("istio Authorization server failed with %s", err);
  } else {
    log::Info("istio Authorization server exiting gracefully");
  }
}

}  // namespace nk::istio::server
