// The client path: a connection from a local client to a destination on another host. The proxy
// opens its own connection from the client's address (marked, so the interception leaves it
// alone), learns from conntrack whether the destination is on this host after all, and otherwise
// speaks mutual TLS with the peer host's agent using the client's certificate; a refused handshake
// is retried once in plain TCP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <optional>
#include <utility>

#include "log/every.h"
#include "log/log.h"
#include "proxy/entry.h"
#include "proxy/splice.h"
#include "util/gofmt.h"

namespace nk::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::pair<std::string, std::string> SplitClientHostPort(const std::string& a) {
  const size_t colon = a.rfind(':');
  if (colon == std::string::npos || colon == 0) return {};
  return {a.substr(0, colon), a.substr(colon + 1)};
}

asio::awaitable<void> PauseFor(util::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The first organisational unit of a certificate's subject; empty when there is none.
std::string FirstOU(const X509* cert) {
  if (!cert) return {};
  const X509_NAME* n = X509_get_subject_name(cert);
  const int i = X509_NAME_get_index_by_NID(n, NID_organizationalUnitName, -1);
  if (i < 0) return {};
  const ASN1_STRING* d = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)),
                     size_t(ASN1_STRING_length(d)));
}

// Why a client dial failed.
enum class DialFailure { None, Identification, Handshake, UnknownFate, Other };

struct ClientDial {
  std::unique_ptr<stream::Stream> conn;
  ConfigPtr config;
  DialFailure kind = DialFailure::None;
  util::Error err;
};

ClientDial DialFailed(std::string e) {
  return {nullptr, nullptr, DialFailure::Other, util::Error(std::move(e))};
}

bool SockAddr(const std::string& ip, uint16_t port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

std::string SockAddrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return util::gofmt("&{Port:%d Addr:%s}", int(ntohs(a.sin_port)), std::string(ip));
}

uint16_t PortOf(const std::string& port) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(port.c_str(), &end, 10);
  return port.empty() || *end != '\0' ? 0 : uint16_t(n);
}

// A: who the client is and which certificate its connection shows. Sets `tlsWanted` to false when
// no configuration can be had; the identification error only when the client's socket is gone.
asio::awaitable<util::Error> IdentifyClient(Proxy& p, QVNConn& c, const std::string& ip,
                                            const std::string& port, bool& tlsWanted,
                                            ConfigPtr& config) {
  const std::string& id = c.ConnectionID;
  const auto& h = c.GetHelper();
  const auto& store = p.services().clients;
  const std::string tuple = ip + ":" + port + "/" + c.ServerAddress;
  auto ask = [&h, &tuple, &id] { return h.callback->Callback(tuple, id); };
  std::optional<CallbackResult> answer = h.callback->AnswerAtOnce(tuple);
  if (!answer) answer = co_await p.Blocking(ask);
  const CallbackResult& who = *answer;
  auto unidentified = [&] {
    config = store ? store->UnidentifiedClientConfig() : nullptr;
    if (config)
      log::Info("PROXY [%s] using Unidentified container client cert", id);
    else
      log::Warn("PROXY [%s] no client cert for the Unidentified container", id);
  };
  if (who.err && who.errCallback) co_return who.err;
  if (who.err) {
    unidentified();
  } else if (!who.handled) {
    log::Info("PROXY [%s] client %s not net=host", id, c.ClientAddr);
  } else if (who.container) {
    std::string cid, cname;
    {
      auto rl = who.container->RLocker();
      std::lock_guard lk(rl);
      cid = (*who.container)->ContainerID;
      cname = (*who.container)->ContainerName;
    }
    log::Info("PROXY [%s] %s is from container ID %s container name %s link %s", id, c.ClientAddr,
              cid, cname, who.link ? who.link->LinkID : std::string("unknown"));
  } else {
    log::Warn("PROXY [%s] %s nil container", id, c.ClientAddr);
    unidentified();
  }
  if (p.settings().forward && c.Mode == ConnMode::VPN_CLIENT_MODE) {
    config = store ? store->VPNClientConfig() : nullptr;
    if (config)
      log::Info("PROXY [%s] using VPN client TLS config", id);
    else
      log::Error("PROXY [%s] failed to retrieve VPN client TLS config", id);
  }
  if (tlsWanted && !config) {
    auto wait = co_await qvnClientTLSConfig(p, id, ip, port, who.handled, who.container);
    if (wait.err) {
      log::Warn("PROXY [%s] %s try non-TLS: %s", id, c.ClientAddr, wait.err);
      tlsWanted = false;
    } else {
      config = wait.config;
    }
  }
  co_return util::Error();
}

// B: the marked transparent socket from the client's own address, connected within the bound.
asio::awaitable<util::Result<std::unique_ptr<stream::Stream>>> TransparentConnect(
    Proxy& p, QVNConn& c, const std::string& ip, const std::string& port) {
  using R = util::Result<std::unique_ptr<stream::Stream>>;
  auto fail = [](std::string e) { return R{nullptr, util::Error(std::move(e))}; };
  const std::string& id = c.ConnectionID;
  // Opened by Asio rather than assigned to it: its close alone then takes it out of the reactor
  // (an assigned descriptor, which may be a duplicate, is taken out by a call of its own first).
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  if (ec) co_return fail(util::gofmt("socket failed: %s", ec.message()));
  const int fd = sock.native_handle();
  const int one = 1;
  if (::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0)
    co_return fail(util::gofmt("Setsockopt IP_TRANSPARENT %s", std::string(std::strerror(errno))));
  sockaddr_in local{};
  if (!SockAddr(ip, PortOf(port), local))
    co_return fail("netAddrToSockAddr failed for localSockAddr: " + ip + " is not IPv4");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    if (errno != EADDRINUSE)
      co_return fail(util::gofmt("Bind %v failed: %s", SockAddrText(local),
                                 std::string(std::strerror(errno))));
    log::Warn("PROXY [%s] EADDRINUSE", id);
    local.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      co_return fail(util::gofmt("Bind %v failed: %s", SockAddrText(local),
                                 std::string(std::strerror(errno))));
  }
  // Bound to a port it named, the socket has the address it was given; only a port the system
  // chose (after EADDRINUSE) is asked for.
  sockaddr_in bound = local;
  if (local.sin_port == 0) {
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
      co_return fail(util::gofmt("Getsockname failed: %s", std::string(std::strerror(errno))));
  }
  if (bound.sin_family != AF_INET || bound.sin_port == 0)
    co_return fail("failed to determine local bind port");
  log::Info("PROXY [%s] bind TCP4 %d for %s->%s", id, int(ntohs(bound.sin_port)), c.ClientAddr,
            c.ServerAddress);
  // The destination is the original one: an IPv4 address, never a name to resolve.
  const auto [dip, dport] = SplitClientHostPort(c.ServerAddress);
  sockaddr_in remote{};
  if (!SockAddr(dip, PortOf(dport), remote))
    co_return fail("ResolveTCPAddr failed: " + c.ServerAddress + " is not an IPv4 ip:port");
  const uint32_t mark = kTransparentMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    co_return fail(util::gofmt("Setsockopt SO_MARK failed: %s", std::string(std::strerror(errno))));
  // Non-blocking, as stream::Connect wants it (Asio would make it so at its first wait anyway).
  sock.native_non_blocking(true, ec);
  if (ec)
    co_return fail(
        util::gofmt("Setnonblock failed %s->%s: %s", c.ClientAddr, c.ServerAddress, ec.message()));
  // The connect has clientConnect to finish; the timer cancels it when it runs out.
  asio::steady_timer limit(ex, p.settings().clientConnect);
  bool timedOut = false;
  limit.async_wait([&sock, &timedOut](const boost::system::error_code& e) {
    if (e) return;  // taken off once the connect ended: this frame may be gone
    timedOut = true;
    boost::system::error_code ignored;
    sock.cancel(ignored);
  });
  tcp::endpoint ep(asio::ip::address_v4(ntohl(remote.sin_addr.s_addr)), ntohs(remote.sin_port));
  ec = co_await stream::Connect(sock, ep);
  // Ran out in the turn the connect ended: the timer's handler is queued, and points into this
  // frame; it runs first.
  if (!timedOut && limit.cancel() == 0) co_await asio::post(ex, asio::use_awaitable);
  if (timedOut) co_return fail("epollConnect connection timed out");
  if (ec && ec.category() == boost::system::system_category())
    co_return fail(util::gofmt("PROXY [%s] soError=%d", id, ec.value()));
  if (ec) co_return fail("epollConnect " + ec.message());
  log::Info("PROXY [%s] connected to backend %s->%s: %#v", id, c.ClientAddr, c.ServerAddress,
            SockAddrText(remote));
  setNoDelay(sock.native_handle());
  // Bound to an address and port of its own, the socket's two addresses are known here.
  stream::Endpoints known{bound, ep};
  co_return R{std::make_unique<stream::TcpStream>(std::move(sock), std::move(known)), {}};
}

// C: whether the destination is on this host after all (conntrack's reply source is local).
// `bound` is the outgoing socket's own address, which conntrack files the flow under (the client's
// address, or its IP with another port after EADDRINUSE). A plain dial (`plain`) keeps its mode
// unless the destination proves local; its result is false when the wait ran out while some
// registered service here is under an enforcing attachment, so that bytes are never carried in
// plain TCP to a destination that may be such a service nobody decided for.
asio::awaitable<bool> Fate(Proxy& p, QVNConn& c, const std::string& bound, bool plain) {
  const std::string& id = c.ConnectionID;
  const auto& svc = p.services();
  if (!p.settings().enableConnMap || !svc.connMap) {
    if (!plain && c.Mode == ConnMode::CLIENT_PENDING_MODE) c.Mode = ConnMode::CLIENT_MODE;
    co_return true;
  }
  if (c.Mode == ConnMode::CLIENT_SERVER_MODE) co_return true;
  log::Info("PROXY [%s] get fate of %s->%s", id, c.ClientAddr, c.ServerAddress);
  const std::string key = bound.empty() ? c.ClientAddr : bound;
  // Only the flow to the dialled address: an earlier flow from the same source port keeps its
  // record until conntrack deletes it.
  auto await = [&svc, &key, dst = c.ServerAddress, wait = p.settings().fate] {
    return svc.connMap->Await(key, wait, dst);
  };
  const std::optional<conntrack::Conn> rec = co_await p.Blocking(await);
  if (!rec) {
    if (plain) {
      // Late or lost conntrack events must not stop plain traffic where nothing on this host is
      // enforced: the destination, even a local one, would be carried without a policy anyway.
      if (c.AnyRegisteredEnforcing()) co_return false;
      // A stalled flow follower would make every plain connection late: one line a second.
      static log::EveryPeriod lateLines(std::chrono::seconds(1));
      if (const log::EveryPeriod::Turn turn = lateLines.Allow(); turn.write) {
        if (turn.heldBack > 0)
          log::Warn("PROXY %d more connections carried without a conntrack record in time",
                    turn.heldBack);
        log::Warn(
            "PROXY [%s] no conntrack record of %s->%s in time; no registered service here is "
            "under an enforcing attachment: carried",
            id, key, c.ServerAddress);
      }
      co_return true;
    }
    c.Mode = ConnMode::CLIENT_MODE;
    co_return true;
  }
  const std::string src = rec->Src.String();
  if (p.IsLocal(src)) {
    log::Info(
        "PROXY [%s] local destination address %s:%d for connection %s->%s: "
        "CLIENT_SERVER_MODE",
        id, src, int(rec->SrcPort), c.ClientAddr, c.ServerAddress);
    c.Mode = ConnMode::CLIENT_SERVER_MODE;
    c.ServerAddress = src + ":" + std::to_string(rec->SrcPort);
  } else {
    log::Info("PROXY [%s] non-local destination address %s for %s->%s: CLIENT_MODE", id, src,
              c.ClientAddr, c.ServerAddress);
    if (!plain) c.Mode = ConnMode::CLIENT_MODE;
  }
  co_return true;
}

// D, after a refused handshake: the peer sees our write side closed, what it still sends is read
// and dropped (each read waits drainRead, all of them drainTotal), then the connection goes.
asio::awaitable<void> UnwindHandshake(Proxy& p, const std::string& id, stream::TlsStream& tls) {
  stream::TcpStream plain(std::move(tls.Socket()));
  log::Info("PROXY [%s] closed backend write: %s", id, co_await tcpCloseWrite(&plain));
  const auto end = stream::Clock::now() + p.settings().drainTotal;
  std::array<uint8_t, 1024> buf;
  while (stream::Clock::now() < end) {
    plain.SetReadDeadline(std::min(end, stream::Clock::now() + p.settings().drainRead));
    auto r = co_await plain.ReadSome(asio::buffer(buf));
    if (r.ec) break;
    log::Warn("PROXY [%s] unexpected non-error for backend read: got %d bytes", id, int(r.n));
  }
  log::Info("PROXY [%s] closed backend read: %s", id, tcpCloseRead(&plain));
  plain.Close();
  tls.Close();
}

// The client backend dialer.
asio::awaitable<ClientDial> qvnClientBackendDialer(Proxy& p, QVNConn& c, bool tlsWanted) {
  const std::string& id = c.ConnectionID;
  const auto [ip, port] = SplitClientHostPort(c.ClientAddr);
  if (ip.empty()) co_return DialFailed("SplitHostPort " + c.ClientAddr);
  ClientDial d;
  if (auto err = co_await IdentifyClient(p, c, ip, port, tlsWanted, d.config)) {
    d.kind = DialFailure::Identification;
    d.err = err;
    d.config = nullptr;
    co_return d;
  }
  auto conn = co_await TransparentConnect(p, c, ip, port);
  if (conn.err) co_return DialFailed(conn.err.What());
  const std::string bound = stream::LocalAddress(conn.value.get());
  if (!tlsWanted) {
    // A plain connection is carried only where the destination is known not to be this host's:
    // one that is goes to the same-host decision like a TLS dial's.
    if (!co_await Fate(p, c, bound, true)) {
      conn.value->Close();
      co_return ClientDial{nullptr, nullptr, DialFailure::UnknownFate,
                           util::Error("no conntrack record of " + bound + "->" + c.ServerAddress)};
    }
    d.conn = std::move(conn.value);
    co_return d;
  }
  co_await Fate(p, c, bound, false);
  if (c.Mode == ConnMode::CLIENT_SERVER_MODE) {
    d.conn = std::move(conn.value);
    co_return d;
  }
  if (c.Mode != ConnMode::CLIENT_MODE && c.Mode != ConnMode::VPN_CLIENT_MODE) {
    log::Warn("PROXY [%s] forcing CLIENT_MODE: %s->%s", id, c.ClientAddr, c.ServerAddress);
    c.Mode = ConnMode::CLIENT_MODE;
  }
  // D: mutual TLS with the peer agent, the workload's certificate against the agent CA.
  SSL_CTX_up_ref(d.config->Context.get());
  auto ctx = std::make_shared<asio::ssl::context>(d.config->Context.get());
  auto tls = std::make_unique<stream::TlsStream>(
      stream::ReplaySocket(std::move(conn.value->Socket())), ctx, stream::TlsStream::Role::client,
      conn.value->Known());
  if (!d.config->ServerName.empty())
    SSL_set_tlsext_host_name(tls->native_handle(), d.config->ServerName.c_str());
  log::Info("PROXY [%s] RCTRL TLS handshake %s->%s remote %s local %s", id, c.ClientAddr,
            c.ServerAddress, RemoteAddr(tls.get()), LocalAddr(tls.get()));
  tls->SetDeadline(stream::Clock::now() + p.settings().clientHandshake);
  if (auto ec = co_await tls->Handshake()) {
    std::string why = ec.message();
    if (std::string pc = PeerCheckError(tls->native_handle()); !pc.empty()) why = pc;
    co_await UnwindHandshake(p, id, *tls);
    // The configuration goes back with the failure: a plain retry that ends on this host is
    // decided with the client's identity.
    co_return ClientDial{nullptr, std::move(d.config), DialFailure::Handshake, util::Error(why)};
  }
  log::Info("PROXY [%s] RCTRL TLS handshake succeeded! %s->%s", id, c.ClientAddr, c.ServerAddress);
  tls->SetDeadline({});
  d.conn = std::move(tls);
  co_return d;
}

// The owned leaf of a configuration's first certificate; false when that certificate has none.
bool OwnLeaf(const ConfigPtr& cfg, X509*& leaf) {
  leaf = nullptr;
  if (!cfg || cfg->Certificates.empty()) return true;
  leaf = cfg->Certificates[0].leaf.get();
  return leaf != nullptr;
}

asio::awaitable<void> CountFailure(Proxy& p, const QVNConn& c, const std::string& addr) {
  const auto& breaker = p.services().breaker;
  if (!breaker) co_return;
  auto failed = [&breaker, &addr] { return breaker->Failed(addr); };
  auto r = co_await p.Blocking(failed);
  if (r.err)
    log::Error("PROXY [%s] failed to add %s to circuit breaker", c.ConnectionID, addr);
  else if (r.value)
    log::Info("PROXY [%s] address %s placed in open circuit state", c.ConnectionID, addr);
}

// The record of a carried client connection with the core, taken back when the carrying ends
// (once armed). Moved out of the set-up with the connection it belongs to.
struct ClientUnrecord {
  ClientUnrecord() = default;
  // Recorded under "client/server", the two addresses kept in a word each.
  ClientUnrecord(const QvnConnHelpers& helpers, const std::string& client,
                 const std::string& server)
      : h(&helpers), client(client), server(server) {}
  ClientUnrecord(ClientUnrecord&& o) noexcept
      : h(o.h),
        client(std::move(o.client)),
        server(std::move(o.server)),
        tls(o.tls),
        armed(std::exchange(o.armed, false)) {}
  ClientUnrecord& operator=(ClientUnrecord&&) = delete;
  ~ClientUnrecord() { Take(); }
  std::string Key() const { return client.Text() + "/" + server.Text(); }
  // The taking back, once.
  void Take() noexcept {
    if (!std::exchange(armed, false) || h == nullptr || !h->callback) return;
    EndStep([this] {
      if (tls)
        h->callback->DeleteClientConn(Key());
      else
        h->callback->DeleteClientConnNoTLS(Key());
    });
  }
  const QvnConnHelpers* h = nullptr;
  AddrText client, server;
  bool tls = false, armed = false;
};

// What the client path's set-up leaves for the carrying: the connection to the peer (none: the
// client was dealt with), its record, and whether the destination is on this host after all.
// The record is taken back before the connection goes, as members go in reverse order.
struct ClientCarry {
  std::unique_ptr<stream::Stream> conn;
  ClientUnrecord unrecord;
  bool sameHost = false;
};

// A connection carried to the peer host's agent, from the hand-over to its end: the only object
// that stays while it is held (beside the splice's own state). It keeps the accounting slot, both
// streams, the link's record to take back and the destination's count, with the connection's ID
// and addresses for the lines; the record itself is not read after the hand-over and goes there.
// Its end steps run from End; one destroyed with its loop when the proxy goes (never while the
// agent runs) takes back the link's record but leaves the destination's count.
class CarriedToPeer : public std::enable_shared_from_this<CarriedToPeer> {
 public:
  CarriedToPeer(ConnSlot slot, const QVNConn& c, std::unique_ptr<stream::Stream> peer,
                ClientUnrecord unrecord, std::string original)
      : slot_(std::move(slot)),
        h_(c.GetHelper()),
        id_(c.ConnectionID),
        ca_(c.ClientAddr),
        sa_(c.ServerAddress),
        original_(std::move(original)),
        unrecord_(std::move(unrecord)),
        peer_(std::move(peer)) {}

  // Takes the client stream, once nothing before it can throw, and starts the splice. Never
  // throws: a failure to start ends the connection as a failed splice would.
  void Start(std::unique_ptr<stream::Stream>& client) noexcept {
    client_ = std::move(client);
    auto self = shared_from_this();
    try {
      log::Info("PROXY [%s] fuse %s->%s", id_, ca_, sa_);
      front_.emplace(*client_, ca_, sa_);
      StartFuse(
          &*front_, peer_.get(),
          asio::bind_allocator(stream::ExactAllocator<>(), [self](int64_t) { self->End({}); }));
    } catch (...) {
      End(std::current_exception());
    }
  }

 private:
  // The end, in the order the path's own end had: the line, the link's record taken back, the
  // peer's stream, the destination's count, the client's close and the connection's last line
  // (not after a failure, which is logged as the task's); the accounting is given back last.
  void End(std::exception_ptr failure) noexcept {
    if (ended_) return;
    ended_ = true;
    if (!failure) {
      try {
        log::Info("PROXY [%s] fuse done %s->%s", id_, ca_, sa_);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    unrecord_.Take();
    peer_.reset();
    EndStep([this] { h_.dstTrack->Decr(original_); });
    if (client_) client_->Close();
    if (failure) {
      LogTaskFailure(failure);
    } else {
      EndStep([this] { log::Info("PROXY [%s] closed connection", id_); });
    }
    slot_.Release();
  }

  ConnSlot slot_;  // first: given back last, whatever else this holds
  // The proxy's own helpers, which outlive its connections (as the slot's proxy does).
  const QvnConnHelpers& h_;
  const std::string id_, ca_, sa_, original_;
  ClientUnrecord unrecord_;
  std::unique_ptr<stream::Stream> peer_;
  std::unique_ptr<stream::Stream> client_;
  // The client stream as the splice sees it (under the record's label).
  std::optional<RecordStream> front_;
  bool ended_ = false;
};

asio::awaitable<ClientCarry> ClientSetup(Proxy& p, const std::shared_ptr<QVNConn>& c) {
  const std::string& id = c->ConnectionID;
  const auto& h = c->GetHelper();
  ClientDial d = co_await qvnClientBackendDialer(p, *c, true);
  auto unknownFate = [&] {
    log::Warn(
        "PROXY [%s] destination of %s->%s not known to be remote, not carried in plain TCP: %s", id,
        c->ClientAddr, c->ServerAddress, d.err);
  };
  if (d.kind == DialFailure::UnknownFate) {
    unknownFate();
    co_return ClientCarry{};
  }
  if (d.kind == DialFailure::Identification) {
    log::Warn("PROXY [%s] failed client identification %s->%s: %s", id, c->ClientAddr,
              c->ServerAddress, d.err);
    co_return ClientCarry{};
  }
  if (d.kind == DialFailure::Handshake) {
    log::Warn("PROXY [%s] failed TLS handshake %s->%s: %s: trying non-TLS", id, c->ClientAddr,
              c->ServerAddress, d.err);
    ConfigPtr identity = std::move(d.config);
    d = co_await qvnClientBackendDialer(p, *c, false);
    if (!d.err && !d.config) d.config = std::move(identity);
    if (d.kind == DialFailure::UnknownFate) {
      unknownFate();
      co_return ClientCarry{};
    }
    if (d.err) {
      log::Warn("PROXY [%s] failed non-TLS dial %s->%s: %s", id, c->ClientAddr, c->ServerAddress,
                d.err);
      co_await CountFailure(p, *c, c->ServerAddress);
      co_return ClientCarry{};
    }
    log::Info("PROXY [%s] non-TLS dial success %s->%s", id, c->ClientAddr, c->ServerAddress);
  } else if (d.err) {
    log::Warn("PROXY [%s] failed dial %s->%s: %s", id, c->ClientAddr, c->ServerAddress, d.err);
    co_await CountFailure(p, *c, c->ServerAddress);
    co_return ClientCarry{};
  }

  X509* own = nullptr;
  if (c->Mode == ConnMode::CLIENT_SERVER_MODE) {
    log::Info("PROXY [%s] PCTRL moved to CLIENT_SERVER_MODE %s->%s", id, c->ClientAddr,
              c->ServerAddress);
    if (!OwnLeaf(d.config, own)) {
      d.conn->Close();
      co_return ClientCarry{};
    }
    // The own roles and the served side's policy in one trip to the pool. A policy that cannot
    // be enforced refuses the connection as it would a remote client's.
    const auto [host, port] = SplitClientHostPort(c->ServerAddress);
    auto populate = [&c, own, h = std::string(host), port = PortOf(port)] {
      if (own) c->PopulateClientRoles(own);
      ResolveError why;
      if (h.empty()) return util::Error();
      auto r = c->PopulateServerConfigPolicyInfo(h, port, &why);
      return RefusedByResolution(why) ? r.err : util::Error();
    };
    if (own || !host.empty()) {
      if (util::Error refused = co_await p.Blocking(populate)) {
        log::Warn("PROXY [%s] %s", id, refused);
        d.conn->Close();
        co_return ClientCarry{};
      }
    }
    co_return ClientCarry{std::move(d.conn), {}, true};
  }

  ClientUnrecord unrecord(h, c->ClientAddr, c->ServerAddress);
  if (auto* tls = dynamic_cast<stream::TlsStream*>(d.conn.get())) {
    SSL* ssl = tls->native_handle();
    const uint16_t version = uint16_t(SSL_version(ssl));
    uint16_t cipher = 0;
    if (const SSL_CIPHER* ci = SSL_get_current_cipher(ssl))
      cipher = uint16_t(SSL_CIPHER_get_protocol_id(ci));
    X509* peer = nullptr;
    if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl); chain && sk_X509_num(chain) > 0)
      peer = sk_X509_value(chain, 0);
    if (!OwnLeaf(d.config, own)) own = nullptr;
    // The own roles read memory, on the loop, unless the certificate holds a token.
    if (own && QVNConn::HoldsTokenClaims(*own)) {
      auto roles = [&c, own] {
        c->PopulateClientRoles(own);
        return true;
      };
      co_await p.Blocking(roles);
    } else if (own) {
      c->PopulateClientRoles(own);
    }
    std::string clientID = c->ClientCN;
    if (size_t at = clientID.find("Sorvel Client "); at != std::string::npos)
      clientID.erase(at, std::string("Sorvel Client ").size());
    if (h.callback)
      h.callback->RecordClientConn(unrecord.Key(), version, cipher, own, peer, clientID,
                                   c->ClientName, FirstOU(peer));
    unrecord.tls = true;
  } else if (h.callback) {
    h.callback->RecordClientConnNoTLS(unrecord.Key());
  }
  unrecord.armed = true;
  co_return ClientCarry{std::move(d.conn), std::move(unrecord), false};
}

}  // namespace

asio::awaitable<ClientTLSWait> qvnClientTLSConfig(Proxy& p, std::string id, std::string ip,
                                                  std::string port, bool hostNet,
                                                  safe::ContainerPtr container) {
  auto fail = [](std::string e) { return ClientTLSWait{nullptr, util::Error(std::move(e))}; };
  if (hostNet && !container) co_return fail("nil container with net=host");
  const auto& store = p.services().clients;
  if (!store) co_return fail("no client store");
  std::string cid;
  if (hostNet) {
    auto rl = container->RLocker();
    std::lock_guard lk(rl);
    cid = (*container)->ContainerID;
    log::Info("PROXY [%s] lookup client TLS config: container ID %s %s:%s", id, cid, ip, port);
  } else {
    log::Info("PROXY [%s] lookup client TLS config: %s:%s", id, ip, port);
  }
  auto cfg = hostNet ? store->ContainerConfig(cid) : store->Config(ip);
  if (cfg.err) log::Warn("PROXY [%s] %s", id, cfg.err);
  auto roles = hostNet ? store->ContainerNameRoles(cid) : store->NameRoles(ip);
  const auto& s = p.settings();
  const auto start = std::chrono::steady_clock::now();
  const auto longEnd = start + s.clientLongTimeout;
  const auto defaultEnd = start + s.clientTimeout;
  bool rolesKnown = false;
  // The store answers on thread queues: look at them with a growing pause (1 ms up to 20 ms), so
  // that no thread waits here.
  util::Duration pause = std::chrono::milliseconds(1);
  for (;;) {
    if (cfg.C) {
      const bool closed = cfg.C->closed();
      if (auto v = cfg.C->try_recv()) {
        if (!*v) co_return fail("possible container stop, TLS config has been deleted");
        log::Info("PROXY [%s] RCTRL got TLS config for client %s:%s", id, ip, port);
        co_return ClientTLSWait{*v, {}};
      }
      if (closed) co_return fail("missing client TLS config");
    }
    if (!rolesKnown && roles.C) {
      if (auto v = roles.C->try_recv()) {
        const NameRoleList& l = *v;
        if (l.empty()) co_return fail("container may have stopped, nameRole info has been deleted");
        if (l.size() == 1) co_return fail(util::gofmt("container name %s has no roles", l[0]));
        if (l.size() == 2 && l[1] == "insecure")
          co_return fail(util::gofmt("container name %s has the special insecure role", l[0]));
        log::Info("PROXY [%s] %s:%s is container name %s with roles %v", id, ip, port, l[0],
                  std::vector<std::string>(l.begin() + 1, l.end()));
        rolesKnown = true;
      } else if (roles.C->closed()) {
        // A closed queue never delivers: as good as a list never sent.
        roles.C.reset();
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (!rolesKnown && now >= defaultEnd && defaultEnd <= longEnd)
      co_return fail("no config after default timeout");
    if (now >= longEnd) co_return fail("no config after long timeout");
    co_await PauseFor(pause);
    pause = std::min<util::Duration>(pause * 2, std::chrono::milliseconds(20));
  }
}

// The client path's dial and records run in a frame of their own (ClientSetup), gone before the
// connection is carried: a connection carried to the peer is handed to a CarriedToPeer and this
// returns, so a held connection keeps no frame and no record.
asio::awaitable<void> qvnClientModeHandleConn(Proxy& p, ConnSlot& slot,
                                              const std::shared_ptr<QVNConn>& c,
                                              std::unique_ptr<stream::Stream>& client) {
  const auto& h = c->GetHelper();
  if (!h.callback || !h.dstTrack) {
    log::Error("nil argument");
    co_return;
  }
  const std::string& id = c->ConnectionID;
  log::Info("PROXY [%s] client mode %s->%s", id, c->ClientAddr, c->ServerAddress);
  std::exception_ptr failure;
  try {
    const std::string original = c->ServerAddress;
    h.dstTrack->Incr(original);
    struct Untrack {
      const QvnConnHelpers& h;
      const std::string& addr;
      bool armed = true;
      ~Untrack() {
        if (armed) EndStep([&] { h.dstTrack->Decr(addr); });
      }
    } untrack{h, original};

    ClientCarry k = co_await ClientSetup(p, c);
    if (k.conn && k.sameHost) {
      auto carry = qvnClientServerModeConnection(p, slot, c, client, std::move(k.conn), &original);
      co_await std::move(carry);
      if (!client) {
        // Carried: the carrying counts the destination down at its end.
        untrack.armed = false;
        co_return;
      }
    } else if (k.conn) {
      // From here the carrying owns the destination's count, the link's record and both streams.
      auto held = std::make_shared<CarriedToPeer>(std::move(slot), *c, std::move(k.conn),
                                                  std::move(k.unrecord), original);
      untrack.armed = false;
      c->SetConn(nullptr);
      held->Start(client);
      co_return;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  c->Close();
  c->SetConn(nullptr);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace nk::proxy
