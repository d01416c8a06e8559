#pragma once
// Health-check probes of a service: HTTP(S) requests for a fixed path with a known user agent from
// known addresses, carrying no workload certificate. When the policy does not authorise a
// connection the server path asks here whether it is such a probe. Under an enforcing policy the
// probe is served here (only its path reaches the backend); under a permissive one its first
// bytes are peeked at, to skip the unauthorised-access event, and then replayed.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "l7parsers/seams.h"
#include "proxy/conn.h"
#include "proxy/events.h"
#include "stream/stream.h"

namespace nk::proxy {

// Whether the IP is one of the entries: an address equal to it, or a network holding it. Entries
// that do not parse are skipped; an empty or unreadable IP matches nothing.
bool AddrContainedInList(const std::string& ip, const std::vector<std::string>& list);

// A stream that first hands back bytes already read from the stream it wraps.
class PeekedStream final : public stream::Stream {
 public:
  PeekedStream(std::unique_ptr<stream::Stream> inner, std::vector<uint8_t> bytes)
      : inner_(std::move(inner)), bytes_(std::move(bytes)) {}
  Kind kind() const override { return Kind::Wrapper; }
  boost::asio::awaitable<stream::IoResult> ReadSome(boost::asio::mutable_buffer b) override;
  boost::asio::awaitable<stream::IoResult> Write(boost::asio::const_buffer b) override {
    return inner_->Write(b);
  }
  stream::ErrorCode Close() override { return inner_->Close(); }
  stream::tcp::socket& Socket() override { return inner_->Socket(); }
  stream::Stream* Inner() override { return inner_.get(); }
  void SetReadDeadline(stream::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(stream::TimePoint t) override { inner_->SetWriteDeadline(t); }
  // Bytes not replayed yet. A splice reaches past this wrapper to the socket: it must take these
  // first.
  size_t Pending() const { return bytes_.size() - pos_; }

 private:
  std::unique_ptr<stream::Stream> inner_;
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

inline constexpr auto kProbePeekTime = std::chrono::seconds(1);

// Under a permissive policy: peeks (up to 1 s, 4 to 1,024 bytes) for the health check's path and
// user agent. `conn` is replaced by a stream that replays what was read, whatever the answer.
boost::asio::awaitable<bool> isPermissiveHealthCheck(const QVNConn& c,
                                                     std::unique_ptr<stream::Stream>& conn);

// What serving a probe under an enforcing policy needs: the HTTP layer's view of the connection,
// its path server, the record's backend dialler and the access events with their queue.
struct ProbeServing {
  l7parsers::QVNConn& view;
  l7parsers::PathServer& paths;
  l7parsers::Dialer& dialer;
  std::shared_ptr<AccessEvents> events;
  EventQueue eventChan;
};

// Under an enforcing policy: serves the connection as a probe when the health check's https flag
// equals `https` and the client is an accepted source. True when at least one request was
// forwarded and none refused.
boost::asio::awaitable<bool> isHealthCheck(std::shared_ptr<QVNConn> c, bool https,
                                           ProbeServing s);
// The same with the health check's own https flag (the same-host path); false without one.
boost::asio::awaitable<bool> isHealthCheckHTTPHTTPS(std::shared_ptr<QVNConn> c, ProbeServing s);

}  // namespace nk::proxy
