#pragma once
// Access events for the controller: one per decision that a proxied connection (or one request on
// it) is authorised or not, describing the connection. Repeats within a window are filtered out by
// a key, and credits bound how many are sent; when credits run out one unauthorised event is kept
// aside and goes out with the next event that finds a credit. Events are offered to the agent's
// security-event queue without waiting.
//
// Also here: the trust-score summary an event carries, and the adapter through which the HTTP
// layer reports its decisions on a connection.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "cfg/config.h"
#include "l7parsers/l7.h"
#include "proxy/bridge.h"
#include "proxy/conn.h"
#include "tsm/tsm.h"
#include "util/chan.h"
#include "util/clock.h"

namespace nk::proxy {

using EventQueue = util::ChanPtr<SecEventPtr>;

struct AccessEventSettings {
  bool keyLimiting = true;
  util::Duration keyExpiration = std::chrono::seconds(540);
  bool creditsLimiting = true;
  int64_t creditsMax = 1000;
  util::Duration creditsInterval = std::chrono::seconds(60);
  int64_t creditsPerInterval = 1;
};
// The settings of the configuration. A credit interval that is not positive, or a negative
// maximum, is an error.
util::Result<AccessEventSettings> AccessEventSettingsFrom(const cfg::Config& c);

inline constexpr util::Duration kAccessEventSweep = std::chrono::seconds(60);
// The most keys kept: a key holds the client's address, which any local client chooses. When the
// map is full a new key is not kept, and its event goes out only on a credit (never unlimited).
inline constexpr size_t kAccessEventMaxKeys = 65536;
// And the most bytes they hold together, each key counted with what the map keeps beside it: a
// key holds the client's roles too, which a query may make long.
inline constexpr size_t kAccessEventMaxKeyBytes = 16 << 20;
inline constexpr size_t kAccessEventKeyOverhead = 96;
// The lines one sweep writes for the keys it removes; the others are counted in one line.
inline constexpr size_t kAccessEventSweepLines = 20;

// The access events' state: the key map, the credit counter and the save slot, each behind its own
// lock; none is held while sending. One per process (the proxy makes it at start).
class AccessEvents {
 public:
  AccessEvents(AccessEventSettings s, util::Clock& clock);
  ~AccessEvents();
  AccessEvents(const AccessEvents&) = delete;
  AccessEvents& operator=(const AccessEvents&) = delete;

  // What a caller that sends one connection's events in turn keeps between them: the key of its
  // last event the key limit filtered out. An event of the same connection, action and policy has
  // that key (the record's other fields do not change while it is proxied): while the key map
  // still holds it unexpired, the event is filtered out without the key being made again. The
  // key's expiry as last read from the map is kept too: an unexpired key's expiry is changed only
  // once it has passed, and the key leaves the map only by the sweep, so until that time, and
  // while the sweep has removed nothing since, the map need not be read again.
  class RepeatMemo {
   public:
    RepeatMemo() = default;

   private:
    friend class AccessEvents;
    RepeatMemo(const QVNConn* c, bool authorized, int64_t policyVersion, std::string policyID,
               std::string key, util::Clock::Time expiry, uint64_t sweeps)
        : conn_(c),
          authorized_(authorized),
          policyVersion_(policyVersion),
          policyID_(std::move(policyID)),
          key_(std::move(key)),
          expiry_(expiry),
          sweeps_(sweeps) {}
    bool Repeats(const QVNConn* c, bool authorized) const;

    const QVNConn* conn_ = nullptr;  // none yet
    bool authorized_ = false;
    int64_t policyVersion_ = 0;
    std::string policyID_;
    std::string key_;
    // The key's expiry in the map, read when the removals counted sweeps_ had been made.
    mutable util::Clock::Time expiry_{};
    mutable uint64_t sweeps_ = 0;
  };

  // An authorised decision; nothing when the message says "no attached policy" (any case).
  void EventAuth(const EventQueue& q, const QVNConn* c, const std::string& msg,
                 const common::RequestInfo* req = nullptr,
                 const common::AccessTrustScoreInfo* ts = nullptr, bool lines = true,
                 RepeatMemo* repeat = nullptr);
  // Builds, filters by key and credit, and sends (or keeps aside) one access event. Without
  // `lines` it writes no line of its own (a caller answering a flood of questions writes those of
  // a few); an error still is.
  // Whether the event EventAuth (authorized) or eventAccessCommon would make for c and msg, with
  // repeat and a request without a device, is dropped there ("no attached policy") or filtered
  // out as the repeat that repeat keeps, writing the line they would then write: such an event
  // needs no request made. False where they may send it.
  bool Repeated(bool authorized, const QVNConn& c, const std::string& msg, const RepeatMemo& repeat,
                bool lines = true) const;
  // With repeat, a repeat of its connection's last filtered event is filtered out at once.
  void eventAccessCommon(bool authorized, const EventQueue& q, const QVNConn* c,
                         const std::string& msg, const common::RequestInfo* req = nullptr,
                         const common::AccessTrustScoreInfo* ts = nullptr, bool lines = true,
                         RepeatMemo* repeat = nullptr);

  // Starts the two tasks: the key sweep every 60 s and credit production every interval. Once;
  // the destructor stops them.
  void InitAccessEvents();
  // What the tasks do on each tick.
  void accessEventRemoveExpired();
  void ProduceCredits();

  bool accessEventExpired(const std::string& key) const;
  int64_t Credits() const;
  bool importantAccessEventSaved() const;
  const AccessEventSettings& settings() const { return s_; }

 private:
  // What Repeated says, the connection's policy read.
  bool RepeatFiltered(bool authorized, const QVNConn& c, const RepeatMemo& repeat,
                      bool lines) const;
  // The expiry the map holds for key, or none; removed: what removed_ counted before the read.
  std::optional<util::Clock::Time> KeyExpiry(const std::string& key, uint64_t& removed) const;
  // False when the map is full and the key was not kept.
  bool accessEventRecord(const std::string& key, bool lines);
  bool consumeAccessEventsCredit(bool lines);
  // Takes a credit whether or not credits are limiting.
  bool consumeCredit(bool lines);
  void saveImportantAccessEvent(SecEventPtr ev);
  SecEventPtr unsaveImportantAccessEvent();

  const AccessEventSettings s_;
  util::Clock& clock_;
  const std::string hostname_;

  mutable std::shared_mutex keysMu_;
  std::map<std::string, util::Clock::Time> keys_;  // guarded by keysMu_; key -> expiry
  size_t keyBytes_ =
      0;  // guarded by keysMu_: what the keys hold, as kAccessEventMaxKeyBytes counts
  std::atomic<uint64_t> removed_{0};  // sweeps that removed keys; changed under keysMu_
  mutable std::shared_mutex creditMu_;
  int64_t credits_;  // guarded by creditMu_
  mutable std::shared_mutex savedMu_;
  SecEventPtr saved_;  // guarded by savedMu_

  std::once_flag started_;
  util::ChanPtr<bool> stop_ = util::MakeChan<bool>();
  std::thread tasks_;
};

// The trust-score summary of a connection: the service at 100, the device's and the end user's
// scores, an external score (the end user's over the device's). Fields without a record stay
// empty. The store may be absent.
common::AccessTrustScoreInfo GetTrustScores(const QVNConn& c, const tsm::TrustScoreMap* m,
                                            util::Clock& clock);
void TrustScoresPopulateApp(common::AccessTrustScoreInfo& ts, const std::string& serviceID,
                            util::Clock& clock);
void TrustScoresPopulateDevice(common::AccessTrustScoreInfo& ts, const tsm::TrustScoreMap* m,
                               const std::string& deviceKey);
void TrustScoresPopulateEndUser(common::AccessTrustScoreInfo& ts, const tsm::TrustScoreMap* m,
                                const std::string& email);

// How the HTTP layer (and the health-check probe) report decisions on one connection.
class AuthHandler final : public l7parsers::AuthHandler {
 public:
  AuthHandler(std::shared_ptr<QVNConn> c, EventQueue q, std::shared_ptr<AccessEvents> events,
              bool authEnabled, bool unauthEnabled)
      : QVNc(std::move(c)),
        eventChan(std::move(q)),
        events_(std::move(events)),
        authEnabled(authEnabled),
        unauthEnabled(unauthEnabled) {}

  // Marks the connection authorised, then reports it; only with authEnabled.
  void AuthEvent(const std::string& msg, const common::AccessTrustScoreInfo* ts) override;
  // Reports an authorised request; the connection's state is unchanged. Only with authEnabled.
  void AuthEventReq(const std::string& msg, const common::RequestInfo& req,
                    const common::AccessTrustScoreInfo* ts) override;
  // True when the connection's attachment is not enforcing.
  bool Permissive() override;
  // Marks the connection unauthorised, then reports it; only with unauthEnabled.
  void UnauthEvent(const std::string& msg, const common::AccessTrustScoreInfo* ts) override;
  // Reports an unauthorised request; the connection's state is unchanged. Only with unauthEnabled.
  void UnauthEventReq(const std::string& msg, const common::RequestInfo& req,
                      const common::AccessTrustScoreInfo* ts) override;

  const std::shared_ptr<QVNConn> QVNc;
  const EventQueue eventChan;

 private:
  const std::shared_ptr<AccessEvents> events_;
  const bool authEnabled, unauthEnabled;
};

}  // namespace nk::proxy
