#include "proxy/healthprobe.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cctype>
#include <charconv>
#include <cstring>

#include "log/log.h"
#include "util/gofmt.h"

namespace nk::proxy {

namespace {

namespace asio = boost::asio;

struct ProbeIP {
  int family = 0;
  unsigned char bytes[16] = {};
};

bool ReadIP(const std::string& s, ProbeIP& ip) {
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) return ip.family = AF_INET, true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) return ip.family = AF_INET6, true;
  return false;
}

std::string IPText(const ProbeIP& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  return inet_ntop(ip.family, ip.bytes, buf, sizeof buf) ? buf : "";
}

// The host of "host:port" or "[v6]:port"; false when it does not split.
bool ProbeHost(const std::string& hp, std::string& host) {
  if (hp.starts_with("[")) {
    const size_t end = hp.find("]:");
    if (end == std::string::npos) return false;
    host = hp.substr(1, end - 1);
    return true;
  }
  const size_t colon = hp.rfind(':');
  if (colon == std::string::npos || hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  return true;
}

bool InNetwork(const std::string& cidr, const ProbeIP& ip) {
  const size_t slash = cidr.find('/');
  ProbeIP net;
  if (!ReadIP(cidr.substr(0, slash), net) || net.family != ip.family) return false;
  const int bits = net.family == AF_INET ? 32 : 128;
  int len = -1;
  const char* b = cidr.data() + slash + 1;
  const char* e = cidr.data() + cidr.size();
  auto [p, ec] = std::from_chars(b, e, len);
  if (ec != std::errc() || p != e || b == e || len < 0 || len > bits) return false;
  for (int i = 0; i < len; i++) {
    const unsigned char m = 0x80 >> (i % 8);
    if ((net.bytes[i / 8] & m) != (ip.bytes[i / 8] & m)) return false;
  }
  return true;
}

std::string LowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

bool AddrContainedInList(const std::string& ip, const std::vector<std::string>& list) {
  ProbeIP a;
  if (ip.empty() || !ReadIP(ip, a)) return false;
  const std::string text = IPText(a);
  for (const std::string& e : list) {
    if (e.find('/') == std::string::npos ? e == text : InNetwork(e, a)) return true;
  }
  return false;
}

asio::awaitable<stream::IoResult> PeekedStream::ReadSome(asio::mutable_buffer b) {
  if (pos_ < bytes_.size()) {
    const size_t n = asio::buffer_copy(b, asio::buffer(bytes_) + pos_);
    pos_ += n;
    if (pos_ == bytes_.size()) bytes_ = {}, pos_ = 0;
    co_return stream::IoResult{{}, n};
  }
  co_return co_await inner_->ReadSome(b);
}

asio::awaitable<bool> isPermissiveHealthCheck(const QVNConn& c,
                                              std::unique_ptr<stream::Stream>& conn) {
  const auto hc = c.HTTPHealthCheck();
  if (!hc || c.ClientAddr.empty() || !conn) co_return false;
  const std::string& cl = c.ClientAddr;
  const std::string& sv = c.ServerAddress;
  std::string host;
  if (!ProbeHost(cl, host)) {
    log::Error("PROXY [%s] address %s: missing port in address", c.ConnectionID, cl);
    co_return false;
  }
  if (!hc->FromAddress.empty() && !AddrContainedInList(host, hc->FromAddress)) {
    log::Info("Not health check FromAddress: %s->%s", cl, sv);
    co_return false;
  }
  std::vector<uint8_t> buf(1024);
  size_t n = 0;
  bool failed = false;
  conn->SetReadDeadline(stream::Clock::now() + kProbePeekTime);
  while (n < 4) {
    auto r = co_await conn->ReadSome(asio::buffer(buf.data() + n, buf.size() - n));
    n += r.n;
    if (!r.ec) continue;
    if (r.ec == asio::error::timed_out) {
      log::Info("PROXY Read timed out %s->%s", cl, sv);
    } else if (r.ec != asio::error::eof) {
      log::Info("PROXY error %s->%s: %s", cl, sv, r.ec.message());
      failed = true;
    }
    break;
  }
  conn->SetReadDeadline({});
  buf.resize(n);
  const std::string seen(buf.begin(), buf.end());
  conn = std::make_unique<PeekedStream>(std::move(conn), std::move(buf));
  if (failed) co_return false;
  if (seen.find(hc->Path) == std::string::npos) {
    log::Info("No %s: %s->%s", hc->Path, cl, sv);
    co_return false;
  }
  if (!hc->UserAgent.empty() && LowerCase(seen).find(LowerCase(hc->UserAgent)) == std::string::npos) {
    log::Info("No UserAgent: %s: %s->%s", hc->UserAgent, cl, sv);
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> isHealthCheck(std::shared_ptr<QVNConn> c, bool https, ProbeServing s) {
  if (!c) co_return false;
  const auto hc = c->HTTPHealthCheck();
  if (!hc || hc->HTTPS != https || c->ClientAddr.empty()) co_return false;
  std::string host;
  if (!ProbeHost(c->ClientAddr, host)) co_return false;
  if (!hc->FromAddress.empty() && !AddrContainedInList(host, hc->FromAddress)) co_return false;
  AuthHandler handler(c, s.eventChan, s.events, false, true);
  // Arguments as locals: g++ 12 miscompiles some temporaries inside a co_await expression.
  std::vector<std::string> paths{hc->Path};
  std::string prefix = util::gofmt("%s->%s", c->ClientAddr, c->ServerAddress);
  auto r = co_await s.paths.HandlePaths(s.view, std::move(paths), hc->UserAgent, s.dialer, handler,
                                        std::move(prefix));
  co_return r.refused_path.empty() && r.forwarded > 0;
}

asio::awaitable<bool> isHealthCheckHTTPHTTPS(std::shared_ptr<QVNConn> c, ProbeServing s) {
  const auto hc = c ? c->HTTPHealthCheck() : nullptr;
  if (!hc) co_return false;
  co_return co_await isHealthCheck(std::move(c), hc->HTTPS, s);
}

}  // namespace nk::proxy
