#pragma once
// A loopback HTTP server that plays the instance-metadata services and the public-address echo
// service for tests: each path has a scripted answer, and every request is recorded.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipdetect/publicip.h"
#include "testing/docker/fakehttp.h"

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
  // Listens on `ip` and `port` (0: a port of the kernel's choosing).
  explicit FakeMetadata(const std::string& ip = "127.0.0.1", uint16_t port = 0);

  // Scripts the answer to a path; unknown paths get 404.
  void Set(const std::string& path, Answer a);
  std::vector<Request> Requests();
  // "127.0.0.1:<port>".
  std::string Address() const { return address_; }

  // Every source pointed at this server.
  PublicIPEndpoints Endpoints() const { return {address_, address_, address_}; }

 private:
  void Serve(testdocker::FakeConn& c);

  std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<Request> requests_;          // guarded by mu_
  std::string address_;
  std::unique_ptr<testdocker::FakeHTTPServer> server_;  // last: stopped before the rest goes
};

// An address on loopback where nothing listens: connections are refused at once.
std::string ClosedAddress();

}  // namespace nk::ipdetect::testing
