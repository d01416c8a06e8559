#include "kafkawire/kparser.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cctype>
#include <cstring>

#include "log/log.h"
#include "util/gofmt.h"

namespace nk::kafkawire {

std::string TopicText(std::string_view topic) {
  constexpr size_t kMax = 128;
  if (topic.size() <= kMax) return util::gofmt("%q", std::string(topic));
  return util::gofmt("%q...", std::string(topic.substr(0, kMax)));
}

std::string TopicsText(const DeniedTopics& denied) {
  std::string out = "[";
  size_t n = 0;
  for (const auto& [topic, _] : denied) {
    if (n == kLoggedTopics) {
      out += util::gofmt(" and %d more", denied.size() - n);
      break;
    }
    if (n++ > 0) out += ' ';
    out += TopicText(topic);
  }
  return out + "]";
}

TopicLines::~TopicLines() {
  if (n_ > kLoggedTopics)
    log::Info("%d more topic lines of this kafka frame not written", n_ - kLoggedTopics);
}

namespace {

constexpr int16_t kProduce = 0, kFetch = 1, kListOffsets = 2, kMetadata = 3, kOffsetCommit = 8,
                  kOffsetFetch = 9, kHeartbeat = 12, kSaslHandshake = 17, kApiVersions = 18;

int32_t BigEndian32(const std::string& b, size_t at) { return int32_t(ReadBig32(b.data() + at)); }
int16_t BigEndian16(const std::string& b, size_t at) {
  return int16_t(uint16_t(uint8_t(b[at])) << 8 | uint16_t(uint8_t(b[at + 1])));
}
void PutBigEndian32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(char(v >> s));
}

// Whether info / fine lines are written: the texts of those a request makes are made only then.
bool InfoOn() { return log::Main().Enabled(log::Level::Info); }
bool FineOn() { return log::Main().Enabled(log::Level::Fine); }

// What the logs say of a request frame in place of its bytes. The first bytes of a frame that may
// be a SASL token are the token's, not a key, version and correlation: shown as -1.
std::string RequestSummary(const QueryRequestInfo& r, bool mayBeToken = false) {
  return util::gofmt("key %d version %d correlation %d size %d", mayBeToken ? -1 : r.APIKey,
                     mayBeToken ? -1 : r.APIVersion, mayBeToken ? -1 : r.RequestID,
                     r.Request ? r.Request->size() : 0);
}

// The decoder's error for a frame, which may quote the key and version it read: for a frame that
// may be a SASL token, only what kind of error it was.
std::string DecodeErrorText(const Error& err, bool mayBeToken) {
  if (!mayBeToken) return err.Text();
  return err.kind() == Error::kEndOfStream ? "frame ends early" : "frame does not decode";
}
std::string ResponseSummary(const ResponseInfo& s) {
  return util::gofmt("correlation %d size %d", s.ResponseID, s.Response ? s.Response->size() : 0);
}

// What the logs say of a frame in place of its bytes: its length and, unless it may be a SASL
// token, its first bytes escaped.
std::string FrameText(const std::string* frame, bool mayBeToken) {
  constexpr size_t kPrefix = 16;
  if (frame == nullptr) return "0 bytes";
  if (mayBeToken) return util::gofmt("%d bytes", frame->size());
  return util::gofmt("%d bytes %q%s", frame->size(),
                     std::string(std::string_view(*frame).substr(0, kPrefix)),
                     frame->size() > kPrefix ? "..." : "");
}

// A topic map as the logs show it: its first kLoggedTopics topics, escaped, each with the text of
// its partitions (the first kLoggedTopics of them), then the count of the rest.
template <class M, class F>
std::string TopicMapText(const M& m, F&& valueText) {
  std::string out = "map[";
  size_t n = 0;
  for (const auto& [topic, parts] : m) {
    if (n == kLoggedTopics) {
      out += util::gofmt(" and %d more", m.size() - n);
      break;
    }
    if (n++ > 0) out += ' ';
    out += TopicText(topic) + ":map[";
    size_t k = 0;
    for (const auto& [partition, v] : parts) {
      if (k == kLoggedTopics) {
        out += util::gofmt(" and %d more", parts.size() - k);
        break;
      }
      if (k++ > 0) out += ' ';
      out += util::gofmt("%d:", partition) + valueText(v);
    }
    out += "]";
  }
  return out + "]";
}

// A request or response body as the logs show it (%+v): its fields, its topics escaped and cut
// short as TopicMapText cuts them, and of messages only their count, never their bytes.
std::string BodyText(const ProtocolBody& body, bool response) {
  if (!response) {
    switch (body.key()) {
      case 0: {
        auto& b = static_cast<const ProduceRequest&>(body);
        return util::gofmt("{RequiredAcks:%d Timeout:%d Version:%d msgSets:%s}", b.RequiredAcks,
                           b.Timeout, b.Version, TopicMapText(b.msgSets, [](const MessageSet& m) {
                             return util::gofmt("{%d messages}", m.Count());
                           }));
      }
      case 1: {
        auto& b = static_cast<const FetchRequest&>(body);
        return util::gofmt(
            "{MaxWaitTime:%d MinBytes:%d Version:%d blocks:%s}", b.MaxWaitTime, b.MinBytes,
            b.Version, TopicMapText(b.blocks, [](const fetchRequestBlock& f) {
              return util::gofmt("{fetchOffset:%d maxBytes:%d}", f.fetchOffset, f.maxBytes);
            }));
      }
      case 8: {
        auto& b = static_cast<const OffsetCommitRequest&>(body);
        return util::gofmt(
            "{ConsumerGroup:%s ConsumerGroupGeneration:%d ConsumerID:%s RetentionTime:%d "
            "Version:%d blocks:%s}",
            TopicText(b.ConsumerGroup), b.ConsumerGroupGeneration, TopicText(b.ConsumerID),
            b.RetentionTime, b.Version,
            TopicMapText(b.blocks, [](const offsetCommitRequestBlock& c) {
              return util::gofmt("{offset:%d timestamp:%d metadata:%d bytes}", c.offset,
                                 c.timestamp, c.metadata.size());
            }));
      }
      case 9: {
        auto& b = static_cast<const OffsetFetchRequest&>(body);
        DeniedTopics topics;
        for (const auto& [t, _] : b.partitions) topics.emplace(t, "");
        return util::gofmt("{ConsumerGroup:%s Version:%d AllTopics:%t partitions:%s}",
                           TopicText(b.ConsumerGroup), b.Version, b.AllTopics, TopicsText(topics));
      }
      default:
        return util::gofmt("{key:%d version:%d}", body.key(), body.version());
    }
  }
  switch (body.key()) {
    case 0: {
      auto& b = static_cast<const ProduceResponse&>(body);
      return util::gofmt("{Blocks:%s Version:%d ThrottleTime:%v}",
                         TopicMapText(b.Blocks,
                                      [](const ProduceResponseBlock& p) {
                                        return util::gofmt("{Err:%d Offset:%d}", p.Err, p.Offset);
                                      }),
                         b.Version, b.ThrottleTime);
    }
    case 1: {
      auto& b = static_cast<const FetchResponse&>(body);
      return util::gofmt("{Blocks:%s ThrottleTime:%v Version:%d}",
                         TopicMapText(b.Blocks,
                                      [](const FetchResponseBlock& f) {
                                        return util::gofmt(
                                            "{Err:%d HighWaterMarkOffset:%d MsgSet:{%d messages}}",
                                            f.Err, f.HighWaterMarkOffset, f.MsgSet.Count());
                                      }),
                         b.ThrottleTime, b.Version);
    }
    case 8: {
      auto& b = static_cast<const OffsetCommitResponse&>(body);
      return util::gofmt("{Errors:%s Version:%d ThrottleTime:%v}",
                         TopicMapText(b.Errors, [](KError e) { return util::gofmt("%d", e); }),
                         b.Version, b.ThrottleTime);
    }
    case 9: {
      auto& b = static_cast<const OffsetFetchResponse&>(body);
      return util::gofmt("{Blocks:%s Version:%d ThrottleTime:%v Err:%d}",
                         TopicMapText(b.Blocks,
                                      [](const OffsetFetchResponseBlock& o) {
                                        return util::gofmt("{Offset:%d Metadata:%d bytes Err:%d}",
                                                           o.Offset, o.Metadata.size(), o.Err);
                                      }),
                         b.Version, b.ThrottleTime, b.Err);
    }
    default:
      return util::gofmt("{key:%d version:%d}", body.key(), body.version());
  }
}

constexpr size_t kReadChunk = 64 << 10;

enum class ReadEnd { kFrame, kEnd, kFailed };

// Reads one frame (size prefix included). kEnd: the stream ended before the frame began;
// kFailed: err holds the failure, and frame what was read of it.
ReadEnd ReadFrame(ByteReader& in, std::string& frame, util::Error& err) {
  FrameReader r;
  for (;;) {
    auto room = r.Room();
    std::error_code ec;
    size_t k = in.Read(room.data(), room.size(), ec);
    FrameReader::State st = k == 0 ? r.End(ec, err) : r.Got(k, err);
    if (st == FrameReader::kMore) continue;
    frame = r.Take();
    return st == FrameReader::kFrame ? ReadEnd::kFrame
           : st == FrameReader::kEnd ? ReadEnd::kEnd
                                     : ReadEnd::kFailed;
  }
}

// The topic names of m into out, in the room out already has.
template <class M>
void TopicsOf(const M& m, std::vector<std::string>& out) {
  out.clear();
  out.reserve(m.size());
  for (const auto& [topic, _] : m) out.push_back(topic);
}

void Describe(QueryRequestInfo& r, const ProtocolBody& body) {
  TopicLines lines;
  static const std::string kUpdate = "UPDATE", kRead = "READ";
  // The names, made once: a copy of a short string is cheaper than one measured from a literal.
  static const std::string kProduceName = "ProduceRequest", kFetchName = "FetchRequest",
                           kOffsetName = "OffsetRequest", kCommitName = "OffsetCommitRequest",
                           kOffsetFetchName = "OffsetFetchRequest";
  switch (body.key()) {
    case kProduce:
      r.QueryType = kProduceName;
      r.QueryCRUDType.assign(1, kUpdate);
      TopicsOf(static_cast<const ProduceRequest&>(body).msgSets, r.QueryResources);
      break;
    case kFetch:
      r.QueryType = kFetchName;
      r.QueryCRUDType.assign(1, kRead);
      TopicsOf(static_cast<const FetchRequest&>(body).blocks, r.QueryResources);
      for (const auto& t : r.QueryResources) lines.Topic("fetchrequest topic: %s", t);
      break;
    case kListOffsets:
      // Offsets of a topic are read access to it.
      r.QueryType = kOffsetName;
      r.QueryCRUDType.assign(1, kRead);
      TopicsOf(static_cast<const OffsetRequest&>(body).blocks, r.QueryResources);
      break;
    case kOffsetCommit:
      r.QueryType = kCommitName;
      r.QueryCRUDType.assign(1, kUpdate);
      TopicsOf(static_cast<const OffsetCommitRequest&>(body).blocks, r.QueryResources);
      for (const auto& t : r.QueryResources) lines.Topic("OffsetCommitRequest topic: %s", t);
      break;
    case kOffsetFetch:
      r.QueryType = kOffsetFetchName;
      r.QueryCRUDType.assign(1, kRead);
      TopicsOf(static_cast<const OffsetFetchRequest&>(body).partitions, r.QueryResources);
      for (const auto& t : r.QueryResources) lines.Topic("OffsetFetchRequest topic: %s", t);
      break;
    case kMetadata:
      break;
    case kHeartbeat:
      log::Info("Heartbeat request found: %v", RequestSummary(r));
      break;
    default:
      log::Warn("Unsupported api key: %d", body.key());
  }
}

// Copies the topics of src not in denied into dst, logging each.
template <class M>
void KeepAllowed(const M& src, M& dst, const DeniedTopics& denied, const char* cut,
                 const char* kept) {
  TopicLines lines;
  for (const auto& [topic, v] : src) {
    if (denied.count(topic)) {
      lines.Topic(cut, topic);
    } else {
      lines.Topic(kept, topic);
      dst.emplace(topic, v);
    }
  }
}

std::unique_ptr<ProtocolBody> SplicedBody(const ProtocolBody& body, const DeniedTopics& denied) {
  switch (body.key()) {
    case kProduce: {
      auto& in = static_cast<const ProduceRequest&>(body);
      auto out = std::make_unique<ProduceRequest>();
      out->RequiredAcks = in.RequiredAcks;
      out->Timeout = in.Timeout;
      out->Version = in.Version;
      if (FineOn())
        log::Fine("Before:: \n\tpreq   : %+v\n\toutReqBody: %+v", BodyText(in, false),
                  BodyText(*out, false));
      KeepAllowed(in.msgSets, out->msgSets, denied, "Splicing out unauth produce req for topic: %v",
                  "auth produce topic: %s");
      return out;
    }
    case kFetch: {
      auto& in = static_cast<const FetchRequest&>(body);
      auto out = std::make_unique<FetchRequest>();
      out->MaxWaitTime = in.MaxWaitTime;
      out->MinBytes = in.MinBytes;
      out->Version = in.Version;
      if (FineOn())
        log::Fine("Before:: \n\tfreq   : %+v\n\toutReqBody: %+v", BodyText(in, false),
                  BodyText(*out, false));
      KeepAllowed(in.blocks, out->blocks, denied, "Splicing out unauth fetch req for topic: %v",
                  "auth fetch topic: %s");
      return out;
    }
    case kOffsetCommit: {
      auto& in = static_cast<const OffsetCommitRequest&>(body);
      auto out = std::make_unique<OffsetCommitRequest>();
      out->ConsumerGroup = in.ConsumerGroup;
      out->ConsumerGroupGeneration = in.ConsumerGroupGeneration;
      out->ConsumerID = in.ConsumerID;
      out->RetentionTime = in.RetentionTime;
      out->Version = in.Version;
      KeepAllowed(in.blocks, out->blocks, denied,
                  "Splicing out unauth offset commit req for topic: %v",
                  "auth offset commit topic: %s");
      return out;
    }
    case kOffsetFetch: {
      auto& in = static_cast<const OffsetFetchRequest&>(body);
      auto out = std::make_unique<OffsetFetchRequest>();
      out->ConsumerGroup = in.ConsumerGroup;
      out->Version = in.Version;
      out->AllTopics = in.AllTopics;
      KeepAllowed(in.partitions, out->partitions, denied,
                  "Splicing out unauth offset fetch req for topic: %v",
                  "auth offset fetch topic: %s");
      return out;
    }
    default:
      return nullptr;
  }
}

std::unique_ptr<ProtocolBody> ResponseBody(int16_t key, int16_t version) {
  switch (key) {
    case kProduce: {
      auto b = std::make_unique<ProduceResponse>();
      b->Version = version;
      return b;
    }
    case kFetch: {
      auto b = std::make_unique<FetchResponse>();
      b->Version = version;
      return b;
    }
    case kOffsetCommit: {
      auto b = std::make_unique<OffsetCommitResponse>();
      b->Version = version;
      return b;
    }
    case kOffsetFetch: {
      auto b = std::make_unique<OffsetFetchResponse>();
      b->Version = version;
      return b;
    }
    default:
      return nullptr;
  }
}

// Adds the error-29 entries for every denied partition the client asked for.
void AddUnauthorized(const ProtocolBody& req, ProtocolBody& resp, const DeniedTopics& denied) {
  constexpr KError kDenied = kTopicAuthorizationFailed;
  TopicLines lines;
  switch (req.key()) {
    case kProduce: {
      auto& out = static_cast<ProduceResponse&>(resp);
      for (const auto& [topic, parts] : static_cast<const ProduceRequest&>(req).msgSets) {
        if (!denied.count(topic)) {
          lines.Topic("Auth produce topic: %s", topic);
          continue;
        }
        for (const auto& [p, _] : parts) {
          lines.Topic("Adding error for produce topic: %s partition: %v", topic, p);
          out.Blocks[topic][p] = ProduceResponseBlock{kDenied, 0, std::nullopt};
        }
      }
      break;
    }
    case kFetch: {
      auto& out = static_cast<FetchResponse&>(resp);
      for (const auto& [topic, parts] : static_cast<const FetchRequest&>(req).blocks) {
        if (!denied.count(topic)) {
          lines.Topic("Auth fetch topic: %s", topic);
          continue;
        }
        // Whatever the broker sent for the topic goes: its messages are not the client's.
        auto& blocks = out.Blocks[topic];
        blocks.clear();
        for (const auto& [p, _] : parts) {
          lines.Topic("Adding error for fetch topic: %s", topic);
          blocks[p].Err = kDenied;
        }
      }
      break;
    }
    case kOffsetCommit: {
      auto& out = static_cast<OffsetCommitResponse&>(resp);
      for (const auto& [topic, parts] : static_cast<const OffsetCommitRequest&>(req).blocks) {
        if (!denied.count(topic)) {
          lines.Topic("Auth offset commit topic: %s", topic);
          continue;
        }
        for (const auto& [p, _] : parts) {
          lines.Topic("Adding error for offset commit topic: %s", topic);
          out.Errors[topic][p] = kDenied;
        }
      }
      break;
    }
    case kOffsetFetch: {
      auto& out = static_cast<OffsetFetchResponse&>(resp);
      auto& in = static_cast<const OffsetFetchRequest&>(req);
      if (!in.partitions.empty())
        std::erase_if(out.Blocks, [&](const auto& kv) { return !in.partitions.count(kv.first); });
      for (const auto& [topic, parts] : in.partitions) {
        if (!denied.count(topic)) {
          lines.Topic("Auth offset fetch topic: %s", topic);
          continue;
        }
        for (int32_t p : parts) {
          lines.Topic("Adding error for offset fetch topic: %s p: %v", topic, p);
          out.Blocks[topic][p] = OffsetFetchResponseBlock{-1, "", kDenied};
        }
      }
      break;
    }
    default:
      break;
  }
}

// Reads the big-endian fields of a frame already decoded once, where the codec would write them
// again unchanged: a Produce request without its denied topics, and the answer with their error
// entries put in, are made from the received bytes when those are laid out as the encoder writes
// them (topics in the order of their names, each once; partitions in order, each once). The bytes
// out are then those decoding, editing and encoding again give; anything else (or a frame whose
// texts the logs show) takes the long way, which also says what is wrong.
class Walk {
 public:
  explicit Walk(std::string_view b, size_t at = 0) : b_(b), at_(at) {}
  size_t at() const { return at_; }
  size_t left() const { return b_.size() - at_; }
  bool Skip(size_t n) {
    if (left() < n) return false;
    at_ += n;
    return true;
  }
  bool Int16(int16_t& v) {
    if (left() < 2) return false;
    v = int16_t(uint16_t(uint8_t(b_[at_])) << 8 | uint16_t(uint8_t(b_[at_ + 1])));
    at_ += 2;
    return true;
  }
  bool Int32(int32_t& v) {
    if (left() < 4) return false;
    v = int32_t(uint32_t(uint8_t(b_[at_])) << 24 | uint32_t(uint8_t(b_[at_ + 1])) << 16 |
                uint32_t(uint8_t(b_[at_ + 2])) << 8 | uint32_t(uint8_t(b_[at_ + 3])));
    at_ += 4;
    return true;
  }
  // A topic name the codec writes back as it came: neither null nor empty.
  bool Name(std::string_view& name) {
    int16_t n;
    if (!Int16(n) || n <= 0 || left() < size_t(n)) return false;
    name = b_.substr(at_, size_t(n));
    at_ += size_t(n);
    return true;
  }
  // A count of entries of at least `each` bytes, within the bytes left.
  bool Count(int32_t& n, size_t each) { return Int32(n) && n >= 0 && size_t(n) <= left() / each; }

 private:
  std::string_view b_;
  size_t at_;
};

// Writes a frame of a size known in advance.
class Out {
 public:
  explicit Out(size_t size)
      : bytes_(std::make_shared<std::string>(size, '\0')), p_(bytes_->data()) {}
  void Int16(uint16_t v) {
    p_[0] = char(v >> 8);
    p_[1] = char(v);
    p_ += 2;
  }
  void Int32(uint32_t v) {
    for (int s = 24, i = 0; s >= 0; s -= 8) p_[i++] = char(v >> s);
    p_ += 4;
  }
  void Bytes(std::string_view b) {
    std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }
  void Fill(size_t n, char c) {
    std::memset(p_, c, n);
    p_ += n;
  }
  // The frame, once every byte has been written.
  std::shared_ptr<const std::string> Done() { return std::move(bytes_); }

 private:
  std::shared_ptr<std::string> bytes_;
  char* p_;
};

// A topic of a frame: its name and the bytes from its name to the end of its partitions.
struct TopicBytes {
  std::string_view name;
  size_t from, to;
  size_t size() const { return to - from; }
};
using TopicList = boost::container::small_vector<TopicBytes, 4>;

// Walks a topic array whose partitions each start with their int32 number and take at least
// `least` bytes; `part` steps over the rest of one. Counts the topics and partitions into entries.
// False when the topics or a topic's partitions are not in order, each once.
template <class Part>
bool WalkTopics(Walk& w, TopicList& topics, size_t least, size_t& entries, Part&& part) {
  int32_t n;
  if (!w.Count(n, 2 + 1 + 4)) return false;
  entries += size_t(n);
  for (int32_t i = 0; i < n; i++) {
    TopicBytes t;
    t.from = w.at();
    int32_t parts;
    if (!w.Name(t.name) || (!topics.empty() && t.name <= topics.back().name) ||
        !w.Count(parts, least))
      return false;
    entries += size_t(parts);
    int32_t last = 0;
    for (int32_t j = 0; j < parts; j++) {
      int32_t p;
      if (!w.Int32(p) || (j > 0 && p <= last) || !part(w)) return false;
      last = p;
    }
    t.to = w.at();
    topics.push_back(t);
  }
  return true;
}

// The Produce request of frame (size prefix included) without the denied topics, or null.
std::shared_ptr<const std::string> SpliceProduceRequest(const std::string& frame,
                                                        const DeniedTopics& denied) {
  Walk w(frame, 4);
  int16_t clientID;
  // Key, version and correlation, a client ID that is not null, acks and timeout.
  if (!w.Skip(2 + 2 + 4) || !w.Int16(clientID) || clientID < 0 || !w.Skip(size_t(clientID)) ||
      !w.Skip(2 + 4))
    return nullptr;
  const size_t head = w.at();
  TopicList topics;
  size_t entries = 0;
  if (!WalkTopics(w, topics, 4 + 4, entries,
                  [](Walk& w) {
                    int32_t size;
                    return w.Int32(size) && size >= 0 && w.Skip(size_t(size));
                  }) ||
      w.left() != 0)
    return nullptr;
  size_t size = head + 4, kept = 0;
  // Both lists are in the order of the names: one walk along the denied ones.
  auto d = denied.begin();
  for (TopicBytes& t : topics) {
    int c = 1;  // of the denied topic at d to this one
    while (d != denied.end() && (c = std::string_view(d->first).compare(t.name)) < 0) ++d;
    if (d != denied.end() && c == 0) {
      t.to = t.from;  // cut out
      continue;
    }
    size += t.size();
    ++kept;
  }
  Out out(size);
  out.Int32(uint32_t(size - 4));
  out.Bytes(std::string_view(frame).substr(4, head - 4));
  out.Int32(uint32_t(kept));
  for (const TopicBytes& t : topics) out.Bytes(std::string_view(frame).substr(t.from, t.size()));
  return out.Done();
}

// The broker's answer (size prefix and correlation first) to a Produce request with the error
// entries of the request's denied topics put in, or null.
std::shared_ptr<const std::string> SpliceProduceAnswer(std::string_view frame, int32_t correlation,
                                                       const ProduceRequest& req,
                                                       const DeniedTopics& denied) {
  const int16_t version = req.version();
  const size_t block = 2 + 8 + (version >= 2 ? 8 : 0);  // error, offset, timestamp
  const std::string_view body = frame.substr(8);
  Walk w(body);
  TopicList answered;
  size_t entries = 0;
  if (!WalkTopics(w, answered, 4 + block, entries, [block](Walk& w) { return w.Skip(block); }))
    return nullptr;
  const size_t throttle = w.at();
  // No more entries than the decoder takes from one frame.
  if ((version >= 1 && !w.Skip(4)) || w.left() != 0 || entries > kMaxFrameEntries) return nullptr;
  // The denied topics the request named with partitions, in the order of their names: both maps
  // are in that order, so one walk through the two finds them.
  boost::container::small_vector<const RequestTopicMap<MessageSet>::value_type*, 4> added;
  size_t size = 8 + body.size();
  auto d = denied.begin();
  for (const auto& t : req.msgSets) {
    int c = 1;
    while (d != denied.end() && (c = d->first.compare(t.first)) < 0) ++d;
    if (d == denied.end()) break;
    if (c != 0 || t.second.empty()) continue;
    if (t.first.size() > 32767) return nullptr;
    added.push_back(&t);
    size += 2 + t.first.size() + 4 + t.second.size() * (4 + block);
  }
  // An answer the entries would make larger than a frame may be is refused the long way.
  if (size - 8 > size_t(kMaxRequestSize)) return nullptr;
  Out out(size);
  out.Int32(uint32_t(size - 4));
  out.Int32(uint32_t(correlation));
  out.Int32(uint32_t(answered.size() + added.size()));
  auto a = answered.begin();
  for (const auto* t : added) {
    const std::string_view name = t->first;
    for (; a != answered.end() && a->name < name; ++a) out.Bytes(body.substr(a->from, a->size()));
    // An answer that names the denied topic already is made the long way.
    if (a != answered.end() && a->name == name) return nullptr;
    out.Int16(uint16_t(name.size()));
    out.Bytes(name);
    out.Int32(uint32_t(t->second.size()));
    for (const auto& [p, _] : t->second) {
      out.Int32(uint32_t(p));
      out.Int16(uint16_t(kTopicAuthorizationFailed));
      out.Fill(8, '\0');                      // offset
      if (version >= 2) out.Fill(8, '\xff');  // no timestamp: -1
    }
  }
  for (; a != answered.end(); ++a) out.Bytes(body.substr(a->from, a->size()));
  out.Bytes(body.substr(throttle));
  return out.Done();
}

}  // namespace

std::string KParserInfo::GetProtocolAuthMessage() const {
  return "TOPIC_AUTHORIZATION_FAILED: Error code 29";
}

QueryRequestInfo ParseRequestFrame(std::shared_ptr<const std::string> frame, bool mayBeToken) {
  QueryRequestInfo r;
  ParseRequestFrame(std::move(frame), mayBeToken, r);
  return r;
}

void ClearRequest(QueryRequestInfo& r) {
  // The lists keep their room up to a few entries: a connection's requests mostly name the same
  // few topics, and room kept past a request is not charged to any connection.
  constexpr size_t kKeptRoom = 8;
  r.Request.reset();
  r.RequestID = -1;
  r.QueryType.clear();
  if (r.QueryCRUDType.capacity() > kKeptRoom)
    std::vector<std::string>().swap(r.QueryCRUDType);
  else
    r.QueryCRUDType.clear();
  if (r.QueryResources.capacity() > kKeptRoom)
    std::vector<std::string>().swap(r.QueryResources);
  else
    r.QueryResources.clear();
  r.Blob.reset();
  r.APIKey = r.APIVersion = -1;
}

void ParseRequestFrame(std::shared_ptr<const std::string> frame, bool mayBeToken,
                       QueryRequestInfo& r) {
  ClearRequest(r);
  r.Request = std::move(frame);
  const std::string& f = *r.Request;
  if (f.size() >= 8) {
    r.APIKey = BigEndian16(f, 4);
    r.APIVersion = BigEndian16(f, 6);
  }
  if (f.size() <= 4) {
    log::Warn("# bytes found in req <= 4!");
    return;
  }
  auto info = std::make_shared<ReqRespShareInfo>();
  info->frame = r.Request;
  // Topic names sit outside the message sets: the messages are kept as received, never inflated.
  Error err =
      Decode(std::string_view(f).substr(4), info->decodedReq, Inflate::kNo, &info->entryBytes);
  if (err) {
    if (err.kind() == Error::kEndOfStream) {
      log::Warn("4. EOF reached abruptly...exiting");
    } else if (err.kind() == Error::kDecoding && r.APIKey == kApiVersions) {
      r.RequestID = info->decodedReq.correlationID;
      log::Warn("Ignoring issue with api version request (18): %v %v %+v",
                DecodeErrorText(err, mayBeToken), RequestSummary(r, mayBeToken),
                FrameText(r.Request.get(), mayBeToken));
    } else {
      log::Error("Error in decoding request: %v %v %+v", DecodeErrorText(err, mayBeToken),
                 RequestSummary(r, mayBeToken), FrameText(r.Request.get(), mayBeToken));
    }
    return;
  }
  r.RequestID = info->decodedReq.correlationID;
  Describe(r, *info->decodedReq.body);
  r.Blob = std::move(info);
}

size_t FrameReader::Want() const {
  if (got_ < 4) return 0;
  if (frame_.size() != got_) return frame_.size();
  // 64 KiB, then as much again as has arrived plus 64 KiB, up to the claimed size: the buffer
  // stays within twice the bytes received plus 64 KiB, and a frame of up to 192 KiB is moved to
  // a larger buffer once at most.
  const size_t body = got_ - 4;
  return got_ + std::min<size_t>(size_ - body, body + kReadChunk);
}

std::span<char> FrameReader::Room() {
  if (got_ < 4) return {frame_.data() + got_, 4 - got_};
  const size_t want = Want();
  if (want > frame_.capacity()) {
    // A string left to grow on its own doubles its capacity, past the frame's end and past what
    // the memory budget was charged: the new buffer is made to measure and takes only the bytes
    // read so far.
    std::string grown;
    grown.reserve(want);
    grown.append(frame_, 0, got_);
    frame_ = std::move(grown);
  }
  frame_.resize(want);
  return {frame_.data() + got_, frame_.size() - got_};
}

FrameReader::State FrameReader::Got(size_t k, util::Error& err) {
  got_ += k;
  if (got_ < 4) return kMore;
  if (got_ == 4) {
    size_ = uint32_t(BigEndian32(frame_, 0));
    if (size_ == 0) {
      log::Warn("Found 0 length -- no content in request!");
      return kFrame;
    }
    // A frame is held whole before anything else happens: one over the codec's limit ends the
    // direction before anything is allocated for it.
    if (int64_t(size_) > kMaxRequestSize) {
      err = log::Error("Kafka frame of %d bytes is over the limit of %d bytes", size_,
                       kMaxRequestSize);
      return kFailed;
    }
    return kMore;
  }
  return got_ == 4 + size_t(size_) ? kFrame : kMore;
}

FrameReader::State FrameReader::End(const std::error_code& ec, util::Error& err) {
  const std::string why = ec ? ec.message() : std::string("unexpected EOF");
  if (got_ == 0 && !ec) {
    log::Info("1. EOF reached...exiting: %v", got_);
    return kEnd;
  }
  if (got_ < 4) {
    err = log::Error("Error in reading size of message: %v; num bytes read: %v", why, got_);
    return kFailed;
  }
  if (got_ == 4 && !ec) {
    log::Warn("2. EOF reached abruptly...exiting: %v", 0);
    got_ = 0;
    return kEnd;
  }
  err = log::Error("Error in reading msg data of size: %d, only read: %d; err: %v", size_, got_ - 4,
                   why);
  return kFailed;
}

std::string FrameReader::Take() {
  std::string out = std::move(frame_);
  out.resize(got_);
  frame_.assign(4, '\0');
  got_ = 0;
  size_ = 0;
  return out;
}

ResponseInfo ParseResponseFrame(std::shared_ptr<const std::string> frame) {
  ResponseInfo s;
  if (frame->size() < 8) {
    log::Warn("Weird...response size is %d < 8 bytes, setting response id to -1! (bytes: %v)",
              frame->size(), util::gofmt("%d bytes", frame->size()));
  } else {
    s.ResponseID = BigEndian32(*frame, 4);
  }
  s.Response = std::move(frame);
  return s;
}

util::Error KParserInfo::GetQueryRequestData(ByteReader& in, RequestQueue& out) const {
  struct Closer {
    RequestQueue& q;
    ~Closer() { q.close(); }
  } closer{out};
  UndecodedGate tokens;  // follows a SASL exchange: its tokens' bytes are never logged
  for (;;) {
    std::string frame;
    util::Error err;
    ReadEnd end = ReadFrame(in, frame, err);
    if (end != ReadEnd::kFrame) {
      if (!frame.empty())
        log::Warn("Missing these bytes in request!!!!: %v with err: %v",
                  util::gofmt("%d bytes", frame.size()), err.What());
      if (end == ReadEnd::kEnd) {
        log::Info("3. EOF reached...exiting");
        return {};
      }
      log::Error(err, ": Error in getting buffered io bytes from io reader");
      return err;
    }
    auto shared = std::make_shared<const std::string>(std::move(frame));
    QueryRequestInfo r = ParseRequestFrame(std::move(shared), tokens.TokensExpected());
    tokens.Refuse(r);
    if (!out.send({std::move(r)})) return {};  // the pump has gone
  }
}

util::Error KParserInfo::GetResponseData(ByteReader& in, ResponseQueue& out) const {
  struct Closer {
    ResponseQueue& q;
    ~Closer() { q.close(); }
  } closer{out};
  for (;;) {
    std::string frame;
    util::Error err;
    ReadEnd end = ReadFrame(in, frame, err);
    if (end != ReadEnd::kFrame) {
      if (!frame.empty())
        log::Warn("Missing these bytes in response: %v err: %v",
                  util::gofmt("%d bytes", frame.size()), err.What());
      if (end == ReadEnd::kEnd) {
        log::Warn("5. EOF reached...exiting");
        return {};
      }
      log::Error(err, ": Error in getting buffered io bytes from io reader");
      return err;
    }
    ResponseInfo s = ParseResponseFrame(std::make_shared<const std::string>(std::move(frame)));
    if (!out.send({std::move(s)})) return {};
  }
}

util::Result<std::shared_ptr<const std::string>> KParserInfo::SpliceUnauthQueries(
    const QueryRequestInfo* req, const DeniedTopics& denied) const {
  if (req == nullptr || !req->Request || req->Request->empty()) {
    log::Warn("Query request sent for splicing is messed up: %+v",
              req ? RequestSummary(*req) : std::string("<nil>"));
    return {};
  }
  if (denied.empty()) return {req->Request, {}};
  if (!req->Blob) {
    log::Error(
        "query request or blob cannot be nil in splice! -- reverting to original request: %v",
        RequestSummary(*req));
    return {req->Request, util::Error("nil query request in spliceunauth...")};
  }
  const Request& decoded = req->Blob->decodedReq;
  int16_t key = decoded.body->key();
  if (key == kListOffsets) {
    // A ListOffsets answer has no per-topic error entry a client would take for a refusal, so
    // a request with a denied topic is not forwarded at all.
    return {req->Request,
            log::Error("ListOffsets request names denied topics: %v", RequestSummary(*req))};
  }
  // Without its lines to write, a Produce is cut out of the bytes received where it can be.
  if (key == kProduce && !InfoOn())
    if (auto spliced = SpliceProduceRequest(*req->Request, denied)) return {std::move(spliced), {}};
  std::unique_ptr<ProtocolBody> body = SplicedBody(*decoded.body, denied);
  if (body && key == kFetch && FineOn())
    log::Fine("After:: \n\tfreq   : %+v\n\toutReqBody: %+v", BodyText(*decoded.body, false),
              BodyText(*body, false));
  if (!body) {
    if (key != kMetadata) log::Warn("Unsupported api key: %d", key);
    return {req->Request, {}};
  }
  Request outReq;
  outReq.correlationID = decoded.correlationID;
  outReq.clientID = decoded.clientID;
  outReq.body = std::move(body);
  std::string bytes;
  if (Error err = Encode(outReq, bytes)) {
    log::Error("Error in encoding req: %v %v", err.Text(), RequestSummary(*req));
    log::Error("Error in encoding authorized req: %v %v", err.Text(),
               BodyText(*outReq.body, false));
    return {req->Request, util::Error(err.Text())};
  }
  if (InfoOn()) {
    log::Info("Before: \n\t%v", RequestSummary(*req));
    log::Info("After: \n\t%v", util::gofmt("size %d", bytes.size()));
  }
  return {std::make_shared<const std::string>(std::move(bytes)), {}};
}

util::Result<std::shared_ptr<const std::string>> KParserInfo::InsertUnauthorizedResponse(
    const ResponseInfo* resp, const QueryRequestInfo* req, const DeniedTopics& denied) const {
  if (resp == nullptr || !resp->Response) return {};
  if (InfoOn())
    log::Info("Entering InsertUnauthorizedResponse for correlation id: %d and unauthQR: %v",
              resp->ResponseID, TopicsText(denied));
  if (req == nullptr) {
    log::Warn("Authresponse/req is nil...returning!: authresp: %v, qreq: %v",
              ResponseSummary(*resp), "<nil>");
    return {};
  }
  if (denied.empty()) return {resp->Response, {}};
  if (!req->Blob) {
    log::Error(
        "query request or blob cannot be nil in insertunauth! -- reverting to original response: "
        "%v",
        RequestSummary(*req));
    return {resp->Response, util::Error("nil query response in insertunauth...")};
  }
  const ProtocolBody& reqBody = *req->Blob->decodedReq.body;
  // Without its lines to write, a Produce answer gets its entries in place where it can.
  if (auto spliced = SplicedProduceAnswer(*resp->Response, resp->ResponseID, *req, denied))
    return {std::move(spliced), {}};
  std::unique_ptr<ProtocolBody> body = ResponseBody(reqBody.key(), reqBody.version());
  if (!body) {
    if (reqBody.key() != kMetadata) log::Warn("Unsupported api key: %d", reqBody.key());
    log::Info("pbody is nil...returning original resp!");
    return {resp->Response, {}};
  }
  const std::string& frame = *resp->Response;
  if (frame.size() < 8) {
    return {resp->Response,
            log::Error("Response should at least have its header that is 8 bytes long: %v",
                       ResponseSummary(*resp))};
  }
  // An answer that does not decode is given back as the broker wrote it, with the error:
  // re-encoding what was read of it would drop the rest, and it may still hold a denied topic's
  // blocks.
  if (Error err = VersionedDecode(std::string_view(frame).substr(8), *body, reqBody.version(),
                                  Inflate::kNo)) {
    return {resp->Response,
            log::Error("Error in decoding responses: %v %+v", err.Text(), ResponseSummary(*resp))};
  }
  const bool showBody = reqBody.key() == kProduce && InfoOn();
  if (showBody) log::Info("outrespbody after decoderesp: %+v", BodyText(*body, true));
  AddUnauthorized(reqBody, *body, denied);
  if (showBody) log::Info("outrespbody after inserting unauth: %+v", BodyText(*body, true));
  std::string encoded;
  if (Error err = Encode(*body, encoded)) {
    log::Info("Error in getting response bytes for %+v", BodyText(*body, true));
    log::Info("Error in encoding response -- correlationID:: req: %d resp: %d err: %v pBody: %v",
              req->RequestID, resp->ResponseID, err.Text(), BodyText(*body, true));
    return {resp->Response, util::Error(err.Text())};
  }
  if (encoded.empty()) log::Warn("0 bytes found in encode response!");
  // A response body has no length field of its own: size and correlation ID go in front.
  auto out = std::make_shared<std::string>();
  out->reserve(8 + encoded.size());
  PutBigEndian32(*out, uint32_t(encoded.size() + 4));
  PutBigEndian32(*out, uint32_t(int32_t(resp->ResponseID)));
  out->append(encoded);
  if (InfoOn()) {
    log::Info("Before: \n\t%v", ResponseSummary(*resp));
    log::Info("After: \n\t%v", util::gofmt("size %d", out->size()));
  }
  return {std::move(out), {}};
}

std::shared_ptr<const std::string> SplicedProduceAnswer(std::string_view frame, int64_t correlation,
                                                        const QueryRequestInfo& req,
                                                        const DeniedTopics& denied) {
  // As InsertUnauthorizedResponse takes its way from the bytes, and no further.
  if (denied.empty() || !req.Blob || frame.size() < 8 || InfoOn()) return nullptr;
  const ProtocolBody& reqBody = *req.Blob->decodedReq.body;
  if (reqBody.key() != kProduce) return nullptr;
  return SpliceProduceAnswer(frame, int32_t(correlation),
                             static_cast<const ProduceRequest&>(reqBody), denied);
}

std::unique_ptr<L7ParsersInterface> NewL7Parser(const std::string& protocol) {
  std::string lower = protocol;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (lower == "kafka") return std::make_unique<KParserInfo>();
  log::Warn("We do not support %s protocol", protocol);
  return nullptr;
}

bool NamesEveryTopic(const QueryRequestInfo& r) {
  if (!r.Blob || r.Blob->decodedReq.body->key() != kOffsetFetch) return false;
  return static_cast<const OffsetFetchRequest&>(*r.Blob->decodedReq.body).AllTopics;
}

bool UndecodedGate::Refuse(const QueryRequestInfo& r) {
  if (r.Blob) {
    const ProtocolBody& b = *r.Blob->decodedReq.body;
    saslTokens_ = b.key() == kSaslHandshake && b.version() == 0;
    return NamesEveryTopic(r);
  }
  // Raw SASL tokens have no Kafka header; what their first bytes read as is arbitrary. While
  // the broker reads tokens, a frame is refused only when it reads as one of Kafka's API keys
  // (0 to 74 today), so a real request cannot pass as a token.
  if (saslTokens_ && (r.APIKey < 0 ? r.Request && r.Request->size() > 4 : r.APIKey > 74))
    return false;
  saslTokens_ = false;
  switch (r.APIKey) {
    case kMetadata:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 36:
      return false;
    default:
      return true;
  }
}

}  // namespace nk::kafkawire
