// Drives the topic-authorisation parser with arbitrary bytes: the input is a client's byte stream
// of request frames; every request that names topics has its first topic denied. A spliced
// request must decode and no longer name that topic; the broker's answer (the request frame's
// own bytes stand in for it) is rewritten or handed back, never lost. Without info lines to write
// the parser may make a rewrite from the received bytes; with them it always decodes and encodes
// again: both ways must give the same bytes, or fail alike.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kafkawire/kparser.h"
#include "log/log.h"
#include "log/writers.h"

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

// Takes the info lines and drops them.
class Drop final : public nk::log::LogWriter {
 public:
  void Format(const nk::log::Record&, std::string&) override {}
  nk::util::Error Write(std::string_view) override { return {}; }
  nk::util::Error Close() override { return {}; }
};

// Runs f with info lines on.
template <class F>
auto WithInfo(F&& f) {
  nk::log::Main().AddFilter("fuzz-info", nk::log::Level::Info, std::make_shared<Drop>());
  auto r = f();
  nk::log::Main().RemoveFilter("fuzz-info");
  return r;
}

template <class R>
void SameWays(const R& quick, const R& codec) {
  if (bool(quick.err) != bool(codec.err)) abort();
  if (!quick.err && *quick.value != *codec.value) abort();
}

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
  // The Produce requests' rewrites without info lines, made again with them below.
  struct Quick {
    const kw::QueryRequestInfo* req;
    kw::ResponseInfo answerIn;
    nk::util::Result<std::shared_ptr<const std::string>> spliced, answer;
  };
  std::vector<std::vector<kw::QueryRequestInfo>> batches;
  std::vector<Quick> quick;
  // The proxy's request pump sets one record again from each frame: it must hold what a fresh
  // record of the same frame holds, whatever frame it held before.
  kw::QueryRequestInfo reused;
  for (auto r = q.recv(); r.ok; r = q.recv()) {
    batches.push_back(std::move(r.value));
    for (const auto& req : batches.back()) {
      if (req.Request) {
        const kw::QueryRequestInfo fresh = kw::ParseRequestFrame(req.Request);
        kw::ParseRequestFrame(req.Request, false, reused);
        if (reused.Request != fresh.Request || reused.RequestID != fresh.RequestID ||
            reused.QueryType != fresh.QueryType || reused.QueryCRUDType != fresh.QueryCRUDType ||
            reused.QueryResources != fresh.QueryResources ||
            (reused.Blob == nullptr) != (fresh.Blob == nullptr) || reused.APIKey != fresh.APIKey ||
            reused.APIVersion != fresh.APIVersion)
          abort();
      }
      gate.Refuse(req);
      if (req.QueryResources.empty()) continue;
      const std::string denied = req.QueryResources.front();
      auto spliced = p.SpliceUnauthQueries(&req, {{denied, "fuzz"}});
      if (!spliced.value) abort();
      const bool produce = req.APIKey == 0;
      if (spliced.err) {
        if (spliced.value != req.Request) abort();  // a failure hands the frame back
        if (produce) quick.push_back({&req, {}, spliced, {}});
        continue;
      }
      auto again = kw::ParseRequestFrame(spliced.value);
      if (!again.Blob) abort();
      for (const auto& t : again.QueryResources)
        if (t == denied) abort();
      kw::ResponseInfo s{req.Request, req.RequestID};
      auto answer = p.InsertUnauthorizedResponse(&s, &req, {{denied, "fuzz"}});
      if (!answer.value || (answer.err && answer.value != s.Response)) abort();
      if (produce) quick.push_back({&req, s, spliced, answer});
    }
  }
  if (quick.empty()) return 0;
  // Info lines on once for the input (turning them on and off takes a writer's start and end).
  WithInfo([&] {
    for (const Quick& k : quick) {
      const kw::DeniedTopics denied = {{k.req->QueryResources.front(), "fuzz"}};
      SameWays(k.spliced, p.SpliceUnauthQueries(k.req, denied));
      if (k.spliced.err) continue;
      kw::ResponseInfo s = k.answerIn;
      SameWays(k.answer, p.InsertUnauthorizedResponse(&s, k.req, denied));
    }
    return 0;
  });
  return 0;
}
