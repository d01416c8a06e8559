#include "tests/ipdetect/fake_metadata.h"

#include <algorithm>
#include <cctype>

namespace nk::ipdetect::testing {

FakeMetadata::FakeMetadata(const std::string& ip, uint16_t port) {
  server_ = testdocker::FakeHTTPServer::ListenTCP(ip, port);
  address_ = server_->Address().substr(std::string_view("http://").size());
  server_->Handle("/", [this](testdocker::FakeConn& c) { Serve(c); });
}

void FakeMetadata::Set(const std::string& path, Answer a) {
  std::lock_guard lk(mu_);
  answers_[path] = std::move(a);
}

std::vector<Request> FakeMetadata::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeMetadata::Serve(testdocker::FakeConn& c) {
  Request req{c.Target(), c.Headers()};
  Answer a{404, "404 page not found\n"};
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    if (auto it = answers_.find(req.path); it != answers_.end()) a = it->second;
  }
  if (!a.need_header.empty()) {
    size_t colon = a.need_header.find(':');
    std::string name = a.need_header.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    auto it = req.headers.find(name);
    if (it == req.headers.end() || it->second != a.need_header.substr(colon + 2)) {
      a = {403, "missing header\n"};
    }
  }
  if (c.Sleep(a.delay)) c.Respond(a.status, a.body);
}

std::string ClosedAddress() {
  // The port stays unused long enough for a test: connecting is refused.
  return testdocker::FakeHTTPServer::ListenLoopback()->Address().substr(
      std::string_view("http://").size());
}

}  // namespace nk::ipdetect::testing
