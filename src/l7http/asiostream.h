#pragma once

// A data-plane stream seen as an Asio stream, so Beast's HTTP reader and writer and its websocket
// stream run over a proxied connection of any kind (plain, replaying, TLS). Bytes already read
// from the connection can be handed back first. Not a public interface of the package.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "stream/stream.h"

namespace nk::l7http {

class AsioStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  AsioStream(stream::Stream& s, executor_type ex, std::vector<uint8_t> replay = {})
      : s_(&s), ex_(std::move(ex)), replay_(std::move(replay)) {}

  executor_type get_executor() const { return ex_; }
  stream::Stream& inner() { return *s_; }

  // The plain TCP socket under the stream, for writes made at once; none for other kinds.
  stream::tcp::socket* direct_socket() const {
    return s_->kind() == stream::Stream::Kind::Tcp ? &s_->Socket() : nullptr;
  }

  // While set, reads fail at once with operation_aborted (a read deadline has passed).
  void set_expired(bool e) { expired_ = e; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(stream::ErrorCode, size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          boost::asio::mutable_buffer first = firstNonEmpty(b);
          if (!expired_ && pos_ >= replay_.size() && first.size() > 0) {
            if (auto* tcp = directTcp())
              return tcp->Socket().async_read_some(first, std::move(handler));
            if (auto* tls = directTls())
              return tls->ssl().async_read_some(first, std::move(handler));
          }
          readOther(first, Handler(std::move(handler)));
        },
        token, b);
  }

  // A sequence of several buffers (Beast's header lines, chunk framing) goes out as one write of
  // up to 64 KiB, copied together, rather than as one system call per piece.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(stream::ErrorCode, size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          boost::asio::const_buffer out = gather(b);
          if (out.size() > 0) {
            if (auto* tcp = directTcp())
              return tcp->Socket().async_write_some(out, std::move(handler));
            if (auto* tls = directTls())
              return tls->ssl().async_write_some(out, std::move(handler));
          }
          writeOther(out, Handler(std::move(handler)));
        },
        token, b);
  }

 private:
  // Every reader and writer of Beast's (HTTP, websocket) is a handler type of its own. The paths
  // off the hot one (an expired read, replayed bytes, an empty write, a stream driven through its
  // coroutines) take them type-erased and are compiled once, in asiostream.cpp.
  using Handler = boost::asio::any_completion_handler<void(stream::ErrorCode, size_t)>;
  void readOther(boost::asio::mutable_buffer first, Handler h);
  void writeOther(boost::asio::const_buffer out, Handler h);

  // Plain TCP and established TLS streams are driven through their Asio objects directly: a
  // coroutine per read or write costs more than the system call. The layer keeps its own read
  // deadlines (see ReadWatch) and sets no stream deadline, so nothing is bypassed.
  stream::TcpStream* directTcp() const {
    if (s_->kind() != stream::Stream::Kind::Tcp) return nullptr;
    auto* t = static_cast<stream::TcpStream*>(s_);
    return t->AtEof() ? nullptr : t;
  }
  stream::TlsStream* directTls() const {
    if (s_->kind() != stream::Stream::Kind::Tls) return nullptr;
    auto* t = static_cast<stream::TlsStream*>(s_);
    return t->HandshakeComplete() ? t : nullptr;
  }

  template <class Buffers>
  static auto firstNonEmpty(const Buffers& bs) {
    using B = std::conditional_t<
        std::is_convertible_v<decltype(*boost::asio::buffer_sequence_begin(bs)),
                              boost::asio::mutable_buffer>,
        boost::asio::mutable_buffer, boost::asio::const_buffer>;
    for (auto it = boost::asio::buffer_sequence_begin(bs); it != boost::asio::buffer_sequence_end(bs);
         ++it) {
      B b(*it);
      if (b.size() > 0) return b;
    }
    return B();
  }

  template <class ConstBuffers>
  boost::asio::const_buffer gather(const ConstBuffers& bs) {
    static constexpr size_t kGather = 64 << 10;
    size_t pieces = 0;
    boost::asio::const_buffer only;
    for (auto it = boost::asio::buffer_sequence_begin(bs); it != boost::asio::buffer_sequence_end(bs);
         ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (++pieces == 1) only = b;
    }
    if (pieces <= 1) return only;
    wbuf_.resize(std::min(kGather, boost::asio::buffer_size(bs)));
    size_t n = boost::asio::buffer_copy(boost::asio::buffer(wbuf_), bs);
    return boost::asio::const_buffer(wbuf_.data(), n);
  }

  stream::Stream* s_;
  executor_type ex_;
  std::vector<uint8_t> wbuf_;  // the gathered pieces of the write in progress
  std::vector<uint8_t> replay_;
  size_t pos_ = 0;
  bool expired_ = false;
};

// Closing the websocket stream's connection (on a time-out or a failed handshake).
inline void beast_close_socket(AsioStream& s) { s.inner().Close(); }

// The websocket stream's teardown: the relay closes the connection itself.
inline void teardown(boost::beast::role_type, AsioStream& s, boost::system::error_code& ec) {
  ec = s.inner().Close();
}

template <class Handler>
void async_teardown(boost::beast::role_type, AsioStream& s, Handler&& handler) {
  auto ec = s.inner().Close();
  boost::asio::post(s.get_executor(),
                    [h = std::forward<Handler>(handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace nk::l7http
