#pragma once
// A loopback HTTP server that plays the instance-metadata services and the public-address echo
// service for tests: each path has a scripted answer, and every request is recorded.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipdetect/publicip.h"

namespace nk::ipdetect::testing {

struct Answer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is written
  std::string need_header;             // when set ("Name: value"), answer 403 without it
};

struct Request {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

class FakeMetadata {
 public:
  FakeMetadata();  // listens on 127.0.0.1 with a port of the kernel's choosing
  ~FakeMetadata();

  // Scripts the answer to a path; unknown paths get 404.
  void Set(const std::string& path, Answer a);
  std::vector<Request> Requests();
  // "127.0.0.1:<port>".
  std::string Address() const { return address_; }

  // Every source pointed at this server.
  PublicIPEndpoints Endpoints() const { return {address_, address_, address_}; }

 private:
  void Serve(int fd);

  int listen_fd_ = -1;
  std::string address_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;                  // guarded by mu_
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<Request> requests_;          // guarded by mu_
  std::vector<std::thread> conns_;         // guarded by mu_
  std::thread acceptor_;
};

// An address on loopback where nothing listens: connections are refused at once.
std::string ClosedAddress();

}  // namespace nk::ipdetect::testing
