#pragma once

// Splicing: carries bytes both ways between the two ends of a proxied connection, passing each
// end of stream on as a half-close, then closes both. Between two plain TCP sockets the bytes go
// through the kernel with splice(2); where either end is TLS they are copied through a buffer.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "stream/stream.h"

namespace nk::proxy {

struct FuseLimits {
  // How long the second direction may stay open once the first has ended; the half-closes (a
  // TLS close_notify waits for the peer to take it) keep to the same limit.
  std::chrono::steady_clock::duration second_direction = std::chrono::minutes(30);
};

// Carries frontend <-> backend until both directions have ended, or until the second direction
// has had `second_direction` to end; both streams are closed on return (not when one is missing).
// Returns the bytes written by the directions that ended before the close. Runs on the streams'
// executor (one strand for the connection).
boost::asio::awaitable<int64_t> fuse(stream::Stream* frontend, stream::Stream* backend,
                                     FuseLimits limits = {});

// As fuse, for a caller that keeps the streams itself and holds no frame while they are carried:
// `done` is called with the bytes written on the streams' executor once both are closed. The
// streams must outlive that call. A missing stream is logged and `done` called at once. `done` is
// kept as long as the connection is carried, in a block from its associated allocator: without
// one, Asio hands it any block its per-thread cache holds (most often one an earlier socket
// operation left, several times its size); stream::ExactAllocator takes one of its own size.
void StartFuse(stream::Stream* frontend, stream::Stream* backend,
               boost::asio::any_completion_handler<void(int64_t)> done, FuseLimits limits = {});

// One direction: copies src to dst until src ends or a read or write fails; the bytes written.
boost::asio::awaitable<int64_t> copyData(stream::Stream* dst, stream::Stream* src);

// Shuts the write side of a connection as far as its kind allows (TCP write shutdown; TLS
// close_notify once the handshake is complete); the text says what was done, for the log.
boost::asio::awaitable<std::string> tcpCloseWrite(stream::Stream* c);
// The same for the read side (TCP only).
std::string tcpCloseRead(stream::Stream* c);

// The connection's remote or local address as "ip:port"; empty when missing.
std::string RemoteAddr(stream::Stream* c);
std::string LocalAddr(stream::Stream* c);

// The log label of a proxied connection's record: "client->server", or
// "Unknown Client Address->server" without a client address.
std::string QvnLabel(const std::string& client_address, const std::string& server_address);

// A proxied connection's stream as its record hands it to the splice: the stream itself (still
// owned by the connection's task) under the record's label, so that the half-close lines name the
// connection ("CloseWrite QVN TCP connection: " and the label). The label is written from the
// record's addresses when a line wants it; the record outlives this.
class RecordStream final : public stream::Stream {
 public:
  RecordStream(stream::Stream& s, const std::string& client_address,
               const std::string& server_address)
      : s_(s), client_(client_address), server_(server_address) {}
  Kind kind() const override { return Kind::Wrapper; }
  boost::asio::awaitable<stream::IoResult> ReadSome(boost::asio::mutable_buffer b) override {
    return s_.ReadSome(b);
  }
  boost::asio::awaitable<stream::IoResult> ReadSomeNow(boost::asio::mutable_buffer b) override {
    return s_.ReadSomeNow(b);
  }
  boost::asio::awaitable<stream::ErrorCode> WaitReadable() override { return s_.WaitReadable(); }
  bool ReadableIsSocket() override { return s_.ReadableIsSocket(); }
  bool Drained() const override { return s_.Drained(); }
  int WriteOffset() const override { return s_.WriteOffset(); }
  boost::asio::awaitable<stream::IoResult> Write(boost::asio::const_buffer b) override {
    return s_.Write(b);
  }
  stream::ErrorCode Close() override { return s_.Close(); }
  stream::tcp::socket& Socket() override { return s_.Socket(); }
  stream::Stream* Inner() override { return &s_; }
  std::string Label() const override { return QvnLabel(client_, server_); }
  void SetReadDeadline(stream::TimePoint t) override { s_.SetReadDeadline(t); }
  void SetWriteDeadline(stream::TimePoint t) override { s_.SetWriteDeadline(t); }

 private:
  stream::Stream& s_;
  const std::string& client_;
  const std::string& server_;
};

}  // namespace nk::proxy
