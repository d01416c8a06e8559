#pragma once
// The TLS details sniffed per link: the certificate bytes the kernel module reports, gathered per
// socket until the first certificate is complete, and the latest server-side and client-side
// TLSInfo of each link (or superlink). The proxy files the details of the links it derives here
// too. Stored records are never changed after they are stored: a change replaces the record, and
// the getters hand out the stored records.
//
// Nothing grows for ever: a link's records die with the link (DeleteLinks, from the garbage
// collection) or, when the registry never held the link, age out; bytes gathered for a socket
// whose certificate never completes age out too (DeleteOld, from the sweep task).

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.h"
#include "parapet/client.h"
#include "util/clock.h"
#include "util/duration.h"

namespace nk::nodekeep::links {

using TLSPtr = std::shared_ptr<common::TLSInfo>;

class LinkCertMap final : public parapet::CertManager {
 public:
  explicit LinkCertMap(util::Clock& clock) : clock_(clock) {}
  LinkCertMap(const LinkCertMap&) = delete;
  LinkCertMap& operator=(const LinkCertMap&) = delete;

  // ---- Certificate bytes per socket (the kernel receive thread only)

  // Appends to the socket's bytes, starting afresh when it has none or they belong to another
  // link; returns everything gathered so far.
  std::string Append(uint64_t socketID, uint64_t linkID, std::string_view bytes);
  // The bytes gathered for the socket; empty when none.
  std::string Lookup(uint64_t socketID);
  void Delete(uint64_t socketID);

  // ---- TLS details per link

  TLSPtr Get(uint64_t linkID);
  TLSPtr GetClient(uint64_t linkID);
  // Every stored record: the server-side ones, then the client-side ones.
  std::vector<TLSPtr> GetAll() override;
  // Forgets both records of every listed link.
  void DeleteLinks(const std::vector<uint64_t>& linkIDs);
  // A new record: the server-side record with the client-side record's four client fields, or the
  // one of the two the link has; none when it has neither.
  TLSPtr MergedTLSInfo(uint64_t linkID);
  // Stores the record when it differs from the stored one (common::Updated); true when stored.
  bool UpdateLinkCert(uint64_t linkID, TLSPtr rec);
  bool UpdateLinkClientCert(uint64_t linkID, TLSPtr rec);

  // Drops the socket bytes gathered more than gatherAge ago, and the records stored more than
  // orphanAge ago for links that `registered` says the registry does not hold. `registered` is
  // called without this map's lock.
  void DeleteOld(util::Duration gatherAge, util::Duration orphanAge,
                 const std::function<bool(uint64_t)>& registered);

 private:
  struct Sock {
    uint64_t linkID = 0;
    std::string bytes;
    util::Duration started;
  };
  struct Stored {
    TLSPtr rec;
    util::Duration at;
  };
  using Table = boost::unordered_flat_map<uint64_t, Stored>;
  TLSPtr find(const Table& table, uint64_t linkID);
  bool update(Table& table, uint64_t linkID, TLSPtr rec, const char* none, const char* stored);

  util::Clock& clock_;
  std::shared_mutex mu_;
  boost::unordered_flat_map<uint64_t, Sock> sockEntry_;  // guarded by mu_
  Table linkServerEntry_;                                // guarded by mu_
  Table linkClientEntry_;                                // guarded by mu_
  // When socket gatherings started and records were stored, oldest first (for DeleteOld).
  std::deque<std::pair<util::Duration, uint64_t>> sockStarts_;  // guarded by mu_
  std::deque<std::pair<util::Duration, uint64_t>> stores_;      // guarded by mu_
};

}  // namespace nk::nodekeep::links
