#pragma once
// One connection to the controller: TCP, then TLS, read by one task and written by another at
// the same time. The socket is non-blocking; every call into OpenSSL is made under one mutex and
// never waits, and the waiting is done by poll without the mutex, so the reader and the writer
// never use the SSL object at once. Each direction has a deadline as Go's connections do. TLS
// records are written into a buffer in front of the socket, in the order OpenSSL makes them
// whichever task makes them, and a Write returns once the buffer is empty again.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "parapet/wire.h"
#include "util/duration.h"
#include "util/error.h"

namespace nk::parapet {

// The text of the error a read or write gets once its deadline has passed.
inline constexpr std::string_view kTimeoutError = "i/o timeout";

class Conn : public ByteReader, public ByteWriter {
 public:
  using Deadline = std::chrono::steady_clock::time_point;  // the epoch means none

  // Opens a TCP connection to "host:port" (a name is looked up) within `timeout`.
  static util::Result<std::shared_ptr<Conn>> Dial(const std::string& address,
                                                  util::Duration timeout);
  // Takes over a connected socket.
  explicit Conn(int fd);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a TLS client handshake over the connection with ctx, within `timeout`. From then on reads
  // and writes go through TLS. A server name, when given, is sent and the peer's certificate must
  // be valid for it (the mutually authenticated mode); without one neither happens.
  util::Error ClientHandshake(SSL_CTX* ctx, util::Duration timeout,
                              const std::string& serverName = "");
  // The certificate the peer presented (null before a handshake or when it presented none).
  X509* PeerCertificate() const;

  // Reads at most n bytes; 0 without error is the end of the stream.
  util::Result<size_t> Read(char* buf, size_t n) override;
  // Writes all of bytes.
  util::Error Write(std::string_view bytes) override;
  // The same, saying how many were written when it fails part way.
  util::Error Write(std::string_view bytes, size_t& written);

  void SetReadDeadline(Deadline d) { readDeadline_.store(d.time_since_epoch().count()); }
  void SetWriteDeadline(Deadline d) { writeDeadline_.store(d.time_since_epoch().count()); }
  static Deadline In(util::Duration d) { return std::chrono::steady_clock::now() + d; }

  // Ends the connection: a read or write waiting in the other task fails at once, later calls
  // fail. The descriptor is released when the last holder drops the connection.
  void Close();
  bool Closed() const;

 private:
  enum class Want { kNone, kRead, kWrite };
  // Waits until the socket is ready for `want` or the deadline passes (the error then).
  util::Error Wait(Want want, Deadline deadline);
  // Sends what the write buffer holds; `want` says what to wait for when the socket cannot take
  // it all now (kNone once it is empty). Called with mu_ held.
  util::Error FlushLocked(Want& want);

  // Records written and not yet sent, at most: a chunk of messages leaves in a few sends.
  static constexpr long kWriteBuffer = 256 * 1024;
  static Deadline Load(const std::atomic<int64_t>& d) {
    return Deadline(Deadline::duration(d.load()));
  }

  const int fd_;
  mutable std::mutex mu_;
  SSL* ssl_ = nullptr;   // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  std::atomic<int64_t> readDeadline_{0};
  std::atomic<int64_t> writeDeadline_{0};
};

// The OpenSSL error queue of the calling thread as one text (and emptied), or `fallback`.
std::string SSLErrorText(std::string_view fallback);

}  // namespace nk::parapet
