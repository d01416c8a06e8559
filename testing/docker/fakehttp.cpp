#include "testing/docker/fakehttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace nk::testdocker {
namespace {

std::string StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

bool FakeConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void FakeConn::Respond(int status, std::string_view body) {
  Write("HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
        "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
  Write(body);
}

void FakeConn::StartChunked(int status) {
  Write("HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
        "\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
}

bool FakeConn::Chunk(std::string_view data) {
  if (data.empty()) return true;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return Write(size) && Write(data) && Write("\r\n");
}

void FakeConn::EndChunked() { Write("0\r\n\r\n"); }

bool FakeConn::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(server_.mu_);
  return !server_.cv_.wait_for(lk, d, [&] { return server_.stopping_.load(); });
}

FakeHTTPServer::FakeHTTPServer(int listen_fd, std::string address, std::string unix_path)
    : listen_fd_(listen_fd), address_(std::move(address)), unix_path_(std::move(unix_path)) {
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

std::unique_ptr<FakeHTTPServer> FakeHTTPServer::ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 64) != 0) {
    throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
  }
  return std::unique_ptr<FakeHTTPServer>(new FakeHTTPServer(fd, "unix://" + path, path));
}

std::unique_ptr<FakeHTTPServer> FakeHTTPServer::ListenLoopback() {
  return ListenTCP("127.0.0.1", 0);
}

std::unique_ptr<FakeHTTPServer> FakeHTTPServer::ListenTCP(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + ip);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  socklen_t len = sizeof sa;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("cannot listen on " + ip + ": " + std::strerror(errno));
  }
  return std::unique_ptr<FakeHTTPServer>(
      new FakeHTTPServer(fd, "http://" + ip + ":" + std::to_string(ntohs(sa.sin_port)), ""));
}

FakeHTTPServer::~FakeHTTPServer() { Stop(); }

void FakeHTTPServer::Handle(const std::string& prefix, FakeHandler h) {
  std::lock_guard lk(mu_);
  handlers_[prefix] = std::move(h);
}

int FakeHTTPServer::Hits(const std::string& prefix) const {
  std::lock_guard lk(mu_);
  auto it = hits_.find(prefix);
  return it == hits_.end() ? 0 : it->second;
}

void FakeHTTPServer::Stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard lk(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  if (!unix_path_.empty()) ::unlink(unix_path_.c_str());
}

void FakeHTTPServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeHTTPServer::Serve(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  FakeConn c(*this, fd);
  size_t line_end = head.find("\r\n");
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  for (size_t pos = line_end; pos != std::string::npos && pos + 2 < head.size();) {
    size_t start = pos + 2;
    pos = head.find("\r\n", start);
    if (pos == start || pos == std::string::npos) break;
    std::string_view h = std::string_view(head).substr(start, pos - start);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(h.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    size_t v = h.find_first_not_of(' ', colon + 1);
    c.headers_[name] = v == std::string_view::npos ? "" : std::string(h.substr(v));
  }
  FakeHandler handler;
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    c.target_ = head.substr(sp1 + 1, sp2 - sp1 - 1);
    c.path_ = c.target_.substr(0, c.target_.find('?'));
    if (c.path_.starts_with("/v1.")) {
      size_t slash = c.path_.find('/', 1);
      c.path_ = slash == std::string::npos ? "/" : c.path_.substr(slash);
    }
    std::lock_guard lk(mu_);
    const std::string* best = nullptr;
    for (const auto& [prefix, h] : handlers_) {
      if (c.path_.starts_with(prefix) && (best == nullptr || prefix.size() >= best->size())) {
        best = &prefix;
        handler = h;
      }
    }
    if (best != nullptr) ++hits_[*best];
  }
  if (handler) {
    handler(c);
  } else {
    c.Respond(404, R"({"message":"no such route"})");
  }
  std::lock_guard lk(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace nk::testdocker
