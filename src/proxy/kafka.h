#pragma once
// The Kafka route of the server path: a connection whose policy names kafka as its L7 protocol
// is carried through the topic check of kafkawire/bridge.h. The request pump takes the denied
// topics out of the client's requests before the broker sees them; the response pump puts
// "topic authorisation failed" entries for them into the broker's answers.
//
// Both pumps are coroutines on the connection's strand over the stream-free parts of the bridge
// (FrameReader, ParseRequestFrame, RequestPump, ResponsePump): no thread per connection. Each
// holds at most one frame of its direction, which grows with the bytes received up to the codec's
// frame limit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "log/log.h"
#include "proxy/authz.h"
#include "proxy/conn.h"
#include "proxy/events.h"
#include "stream/stream.h"
#include "util/duration.h"

namespace nk::proxy {

struct KafkaSettings {
  EventQueue events;                      // none: Kafka connections are not carried
  std::shared_ptr<AccessEvents> access;   // none: no event is sent
  bool requestLevelEvents = false;        // an "Authorized" event for every allowed request
  std::shared_ptr<log::Logger> kafkaLog;  // none: the main log
  // How long the second direction may run on once the first has ended.
  util::Duration secondDirection = std::chrono::minutes(30);
};

// Carries client <-> broker through the two pumps until both have ended; both streams are closed
// and the client's proxied-state entry marked closed on return.
boost::asio::awaitable<void> qvnServerFuseKafka(QVNConn& c, stream::Stream* client,
                                                stream::Stream* backend, const KafkaSettings& s);

// The L7 inspection of this build: Kafka. HTTP is not part of it yet (such connections are
// refused by the server path).
class L7Inspection final : public L7Routes {
 public:
  explicit L7Inspection(KafkaSettings kafka) : kafka_(std::move(kafka)) {}
  boost::asio::awaitable<void> HTTP(const std::shared_ptr<QVNConn>& c, stream::Stream& client,
                                    stream::Stream& backend) override;
  boost::asio::awaitable<void> Kafka(const std::shared_ptr<QVNConn>& c, stream::Stream& client,
                                     stream::Stream& backend) override;
  bool HasHTTP() const override { return false; }
  bool HasKafka() const override { return true; }

 private:
  const KafkaSettings kafka_;
};

}  // namespace nk::proxy
