// Drives the topic-authorisation parser with arbitrary bytes: the input is a client's byte stream
// of request frames; every request that names topics has its first topic denied. A spliced
// request must decode and no longer name that topic; the broker's answer (the request frame's
// own bytes stand in for it) is rewritten or handed back, never lost.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kafkawire/kparser.h"
#include "log/log.h"

namespace {

class Bytes final : public nk::kafkawire::ByteReader {
 public:
  Bytes(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t Read(char* out, size_t n, std::error_code&) override {
    size_t k = std::min(n, n_ - at_);
    std::memcpy(out, p_ + at_, k);
    at_ += k;
    return k;
  }

 private:
  const uint8_t* p_;
  size_t n_, at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace kw = nk::kafkawire;
  static bool quiet = (nk::log::Main().RemoveFilter("stdout"), true);
  (void)quiet;
  kw::KParserInfo p;
  Bytes in(data, size);
  kw::RequestQueue q(1 << 16);
  p.GetQueryRequestData(in, q);
  kw::UndecodedGate gate;
  for (auto r = q.recv(); r.ok; r = q.recv()) {
    for (const auto& req : r.value) {
      gate.Refuse(req);
      if (req.QueryResources.empty()) continue;
      const std::string denied = req.QueryResources.front();
      auto spliced = p.SpliceUnauthQueries(&req, {{denied, "fuzz"}});
      if (!spliced.value) abort();
      if (spliced.err) {
        if (spliced.value != req.Request) abort();  // a failure hands the frame back
        continue;
      }
      auto again = kw::ParseRequestFrame(spliced.value);
      if (!again.Blob) abort();
      for (const auto& t : again.QueryResources)
        if (t == denied) abort();
      kw::ResponseInfo s{req.Request, req.RequestID};
      auto answer = p.InsertUnauthorizedResponse(&s, &req, {{denied, "fuzz"}});
      if (!answer.value || (answer.err && answer.value != s.Response)) abort();
    }
  }
  return 0;
}
