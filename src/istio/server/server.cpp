#include "istio/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "parapet/recordstream.h"
#include "proxy/namekey.h"
#include "rusage/monitor.h"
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

using SteadyTime = std::chrono::steady_clock::time_point;
// No deadline.
constexpr SteadyTime kNever = SteadyTime::max();

// Answers held back before a write, when more queries are in: a client that sends and never reads
// leaves at most this (and one answer) with us.
constexpr size_t kFlushAt = 64 * 1024;

// What the connections that ended must have held before a loop hands free memory back to the
// system: a crowd of connections that took their definition limits, say.
constexpr uint64_t kGiveBackAt = 1 << 20;

// How often a loop looks at the connections' deadlines: an eighth of the shorter limit, within
// 5 ms and 1 s.
std::chrono::milliseconds SweepEvery(const Limits& l) {
  const auto d =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::min(l.idle, l.write) / 8);
  return std::clamp(d, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
}

}  // namespace

// An eventfd a loop waits on, and the connections whose name look-ups ended: held by the loop and
// by each look-up's callback, so a look-up that ends after the loop finds it still open.
class Server::Waker {
 public:
  Waker() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd >= 0) ::close(fd);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake() {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
  }
  // A look-up that a connection's query waits for ended.
  void Resume(std::weak_ptr<Peer> c) {
    {
      std::lock_guard lk(mu_);
      resumed_.push_back(std::move(c));
    }
    Wake();
  }
  std::vector<std::weak_ptr<Peer>> Resumed() {
    std::lock_guard lk(mu_);
    return std::exchange(resumed_, {});
  }
  const int fd;

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<Peer>> resumed_;  // guarded by mu_
};

// One client connection. Its loop's thread reads, decodes, decides, encodes and writes; other
// threads only Close it, which they do while it is in the server's set (so the descriptor is
// open: it is closed with the last holder of the connection).
class Server::Peer final : public parapet::ByteReader, public parapet::ByteWriter {
 public:
  Peer(int fd, uint64_t maxMessage, parapet::RecordDecoder::DefinitionLimits defs)
      : fd(fd), dec(*this, maxMessage, defs), enc(*this) {}
  ~Peer() override { ::close(fd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // What the decoder reads: the socket's bytes as they are, never waiting. A read that got less
  // than it asked for emptied the socket: the next one says so without asking the kernel (epoll
  // reports the socket again when more came in meanwhile).
  util::Result<size_t> Read(char* buf, size_t n) override {
    if (drained) {
      drained = false;
      return {0, parapet::WouldBlock()};
    }
    for (;;) {
      const ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
      if (got >= 0) {
        drained = got > 0 && static_cast<size_t>(got) < n;
        readInTurn += static_cast<size_t>(got);
        return {static_cast<size_t>(got), {}};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, parapet::WouldBlock()};
      return {0, util::Error(std::string("read: ") + std::strerror(errno))};
    }
  }
  // What the encoder writes: into the answers to write.
  util::Error Write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  // Ends the connection from another thread: its loop sees the socket shut.
  void Close() {
    closing.store(true, std::memory_order_release);
    ::shutdown(fd, SHUT_RDWR);
  }
  bool Pending() const { return sent < out.size(); }

  const int fd;
  std::atomic<bool> closing{false};
  std::atomic<bool> capped{false};  // closed for a new connection: the cap's lines count it
  std::atomic<bool> asked{false};   // a query came: it no longer makes room for newer ones
  parapet::RecordDecoder dec;
  parapet::RecordEncoder enc;
  std::string out;  // answers encoded, from `sent` on not written yet
  size_t sent = 0;
  // The answers in `out`, for their log lines once written (when those are on): a byte each,
  // 1 for Authorized and 2 for ErrorCode 2, so as to be no bigger than the answers themselves.
  std::vector<uint8_t> wrote;
  SteadyTime readBy{};   // a whole query by then (kNever: answered, and nothing begun since)
  SteadyTime writeBy{};  // the answers written by then; none while nothing waits
  uint32_t watched =
      uint32_t{EPOLLIN};  // what its loop waits for: queries, room to write, or nothing
  // A query whose decision waits for a name look-up: nothing more is read meanwhile.
  std::optional<Query> parked;
  SteadyTime parkedBy{};  // then answered with what is known
  bool resumed = false;   // its look-up ended: the parked query is decided again
  bool giveUp = false;    // the parked query is decided without waiting any longer
  // How its decisions wait for names: its loop is woken when a look-up ends, and it starts a
  // few look-ups a second.
  NameWait names;
  SteadyTime decidedAt{};     // of the decision running
  SteadyTime lookupsSince{};  // the second its look-ups are counted in
  size_t lookups = 0;
  bool ending = false;    // the query stream ended: the connection ends once written
  bool drained = false;   // the last read emptied the socket
  bool again = false;     // its turn ended with queries perhaps still in
  size_t readInTurn = 0;  // bytes read in its turn so far
  uint64_t servedIn = 0;  // the loop's round that served it last
};

// A thread serving its share of the connections: it waits on epoll for any of them to have
// bytes in (or room for the answers waiting) and runs that connection's query loop.
class Server::Loop {
 public:
  explicit Loop(Server& s)
      : s_(s), sweep_(SweepEvery(s.limits_)), waker_(std::make_shared<Waker>()) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0 || waker_->fd < 0) {
      const std::string err = std::string("epoll: ") + std::strerror(errno);
      if (ep_ >= 0) ::close(ep_);
      throw std::runtime_error(err);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, waker_->fd, &ev);
  }
  ~Loop() {
    Join();
    ::close(ep_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  // Hands a new connection to the loop.
  void Add(std::shared_ptr<Peer> c) {
    {
      std::lock_guard lk(mu_);
      incoming_.push_back(std::move(c));
    }
    waker_->Wake();
  }
  // Ends every connection of the loop and its thread.
  void Stop() {
    stop_.store(true, std::memory_order_release);
    waker_->Wake();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Waits for room for its answers, else for its queries, but for nothing while a query of it
  // waits for a look-up.
  void Watch(Peer& c) {
    const uint32_t want = c.Pending() ? uint32_t{EPOLLOUT} : c.parked ? 0u : uint32_t{EPOLLIN};
    if (want == c.watched) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = &c;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    c.watched = want;
  }
  void TakeIncoming(SteadyTime now) {
    std::vector<std::shared_ptr<Peer>> in;
    {
      std::lock_guard lk(mu_);
      in.swap(incoming_);
    }
    const bool lines = log::Main().Enabled(log::Level::Info);
    for (auto& c : in) {
      if (lines && s_.ConnLines(true)) log::Info("istio-server handling client connection");
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c.get();
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
        if (s_.ErrorLines(true))
          (void)log::Error("istio-server query decode error: %s",
                           util::Error(std::string("epoll: ") + std::strerror(errno)));
        s_.delConn(c.get());
        continue;
      }
      c->readBy = now + s_.limits_.idle;
      c->names.done = [waker = waker_, self = std::weak_ptr<Peer>(c)] { waker->Resume(self); };
      // Called only while one of its decisions runs, on this thread.
      c->names.mayStart = [p = c.get(), perSecond = s_.limits_.lookupsPerSecond] {
        if (p->decidedAt - p->lookupsSince >= std::chrono::seconds(1)) {
          p->lookupsSince = p->decidedAt;
          p->lookups = 0;
        }
        if (p->lookups >= perSecond) return false;
        p->lookups++;
        return true;
      };
      Peer* p = c.get();
      peers_.emplace(p, std::move(c));
    }
  }
  void End(Peer* c) {
    released_ += c->dec.HeldBytes() + c->out.capacity();
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
    s_.delConn(c);
    peers_.erase(c);  // the descriptor closes with the last holder
  }
  // Runs the connection's loop; a connection whose loop throws ends alone.
  void Serve(Peer* c, SteadyTime now) {
    bool open = false;
    c->servedIn = round_;
    try {
      open = s_.handleConn(*c, now);
      if (open) Watch(*c);
      // Its turn ended with more to read: its next turn comes after the others had theirs.
      if (open && c->again && !c->Pending() && !c->parked) ready_.push_back(peers_.at(c));
    } catch (const std::exception& e) {
      if (s_.ErrorLines(true)) (void)log::Error("istio-server connection failed: %s", e.what());
    } catch (...) {
      if (s_.ErrorLines(true))
        (void)log::Error("istio-server connection failed: unknown exception");
    }
    if (!open) End(c);
  }
  void Run() {
    util::Task task("istio-server connections", true);
    task.SetState("serving queries");
    std::array<epoll_event, 64> evs;
    SteadyTime nextSweep = std::chrono::steady_clock::now() + sweep_;
    for (;;) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          nextSweep - std::chrono::steady_clock::now());
      // Connections whose turn was cut short have bytes in already: no waiting for the others.
      const int n =
          ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()),
                       ready_.empty() ? static_cast<int>(std::max<int64_t>(wait.count(), 0)) : 0);
      const SteadyTime now = std::chrono::steady_clock::now();
      round_++;
      std::vector<std::shared_ptr<Peer>> again;
      again.swap(ready_);
      for (int i = 0; i < n; i++) {
        auto* c = static_cast<Peer*>(evs[static_cast<size_t>(i)].data.ptr);
        if (!c) {
          uint64_t v;
          (void)!::read(waker_->fd, &v, sizeof(v));
          TakeIncoming(now);
          // Queries whose look-ups ended: their connections' turns go on.
          for (const auto& w : waker_->Resumed()) {
            const std::shared_ptr<Peer> p = w.lock();
            if (p && p->parked && peers_.count(p.get())) {
              p->resumed = true;
              Serve(p.get(), now);
            }
          }
        } else if (peers_.count(c)) {
          // A connection that waits for nothing and is reported all the same was reset.
          if (c->watched == 0 && (evs[static_cast<size_t>(i)].events & (EPOLLERR | EPOLLHUP))) {
            End(c);
          } else {
            Serve(c, now);
          }
        }
      }
      for (const auto& c : again) {
        if (c->servedIn != round_ && peers_.count(c.get())) Serve(c.get(), now);
      }
      if (stop_.load(std::memory_order_acquire)) break;
      if (now >= nextSweep) {
        for (auto it = peers_.begin(); it != peers_.end();) {
          Peer* c = (it++)->first;
          if (c->parked && !c->Pending() && now >= c->parkedBy) {
            // Waited long enough for its look-up: answered with what is known.
            c->giveUp = true;
            Serve(c, now);
          } else if (s_.expired(*c, now)) {
            End(c);
          }
        }
        if (log::Main().Enabled(log::Level::Info)) {
          (void)s_.QueryLines(false);
          (void)s_.ConnLines(false);
        }
        (void)s_.CapLines(false);
        (void)s_.ErrorLines(false);
        GiveBack();
        nextSweep = now + sweep_;
      }
    }
    TakeIncoming(std::chrono::steady_clock::now());
    while (!peers_.empty()) {
      Peer* c = peers_.begin()->first;
      if (c->closing.load(std::memory_order_acquire) &&
          !c->capped.load(std::memory_order_acquire) && s_.ErrorLines(true)) {
        (void)log::Error("istio-server query decode error: %s",
                         util::Error("use of closed network connection"));
      }
      End(c);
    }
    ready_.clear();
    GiveBack();
  }
  // Hands the memory of the connections that ended back to the system, once it adds up.
  void GiveBack() {
    if (released_ < kGiveBackAt) return;
    released_ = 0;
    rusage::ReleaseFreeMemory();
  }

  Server& s_;
  const std::chrono::milliseconds sweep_;
  const std::shared_ptr<Waker> waker_;
  int ep_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Peer>> incoming_;  // guarded by mu_
  std::atomic<bool> stop_{false};
  std::unordered_map<Peer*, std::shared_ptr<Peer>> peers_;  // the loop's thread only
  std::vector<std::shared_ptr<Peer>> ready_;  // the loop's thread only: turns cut short
  uint64_t round_ = 0;                        // the loop's thread only
  uint64_t released_ = 0;  // the loop's thread only: held by connections ended since GiveBack
};

std::vector<std::string> ShownList(const std::vector<std::string>& list) {
  std::vector<std::string> shown;
  shown.reserve(std::min(list.size(), kShownEntries + 1));
  for (size_t i = 0; i < list.size() && i < kShownEntries; i++)
    shown.push_back(proxy::ClientText(list[i]));
  if (list.size() > kShownEntries)
    shown.push_back(util::gofmt("...(%d more)", list.size() - kShownEntries));
  return shown;
}

Query Shown(const Query& q) {
  Query shown;
  boost::mp11::mp_for_each<boost::describe::describe_members<Query, boost::describe::mod_public>>(
      [&](auto D) {
        const auto& f = q.*D.pointer;
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f)>, std::string>) {
          shown.*D.pointer = proxy::ClientText(f);
        } else {
          shown.*D.pointer = ShownList(f);
        }
      });
  return shown;
}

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

Server::Server(std::string network, std::string address, std::shared_ptr<Authorizeder> authorizeder,
               Limits limits)
    : network_(std::move(network)),
      address_(std::move(address)),
      authorizeder_(std::move(authorizeder)),
      limits_(limits),
      bound_(boundPromise_.get_future().share()),
      decisionError_([this] { return ErrorLines(true); }) {}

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
  try {
    for (size_t i = 0; i < std::max<size_t>(limits_.threads, 1); i++) {
      loops_.push_back(std::make_unique<Loop>(*this));
      loops_.back()->Start();
    }
  } catch (const std::exception& e) {
    for (auto& l : loops_) l->Stop();
    loops_.clear();
    {
      std::lock_guard lk(quitMu_);
      listening_ = false;
    }
    ::close(listener_);
    listener_ = -1;
    boundPromise_.set_value("");
    return util::Error(std::string("listen tcp ") + address_ + ": " + e.what());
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
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    auto conn = std::make_shared<Peer>(fd, limits_.maxMessage, limits_.definitions);
    if (addConn(conn)) loops_[nextLoop_++ % loops_.size()]->Add(std::move(conn));
  }
  {
    std::lock_guard lk(quitMu_);
    listening_ = false;
  }
  ::close(listener_);
  listener_ = -1;
  closeConns();
  for (auto& l : loops_) l->Stop();
  loops_.clear();  // each joined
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

bool Server::addConn(const std::shared_ptr<Peer>& c) {
  std::shared_ptr<Peer> out;  // closed to make room
  size_t open = 0;
  bool taken = true;
  {
    std::lock_guard lk(mu_);
    if (!conns_.empty() && conns_.size() >= limits_.maxConns) {
      // The connection waiting longest of those that have asked nothing; when every one has
      // asked, the new one.
      auto silent = conns_.end();
      for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (!it->second.conn->asked.load(std::memory_order_acquire) &&
            (silent == conns_.end() || it->second.seq < silent->second.seq)) {
          silent = it;
        }
      }
      if (silent != conns_.end()) {
        out = silent->second.conn;
        conns_.erase(silent);
      } else {
        taken = false;
      }
    }
    if (taken) conns_.emplace(c.get(), Open{c, nextSeq_++});
    open = conns_.size();
  }
  if (out) {
    out->capped.store(true, std::memory_order_release);
    out->Close();
  }
  if ((out || !taken) && log::Main().Enabled(log::Level::Warning) && CapLines(true)) {
    if (taken) {
      (void)log::Warn(
          "istio-server %d connections open: closing the one that has waited longest without "
          "asking, for a new one",
          open);
    } else {
      (void)log::Warn(
          "istio-server %d connections open, each of which has asked: closing the new one", open);
    }
  }
  return taken;
}

void Server::delConn(const Peer* c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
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

bool Server::LineBudget::Take(size_t perSecond, bool take, size_t& leftOut) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  leftOut = 0;
  if (now - since_ >= std::chrono::seconds(1)) {
    leftOut = leftOut_;
    leftOut_ = 0;
    taken_ = 0;
    since_ = now;
  }
  if (!take) return false;
  take = taken_ < perSecond;
  (take ? taken_ : leftOut_)++;
  return take;
}

bool Server::QueryLines(bool forQuery) {
  size_t leftOut = 0;
  const bool take = queryLines_.Take(limits_.queryLinesPerSecond, forQuery, leftOut);
  if (leftOut > 0) {
    log::Info("istio-server lines of %d queries left out (at most %d queries a second logged)",
              leftOut, limits_.queryLinesPerSecond);
  }
  return take;
}

bool Server::ConnLines(bool forConn) {
  size_t leftOut = 0;
  const bool take = connLines_.Take(limits_.connLinesPerSecond, forConn, leftOut);
  if (leftOut > 0) {
    log::Info("istio-server lines of %d client connections left out (at most %d a second logged)",
              leftOut, limits_.connLinesPerSecond);
  }
  return take;
}

bool Server::CapLines(bool forCap) {
  size_t leftOut = 0;
  const bool take = capLines_.Take(1, forCap, leftOut);
  if (leftOut > 0) {
    (void)log::Warn("istio-server %d more connections closed at the cap of %d (one line a second)",
                    leftOut, limits_.maxConns);
  }
  return take;
}

bool Server::ErrorLines(bool forError) {
  size_t leftOut = 0;
  const bool take = errorLines_.Take(limits_.errorLinesPerSecond, forError, leftOut);
  if (leftOut > 0) {
    (void)log::Error("istio-server %d error lines left out (at most %d a second written)", leftOut,
                     limits_.errorLinesPerSecond);
  }
  return take;
}

Server::Decided Server::decide(Peer& c, Query&& q, SteadyTime now) {
  c.asked.store(true, std::memory_order_release);
  // The query's lines are taken from the budget while the log takes any of them (the proxy's
  // checks write warnings too); the server's own are info lines.
  const bool queryLines = log::Main().Enabled(log::Level::Warning) && QueryLines(true);
  const bool lines = queryLines && log::Main().Enabled(log::Level::Info);
  Query shown;
  if (lines) {
    shown = Shown(q);
    log::Info("istio-server Received query %+v", shown);
  }
  // A look-up the decision needs is waited for with the connection's turn suspended, not the
  // thread: the loop is woken when it ends. A connection starts a few look-ups a second.
  NameWait giveUp;
  NameWait& names = c.giveUp ? giveUp : c.names;
  names.pending = false;
  c.giveUp = false;
  c.decidedAt = now;
  DecisionLines with{queryLines, decisionError_};
  with.names = &names;
  auto [authorized, derr] = authorizeder_->Authorized(q, with);
  if (names.pending) {
    if (!c.parked) c.parkedBy = now + limits_.lookupWait;
    c.parked = std::move(q);
    return Decided::kParked;
  }
  c.parked.reset();
  const Response r{authorized, derr ? kErrorCodeError : kErrorCodeNone};
  if (lines) {
    log::Info("istio-server Query %+v authorized=%v errCode=%v", shown, r.Authorized, r.ErrorCode);
  }
  if (auto werr = c.enc.Encode(r)) {
    if (ErrorLines(true)) (void)log::Error("istio-server result encode error: %s", werr);
    return Decided::kFailed;
  }
  if (lines) {
    c.wrote.push_back(
        static_cast<uint8_t>((r.Authorized ? 1 : 0) | (r.ErrorCode == kErrorCodeError ? 2 : 0)));
  }
  return Decided::kAnswered;
}

bool Server::handleConn(Peer& c, SteadyTime now) {
  if (c.closing.load(std::memory_order_acquire)) {
    if (!c.capped.load(std::memory_order_acquire) && ErrorLines(true)) {
      (void)log::Error("istio-server query decode error: %s",
                       util::Error("use of closed network connection"));
    }
    return false;
  }
  // Nothing more is read while answers wait for room.
  if (!flush(c, now)) return false;
  c.again = false;
  bool decided = false;  // a query was answered in this turn
  if (c.parked) {
    // Until its look-up ended (or was waited for long enough) nothing more is done.
    if (!c.resumed && !c.giveUp) return true;
    c.resumed = false;
    // The turn goes on from that query.
    Query q = std::move(*c.parked);
    const Decided d = decide(c, std::move(q), now);
    if (d == Decided::kFailed) return false;
    if (d == Decided::kParked) return flush(c, now);
    decided = true;
  }
  size_t turn = kTurnQueries;
  c.readInTurn = 0;
  for (bool more = true; more && !c.Pending() && !c.ending && !c.parked;) {
    // Every query whose bytes are in, up to the turn's share, then their answers in one write;
    // more when the answers went out before the socket was empty.
    more = false;
    for (;;) {
      if (turn == 0 || c.readInTurn >= kTurnBytes) {
        c.again = true;
        break;
      }
      Query q;
      const util::Error err = c.dec.Decode(q);
      if (parapet::IsWouldBlock(err)) break;
      if (err) {
        if (!parapet::IsEndOfStream(err) && ErrorLines(true)) {
          (void)log::Error("istio-server query decode error: %s", err);
        }
        c.ending = true;  // once the answers so far are written
        break;
      }
      turn--;
      const Decided d = decide(c, std::move(q), now);
      if (d == Decided::kFailed) return false;
      if (d == Decided::kParked) break;
      decided = true;
      if (c.out.size() - c.sent >= kFlushAt) {
        more = true;
        break;
      }
    }
    if (!flush(c, now)) return false;
  }
  // A connection that has been answered waits for its next query without a deadline; one begun
  // is to be finished within the idle limit.
  if (c.asked.load(std::memory_order_relaxed)) {
    if (c.dec.Buffered() == 0) {
      c.readBy = kNever;
    } else if (decided || c.readBy == kNever) {
      c.readBy = now + limits_.idle;
    }
  }
  return !(c.ending && !c.Pending());
}

bool Server::flush(Peer& c, SteadyTime now) {
  while (c.Pending()) {
    const ssize_t put =
        ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put >= 0) {
      c.sent += static_cast<size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (c.writeBy == SteadyTime{}) c.writeBy = now + limits_.write;
      return true;
    }
    if (ErrorLines(true))
      (void)log::Error("istio-server result encode error: %s",
                       util::Error(std::string("write: ") + std::strerror(errno)));
    return false;
  }
  if (!c.out.empty()) {
    // Written: the next query has the idle limit from now. A big batch leaves no big buffer.
    if (c.out.capacity() > 16 * 1024) {
      std::string().swap(c.out);
    } else {
      c.out.clear();
    }
    c.sent = 0;
    c.writeBy = {};
    for (const uint8_t w : c.wrote) {
      const Response r{(w & 1) != 0, (w & 2) != 0 ? kErrorCodeError : kErrorCodeNone};
      log::Info("istio-server Wrote response %+v", r);
    }
    c.wrote.clear();
  }
  return true;
}

bool Server::expired(Peer& c, SteadyTime now) {
  if (c.Pending()) {
    if (now < c.writeBy) return false;
    if (ErrorLines(true))
      (void)log::Error("istio-server result encode error: %s",
                       util::Error(std::string(parapet::kTimeoutError)));
    return true;
  }
  if (c.parked || now < c.readBy) return false;
  if (ErrorLines(true))
    (void)log::Error("istio-server query decode error: %s",
                     util::Error(std::string(parapet::kTimeoutError)));
  return true;
}

void istioAuth(const std::string& listen, std::shared_ptr<Authorizeder> authorizeder, Limits limits,
               const std::function<void(const std::shared_ptr<Server>&)>& started) {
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
