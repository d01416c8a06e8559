#pragma once
// The link registry. Every link the kernel module reports, every link the proxy derives from a
// connection it carried and every superlink is held here under its 64-bit link ID as one shared
// LinksInfo record, with what the topology keeps per link: whether it was active since the last
// garbage-collection mark, whether the controller silenced it, whether it lives in the host's
// network namespace, whether its missing address and its L7 protocol were learned; the resolution
// queue and the recycle bin; the index from address tuples to links with the callers waiting on it;
// and the tables that tie the proxy's connections to their derived links.
//
// Records are shared, never copied behind the caller's back: Get, GetAll, UnSilence, UpdateIP and
// UpdateL7Proto hand out the stored record itself, and a record stays valid for every holder after
// the registry has deleted it.
//
// Callers: the kernel receive thread (new links, activity, certificates), the topology task
// (resolution, garbage collection, port bindings), the controller client (LinkManager), the
// proxy's connection-owner callback (waiters, derived links) and the address-tuple sweep.

#include <openssl/types.h>
#include <sys/types.h>

#include <array>
#include <boost/describe/class.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfg/config.h"
#include "common/records.h"
#include "nodekeep/links/superlinks.h"
#include "parapet/client.h"
#include "proc/facts.h"
#include "util/chan.h"
#include "util/clock.h"
#include "util/duration.h"
#include "util/error.h"
#include "util/readmostly.h"

namespace nk::nodekeep::links {

using LinkPtr = parapet::LinkPtr;
using NamespaceTuple = proc::NamespaceTuple;

// A link ID as its records write it: 16 lower-case hexadecimal digits.
std::string IDText(uint64_t id);

// A link waiting to be resolved to the container that owns its local end.
struct ResolutionEntry {
  uint64_t linkID = 0;
  NamespaceTuple nsTuple;
  int32_t tgid = 0;
  friend bool operator==(const ResolutionEntry&, const ResolutionEntry&) = default;
};
BOOST_DESCRIBE_STRUCT(ResolutionEntry, (), (linkID, nsTuple, tgid))

// A link of a stopped container, kept for a container started again in the same namespaces.
struct RecycleLink {
  bool active = false;  // the link showed activity while in the bin
  NamespaceTuple nstuple;
};

// An address tuple ("src:port/dst:port") as numbers: both addresses in 16 bytes (an IPv4 one in
// the mapped form, marked so that the two spellings stay apart) and both ports. The kernel intake
// builds it from a report without making text.
struct AddrKey {
  std::array<uint8_t, 16> src{}, dst{};
  uint32_t srcPort = 0, dstPort = 0;
  uint8_t v4 = 0;  // bit 0: src was written as IPv4, bit 1: dst
  friend bool operator==(const AddrKey&, const AddrKey&) = default;
};
struct AddrKeyHash {
  size_t operator()(const AddrKey& k) const;
};
// The key of the two ends; none when an address is not an IP literal.
std::optional<AddrKey> MakeAddrKey(std::string_view srcIP, uint32_t srcPort, std::string_view dstIP,
                                   uint32_t dstPort);
// The key of a tuple's text; none unless it is "ip:port/ip:port" with IP literals and decimal
// ports.
std::optional<AddrKey> ParseAddrKey(std::string_view tuple);
// The key as tuple text ("10.0.0.1:5000/10.0.0.2:80").
std::string AddrKeyText(const AddrKey& k);

// Age after which the sweep forgets an address tuple or closes a link-ID waiter, and its period.
inline constexpr util::Duration kAddrTupleAge = std::chrono::seconds(35);
inline constexpr util::Duration kAddrTupleSweep = std::chrono::seconds(2);

class LinkMap final : public parapet::LinkManager {
 public:
  struct Env {
    std::set<std::string> ignore;  // container names of ignore_traffic
    pid_t pid = 0;                 // the agent's own process
    // The controller endpoint (its port and resolved addresses); none: no link is the controller's.
    const cfg::ParapetInfo* parapet = nullptr;
    util::Clock* clock = &util::Clock::Real();
    cfg::HostNameLookup hostname = cfg::SystemHostName;  // for derived links' records
    std::shared_ptr<LinkIDMap> superlinks;               // for GetAll; none: no link is folded
  };
  explicit LinkMap(Env env);
  LinkMap(const LinkMap&) = delete;
  LinkMap& operator=(const LinkMap&) = delete;

  // ---- Registration and lookup

  // Stores the record under the ID (replacing any record there), marks the link active and sets
  // the record's InsertTime. A missing record is ignored.
  void Add(uint64_t id, LinkPtr rec);
  LinkPtr Get(uint64_t id);
  bool Exists(uint64_t id) override;
  // "CONNECT" or "ACCEPT"; error "Unknown link <hex>" for an unregistered ID.
  util::Result<std::string> Type(uint64_t id);
  // Deletes each registered link with all of its state; unregistered IDs are skipped.
  void Del(const std::vector<uint64_t>& ids);
  // Visits every link with its activity mark, under the registry's read lock (for the garbage
  // collection). The visitor may take the link-field lock but must not call back into the registry.
  void Walk(const std::function<void(uint64_t id, const LinkPtr& rec, bool active)>& visit);
  // The registered link IDs in no order: a snapshot for walks in slices (WalkIDs), which hold the
  // lock only as long as a slice takes.
  std::vector<uint64_t> IDs();
  // As Walk, over those of the listed links that are still registered.
  void WalkIDs(std::span<const uint64_t> ids,
               const std::function<void(uint64_t id, const LinkPtr& rec, bool active)>& visit);

  // ---- Activity and addresses (the kernel activity intake)

  // Marks the link active, and its recycle-bin entry too. A link already marked costs a read lock.
  util::Error SetActive(uint64_t id);
  // Clears the activity mark (the periodic garbage collection); error "unknown link".
  util::Error ClearActive(uint64_t id);
  // The same for many links, one hold of the lock for all; unregistered IDs are skipped.
  void ClearActive(std::span<const uint64_t> ids);
  // Learned once: the first call with an address for a link gives the link's record ("CONNECT":
  // SrcIP, "ACCEPT": DestIP set); every later call gives none, on the read lock.
  LinkPtr UpdateIP(uint64_t id, const std::string& ip);
  // Learned once: the first HTTP, MYSQL or TLS report gives the record with L7Protocol set.
  LinkPtr UpdateL7Proto(uint64_t id, common::L7ProtoType proto);
  // Marks a registered link as living in the host's network namespace.
  void SetHostNet(uint64_t id);
  bool HostNet(uint64_t id);
  // {DestIP, DestPort} of every registered "ACCEPT" link in the host's network namespace.
  std::vector<common::PortBindingInfo> ActiveHostIPPorts();

  // ---- Silencing

  void Silence(const std::vector<std::string>& linkIDs) override;
  std::vector<LinkPtr> UnSilence(const std::vector<std::string>& containerIDs) override;
  void UnSilenceAll() override;
  bool Silenced(uint64_t id);

  // ---- For the controller client

  // The links to report on a resync: all but those waiting for resolution, those folded into
  // another superlink and the silenced links of the agent itself.
  std::vector<LinkPtr> GetAll() override;
  bool IgnoreLinks(const std::string& name) override;
  // The link-field lock: guards the changeable fields of every registered record.
  std::shared_mutex& LinkMutex() override { return linkFieldMu_; }
  // True for links of the agent's own process other than its connection to the controller.
  bool FilteredNodekeepLink(const common::LinksInfo& link) override;

  // ---- Address tuples ("src:port/dst:port") and waiters

  // Records that the tuple belongs to the "CONNECT" link; answers a waiter parked for the tuple.
  util::Error RecordSocket(const std::string& tuple, uint64_t id);
  util::Result<uint64_t> LinkByAddrTuple(std::string_view tuple);
  void DelAddrTuple(std::string_view tuple);
  // The same by key (the kernel intake's path).
  util::Error RecordSocket(const AddrKey& tuple, uint64_t id);
  std::optional<uint64_t> LinkByAddrTuple(const AddrKey& tuple);
  void DelAddrTuple(const AddrKey& tuple);
  // Puts the tuple's link ID on `q` now or once it is recorded. A newer waiter for the same tuple
  // closes this one, and so does the sweep after kAddrTupleAge; a closed queue reads as link ID 0.
  // `q` must have room for one value.
  void LinkByAddrTupleAsyn(util::ChanPtr<uint64_t> q, const std::string& tuple);
  // Puts the link's source container ID on `q` now or once SetSrc sets it; the empty text for an
  // unregistered link and when the link is deleted first. `q` must have room for one value.
  void SrcIDAsyn(util::ChanPtr<std::string> q, uint64_t id);
  // Sets SrcID and SrcName of the link named by its "%016x" text and answers its waiters.
  void SetSrc(std::string_view linkID, const std::string& containerID, const std::string& name);
  // The sweep step: forgets tuples recorded, and closes link-ID waiters parked, more than `age`
  // ago.
  void DeleteOldAddrTuple(util::Duration age);

  // ---- Resolution queue and recycle bin

  // Queues the registered link for resolution (one entry per link; a different earlier entry is
  // logged and replaced).
  void SetResolve(uint64_t id, const NamespaceTuple& tuple, int32_t tgid);
  // Drops the queued entries of the tuple except those of the links to keep.
  void UnsetResolve(const NamespaceTuple& tuple, const std::vector<uint64_t>& keep);
  std::vector<ResolutionEntry> CopyResolve();
  // Removes the queued entries of the links a resolution pass resolved (the end of a pass).
  void RemoveResolved(const std::vector<uint64_t>& resolved);
  // Puts registered links in the bin under the tuple; nothing without a tuple.
  void SetRecycle(const std::vector<uint64_t>& ids, const NamespaceTuple* tuple);
  struct Recycled {
    std::vector<uint64_t> active, inactive;
  };
  Recycled GetRecycle(const NamespaceTuple& tuple);
  void ClearRecycle(const std::vector<uint64_t>& ids);

  // ---- Proxy-derived links

  struct Derived {
    LinkPtr rec;  // the new record; none when the link ID is registered already
    common::TLSInfo tls;
    util::Error err;
  };
  // The "CONNECT" link of a connection the proxy carried from a local client. Maps the tuple to
  // the link ID; the caller stores the record with Add and files the TLS details.
  Derived RecordClientProxyConnect(const std::string& tuple, uint16_t tlsVersion,
                                   uint16_t cipherSuite, const X509* clientCert,
                                   const X509* serverCert, const std::string& srcID,
                                   const std::string& srcName, int32_t pid,
                                   const std::string& destID, uint64_t id);
  // The "ACCEPT" link of a connection the proxy carried to a local server. `rewritten` is the
  // tuple as the backend sees it, `received` as the proxy received it.
  Derived RecordServerProxyAccept(const std::string& rewritten, const std::string& received,
                                  uint16_t tlsVersion, uint16_t cipherSuite, const X509* clientCert,
                                  const X509* serverCert, const std::string& srcID,
                                  const std::string& srcName, const std::string& destID,
                                  int32_t pid, uint64_t id);
  std::optional<uint64_t> ClientProxyConnect(std::string_view tuple);
  std::optional<uint64_t> ClientProxyConnectLink(uint64_t kernelID);
  void SetClientProxyConnectLink(uint64_t derivedID, uint64_t kernelID);
  std::optional<uint64_t> ServerProxyAccept(std::string_view rewritten);
  std::optional<uint64_t> ClientProxyConnect(const AddrKey& tuple);
  std::optional<uint64_t> ServerProxyAccept(const AddrKey& rewritten);
  void AddClientProxyConnectNoTLS(const std::string& tuple);
  void DelClientProxyConnectNoTLS(std::string_view tuple);
  bool ClientProxyConnectNoTLS(std::string_view tuple);
  bool ClientProxyConnectNoTLS(const AddrKey& tuple);
  void DeleteClientProxyConnect(std::string_view tuple);
  void DeleteServerProxyAccept(std::string_view received);

 private:
  // Hash and equality over texts that look up by string_view without building a string.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  struct TextEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  template <class V>
  using TextMap = boost::unordered_flat_map<std::string, V, TextHash, TextEq>;
  template <class V>
  using IDMap = boost::unordered_flat_map<uint64_t, V>;
  template <class V>
  using KeyMap = boost::unordered_flat_map<AddrKey, V, AddrKeyHash>;

  // The per-link state kept beside the record: the learned sets, silenced, active, hostnet and
  // the last resolution entry registered for the link.
  struct Entry {
    LinkPtr rec;
    NamespaceTuple resTuple;
    int32_t resTgid = 0;
    bool hasRes = false;
    bool active = true;
    bool l7Got = false;
    bool ipGot = false;
    bool silenced = false;
    bool hostnet = false;
  };
  struct Stamped {      // an entry of addrTupleInsert
    util::Duration ts;  // the clock's monotonic reading
    AddrKey tuple;
  };
  struct StampedWaiter {  // an entry of idInsert
    util::Duration ts;    // the clock's monotonic reading
    AddrKey tuple;
    uint64_t seq = 0;  // which parked waiter the entry is for
  };
  struct Parked {
    util::ChanPtr<uint64_t> q;
    uint64_t seq = 0;
  };
  // The warnings Silence writes for IDs it cannot use, bounded across messages: so many named per
  // period, the rest counted, and the count written at most once a period.
  struct IDLines {
    util::Duration periodStart{};  // the clock's monotonic reading
    bool started = false;
    size_t named = 0;            // in the period that began at periodStart
    uint64_t held = 0;           // not named since the last count line
    util::Duration countFrom{};  // no count line before this monotonic reading
    bool counted = false;
    // Whether the next such ID is named; counts it as held when not.
    bool Name(util::Duration now);
    // The count to write at the end of a message, 0 for none.
    uint64_t TakeCount(util::Duration now);
  };

  // Each of these runs with mu_ held for writing.
  void lockedDel(uint64_t id, std::vector<std::string>& errors);
  // The link the tuple was recorded for, now forgotten; none when it was not recorded.
  std::optional<uint64_t> lockedDelAddrTuple(const AddrKey& tuple);
  // Removes the tuple from the link's own list.
  void lockedDropLinkTuple(uint64_t id, const AddrKey& tuple);
  void lockedUnqueue(uint64_t id);
  // Gives back the memory of tables that deletions left mostly empty.
  void lockedShrink();
  Derived record(bool client, const std::string& tuple, const std::string* received,
                 uint16_t tlsVersion, uint16_t cipherSuite, const X509* clientCert,
                 const X509* serverCert, const std::string& srcID, const std::string& srcName,
                 const std::string& destID, int32_t pid, uint64_t id);

  const Env env_;

  // Lock order (every user of the registry holds to it):
  //   1. mu_, the registry lock, before linkFieldMu_, before the controller endpoint's lock;
  //   2. mu_ (read) before the superlink map's lock (GetAll), never the other way;
  //   3. never a map's lock (this one, the superlink map's, the certificate map's, the container
  //      map's) while holding a record's lock (linkFieldMu_ or a container's);
  //   4. mu_ and the certificate map's lock are never held together, and no thread takes mu_
  //      twice (a reader must not call back into the registry).
  // Waiters are answered with mu_ held by offers that never wait (each queue takes one value).
  // Log lines are written after mu_ is released.
  mutable util::ReadMostlyMutex mu_;
  // Guards the fields of registered records that change after Add: SrcID, SrcName, DestID,
  // DestName, L7Protocol, SrcIP of a "CONNECT" link and DestIP of an "ACCEPT" link. The others are
  // fixed at registration and read without it.
  std::shared_mutex linkFieldMu_;

  // All guarded by mu_.
  IDMap<Entry> info_;                            // every registered link
  std::map<uint64_t, ResolutionEntry> resolve_;  // the resolution queue, by arrival
  IDMap<uint64_t> queued_;                       // link -> its key in resolve_
  uint64_t resolveSeq_ = 0;
  IDMap<RecycleLink> recycle_;             // the recycle bin
  KeyMap<uint64_t> linkIDfromAddrTuple_;   // tuple -> kernel link
  std::deque<Stamped> addrTupleInsert_;    // one per recording, oldest first
  IDMap<std::vector<AddrKey>> addrTuple_;  // link -> its tuples (a small set)
  KeyMap<Parked> linkIDCh_;                // tuple -> the parked link-ID waiter
  std::deque<StampedWaiter> idInsert_;     // one per parked waiter, oldest first
  uint64_t parkSeq_ = 0;
  IDMap<std::vector<util::ChanPtr<std::string>>> asynSrcIDCh_;  // link -> source-ID waiters
  KeyMap<uint64_t> serverProxyAcceptLink_;               // rewritten tuple -> derived ACCEPT link
  TextMap<std::string> serverProxyAcceptLinkAddrTuple_;  // received tuple -> rewritten tuple
  KeyMap<uint64_t> clientProxyConnectLink_;              // client tuple -> derived CONNECT link
  IDMap<uint64_t> clientProxyConnectLinkMap_;            // kernel link -> derived CONNECT link
  boost::unordered_flat_set<AddrKey, AddrKeyHash>
      clientProxyConnectNoTLS_;  // client tuples carried without TLS
  IDLines badIDLines_;           // IDs that do not parse
  IDLines unknownIDLines_;       // IDs of no registered link
};

}  // namespace nk::nodekeep::links
