#include "proxy/entry.h"

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <future>
#include <optional>

#include "log/log.h"
#include "log/setup.h"
#include "peek/peek.h"
#include "util/gofmt.h"
#include "util/tasks.h"

namespace nk::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kStackCapture = 10 * 1024 * 1024;

// The record's view of a stream that the connection's task owns.
class OwnedStream final : public StreamConn {
 public:
  explicit OwnedStream(stream::Stream* s) : s_(s) {}
  util::Error Close() override {
    auto ec = s_->Close();
    return ec ? util::Error(ec.message()) : util::Error();
  }
  std::string LocalAddr() const override { return stream::LocalAddress(s_); }
  std::string RemoteAddr() const override { return stream::RemoteAddress(s_); }
  SSL* TLS() const override {
    auto* t = dynamic_cast<stream::TlsStream*>(s_);
    return t ? t->native_handle() : nullptr;
  }

 private:
  stream::Stream* s_;
};

bool ParseIPv4(const std::string& s, in_addr& out) {
  return inet_pton(AF_INET, s.c_str(), &out) == 1;
}

util::Result<tcp::endpoint> ParseListenAddress(const std::string& a) {
  const size_t colon = a.rfind(':');
  in_addr ip{};
  if (colon == std::string::npos || !ParseIPv4(a.substr(0, colon), ip))
    return {{}, util::Error("address " + a + ": not an IPv4 ip:port")};
  const std::string port = a.substr(colon + 1);
  char* end = nullptr;
  const long n = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || n < 0 || n > 65535)
    return {{}, util::Error("address " + a + ": invalid port")};
  return {tcp::endpoint(asio::ip::address_v4(ntohl(ip.s_addr)), uint16_t(n)), {}};
}

// Temporary accept errors: the system ran out of something for a moment.
bool Temporary(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

void closeConn(std::shared_ptr<QVNConn> c) {
  if (c) c->Close();
}

// The server side of a local destination: its TLS configuration, candidate services, policy and
// exception. What is in memory is read on the loop; the pool only for a configuration still to
// come.
asio::awaitable<util::Result<ConfigPtr>> ResolveServerSide(Proxy& p,
                                                           const std::shared_ptr<QVNConn>& c,
                                                           const OriginalDest& dst,
                                                           ResolveError& why) {
  auto cfg = c->PopulateServerConfigPolicyInfo(dst.ip, dst.port, &why, false);
  if (why.kind == ResolveError::Wait) {
    why = {};
    auto populate = [&c, &dst, &why] {
      return c->PopulateServerConfigPolicyInfo(dst.ip, dst.port, &why);
    };
    cfg = co_await p.Blocking(populate);
  }
  co_return cfg;
}

// True for the first call in each second of the steady clock that shares `last`: a refusal at a
// connection cap is logged once a second, however many connections it refuses.
bool FirstThisSecond(std::atomic<int64_t>& last) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  return last.exchange(now) != now;
}

// Resolution's trial dial: the backend dial of the server path, closed at once.
asio::awaitable<util::Error> TrialDial(Proxy& p, std::shared_ptr<QVNConn> c) {
  auto r = co_await qvnDialServerBackend(p, *c);
  if (r.err) co_return r.err;
  if (r.value) r.value->Close();
  co_return util::Error();
}

}  // namespace

void LogTaskFailure(std::exception_ptr e) noexcept {
  // The line itself may fail (no memory left for it): the process goes on without it.
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::Error("PROXY connection task failed: %s", std::string(x.what()));
    } catch (...) {
      log::Error("PROXY connection task failed: %s", std::string("unknown exception"));
    }
  } catch (...) {
  }
}

util::Duration AcceptBackoff::Next() {
  delay_ = delay_ == util::Duration{} ? std::chrono::milliseconds(5) : delay_ * 2;
  if (delay_ > std::chrono::seconds(1)) delay_ = std::chrono::seconds(1);
  return delay_;
}

void setTCPKeepalive(int fd, const ProxySettings& s) {
  if (!s.keepAlive) return;
  const int opts[4][3] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1},
      {IPPROTO_TCP, TCP_KEEPIDLE,
       int(std::chrono::duration_cast<std::chrono::seconds>(s.keepIdle).count())},
      {IPPROTO_TCP, TCP_KEEPINTVL,
       int(std::chrono::duration_cast<std::chrono::seconds>(s.keepInterval).count())},
      {IPPROTO_TCP, TCP_KEEPCNT, int(s.keepCount)}};
  for (const auto& o : opts) {
    const int v = o[2];
    if (::setsockopt(fd, o[0], o[1], &v, sizeof v) != 0) {
      log::Error("PROXY %s", std::string(std::strerror(errno)));
      return;
    }
  }
}

void setNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

OriginalDest OriginalDst(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &a, &len) != 0)
    return {{}, 0, util::Error(std::strerror(errno))};
  if (a.sin_family != AF_INET)
    return {{}, 0, util::Error(util::gofmt("unsupported address family %d", int(a.sin_family)))};
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return {ip, ntohs(a.sin_port), {}};
}

bool forwardIngress(const std::vector<std::string>& cidrs, const std::string& ip) {
  if (cidrs.empty()) return false;
  in_addr a{};
  if (!ParseIPv4(ip, a)) {
    log::Error("Failed to parse %s", ip);
    return false;
  }
  for (const std::string& c : cidrs) {
    const size_t slash = c.find('/');
    in_addr net{};
    if (slash == std::string::npos || !ParseIPv4(c.substr(0, slash), net)) continue;
    char* end = nullptr;
    const std::string bits = c.substr(slash + 1);
    const long n = std::strtol(bits.c_str(), &end, 10);
    if (bits.empty() || *end != '\0' || n < 0 || n > 32) continue;
    const uint32_t mask = n == 0 ? 0 : ~uint32_t(0) << (32 - n);
    if ((ntohl(a.s_addr) & mask) == (ntohl(net.s_addr) & mask)) return true;
  }
  return false;
}

util::Result<ConnMode> ModeFor(bool clientLocal, bool serverLocal, bool forward, bool inIngress,
                               const std::string& clientIP, const std::string& serverIP) {
  if (clientLocal && serverLocal) return {ConnMode::CLIENT_SERVER_MODE, {}};
  if (clientLocal) return {ConnMode::CLIENT_PENDING_MODE, {}};
  if (serverLocal) return {ConnMode::SERVER_MODE, {}};
  if (forward) return {inIngress ? ConnMode::VPN_CLIENT_MODE : ConnMode::VPN_SERVER_MODE, {}};
  return {ConnMode::SERVER_MODE,
          util::Error(util::gofmt("invalid mode, clientLocal=%v serverLocal=%v for %s->%s",
                                  clientLocal, serverLocal, clientIP, serverIP))};
}

// ---- The proxy

Proxy::Proxy(ProxySettings s, ProxyServices svc)
    : s_(std::move(s)), svc_(std::move(svc)), loops_(s_.threads) {
  if (!svc_.authz) svc_.authz = std::make_shared<PolicyEvaluation>(nullptr, nullptr);
  // Resolution runs on the blocking pool; the dial itself on the listener's loop. The record is
  // kept by the dial, which a loop that no longer runs (a proxy going away) may never finish.
  svc_.helpers.trialDial = [this](QVNConn& c) {
    auto done = asio::co_spawn(io(), TrialDial(*this, c.shared_from_this()), asio::use_future);
    if (done.wait_for(s_.plainDial + std::chrono::seconds(1)) != std::future_status::ready)
      return util::Error("dial tcp " + c.ServerBackAddress() + ": i/o timeout");
    return done.get();
  };
  helpers_ = std::make_shared<const QvnConnHelpers>(svc_.helpers);
}

bool Proxy::IsLocal(const std::string& ip) const {
  return svc_.clients && svc_.clients->IsLocalAddress(ip);
}

Proxy::~Proxy() {
  loops_.Stop();
  monitor_ = {};
  blocking_.stop();
  blocking_.join();
}

util::Error Proxy::Listen() {
  auto ep = ParseListenAddress(s_.listenAddress);
  if (ep.err) return log::Error("PROXY error parsing listen address: %s", ep.err);
  boost::system::error_code ec;
  acceptor_.open(tcp::v4(), ec);
  // Alone on the address: no SO_REUSEPORT, so the monitor's probe fails while this socket lives.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep.value, ec);
  // Every accepted socket inherits the listener's keep-alive and no-delay settings from the
  // system: set here once, they cost no call per connection.
  if (!ec) {
    setTCPKeepalive(acceptor_.native_handle(), s_);
    setNoDelay(acceptor_.native_handle());
  }
  if (!ec) acceptor_.listen(SOMAXCONN, ec);
  if (ec) {
    acceptor_.close();
    return log::Error("PROXY error opening socket: %s", ec.message());
  }
  endpoint_ = acceptor_.local_endpoint();
  port_ = endpoint_.port();
  listening_ = true;
  log::Info("PROXY listening: %s:%s", std::string("tcp4"),
            endpoint_.address().to_string() + ":" + std::to_string(port_));
  if (!svc_.limiter) {
    const int64_t cpus = std::max(1u, std::thread::hardware_concurrency());
    svc_.limiter = std::make_shared<ct::RateLimiter>(
        20 * cpus, std::chrono::seconds(1), std::chrono::seconds(120), *svc_.helpers.clock);
  }
  return {};
}

void Proxy::Start() {
  asio::co_spawn(io(), AcceptLoop(), asio::detached);
  monitor_ = std::jthread([this](std::stop_token st) { Monitor(st); });
  loops_.Start(LogTaskFailure);
}

// Nothing that one accept throws stops the loop: it is logged and the next accept waits as after
// a temporary error. No outside input makes an accept or its placement throw (the process running
// out of memory could); the loop is kept alive all the same, since its end would leave the
// listener open with nobody accepting.
asio::awaitable<void> Proxy::AcceptLoop() {
  AcceptBackoff backoff;
  asio::steady_timer wait(io());
  for (;;) {
    std::string failed;
    try {
      if (!co_await AcceptOne(backoff, wait)) {
        listening_ = false;
        co_return;
      }
      continue;
    } catch (const std::exception& e) {
      failed = e.what();
    } catch (...) {
      failed = "unknown exception";
    }
    const util::Duration d = backoff.Next();
    log::Error("PROXY Accept failed: %s; retrying in %v", failed, d);
    wait.expires_after(d);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<bool> Proxy::AcceptOne(AcceptBackoff& backoff, asio::steady_timer& wait) {
  boost::system::error_code ec;
  // The connection's loop: its socket, streams and task all live there.
  ConnSlot slot(*this, loops_.Place());
  const size_t loop = slot.Loop();
  auto sock = std::make_shared<tcp::socket>(loops_.Loop(loop));
  // The client's address comes with the accepted socket: no call asks the system for it again.
  tcp::endpoint peer;
  std::tie(ec) = co_await acceptor_.async_accept(*sock, peer, asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return false;
  if (ec) {
    util::Duration d;
    if (Temporary(ec)) {
      d = backoff.Next();
      log::Error("PROXY Accept error: %s; retrying in %v", ec.message(), d);
    } else {
      d = s_.otherAcceptError;
      log::Error("PROXY Accept other error, retrying in 1 minute: %s", ec.message());
    }
    wait.expires_after(d);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  }
  backoff.Reset();
  if (active_.load() >= s_.maxConns) {
    static std::atomic<int64_t> lastLog{0};
    if (FirstThisSecond(lastLog))
      log::Warn("PROXY closing connection: %s",
                util::gofmt("at the limit of %d connections", s_.maxConns));
    sock->close(ec);
    co_return true;
  }
  // An outside source's share; the listener is IPv4 only.
  std::optional<uint32_t> source;
  if (peer.address().is_v4() && !IsLocal(peer.address().to_string())) {
    source = peer.address().to_v4().to_uint();
    bool full = false;
    {
      std::lock_guard lk(sourcesMu_);
      size_t& n = sources_[*source];
      full = n >= s_.maxConnsPerSource;
      if (!full) {
        ++n;
      } else if (n == 0) {
        sources_.erase(*source);
      }
    }
    // The log line and the close run without the lock, which every accept and every end of a
    // connection takes.
    if (full) {
      static std::atomic<int64_t> lastLog{0};
      if (FirstThisSecond(lastLog))
        log::Warn("PROXY closing connection: %s",
                  util::gofmt("at the limit of %d connections from %s", s_.maxConnsPerSource,
                              peer.address().to_string()));
      sock->close(ec);
      co_return true;
    }
  }
  active_++;
  slot.Count(source);
  // The task itself owns the socket, the ID and the accounting: no function object stays beside
  // it.
  const auto ex = sock->get_executor();
  asio::co_spawn(ex, HandleConn(std::move(slot), std::move(sock), peer, NewConnectionID()),
                 [](std::exception_ptr e) {
                   if (e) LogTaskFailure(e);
                 });
  co_return true;
}

void Proxy::Monitor(std::stop_token st) {
  util::SetTaskState("watching the proxy listener");
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lk(mu);
      if (cv.wait_for(lk, st, s_.monitor, [] { return false; }) || st.stop_requested()) return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(endpoint_.address().to_v4().to_uint());
    const bool lost =
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    if (!lost) continue;
    std::string stacks = util::DumpTasks();
    if (stacks.size() > kStackCapture) stacks.resize(kStackCapture);
    auto file =
        std::make_shared<log::RotatingFile>(s_.agentDir + "/panic.log", int64_t(1) << 40, 1);
    log::Main().AddFilter("panic", log::Level::Info,
                          std::make_shared<log::IOWriterLogger>(file, log::kFileFormat));
    log::Error("Original listener on %s:%s somehow closed!", std::string("tcp4"),
               endpoint_.address().to_string() + ":" + std::to_string(port_));
    if (!stacks.empty()) log::Error("Stack trace: %s", stacks);
    if (log::Close()) {
      std::fflush(nullptr);
      std::fprintf(stderr, "The listener got closed somehow\n");
    }
    _exit(2);
  }
}

// ---- Classification

void ConnSlot::Release() noexcept {
  Proxy* p = std::exchange(p_, nullptr);
  if (p == nullptr) return;
  if (hasSource_) {
    std::lock_guard lk(p->sourcesMu_);
    if (auto it = p->sources_.find(source_); it != p->sources_.end() && --it->second == 0)
      p->sources_.erase(it);
  }
  if (counted_) p->active_--;
  p->loops_.Release(loop_);
}

// The slot is given back when this frame goes, however the connection ends, unless a carried
// connection has taken it.
asio::awaitable<void> Proxy::HandleConn(ConnSlot slot, std::shared_ptr<tcp::socket> sock,
                                        tcp::endpoint peer, std::string id) {
  // Classification runs in a frame of its own, gone before the connection is carried: a held
  // connection keeps only this small frame and what the path itself needs.
  Classified k = co_await Classify(*sock, peer, id);
  // The socket has moved into the client's stream (or is closed), and the record has the ID.
  sock.reset();
  std::string().swap(id);
  if (!k.c) co_return;
  const std::shared_ptr<QVNConn> c = std::move(k.c);
  c->SetConn(std::make_unique<OwnedStream>(k.client.get()));
  const bool serverPath = k.mode == ConnMode::SERVER_MODE || k.mode == ConnMode::VPN_SERVER_MODE;
  try {
    if (serverPath)
      co_await qvnServerModeHandleConn(*this, slot, c, k.client);
    else if (k.mode == ConnMode::CLIENT_SERVER_MODE)
      co_await qvnClientServerModeHandleConn(*this, slot, c, k.client);
    else
      co_await qvnClientModeHandleConn(*this, slot, c, k.client);
  } catch (...) {
    closeConn(c);
    c->SetConn(nullptr);
    throw;
  }
  // The server path ends its connection itself; a carried connection has taken the client stream
  // with it and ends where it is carried.
  if (serverPath || !k.client) co_return;
  c->SetConn(nullptr);
  log::Info("PROXY [%s] closed connection", c->ConnectionID);
}

asio::awaitable<Proxy::Classified> Proxy::Classify(tcp::socket& sock, const tcp::endpoint& peer,
                                                   const std::string& id) {
  std::string clientAddr;
  boost::system::error_code ec;
  if (!peer.address().is_unspecified() || peer.port() != 0) clientAddr = stream::EndpointText(peer);
  log::Info("PROXY [%s] accepted connection from %s", id, clientAddr);
  auto refuse = [&](const util::Error& err) {
    log::Warn("PROXY [%s] validate connection: %s", id, err);
    sock.close(ec);
    log::Info("PROXY [%s] closed connection", id);
    return Classified{};
  };
  if (clientAddr.empty()) co_return refuse(util::Error("nil client address"));
  const OriginalDest dst = OriginalDst(sock.native_handle());
  if (dst.err) co_return refuse(util::Error("GetOriginalDst " + dst.err.What()));
  const std::string serverAddr = dst.ip + ":" + std::to_string(dst.port);
  const std::string clientIP = clientAddr.substr(0, clientAddr.rfind(':'));
  const bool clientLocal = IsLocal(clientIP), serverLocal = IsLocal(dst.ip);
  auto mode = ModeFor(clientLocal, serverLocal, s_.forward,
                      forwardIngress(s_.forwardIngress, dst.ip), clientIP, dst.ip);
  if (mode.err) co_return refuse(mode.err);

  const QvnConnHelpers& h = *helpers_;
  auto c = std::make_shared<QVNConn>(id, helpers_, mode.value, clientAddr, serverAddr);
  // The listener's address is every accepted socket's own, unless it listens on all addresses.
  stream::Endpoints known{
      endpoint_.address().is_unspecified() ? std::string() : stream::EndpointText(endpoint_),
      clientAddr};
  if (mode.value == ConnMode::CLIENT_SERVER_MODE) {
    // Both ends on this host: the server side is resolved as for a remote client, and a
    // destination it refuses is refused here too (no breaker failure: no peer was dialled). The
    // configuration itself is not used: the same-host path speaks no TLS to the client.
    log::Info("PROXY [%s] PCTRL CLIENT_SERVER_MODE %s->%s", id, clientAddr, serverAddr);
    ResolveError why;
    auto cfg = co_await ResolveServerSide(*this, c, dst, why);
    if (cfg.err && RefusedByResolution(why)) {
      log::Warn("PROXY [%s] %s", id, cfg.err);
      co_return refuse(cfg.err);
    }
    if (cfg.err)
      log::Warn("PROXY [%s] CLIENT_SERVER No server TLS config: %s", id, cfg.err);
    else if (c->ServerException())
      log::Info("PROXY [%s] CLIENT_SERVER source IP exception", id);
  }
  if (mode.value != ConnMode::SERVER_MODE && mode.value != ConnMode::VPN_SERVER_MODE) {
    // A local client: to the peer agent, or to a service on this host.
    co_return Classified{std::move(c),
                         std::make_unique<stream::TcpStream>(std::move(sock), std::move(known)),
                         mode.value};
  }
  ResolveError why;
  auto cfg = co_await ResolveServerSide(*this, c, dst, why);
  std::unique_ptr<stream::Stream> client;
  auto tcpStream = std::make_unique<stream::TcpStream>(std::move(sock), std::move(known));
  if (cfg.err && RefusedByResolution(why)) {
    log::Warn("PROXY [%s] %s", id, cfg.err);
    if (why.kind == ResolveError::Backend && svc_.breaker) {
      auto failed = [this, &serverAddr] { return svc_.breaker->Failed(serverAddr).value; };
      co_await Blocking(failed);
    }
    tcpStream->Close();
    co_return refuse(cfg.err);
  }
  if (cfg.err) {
    log::Warn("PROXY [%s] falling back to non-TLS %s->%s: %s", id, clientAddr, serverAddr, cfg.err);
    client = std::move(tcpStream);
  } else if (c->ServerException()) {
    log::Info("PROXY [%s] client address is a source IP exception: %s->%s", id, clientAddr,
              serverAddr);
    client = std::move(tcpStream);
  } else {
    ConfigPtr conf = cfg.value;
    for (const auto& [k, hc] : c->Cand().CandidateHTTPHealthCheck) {
      if (hc && !hc->Path.empty() && hc->HTTPS) {
        auto relaxed = std::make_shared<TLSConfig>(*conf);
        relaxed->RequireClientCert = false;
        conf = relaxed;
        c->Cand().ServerConfig = relaxed;
        log::Info("PROXY [%s] %s->%s verify client cert if given for HTTP health check", id,
                  clientAddr, serverAddr);
        break;
      }
    }
    // The context is shared with the configuration; asio's wrapper takes a reference of its own.
    SSL_CTX_up_ref(conf->Context.get());
    auto actx = std::make_shared<asio::ssl::context>(conf->Context.get());
    peek::Limits lim;
    lim.first = s_.firstByte;
    auto peeking = peek::ClientHello(std::move(tcpStream), std::move(actx), lim);
    auto r = co_await std::move(peeking);
    if (!r.conn) {
      log::Info("PROXY [%s] peek client hello returned %s", id, r.err);
      log::Warn("PROXY [%s] validate connection: %s", id,
                util::Error("peekClientHello: finalConn is nil"));
      log::Info("PROXY [%s] closed connection", id);
      co_return Classified{};
    }
    client = std::move(r.conn);
    if (auto* tls = dynamic_cast<stream::TlsStream*>(client.get())) {
      ApplyClientAuth(tls->native_handle(), *conf);
      if (h.conns) {
        h.conns->Add(tls->native_handle(), c);
        // Two plain pointers fit inside the function object: no allocation per connection. The
        // hook is the record's own, so the record outlives every call of it.
        c->SetCloseHook(
            [rec = c.get(), ssl = tls->native_handle()] { rec->GetHelper().conns->Del(ssl); });
      }
    }
  }
  co_return Classified{std::move(c), std::move(client), mode.value};
}

}  // namespace nk::proxy
