#include "tests/ipdetect/fake_metadata.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace nk::ipdetect::testing {
namespace {

int ListenLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("fake metadata server: cannot listen on loopback");
  }
  *port = ntohs(a.sin_port);
  return fd;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

FakeMetadata::FakeMetadata() {
  uint16_t port = 0;
  listen_fd_ = ListenLoopback(&port);
  address_ = "127.0.0.1:" + std::to_string(port);
  acceptor_ = std::thread([this] {
    for (;;) {
      int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;  // shut down
      std::lock_guard lk(mu_);
      if (stopping_) {
        close(c);
        return;
      }
      conns_.emplace_back([this, c] { Serve(c); });
    }
  });
}

FakeMetadata::~FakeMetadata() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  for (auto& t : conns_) t.join();
}

void FakeMetadata::Set(const std::string& path, Answer a) {
  std::lock_guard lk(mu_);
  answers_[path] = std::move(a);
}

std::vector<Request> FakeMetadata::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeMetadata::Serve(int fd) {
  std::string in;
  char buf[2048];
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  Request req;
  size_t line_end = in.find("\r\n");
  std::string first = in.substr(0, line_end);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 != std::string::npos && sp2 > sp1) req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  for (size_t pos = line_end + 2; pos < in.size();) {
    size_t end = in.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string h = in.substr(pos, end - pos);
    if (size_t colon = h.find(':'); colon != std::string::npos) {
      size_t v = h.find_first_not_of(' ', colon + 1);
      req.headers[Lower(h.substr(0, colon))] = v == std::string::npos ? "" : h.substr(v);
    }
    pos = end + 2;
  }
  Answer a{404, "404 page not found\n"};
  {
    std::unique_lock lk(mu_);
    requests_.push_back(req);
    if (auto it = answers_.find(req.path); it != answers_.end()) a = it->second;
    if (!a.need_header.empty()) {
      size_t colon = a.need_header.find(':');
      auto it = req.headers.find(Lower(a.need_header.substr(0, colon)));
      if (it == req.headers.end() || it->second != a.need_header.substr(colon + 2)) {
        a = {403, "missing header\n"};
      }
    }
    if (stop_cv_.wait_for(lk, a.delay, [this] { return stopping_; })) {
      close(fd);
      return;
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " Scripted\r\nContent-Type: " +
                    "text/plain\r\nContent-Length: " + std::to_string(a.body.size()) +
                    "\r\nConnection: close\r\n\r\n" + a.body;
  for (size_t off = 0; off < out.size();) {
    ssize_t n = write(fd, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
}

std::string ClosedAddress() {
  uint16_t port = 0;
  int fd = ListenLoopback(&port);
  close(fd);  // the port stays unused long enough for a test: connecting is refused
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace nk::ipdetect::testing
