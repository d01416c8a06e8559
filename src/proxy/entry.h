#pragma once
// The proxy's listener and its connection paths: every connection that the
// interception rules redirect to 127.0.0.1:<listen_port> is accepted, given a connection ID and a
// task (a coroutine on one of the proxy's event loops, where everything of the connection runs:
// one loop per reactor thread, the least loaded at accept), classified by which of its ends are
// local, and, when its destination is a local service, served: mutual TLS with the certificate the
// client's server name selects, the policy decision with its access event, refusal (closed
// unanswered after the tarpit delay) or the proxy's own connection to the backend (from the
// client's own address with address transparency) and carrying by splice, re-checked every 8 s. A
// local client's connection to another host goes to the peer host's proxy over mutual TLS with the
// client's certificate (client.cpp); one whose both ends are on this host is decided here
// (samehost.cpp).
//
// Bounds: at most `maxConns` connections at once, and at most `maxConnsPerSource` of them from one
// outside address (more are closed at accept, so the newest goes); a client has 10 s
// for its first byte and the TLS handshake 10 s; a backend TLS handshake 10 s.
//
// Made once, where the agent assembles the proxy: the system's trusted roots that backend TLS
// verifies against are read then (backendtls.h), never on a loop.
//
// A lost listener ends the process: the monitor probes the address every 30 s and, once it can
// listen there itself, writes every task's stack to panic.log and exits with status 2.

#include <netinet/in.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "badactor/badactor.h"
#include "circuit/circuit.h"
#include "ct/dsttrack.h"
#include "ct/ipsetmap.h"
#include "ct/ratelimit.h"
#include "proxy/authz.h"
#include "proxy/backendtls.h"
#include "proxy/clientstore.h"
#include "proxy/conn.h"
#include "stream/stream.h"
#include "util/duration.h"
#include "util/error.h"
#include "util/reactor.h"

namespace nk::proxy {

struct ProxySettings {
  std::string listenAddress = "127.0.0.1:9999";  // "ip:port"; IPv4 only
  bool keepAlive = true;
  util::Duration keepIdle = std::chrono::seconds(59), keepInterval = std::chrono::seconds(59);
  int64_t keepCount = 3;
  bool addressTransparency = true;
  bool badActor = false;
  bool forward = false;
  std::vector<std::string> forwardIngress;                    // CIDRs
  util::Duration maxSessionTimeout = std::chrono::hours(12);  // health-check carrying only; 0: none
  std::string agentDir = ".";                                 // panic.log goes here
  size_t maxConns = 32768;
  // One outside host's share of maxConns, so that its idle connections cannot lock every other
  // client out. Sources on this host (the client path: local processes and containers, which may
  // all share one address) count only against maxConns.
  size_t maxConnsPerSource = 4096;
  int threads = 0;  // reactor threads; 0: one per CPU the agent may run on
  // Periods and limits (tests shorten them).
  util::Duration recheck = std::chrono::seconds(8), report = std::chrono::seconds(570);
  util::Duration firstByte = std::chrono::seconds(10), handshake = std::chrono::seconds(10),
                 backendHandshake = std::chrono::seconds(10), plainDial = std::chrono::seconds(4);
  util::Duration monitor = std::chrono::seconds(30);
  // The client path: the wait for a client's certificate and roles (client_timeout, the long
  // wait bounds it), the connect, the conntrack fate, the handshake with the peer agent, and the
  // drain after a failed handshake (per read and in all).
  util::Duration clientTimeout = std::chrono::seconds(20),
                 clientLongTimeout = std::chrono::seconds(60);
  util::Duration clientConnect = std::chrono::seconds(10), fate = std::chrono::milliseconds(200),
                 clientHandshake = std::chrono::seconds(9), drainRead = std::chrono::seconds(1),
                 drainTotal = std::chrono::seconds(10);
  // The connection map (kubelet mode): the conntrack fate decides whether a client's destination
  // is on this host after all.
  bool enableConnMap = false;
  util::Duration otherAcceptError = std::chrono::minutes(1);
};

// What the proxy shares with the rest of the agent.
struct ProxyServices {
  // The parts of every connection's record that are shared (stores, callback, tracker, ...).
  QvnConnHelpers helpers;
  // The client identity store: the agent's own certificate and pool for backend TLS, and the
  // host facts that tell which addresses are this host's (an address of its links, or one inside
  // a bridge's network). Null: no address is local.
  std::shared_ptr<qvnClientConfigMap> clients;
  std::shared_ptr<circuit::Breaker> breaker;
  std::shared_ptr<ct::RateLimiter> limiter;  // made by the proxy when missing
  std::shared_ptr<badactor::Jail> jail;
  badactor::Rule rule;
  std::shared_ptr<ServerAuthz> authz;  // none: policy evaluation that sends no event
  std::shared_ptr<L7Routes> l7;        // may be null
  // What conntrack knows of the proxy's own connections (zone 1); needed with enableConnMap.
  std::shared_ptr<ct::IPSetMap> connMap;
};

// The back-off of the accept loop after temporary errors: 5 ms, doubling, at most 1 s.
class AcceptBackoff {
 public:
  util::Duration Next();
  void Reset() { delay_ = {}; }

 private:
  util::Duration delay_{};
};

// Applies the keep-alive settings to a socket (nothing with keepAlive off). The first option the
// system refuses is logged "PROXY %s" and the rest are left unset. Set on a listener, they hold
// for every socket accepted from it.
void setTCPKeepalive(int fd, const ProxySettings& s);
// Sends small writes at once (no waiting for the peer's acknowledgement of earlier bytes): the
// handshake's flights and a request's first bytes go out without a delayed-ACK stall.
void setNoDelay(int fd);

// The original destination of a redirected connection: "ip" and port.
struct OriginalDest {
  std::string ip;
  uint16_t port = 0;
  util::Error err;
};
OriginalDest OriginalDst(int fd);

// Whether ip lies inside one of the CIDRs (entries that do not parse are skipped).
bool forwardIngress(const std::vector<std::string>& cidrs, const std::string& ip);

// The path of a connection from which ends are local; the error names the two flags.
util::Result<ConnMode> ModeFor(bool clientLocal, bool serverLocal, bool forward, bool inIngress,
                               const std::string& clientIP, const std::string& serverIP);

class Proxy;

// The accounting of one accepted connection: its place on its loop, its count against the
// connection cap and its outside source's share. Released once, when the connection ends (or when
// what holds it is destroyed, the loops' own teardown included).
class ConnSlot {
 public:
  ConnSlot() = default;
  ConnSlot(Proxy& p, size_t loop) : p_(&p), loop_(uint32_t(loop)) {}
  ConnSlot(ConnSlot&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)),
        loop_(o.loop_),
        source_(o.source_),
        counted_(o.counted_),
        hasSource_(o.hasSource_) {}
  ConnSlot& operator=(ConnSlot&&) = delete;
  ~ConnSlot() { Release(); }

  size_t Loop() const { return loop_; }
  // Counted against the cap, and against the outside source's share when there is one.
  void Count(std::optional<uint32_t> source) {
    counted_ = true;
    hasSource_ = source.has_value();
    source_ = source.value_or(0);
  }
  // Gives the slot back; idempotent.
  void Release() noexcept;

 private:
  // The flags last: a holder may keep bytes of its own in the slot's tail.
  Proxy* p_ = nullptr;
  uint32_t loop_ = 0;
  uint32_t source_ = 0;
  bool counted_ = false, hasSource_ = false;
};

class Proxy {
 public:
  Proxy(ProxySettings s, ProxyServices svc);
  ~Proxy();  // stops the reactor threads (the agent never does)
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Opens the listener: "PROXY error parsing listen address: %s" or "PROXY error opening
  // socket: %s" (also logged).
  util::Error Listen();
  // Starts the accept loop, the listener monitor and the reactor threads; returns at once.
  void Start();
  uint16_t Port() const { return port_; }
  // Whether an address is this host's, as the client store's host facts tell.
  bool IsLocal(const std::string& ip) const;
  // Whether the listener is open: from a successful Listen until the accept loop ends.
  bool Listening() const { return listening_.load(); }
  // Connections being served now.
  size_t Active() const { return active_.load(); }

  const ProxySettings& settings() const { return s_; }
  const ProxyServices& services() const { return svc_; }
  // The client contexts of backend TLS, with the system's trusted roots read when the proxy was
  // made.
  BackendTLS& backendTLS() { return backendTLS_; }
  // The listener's event loop (the first of the reactor's); tests post work there.
  boost::asio::io_context& io() { return loops_.Loop(0); }

  // Runs f on the blocking pool; the awaiting coroutine resumes on its own executor. f is taken
  // by reference: the caller's frame keeps it (no temporaries across the suspension). What f
  // throws is rethrown in the awaiting coroutine: an exception escaping a pool thread would end
  // the process, and the awaiting task would never resume.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> Blocking(F& f) {
    std::invoke_result_t<F&> result{};
    std::exception_ptr failure;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer done(ex, boost::asio::steady_timer::time_point::max());
    boost::asio::post(blocking_, [&result, &failure, &f, &done, ex] {
      try {
        result = f();
      } catch (...) {
        failure = std::current_exception();
      }
      boost::asio::post(ex, [&done] { done.cancel(); });
    });
    co_await done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }

 private:
  boost::asio::awaitable<void> AcceptLoop();
  // One accept and the placement of its connection; false once the listener is closed.
  boost::asio::awaitable<bool> AcceptOne(AcceptBackoff& backoff, boost::asio::steady_timer& wait);
  // The connection's task; it owns the accepted socket (until classification moves it into the
  // client's stream), the client's address and the connection's ID.
  boost::asio::awaitable<void> HandleConn(ConnSlot slot,
                                          std::shared_ptr<boost::asio::ip::tcp::socket> sock,
                                          boost::asio::ip::tcp::endpoint peer, std::string id);
  // What classification leaves for the path that carries the connection: its record (none when
  // the connection was refused or has ended), the client's stream and the mode it was given.
  struct Classified {
    std::shared_ptr<QVNConn> c;
    std::unique_ptr<stream::Stream> client;
    ConnMode mode = ConnMode::CLIENT_MODE;
  };
  boost::asio::awaitable<Classified> Classify(boost::asio::ip::tcp::socket& sock,
                                              const boost::asio::ip::tcp::endpoint& peer,
                                              const std::string& id);
  void Monitor(std::stop_token st);

  friend class ConnSlot;

  ProxySettings s_;
  ProxyServices svc_;
  // svc_.helpers once complete, shared by every connection's record.
  std::shared_ptr<const QvnConnHelpers> helpers_;
  BackendTLS backendTLS_;
  // The accounting comes before the loops: a connection destroyed with its loop gives its slot
  // back into it.
  std::atomic<size_t> active_{0};
  // Connections being served per outside source address; an address leaves at its last.
  std::mutex sourcesMu_;
  std::unordered_map<uint32_t, size_t> sources_;
  util::Reactor loops_;
  boost::asio::thread_pool blocking_{8};
  boost::asio::ip::tcp::acceptor acceptor_{loops_.Loop(0)};
  boost::asio::ip::tcp::endpoint endpoint_;
  uint16_t port_ = 0;
  std::atomic<bool> listening_{false};
  std::jthread monitor_;
};

// A connection's task, or one of its end steps, that ended with an exception: logged ("PROXY
// connection task failed: %s"), and the process goes on.
void LogTaskFailure(std::exception_ptr e) noexcept;
// Runs one end step of a connection; what it throws is logged, and the steps after it still run.
template <class F>
void EndStep(F&& f) noexcept {
  try {
    f();
  } catch (...) {
    LogTaskFailure(std::current_exception());
  }
}

// The server path of a classified connection whose destination is a local service; returns when
// the connection is done (the client stream is closed by then) or carried: the carrying then has
// taken the slot and the client stream, and keeps the record, until the connection ends.
// Coroutines here take references: until then the connection's task owns the record and the
// streams.
boost::asio::awaitable<void> qvnServerModeHandleConn(Proxy& p, ConnSlot& slot,
                                                     const std::shared_ptr<QVNConn>& c,
                                                     std::unique_ptr<stream::Stream>& client);

// The client path: a local client's connection to a destination elsewhere, carried to the peer
// host's agent over mutual TLS (or in plain TCP when TLS cannot be had), or handed to the
// same-host path when the destination proves to be on this host. Returns when it is done (the
// client stream is closed by then) or carried to the peer: the carrying then has taken the slot
// and the client stream (`client` is left empty) and keeps no record, until the connection ends.
boost::asio::awaitable<void> qvnClientModeHandleConn(Proxy& p, ConnSlot& slot,
                                                     const std::shared_ptr<QVNConn>& c,
                                                     std::unique_ptr<stream::Stream>& client);

// The same-host path for a connection classified with both ends local: identification of the
// client, then qvnClientServerModeConnection.
boost::asio::awaitable<void> qvnClientServerModeHandleConn(Proxy& p, ConnSlot& slot,
                                                           const std::shared_ptr<QVNConn>& c,
                                                           std::unique_ptr<stream::Stream>& client);
// The decision for a client of a service on this host, its event, the backend (dialled here when
// `backend` is none, else the one the client path opened, which counted `original` as its
// destination) and the hand-over to the server side's carrying. Returns when the connection is
// done (the client stream and the backend are closed by then) or carried: the carrying then has
// taken the slot and the client stream (`client` is left empty) and ends the connection itself.
boost::asio::awaitable<util::Error> qvnClientServerModeConnection(
    Proxy& p, ConnSlot& slot, const std::shared_ptr<QVNConn>& c,
    std::unique_ptr<stream::Stream>& client, std::unique_ptr<stream::Stream> backend,
    const std::string* original);

// Hands a decided same-host connection to the server side's carrying (splice or L7 route, with
// the re-check), which takes the slot, the client stream and the backend and ends the connection
// as the same-host path does. False when its route closed the backend instead (nothing is taken).
bool qvnSameHostCarry(Proxy& p, ConnSlot& slot, const std::shared_ptr<QVNConn>& c,
                      std::unique_ptr<stream::Stream>& client,
                      std::unique_ptr<stream::Stream>& backend, const std::string* original);

// What the client's certificate wait found: the configuration, or why the client goes without
// TLS.
struct ClientTLSWait {
  ConfigPtr config;
  util::Error err;
};
// Waits for a local client's TLS configuration in the client store: keyed by the container ID for
// a host-network client (hostNet), else by the client IP. Ends with an error when the client has
// no roles, only the role "insecure", was deleted, or nothing came within clientTimeout (or 60 s
// once its roles are known). Never blocks a thread.
// The texts and the container are copied into the coroutine, which outlives its caller's
// temporaries.
boost::asio::awaitable<ClientTLSWait> qvnClientTLSConfig(Proxy& p, std::string id, std::string ip,
                                                         std::string port, bool hostNet,
                                                         safe::ContainerPtr container);

// The proxy's own connection to the record's backend (transparent or plain); no backend TLS.
boost::asio::awaitable<util::Result<std::unique_ptr<stream::Stream>>> qvnDialServerBackend(
    Proxy& p, QVNConn& c);
// Wraps the backend in TLS when the service's backend target asks for it; none: leave it.
boost::asio::awaitable<util::Result<std::unique_ptr<stream::Stream>>> possiblyEncryptBackend(
    Proxy& p, QVNConn& c, stream::Stream* backend);

// The policy routing that transparent sockets need to receive their replies: a rule for fwmark
// 0x40000000/0x40000000 to table kTransparentTable and a local default route on lo there. Added
// through netlink once; what is already present is left alone.
inline constexpr uint32_t kTransparentTable = 0x4000;
inline constexpr uint32_t kTransparentMark = 0x40000000;
util::Error EnsureTransparentRouting();

}  // namespace nk::proxy
