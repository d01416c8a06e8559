#pragma once

// The ClientHello peek: whether a client opens with a TLS ClientHello, learnt from at most its
// first 11 bytes, which are then handed back in order to whoever reads the connection next.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "stream/stream.h"
#include "util/error.h"

namespace nk::peek {

// The replaying connection: a plain client's peeked bytes, then the rest of its stream.
using Conn = stream::ReplayStream;

// The bytes a ClientHello decision needs: the record header and the start of the handshake.
constexpr size_t kPeekBytes = 11;

// Whether the peeked bytes open a TLS ClientHello that offers TLS 1.0, 1.2 or 1.3: exactly 11
// bytes, record type handshake, record version 3.1-3.3, handshake type ClientHello, client
// version 3.1 or 3.3.
bool IsClientHello(std::span<const uint8_t> b);

struct Limits {
  std::chrono::steady_clock::duration first = std::chrono::seconds(10);  // for the first byte
  std::chrono::steady_clock::duration rest = std::chrono::seconds(1);    // for the other ten
};

struct Result {
  enum class Kind {
    Unwrapped,  // the client sent nothing in time: the connection as it came
    Plain,      // a stream::ReplayStream (a peek::Conn) that replays the peeked bytes
    Tls,        // a server-side stream::TlsStream over the replayed bytes, handshake not started
  };
  std::unique_ptr<stream::Stream> conn;  // none on error
  Kind kind = Kind::Unwrapped;
  util::Error err;
};

// Peeks at the first bytes of an accepted connection and hands it back as the kind of connection
// those bytes call for. A read error ends the peek with no connection (the connection is closed);
// a time-out never does.
boost::asio::awaitable<Result> ClientHello(std::unique_ptr<stream::TcpStream> c,
                                           std::shared_ptr<boost::asio::ssl::context> cfg,
                                           Limits limits = {});

}  // namespace nk::peek
