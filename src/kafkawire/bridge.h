#pragma once
// The Kafka bridge of a proxied server connection: two pumps between client and broker, the
// request pump taking denied topics out of requests, the response pump putting error-29 entries
// into the answers of the requests it rewrote.
//
// JOIN LATER: the bridge belongs with the proxy's connection paths, which are not in the tree yet.
// What it needs of them is the small interface below (BridgeConn, BridgeClient, BridgeHooks);
// when the proxy lands, its connection record implements these and the bridge moves beside it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kafkawire/kparser.h"
#include "kafkawire/l7.h"
#include "log/log.h"
#include "util/chan.h"

namespace nk::kafkawire {

// One end of the proxied connection.
class BridgeConn : public ByteReader {
 public:
  // Writes all of b; the count written and the failure, if any.
  virtual size_t Write(const std::string& b, std::error_code& ec) = 0;
  virtual void CloseRead() = 0;
  virtual void CloseWrite() = 0;
};

// The connection's client and policy, as the request pump asks them.
class BridgePolicy {
 public:
  virtual ~BridgePolicy() = default;
  virtual std::string RemoteAddr() const = 0;
  // The denied topics of a request (none for a request without topics). The check may borrow the
  // request's lists while it runs; r is as it was when it returns.
  virtual DeniedTopics L7RuleCheck(QueryRequestInfo& r) = 0;
  virtual bool PolicyEnabled() const = 0;  // true: enforcing
};

// The client's end, with the connection's policy.
class BridgeClient : public BridgeConn, public BridgePolicy {};

// What an access event says of a Kafka request.
struct KafkaRequestInfo {
  std::string Protocol = "kafka";
  std::string RequestType;
  std::vector<std::string> QueryCRUDTypes;
  std::vector<std::string> QueryResources;
};

enum class HalfClose { kClientRead, kClientWrite, kBackendRead, kBackendWrite };

// Events and the proxied-connection status. Event must not wait.
class BridgeHooks {
 public:
  virtual ~BridgeHooks() = default;
  // authorised false: an unauthorised access event with the reason; true: "Authorized".
  virtual void Event(bool authorised, const std::string& reason, KafkaRequestInfo info) = 0;
  // True when that event would make nothing (it repeats the last one of the connection that was
  // filtered out, or no events are sent): the request's information for it is then not made.
  // Writes what Event would write then.
  virtual bool Skips(bool /*authorised*/, const std::string& /*reason*/) { return false; }
  virtual void Closed(HalfClose which, const std::string& clientAddr) = 0;
};

// One rewritten request waiting for its answer.
struct PCShareInfo {
  int64_t Counter = 0;
  QueryRequestInfo Qreq;
  DeniedTopics UnauthQRs;
};

// The requests rewritten on one connection, oldest first.
class PCSync {
 public:
  // shared: appended to and taken from on two threads at once (the blocking pumps); else only ever
  // on one at a time (the pumps of one connection's executor), without the lock.
  explicit PCSync(bool shared = true) : shared_(shared) {}
  void AppendUnauth(DeniedTopics denied, QueryRequestInfo req, int64_t counter);
  // Moves the oldest into `into` (empty before); false when there is none. An empty list is seen
  // without the lock.
  bool RemoveFirstUnauth(std::optional<PCShareInfo>& into);

 private:
  // Slots kept once the list is empty; a ring grown past them goes then.
  static constexpr size_t kKeptSlots = 16;

  const bool shared_;
  std::mutex mu_;  // taken only when shared_
  // A ring of slots (a power of two of them), the oldest at head_: an entry moved out leaves its
  // slot holding nothing, and the slots serve the next entries rather than being made per entry.
  std::vector<PCShareInfo> ring_;  // guarded by mu_
  size_t head_ = 0;                // guarded by mu_
  std::atomic<size_t> size_{0};    // changed under mu_
};

using DoneQueue = util::Chan<bool>;

struct BridgeOptions {
  bool requestLevelEvents = false;
  log::Logger* kafkaLog = nullptr;  // none: the main log
};

// What a pump does with one frame: the bytes to pass on whole, or its failure end.
struct PumpStep {
  std::shared_ptr<const std::string> out;
  bool fail = false;
};

// The request pump's decisions, one record at a time, free of any stream: the blocking pump
// below and the proxy's coroutine pump share them.
class RequestPump {
 public:
  RequestPump(BridgePolicy& client, PCSync& sync, BridgeHooks& hooks, const BridgeOptions& opts);
  // Of a request rewritten for its answer, what the rewrite reads is moved into the pairing list;
  // r is then only to be set again (ParseRequestFrame), its lists' room serving the next request.
  PumpStep OnRequest(QueryRequestInfo& r);
  // The broker refused the bytes of the last step.
  void WriteFailed(const std::error_code& ec, size_t written, size_t size);
  const std::string& addr() const { return addr_; }
  log::Logger& klog() const { return klog_; }
  // True while the client's next frame may be a raw SASL token.
  bool TokensExpected() const { return gate_.TokensExpected(); }

 private:
  BridgePolicy& client_;
  PCSync& sync_;
  BridgeHooks& hooks_;
  const BridgeOptions& opts_;
  log::Logger& klog_;
  const std::string addr_;
  KParserInfo parser_;
  // The reason of every refusal's access event, made once.
  const std::string authMessage_ = parser_.GetProtocolAuthMessage();
  UndecodedGate gate_;
  int64_t count_ = 0;

  // The access event of a request refused for its denied topics.
  void Unauthorised(QueryRequestInfo& r, const DeniedTopics& denied);
};

// The response pump's decisions, one answer at a time, free of any stream.
class ResponsePump {
 public:
  ResponsePump(const std::string& addr, PCSync& sync, const BridgeOptions& opts);
  // The answer's bytes, when passed on as the broker wrote them, are moved into the step.
  PumpStep OnResponse(ResponseInfo& s);
  // OnResponse for an answer frame (size prefix included) whose bytes are only lent: true, step
  // set, when it is the answer of the rewritten request next in line and its rewrite is made from
  // its bytes (SplicedProduceAnswer); else false, nothing is changed that OnResponse would not
  // change first, and the answer is to be taken whole for OnResponse.
  bool OnLentResponse(std::string_view frame, PumpStep& step);
  // The client refused the bytes of the last step.
  void WriteFailed(const std::error_code& ec, size_t written, size_t size);
  const std::string& addr() const { return addr_; }
  log::Logger& klog() const { return klog_; }

 private:
  PCSync& sync_;
  log::Logger& klog_;
  const std::string addr_;
  KParserInfo parser_;
  std::optional<PCShareInfo> held_;
  int64_t count_ = 0;
  bool paired_ = false;
};

// The request pump: client to broker. Blocks until its direction ends; puts true into done.
void ToKafka(BridgeConn& kafka, BridgeClient& client, PCSync& sync, DoneQueue& done,
             BridgeHooks& hooks, const BridgeOptions& opts);
// The response pump: broker to client.
void FromKafka(BridgeConn& kafka, BridgeClient& client, PCSync& sync, DoneQueue& done,
               BridgeHooks& hooks, const BridgeOptions& opts);

}  // namespace nk::kafkawire
