#include "parapet/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "util/gofmt.h"

namespace nk::parapet {
namespace {

using Clock = std::chrono::steady_clock;

std::string Errno(std::string_view op, int err) {
  return util::gofmt("%s: %s", op, std::strerror(err));
}

// Milliseconds until the deadline for poll: -1 for none, 0 once passed.
int PollTimeout(Conn::Deadline d) {
  if (d == Conn::Deadline{}) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(d - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Connects a non-blocking socket to one address before the deadline; the descriptor or -1.
util::Result<int> ConnectOne(const addrinfo& ai, Conn::Deadline deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return {-1, util::Error(Errno("socket", errno))};
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return {fd, {}};
  if (errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return {-1, util::Error(Errno("connect", err))};
  }
  pollfd p{fd, POLLOUT, 0};
  int n;
  while ((n = ::poll(&p, 1, PollTimeout(deadline))) < 0 && errno == EINTR) {
  }
  if (n <= 0) {
    ::close(fd);
    return {-1, util::Error(n == 0 ? "connect: i/o timeout" : Errno("poll", errno))};
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
  if (soerr != 0) {
    ::close(fd);
    return {-1, util::Error(Errno("connect", soerr))};
  }
  return {fd, {}};
}

}  // namespace

std::string SSLErrorText(std::string_view fallback) {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

util::Result<std::shared_ptr<Conn>> Conn::Dial(const std::string& address, util::Duration timeout) {
  const Deadline deadline = In(timeout);
  auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return {nullptr, util::Error("dial tcp " + address + ": missing port in address")};
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list)) {
    return {nullptr, util::Error("dial tcp " + address + ": " + ::gai_strerror(rc))};
  }
  util::Error last("dial tcp " + address + ": no address");
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    auto r = ConnectOne(*ai, deadline);
    if (!r.err) {
      ::freeaddrinfo(list);
      int one = 1;
      ::setsockopt(r.value, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {std::make_shared<Conn>(r.value), {}};
    }
    last = util::Error("dial tcp " + address + ": " + r.err.What());
    if (PollTimeout(deadline) == 0) break;
  }
  ::freeaddrinfo(list);
  return {nullptr, last};
}

Conn::Conn(int fd) : fd_(fd) {
  // A peer that goes away while OpenSSL writes must give an error, not end the agent.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  ::close(fd_);
}

void Conn::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);  // wakes a poll in the other task
}

bool Conn::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

util::Error Conn::Wait(Want want, Deadline deadline) {
  pollfd p{fd_, static_cast<short>(want == Want::kWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    int n = ::poll(&p, 1, PollTimeout(deadline));
    if (n > 0) return {};
    if (n == 0) return util::Error(std::string(kTimeoutError));
    if (errno != EINTR) return util::Error(Errno("poll", errno));
  }
}

util::Error Conn::ClientHandshake(SSL_CTX* ctx, util::Duration timeout,
                                  const std::string& serverName) {
  const Deadline deadline = In(timeout);
  {
    std::lock_guard lk(mu_);
    if (closed_ || ssl_) return util::Error("handshake on a closed or secured connection");
    ssl_ = SSL_new(ctx);
    if (!ssl_) return util::Error(SSLErrorText("SSL_new failed"));
    // Records are read straight from the socket, and written through a buffer that Write empties
    // once per call: a large write leaves in a few sends instead of one per record.
    BIO* sock = BIO_new_socket(fd_, BIO_NOCLOSE);
    BIO* out = BIO_new(BIO_f_buffer());
    if (!sock || !out || BIO_set_write_buffer_size(out, kWriteBuffer) != 1 || !BIO_up_ref(sock)) {
      BIO_free(out);
      BIO_free(sock);
      return util::Error(SSLErrorText("setting up the connection's buffers failed"));
    }
    SSL_set_bio(ssl_, sock, BIO_push(out, sock));
    if (!serverName.empty() && (SSL_set_tlsext_host_name(ssl_, serverName.c_str()) != 1 ||
                                SSL_set1_host(ssl_, serverName.c_str()) != 1))
      return util::Error(SSLErrorText("setting the server name failed"));
    SSL_set_connect_state(ssl_);
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  for (;;) {
    Want want;
    {
      std::lock_guard lk(mu_);
      if (closed_) return util::Error("use of closed network connection");
      ERR_clear_error();
      int rc = SSL_do_handshake(ssl_);
      if (rc == 1) return {};
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ) {
        want = Want::kRead;
      } else if (e == SSL_ERROR_WANT_WRITE) {
        want = Want::kWrite;
      } else {
        long vr = SSL_get_verify_result(ssl_);
        if (vr != X509_V_OK) {
          ERR_clear_error();
          return util::Error(
              util::gofmt("certificate verify failed: %s", X509_verify_cert_error_string(vr)));
        }
        if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN)
          return util::Error(SSLErrorText(errno ? Errno("handshake", errno) : "EOF"));
        return util::Error(SSLErrorText("handshake failed"));
      }
    }
    if (auto err = Wait(want, deadline)) return util::Error("handshake: " + err.What());
  }
}

X509* Conn::PeerCertificate() const {
  std::lock_guard lk(mu_);
  return ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr;
}

util::Result<size_t> Conn::Read(char* buf, size_t n) {
  for (;;) {
    Want want = Want::kRead;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {0, util::Error("use of closed network connection")};
      if (!ssl_) {
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return {static_cast<size_t>(got), {}};
        if (errno != EAGAIN && errno != EINTR) return {0, util::Error(Errno("read", errno))};
      } else {
        size_t got = 0;
        ERR_clear_error();
        if (SSL_read_ex(ssl_, buf, n, &got) == 1) return {got, {}};
        switch (int e = SSL_get_error(ssl_, 0)) {
          case SSL_ERROR_WANT_READ:
            break;
          case SSL_ERROR_WANT_WRITE:
            want = Want::kWrite;
            break;
          case SSL_ERROR_ZERO_RETURN:
            return {0, {}};
          default:
            (void)e;
            return {0, util::Error(SSLErrorText("unexpected EOF"))};
        }
      }
    }
    if (auto err = Wait(want, Load(readDeadline_))) return {0, err};
  }
}

util::Error Conn::Write(std::string_view bytes) {
  size_t written = 0;
  return Write(bytes, written);
}

util::Error Conn::Write(std::string_view bytes, size_t& written) {
  written = 0;
  while (!bytes.empty()) {
    Want want = Want::kWrite;
    {
      std::lock_guard lk(mu_);
      if (closed_) return util::Error("use of closed network connection");
      if (!ssl_) {
        ssize_t put = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put >= 0) {
          bytes.remove_prefix(static_cast<size_t>(put));
          written += static_cast<size_t>(put);
          continue;
        }
        if (errno != EAGAIN && errno != EINTR) return util::Error(Errno("write", errno));
      } else {
        size_t put = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put) == 1) {
          bytes.remove_prefix(put);
          written += put;
          continue;
        }
        int e = SSL_get_error(ssl_, 0);
        if (e == SSL_ERROR_WANT_READ) {
          want = Want::kRead;
        } else if (e != SSL_ERROR_WANT_WRITE) {
          return util::Error(
              SSLErrorText(e == SSL_ERROR_SYSCALL ? Errno("write", errno) : "write failed"));
        }
      }
    }
    if (auto err = Wait(want, Load(writeDeadline_))) return err;
  }
  // Everything went into records: what the buffer still holds goes out before Write returns. When
  // that fails, how much of the bytes reached the socket is not known: none is claimed.
  for (;;) {
    Want want = Want::kNone;
    util::Error err;
    {
      std::lock_guard lk(mu_);
      if (!ssl_) return {};
      err = closed_ ? util::Error("use of closed network connection") : FlushLocked(want);
      if (!err && want == Want::kNone) return {};
    }
    if (!err) err = Wait(want, Load(writeDeadline_));
    if (err) {
      written = 0;
      return err;
    }
  }
}

util::Error Conn::FlushLocked(Want& want) {
  BIO* out = SSL_get_wbio(ssl_);
  want = Want::kNone;
  if (!out || BIO_wpending(out) == 0) return {};
  errno = 0;
  if (BIO_flush(out) == 1) return {};
  if (!BIO_should_retry(out)) return util::Error(Errno("write", errno ? errno : EPIPE));
  want = BIO_should_read(out) ? Want::kRead : Want::kWrite;
  return {};
}

}  // namespace nk::parapet
