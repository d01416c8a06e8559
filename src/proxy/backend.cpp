// The proxy's own connection to a local service's backend: from the client's own address with
// address transparency, else a plain dial; then backend TLS when the service asks for it.

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cmath>
#include <optional>

#include "log/log.h"
#include "proxy/entry.h"
#include "util/gofmt.h"

namespace nk::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using DialResult = util::Result<std::unique_ptr<stream::Stream>>;

namespace {

DialResult DialFail(std::string e) { return {nullptr, util::Error(std::move(e))}; }

std::string DialTarget(const QVNConn& c) {
  return !c.ServerBackAddress().empty() && c.ServerBackAddress() != c.ServerAddress
             ? c.ServerBackAddress()
             : c.ServerAddress;
}

std::pair<std::string, std::string> SplitHostPort(const std::string& a) {
  const size_t colon = a.rfind(':');
  if (colon == std::string::npos) return {a, ""};
  std::string host = a.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return {host, a.substr(colon + 1)};
}

// An IPv4 literal with a numeric port, the usual target, needs no resolver (which would hand the
// connection to the resolver's own thread and back); a name goes to the resolver.
std::optional<tcp::endpoint> LiteralEndpoint(const std::string& host, const std::string& port) {
  in_addr ip{};
  uint16_t n = 0;
  const char* end = port.data() + port.size();
  auto [p, ec] = std::from_chars(port.data(), end, n);
  if (port.empty() || ec != std::errc() || p != end || inet_pton(AF_INET, host.c_str(), &ip) != 1)
    return std::nullopt;
  return tcp::endpoint(asio::ip::address_v4(ntohl(ip.s_addr)), n);
}

asio::awaitable<util::Result<tcp::endpoint>> Resolve(const std::string& target) {
  auto [host, port] = SplitHostPort(target);
  if (auto ep = LiteralEndpoint(host, port)) co_return util::Result<tcp::endpoint>{*ep, {}};
  tcp::resolver r(co_await asio::this_coro::executor);
  auto [ec, eps] =
      co_await r.async_resolve(tcp::v4(), host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return util::Result<tcp::endpoint>{{}, util::Error(ec.message())};
  if (eps.empty()) co_return util::Result<tcp::endpoint>{{}, util::Error("no address for " + host)};
  co_return util::Result<tcp::endpoint>{eps.begin()->endpoint(), {}};
}

std::string Errno() { return std::strerror(errno); }

// Resolves the target and connects the open socket (non-blocking, as stream::Connect wants it) to
// it within `limit`, which covers both: at the limit the socket is closed, which ends the connect.
struct Connected {
  util::Result<tcp::endpoint> ep;
  boost::system::error_code ec;
  bool timedOut = false;
};
asio::awaitable<Connected> ConnectWithin(tcp::socket& s, const std::string& target,
                                         util::Duration limit) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  Connected r;
  timer.async_wait([&s, &r](const boost::system::error_code& ec) {
    if (ec) return;  // taken off once the connect ended: the frame it points into may be gone
    r.timedOut = true;
    boost::system::error_code ignored;
    s.close(ignored);
  });
  r.ep = co_await Resolve(target);
  if (!r.ep.err && !r.timedOut) r.ec = co_await stream::Connect(s, r.ep.value);
  // Ran out in the turn the connect ended: the timer's handler is queued, and points into this
  // frame; it runs first.
  if (!r.timedOut && timer.cancel() == 0) co_await asio::post(ex, asio::use_awaitable);
  co_return r;
}

asio::awaitable<DialResult> qvnDialServerBackendNonTrans(Proxy& p, QVNConn& c) {
  const std::string target = DialTarget(c);
  if (target != c.ServerAddress)
    log::Info("PROXY [%s] service spec %s says to forward to %s instead of %s", c.ConnectionID,
              c.ServiceID, target, c.ServerAddress);
  else
    log::Info("PROXY [%s] service spec %s says to forward to %s", c.ConnectionID, c.ServiceID,
              c.ServerAddress);
  tcp::socket s(co_await asio::this_coro::executor);
  if (auto ec = stream::OpenNonBlocking(s))
    co_return DialFail("dial tcp " + target + ": " + ec.message());
  const Connected r = co_await ConnectWithin(s, target, p.settings().plainDial);
  if (r.timedOut) co_return DialFail("dial tcp " + target + ": i/o timeout");
  if (r.ep.err) co_return DialFail("dial tcp " + target + ": " + r.ep.err.What());
  if (r.ec) co_return DialFail("dial tcp " + target + ": " + r.ec.message());
  const int fd = s.native_handle();
  const int one = 1;
  int period = 15;
  if (p.settings().keepAlive)
    period = int(std::ceil(std::chrono::duration<double>(p.settings().keepInterval).count()));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  setNoDelay(s.native_handle());
  stream::Endpoints known{{}, r.ep.value};
  co_return DialResult{std::make_unique<stream::TcpStream>(std::move(s), std::move(known)), {}};
}

}  // namespace

asio::awaitable<DialResult> qvnDialServerBackend(Proxy& p, QVNConn& c) {
  if (!p.settings().addressTransparency) co_return co_await qvnDialServerBackendNonTrans(p, c);
  const std::string& id = c.ConnectionID;
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  if (auto ec = stream::OpenNonBlocking(s)) co_return DialFail("socket failed: " + ec.message());
  const int fd = s.native_handle();
  setTCPKeepalive(fd, p.settings());
  const int one = 1;
  const uint32_t mark = kTransparentMark;
  if (::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) != 0)
    co_return DialFail("failed Setsockopt IP_TRANSPARENT: " + Errno());
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    co_return DialFail("failed Setsockopt SO_MARK: " + Errno());
  auto [host, port] = SplitHostPort(c.ClientAddr);
  in_addr ip{};
  if (inet_pton(AF_INET, host.c_str(), &ip) != 1)
    co_return DialFail("failed first Bind: address " + c.ClientAddr + " is not IPv4");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = ip;
  local.sin_port = htons(uint16_t(std::atoi(port.c_str())));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    if (errno != EADDRINUSE) co_return DialFail("failed first Bind: " + Errno());
    local.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      co_return DialFail("failed second Bind: " + Errno());
  }
  // Bound to a port it named, the socket has the address it was given; only a port the system
  // chose (after EADDRINUSE) is asked for.
  sockaddr_in bound = local;
  if (local.sin_port == 0) {
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0)
      co_return DialFail("failed Getsockname: " + Errno());
  }
  const auto* b = reinterpret_cast<const uint8_t*>(&bound.sin_addr);
  log::Info("PROXY [%s] bound to TCP4 %v port %d for client %s", id,
            std::vector<int>{b[0], b[1], b[2], b[3]}, int(ntohs(bound.sin_port)), c.ClientAddr);
  if (bound.sin_port == 0) {
    log::Warn("PROXY [%s] failed to determine local bind port for %s", id, c.ClientAddr);
    co_return DialFail("no local bind port found for " + c.ClientAddr);
  }
  const std::string target = DialTarget(c);
  if (target != c.ServerAddress)
    log::Info("PROXY [%s] service ID %s says to forward to %s instead of %s", id, c.ServiceID,
              target, c.ServerAddress);
  else
    log::Info("PROXY [%s] service ID %s says to forward to %s", id, c.ServiceID, c.ServerAddress);
  // Bounded like the plain dial: left to the system, a silent backend holds the connection for
  // the SYN retries (over two minutes).
  const Connected r = co_await ConnectWithin(s, target, p.settings().plainDial);
  if (r.timedOut) co_return DialFail("failed Connect: i/o timeout");
  if (r.ep.err) co_return DialFail("failed net.ResolveTCPAddr: " + r.ep.err.What());
  if (r.ec) co_return DialFail("failed Connect: " + r.ec.message());
  // Bound to an address and port of its own, the socket's two addresses are known here.
  stream::Endpoints known{bound, r.ep.value};
  log::Info("PROXY [%s] connected to backend %s for %s", id, stream::EndpointText(r.ep.value),
            c.ClientAddr);
  setNoDelay(s.native_handle());
  co_return DialResult{std::make_unique<stream::TcpStream>(std::move(s), std::move(known)), {}};
}

asio::awaitable<DialResult> possiblyEncryptBackend(Proxy& p, QVNConn& c, stream::Stream* backend) {
  if (!backend) co_return DialFail("backend is nil");
  const ServiceSpecPtr spec = c.SvcInfo();
  if (!spec || !spec->Backend || !spec->Backend->Target.TLS) co_return DialResult{};
  const BackendTarget& t = spec->Backend->Target;
  // The agent's own certificate and pool as they are now: a context made from older ones is
  // made again.
  const auto& clients = p.services().clients;
  BackendTLS::Trust trust = BackendTLS::Trust::Insecure;
  CertPool pool;
  if (!t.TLSInsecure) {
    pool = t.ClientCertificate && clients ? clients->NodekeepCertPool() : nullptr;
    if (t.ClientCertificate && !pool)
      log::Warn("PROXY [%s] CCTRL nodekeep cert pool is empty", c.ConnectionID);
    trust = pool ? BackendTLS::Trust::AgentPool : BackendTLS::Trust::SystemRoots;
  }
  auto ctx =
      p.backendTLS().Context(trust, clients ? clients->NodekeepClientConfig() : nullptr, pool);
  const std::string bl = stream::LocalAddress(backend), br = stream::RemoteAddress(backend);
  if (!ctx)
    co_return DialFail(util::gofmt("failed TLS handshake %s->%s for %s->%s: %s", bl, br,
                                   c.ClientAddr, c.ServerAddress, "no TLS client context"));
  auto tls = std::make_unique<stream::TlsStream>(stream::ReplaySocket(std::move(backend->Socket())),
                                                 ctx, stream::TlsStream::Role::client,
                                                 stream::Endpoints{bl, br});
  SSL* ssl = tls->native_handle();
  if (const std::string& name = c.BackendServerName(); !name.empty()) {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!t.TLSInsecure) SSL_set1_host(ssl, name.c_str());
  }
  tls->SetDeadline(stream::Clock::now() + p.settings().backendHandshake);
  if (auto ec = co_await tls->Handshake()) {
    tls->Close();
    co_return DialFail(util::gofmt("failed TLS handshake %s->%s for %s->%s: %s", bl, br,
                                   c.ClientAddr, c.ServerAddress, ec.message()));
  }
  tls->SetDeadline({});
  log::Info("PROXY [%s] backend TLS handshake succeeded %s->%s for %s->%s, SNI='%s'",
            c.ConnectionID, bl, br, c.ClientAddr, c.ServerAddress, c.BackendServerName());
  co_return DialResult{std::move(tls), {}};
}

// ---- Policy routing for transparent sockets

util::Error EnsureTransparentRouting() {
  std::unique_ptr<nl_sock, decltype(&nl_socket_free)> sk(nl_socket_alloc(), nl_socket_free);
  if (!sk) return util::Error("netlink socket: out of memory");
  if (int e = nl_connect(sk.get(), NETLINK_ROUTE); e < 0)
    return util::Error(std::string("netlink connect: ") + nl_geterror(e));
  nl_cache* rules = nullptr;
  if (int e = rtnl_rule_alloc_cache(sk.get(), AF_INET, &rules); e < 0)
    return util::Error(std::string("netlink rules: ") + nl_geterror(e));
  bool haveRule = false;
  for (nl_object* o = nl_cache_get_first(rules); o; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_rule*>(o);
    if (rtnl_rule_get_mark(r) == kTransparentMark && rtnl_rule_get_mask(r) == kTransparentMark &&
        rtnl_rule_get_table(r) == kTransparentTable)
      haveRule = true;
  }
  nl_cache_free(rules);
  if (!haveRule) {
    std::unique_ptr<rtnl_rule, decltype(&rtnl_rule_put)> r(rtnl_rule_alloc(), rtnl_rule_put);
    rtnl_rule_set_family(r.get(), AF_INET);
    rtnl_rule_set_mark(r.get(), kTransparentMark);
    rtnl_rule_set_mask(r.get(), kTransparentMark);
    rtnl_rule_set_table(r.get(), kTransparentTable);
    rtnl_rule_set_action(r.get(), FR_ACT_TO_TBL);
    if (int e = rtnl_rule_add(sk.get(), r.get(), NLM_F_CREATE); e < 0)
      return util::Error(std::string("adding the fwmark rule: ") + nl_geterror(e));
    log::Info("PROXY added the policy rule for fwmark 0x%x to table %d", kTransparentMark,
              kTransparentTable);
  }
  const unsigned lo = if_nametoindex("lo");
  if (lo == 0) return util::Error("no loopback interface");
  std::unique_ptr<rtnl_route, decltype(&rtnl_route_put)> rt(rtnl_route_alloc(), rtnl_route_put);
  nl_addr* dst = nullptr;
  nl_addr_parse("0.0.0.0/0", AF_INET, &dst);
  rtnl_route_set_family(rt.get(), AF_INET);
  rtnl_route_set_table(rt.get(), kTransparentTable);
  rtnl_route_set_type(rt.get(), RTN_LOCAL);
  rtnl_route_set_scope(rt.get(), RT_SCOPE_HOST);
  rtnl_route_set_dst(rt.get(), dst);
  nl_addr_put(dst);
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  rtnl_route_nh_set_ifindex(nh, int(lo));
  rtnl_route_add_nexthop(rt.get(), nh);
  // NLM_F_EXCL: an existing route is left as it is.
  int e = rtnl_route_add(sk.get(), rt.get(), NLM_F_CREATE | NLM_F_EXCL);
  if (e < 0 && e != -NLE_EXIST)
    return util::Error(std::string("adding the local route: ") + nl_geterror(e));
  if (e == 0) log::Info("PROXY added the local default route of table %d", kTransparentTable);
  return {};
}

}  // namespace nk::proxy
