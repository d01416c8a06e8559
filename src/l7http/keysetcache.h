#pragma once
// The identity providers' key sets, kept between token checks. A key set is fetched once and
// again only when it has grown old or a token names a key it lacks; a URL is never fetched more
// often than once per MinRefetch, so a stream of forged tokens (unknown key IDs, bad signatures)
// costs the identity provider at most one fetch per MinRefetch.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "l7http/idtoken.h"
#include "util/clock.h"
#include "util/duration.h"

namespace nk::l7http {

class KeySetCache final : public KeySetFetcher {
 public:
  struct Options {
    std::chrono::seconds MaxAge{std::chrono::minutes(15)};  // then fetched again
    std::chrono::seconds MinRefetch{30};  // between two fetches of one URL, whatever the reason
    size_t MaxBody = 1 << 20;             // a larger answer is refused
    size_t MaxURLs = 64;                  // beyond this the longest unused URL is forgotten
  };
  // `inner` does the fetching and must outlive the cache; ages are read from `clock`'s monotonic
  // reading.
  KeySetCache(KeySetFetcher& inner, util::Clock& clock) : KeySetCache(inner, clock, Options{}) {}
  KeySetCache(KeySetFetcher& inner, util::Clock& clock, Options o)
      : inner_(inner), clock_(clock), opt_(o) {}

  util::Result<std::string> Fetch(const std::string& url) override { return FetchForKey(url, {}); }
  util::Result<std::string> FetchForKey(const std::string& url, std::string_view kid) override;

 private:
  struct Entry {
    std::mutex fetching;  // held by the one caller fetching this URL
    // guarded by the cache's mu_:
    bool have = false;  // body holds an answer
    std::string body;
    std::set<std::string, std::less<>> kids;
    util::Duration fetchedAt{};
    std::optional<util::Duration> triedAt;
    util::Error err;  // of the last fetch, when it failed
    util::Duration usedAt{};
  };
  // The answer without fetching; none when a fetch is due. Called with mu_ held.
  std::optional<util::Result<std::string>> CachedLocked(const Entry& e, std::string_view kid,
                                                        util::Duration now) const;
  std::shared_ptr<Entry> EntryOf(const std::string& url, util::Duration now);

  KeySetFetcher& inner_;
  util::Clock& clock_;
  const Options opt_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;  // guarded by mu_
};

// The key ID ("kid") in a compact JWS's protected header; empty when it names none or the header
// does not decode.
std::string TokenKeyID(std::string_view token);

}  // namespace nk::l7http
