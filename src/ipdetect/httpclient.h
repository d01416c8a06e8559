#pragma once
// A small plain-HTTP client whose every request is bounded by one overall time-out.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace nk::ipdetect {

struct HttpResponse {
  int StatusCode = 0;
  std::string Body;  // read only for status codes 200 to 299
};

class HttpClient {
 public:
  // Largest body read; a longer one fails the request.
  static constexpr size_t kMaxBody = 64 * 1024;

  explicit HttpClient(util::Duration timeout) : timeout_(timeout) {}

  // GET of an "http://host[:port]/path" URL with extra request headers. Name resolution,
  // connecting, writing and reading together must finish within the time-out.
  util::Result<HttpResponse> Get(
      std::string_view url,
      const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

 private:
  util::Duration timeout_;
};

}  // namespace nk::ipdetect
