#pragma once
// The Kafka topic-authorisation parser: cuts both directions of a Kafka connection into frames,
// names the topics each request touches, takes denied topics out of requests and puts
// "topic authorisation failed" (29) entries for them into the broker's answers.
//
// Logs name a frame by its key, version, correlation ID and size, and a record by its fields and
// topics (escaped, cut short), never by its messages. A frame that does not decode is shown by
// its length and its first 16 bytes escaped (the size and request header, no further than the
// first bytes of a body's first field), or by its length alone when it may be a SASL token.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kafkawire/l7.h"
#include "kafkawire/request.h"
#include "log/log.h"

namespace nk::kafkawire {

// A decoded request, kept with the frame its byte fields point into.
struct ReqRespShareInfo {
  std::shared_ptr<const std::string> frame;
  Request decodedReq;
  // Heap bytes the decoded request's maps and lists hold (DecodeBudget::entryBytes): for a
  // request of many topics and partitions, several times its frame.
  size_t entryBytes = 0;
};

// The Kafka parser. Stateless; each pump of the bridge makes its own.
class KParserInfo final : public L7ParsersInterface {
 public:
  std::string GetProtocolAuthMessage() const override;
  util::Error GetQueryRequestData(ByteReader& in, RequestQueue& out) const override;
  util::Error GetResponseData(ByteReader& in, ResponseQueue& out) const override;
  util::Result<std::shared_ptr<const std::string>> InsertUnauthorizedResponse(
      const ResponseInfo* resp, const QueryRequestInfo* req,
      const DeniedTopics& denied) const override;
  util::Result<std::shared_ptr<const std::string>> SpliceUnauthQueries(
      const QueryRequestInfo* req, const DeniedTopics& denied) const override;
};

// A client's topic name as the logs show it: quoted, its control bytes escaped, cut after 128
// bytes, so that a crafted name stays on its line and forges none.
std::string TopicText(std::string_view topic);
// The topics of a frame are the client's: of the lines a frame writes per topic, and of the names
// a line lists, the first kLoggedTopics are written, then one count of the rest.
inline constexpr size_t kLoggedTopics = 16;
// The names of denied topics, each as TopicText shows it: ["a" "b" and 3 more].
std::string TopicsText(const DeniedTopics& denied);

// The per-topic lines of one frame: the first kLoggedTopics are written, and when it goes the
// count of the others.
class TopicLines {
 public:
  TopicLines() = default;
  TopicLines(const TopicLines&) = delete;
  TopicLines& operator=(const TopicLines&) = delete;
  ~TopicLines();
  // A line of the topic's name (as TopicText shows it) and the rest of a; the name's text is made
  // only for a line that is written.
  template <class... A>
  void Topic(const log::Fmt& f, std::string_view topic, const A&... a) {
    if (n_++ < kLoggedTopics && on_) log::Info(f, TopicText(topic), a...);
  }

 private:
  size_t n_ = 0;
  const bool on_ = log::Main().Enabled(log::Level::Info);
};

// The answer InsertUnauthorizedResponse makes of a Produce answer frame (size prefix included)
// with this correlation ID to req when it makes it from the answer's bytes alone (laid out as the
// codec writes them, no info lines written), from bytes that need not outlive the call; else
// null, and the answer goes the long way. Writes no log line.
std::shared_ptr<const std::string> SplicedProduceAnswer(std::string_view frame, int64_t correlation,
                                                        const QueryRequestInfo& req,
                                                        const DeniedTopics& denied);

// A parser for the protocol name (any letter case), or none with a warning.
std::unique_ptr<L7ParsersInterface> NewL7Parser(const std::string& protocol);

// The request record of one frame (size prefix included), as the request reader delivers it.
// mayBeToken: the frame may be a raw SASL token (UndecodedGate::TokensExpected), whose bytes a
// failure line leaves out.
QueryRequestInfo ParseRequestFrame(std::shared_ptr<const std::string> frame,
                                   bool mayBeToken = false);
// The same into r, which it sets whole (ClearRequest first).
void ParseRequestFrame(std::shared_ptr<const std::string> frame, bool mayBeToken,
                       QueryRequestInfo& r);
// Empties r: its frame, decoded request and list entries go; its lists keep their room for the
// next frame when it is small (a few entries).
void ClearRequest(QueryRequestInfo& r);

// The response record of one frame (size prefix included).
ResponseInfo ParseResponseFrame(std::shared_ptr<const std::string> frame);

// Cuts one direction of a connection into frames (size prefix included) as its bytes arrive, free
// of any stream: read into Room(), then report the count to Got(), or the stream's end to End().
// Room never reaches past the current frame, so no read takes bytes of the next. The buffer grows
// with the bytes received; a size over the codec's limit fails before anything is allocated.
class FrameReader {
 public:
  enum State {
    kMore,    // read into Room() again
    kFrame,   // a whole frame: Take() it
    kEnd,     // the stream ended between frames (or right after a size, as the broker may)
    kFailed,  // err says why; Take() gives what was read of the frame
  };
  std::span<char> Room();
  // The size of the frame's buffer once Room() has made room, and what the buffer then holds: it
  // grows with the bytes that arrive, not with what the size field claims, and never past the
  // frame's end. 0 until the size prefix is in.
  size_t Want() const;
  State Got(size_t k, util::Error& err);
  // The stream ended (ec clear) or failed.
  State End(const std::error_code& ec, util::Error& err);
  // The frame read so far, and a fresh start.
  std::string Take();
  // Bytes of the current frame read so far (size prefix included); its size as the prefix claims
  // it (prefix excluded) once the prefix is in.
  size_t Held() const { return got_; }
  std::optional<uint32_t> Claimed() const {
    return got_ >= 4 ? std::optional<uint32_t>(size_) : std::nullopt;
  }

 private:
  std::string frame_ = std::string(4, '\0');
  size_t got_ = 0;
  uint32_t size_ = 0;
};

// True for a request that asks for every topic without naming one: an OffsetFetch whose topic
// list is null. The rule check has no topic to judge, and the answer would carry them all.
bool NamesEveryTopic(const QueryRequestInfo& r);

// Under an enforcing policy, decides whether a request the rule check cannot judge must be
// refused: one the parser could not decode could name topics the rule check never saw, and one
// that names every topic (NamesEveryTopic) would be answered for denied topics too. An undecoded
// request is refused unless its key is topic-free (Metadata, the group and SASL keys,
// ApiVersions, SaslAuthenticate) or it is a raw SASL token that follows a SaslHandshake v0
// before any other request decoded. One per connection, fed every request in order.
class UndecodedGate {
 public:
  bool Refuse(const QueryRequestInfo& r);
  // True while the next frame may be a raw SASL token.
  bool TokensExpected() const { return saslTokens_; }

 private:
  bool saslTokens_ = false;
};

}  // namespace nk::kafkawire
