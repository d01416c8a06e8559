// The topic-authorisation parser on kcat's recorded frames (tests/kafkawire/frames) and on
// requests built from them with two topics.
#include "kafkawire/kparser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <new>
#include <thread>

#include "tests/kafkawire/wire.h"
#include "tests/nodekeep/log_capture.h"

// The largest single allocation since the last reset, to see what a frame's size field costs,
// and the bytes asked for since the last reset.
namespace {
std::atomic<size_t> largestAllocation{0};
std::atomic<size_t> allocatedBytes{0};
}  // namespace

__attribute__((noinline)) void* operator new(size_t n) {
  allocatedBytes.fetch_add(n, std::memory_order_relaxed);
  size_t seen = largestAllocation.load();
  while (n > seen && !largestAllocation.compare_exchange_weak(seen, n)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Not inlined: the compiler would otherwise pair this free with the new-expressions it sees.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
// The library's own temporary buffers (a stable sort's) are taken without exceptions: counted too,
// and freed by the delete above.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace nk::kafkawire {
namespace {

namespace tw = testwire;

std::string Fixture(const std::string& name) {
  const char* src = std::getenv("NK_SOURCE_DIR");
  return tw::ReadFile(
      (std::filesystem::path(src ? src : ".") / "tests/kafkawire/frames" / name).string());
}

// Serves a byte string in chunks of at most `chunk` bytes, then ends or fails.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data, size_t chunk = 7, bool fail = false)
      : data_(std::move(data)), chunk_(chunk), fail_(fail) {}
  size_t Read(char* p, size_t n, std::error_code& ec) override {
    if (at_ == data_.size()) {
      if (fail_) ec = std::make_error_code(std::errc::connection_reset);
      return 0;
    }
    size_t k = std::min({n, chunk_, data_.size() - at_});
    std::copy_n(data_.data() + at_, k, p);
    at_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t chunk_, at_ = 0;
  bool fail_;
};

std::vector<QueryRequestInfo> ReadRequests(const std::string& stream, util::Error* err = nullptr,
                                           bool fail = false) {
  KParserInfo p;
  StringReader in(stream, 7, fail);
  RequestQueue q(1000);
  util::Error e = p.GetQueryRequestData(in, q);
  if (err) *err = e;
  std::vector<QueryRequestInfo> out;
  for (auto r = q.recv(); r.ok; r = q.recv()) {
    EXPECT_EQ(r.value.size(), 1u);
    out.insert(out.end(), r.value.begin(), r.value.end());
  }
  return out;
}

std::string Framed(const Request& r) {
  std::string out;
  EXPECT_FALSE(Encode(r, out));
  return out;
}

// kcat's request, decoded, with a second topic ("secret") holding a copy of its first topic's data.
template <class Body, class Field>
std::string WithSecretTopic(const std::string& fixture, Field Body::*field,
                            const std::string& secret = "secret") {
  std::string frame = Fixture(fixture);
  Request r;
  EXPECT_FALSE(Decode(std::string_view(frame).substr(4), r));
  auto& body = dynamic_cast<Body&>(*r.body);
  auto copy = (body.*field).begin()->second;
  (body.*field)[secret] = copy;
  return Framed(r);  // the views of the copy point into frame, alive until here
}

QueryRequestInfo Parse(const std::string& frame) {
  return ParseRequestFrame(std::make_shared<const std::string>(frame));
}

std::string ResponseFrame(int32_t corr, const std::string& body) {
  return tw::I32(int32_t(body.size() + 4)) + tw::I32(corr) + body;
}

TEST(KafkaParser, KcatsSessionsBecomeOneRecordPerFrame) {
  struct Case {
    std::vector<std::string> files;
    std::string type;  // of the one request with topics; the others have none
    std::string crud;
  };
  const std::vector<Case> cases = {
      {{"produce-none-001-18-3.bin", "produce-none-002-18-0.bin", "produce-none-003-03-0.bin",
        "produce-none-004-00-2.bin"},
       "ProduceRequest",
       "UPDATE"},
      {{"consume-005-02-0.bin", "consume-006-01-2.bin"}, "", ""},  // checked below
      {{"group-013-09-1.bin"}, "OffsetFetchRequest", "READ"},
      {{"group-018-08-2.bin"}, "OffsetCommitRequest", "UPDATE"},
      {{"group-011-14-0.bin", "group-012-12-0.bin", "group-009-11-0.bin", "group-020-13-0.bin"},
       "",
       ""},
  };
  for (const auto& c : cases) {
    std::string stream;
    for (const auto& f : c.files) stream += Fixture(f);
    util::Error err;
    auto recs = ReadRequests(stream, &err);
    EXPECT_FALSE(err);
    ASSERT_EQ(recs.size(), c.files.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      SCOPED_TRACE(c.files[i]);
      const auto& r = recs[i];
      EXPECT_EQ(*r.Request, Fixture(c.files[i]));
      int32_t corr = int32_t(uint32_t(uint8_t((*r.Request)[8])) << 24 |
                             uint32_t(uint8_t((*r.Request)[9])) << 16 |
                             uint32_t(uint8_t((*r.Request)[10])) << 8 | uint8_t((*r.Request)[11]));
      EXPECT_EQ(r.RequestID, corr);
      if (r.APIKey == 18 && r.APIVersion == 3) {
        // librdkafka's first request: the codec reads no body for it; its correlation ID stays.
        EXPECT_EQ(r.Blob, nullptr);
        continue;
      }
      ASSERT_NE(r.Blob, nullptr);
      if (r.APIKey == 2) {
        EXPECT_EQ(r.QueryType, "OffsetRequest");
        EXPECT_EQ(r.QueryCRUDType, std::vector<std::string>{"READ"});
        EXPECT_EQ(r.QueryResources, std::vector<std::string>{"kw-topic"});
      } else if (r.APIKey == 1) {
        EXPECT_EQ(r.QueryType, "FetchRequest");
        EXPECT_EQ(r.QueryCRUDType, std::vector<std::string>{"READ"});
        EXPECT_EQ(r.QueryResources, std::vector<std::string>{"kw-topic"});
      } else if (r.QueryResources.empty()) {
        EXPECT_EQ(r.QueryType, "");
        EXPECT_TRUE(r.QueryCRUDType.empty());
      } else {
        EXPECT_EQ(r.QueryType, c.type);
        EXPECT_EQ(r.QueryCRUDType, std::vector<std::string>{c.crud});
        EXPECT_EQ(r.QueryResources, std::vector<std::string>{"kw-topic"});
      }
    }
  }
}

TEST(KafkaParser, FramingOfBothDirections) {
  const std::string frame = Fixture("group-013-09-1.bin");
  struct Case {
    std::string name;
    std::string stream;
    bool fail;       // the stream fails rather than ends after its bytes
    size_t records;  // delivered
    bool error;      // the reader returns a failure
  };
  const std::vector<Case> cases = {
      {"ends after a whole frame", frame, false, 1, false},
      {"empty stream", "", false, 0, false},
      {"zero size", tw::I32(0) + frame, false, 2, false},
      {"ends 3 bytes into a size", frame + tw::I32(9).substr(0, 3), false, 1, true},
      {"ends inside a frame", frame + frame.substr(0, 20), false, 1, true},
      {"ends right after a size", frame + tw::I32(9), false, 1, false},
      {"fails at a frame boundary", frame, true, 1, true},
      {"size over the limit", frame + tw::I32(int32_t(kMaxRequestSize + 1)), false, 1, true},
      {"size with the top bit set", tw::I32(-1) + std::string(64, 'x'), false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Error err;
    auto recs = ReadRequests(c.stream, &err, c.fail);
    EXPECT_EQ(recs.size(), c.records);
    EXPECT_EQ(bool(err), c.error) << err.What();
    for (const auto& r : recs) {
      if (r.Request->size() == 4) {
        EXPECT_EQ(r.RequestID, -1);
        EXPECT_EQ(r.Blob, nullptr);
      }
    }

    // The response reader cuts the same stream the same way.
    KParserInfo p;
    StringReader in(c.stream, 5, c.fail);
    ResponseQueue q(1000);
    EXPECT_EQ(bool(p.GetResponseData(in, q)), c.error);
    size_t n = 0;
    for (auto r = q.recv(); r.ok; r = q.recv()) n += r.value.size();
    EXPECT_EQ(n, c.records);
  }
}

TEST(KafkaParser, BufferGrowsWithTheBytesReceivedNotTheSizeClaimed) {
  // 100 MiB announced, 100 bytes sent, then the client goes quiet for good.
  largestAllocation = 0;
  util::Error err;
  auto recs = ReadRequests(tw::I32(int32_t(kMaxRequestSize)) + std::string(100, 'x'), &err);
  EXPECT_TRUE(recs.empty());
  EXPECT_TRUE(err);
  EXPECT_LT(largestAllocation.load(), size_t(1) << 20);
}

// A frame read in small pieces: its buffer grows with the bytes that arrive but never past the
// frame's end, and what the route charges the memory budget for it (Want()) is what the buffer
// holds when it is taken.
TEST(KafkaParser, FrameBufferEndsAtItsFrame) {
  struct Case {
    size_t body, piece;
  };
  for (const Case c :
       {Case{135000, 1000}, Case{(64 << 10) + 1, 7}, Case{300 << 10, 4096}, Case{100, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.body << " bytes in pieces of " << c.piece);
    std::string frame = tw::I32(int32_t(c.body)) + std::string(c.body, 'x');
    for (size_t i = 4; i < frame.size(); i++) frame[i] = char(i * 31);
    const size_t whole = frame.size();
    largestAllocation = 0;
    FrameReader r;
    util::Error err;
    FrameReader::State st = FrameReader::kMore;
    size_t at = 0, most = 0;
    while (st == FrameReader::kMore) {
      const auto room = r.Room();
      most = std::max(most, r.Want());
      ASSERT_LE(r.Want(), whole);
      // What a peer makes the reader hold follows what it has sent.
      ASSERT_LE(r.Want(), 2 * at + (64 << 10) + 4);
      const size_t k = std::min({room.size(), c.piece, whole - at});
      ASSERT_GT(k, 0u);
      std::copy_n(frame.data() + at, k, room.data());
      at += k;
      st = r.Got(k, err);
    }
    ASSERT_EQ(st, FrameReader::kFrame) << err.What();
    const size_t charged = r.Want();
    EXPECT_EQ(charged, whole);
    EXPECT_EQ(most, whole);
    const std::string got = r.Take();
    EXPECT_EQ(got, frame);
    EXPECT_EQ(got.capacity(), charged);
    // One byte past the frame: the string's terminator.
    EXPECT_LE(largestAllocation.load(), whole + 1);
  }
}

TEST(KafkaParser, ResponseIDsComeFromTheFrame) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {ResponseFrame(-2, "xyz"), -2},
      {ResponseFrame(77, ""), 77},
      {tw::I32(3) + "abc", -1},  // shorter than a header
  };
  std::string stream;
  for (const auto& [f, _] : cases) stream += f;
  KParserInfo p;
  StringReader in(stream);
  ResponseQueue q(10);
  EXPECT_FALSE(p.GetResponseData(in, q));
  for (const auto& [f, id] : cases) {
    auto r = q.recv();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(*r.value[0].Response, f);
    EXPECT_EQ(r.value[0].ResponseID, id);
  }
}

// A Produce v3 of "secret" whose transactional ID, read with the v0-v2 layout, is the start of a
// Produce of "allowed-1" whose message set swallows the rest of the frame.
std::string ProduceV3Disguised() {
  const std::string real = tw::I16(1) + tw::I32(1000) + tw::I32(1) + tw::Str("secret") +
                           tw::I32(1) + tw::I32(0) + tw::Byt(std::string(20, 'x'));
  const std::string fake = tw::I32(1000) + tw::I32(1) + tw::Str("allowed-1") + tw::I32(1) +
                           tw::I32(0) + tw::I32(int32_t(real.size()));
  const std::string body = tw::Header(0, 3, 5, "c") + tw::Str(fake) + real;
  return tw::I32(int32_t(body.size())) + body;
}

// A Produce of 64 messages to "kept" and as many to "secret", uncompressed or each set one gzip
// wrapper, every value unique; corrupt(frame) may spoil it before it is parsed.
std::string TwoTopicProduce(CompressionCodec codec,
                            const std::function<void(std::string&)>& corrupt = {}) {
  static std::deque<std::string> values;  // the messages' views point here: never moved
  values.clear();
  Request req;
  req.correlationID = 11;
  req.clientID = "c";
  auto body = std::make_unique<ProduceRequest>();
  body->Version = 2;
  body->RequiredAcks = 1;
  for (const char* topic : {"kept", "secret"}) {
    MessageSet inner;
    for (int i = 0; i < 64; i++) {
      values.push_back(std::string(topic) + "-value-" + std::to_string(i) + std::string(100, 'v'));
      Message m;
      m.Version = 1;
      m.Value = std::string_view(values.back());
      inner.Messages.push_back(MessageBlock{i, std::move(m)});
    }
    if (codec == CompressionNone) {
      body->AddSet(topic, 0, std::move(inner));
      continue;
    }
    std::string packed;
    EXPECT_FALSE(Encode(inner, packed));
    values.push_back(std::move(packed));
    Message wrapper;
    wrapper.Codec = codec;
    wrapper.Version = 1;
    wrapper.Value = std::string_view(values.back());
    body->AddMessage(topic, 0, std::move(wrapper));
  }
  req.body = std::move(body);
  std::string frame = Framed(req);
  if (corrupt) corrupt(frame);
  return frame;
}

// Flips the last byte of the first place where `what` appears in the frame.
std::function<void(std::string&)> Flip(std::string what) {
  return [what](std::string& frame) {
    const size_t at = frame.find(what);
    ASSERT_NE(at, std::string::npos) << what;
    frame[at + what.size() - 1] ^= 1;
  };
}

TEST(KafkaParser, UndecodableRequestsCarryNoTopics) {
  const struct {
    std::string name;
    std::string frame;
    int64_t id;
  } cases[] = {
      {"produce v3", tw::I32(20) + tw::Header(0, 3, 5, "c") + std::string(9, '\0'), -1},
      {"produce v3 whose transactional ID reads as an older produce of another topic",
       ProduceV3Disguised(), -1},
      {"unknown key", tw::I32(11) + tw::Header(57, 0, 5, "c"), -1},
      {"api versions v3", Fixture("produce-none-001-18-3.bin"), 1},
      {"truncated header", tw::I32(3) + "abc", -1},
      // Every message of a set is checked, though none is kept: a bad one deep in the set of an
      // allowed topic leaves the request undecodable, and the denied topic after it unseen.
      {"last message of the first topic fails its checksum",
       TwoTopicProduce(CompressionNone, Flip("kept-value-63")), -1},
      {"a middle message of the second topic fails its checksum",
       TwoTopicProduce(CompressionNone, Flip("secret-value-31")), -1},
      {"a compressed wrapper fails its checksum",
       TwoTopicProduce(CompressionGZIP, Flip(std::string("\x1f\x8b", 2))), -1},  // kept's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.frame);
    EXPECT_EQ(r.RequestID, c.id);
    EXPECT_EQ(r.Blob, nullptr);
    EXPECT_TRUE(r.QueryResources.empty());
    KParserInfo p;
    auto res = p.SpliceUnauthQueries(&r, {{"kw-topic", "denied"}});
    EXPECT_EQ(*res.value, c.frame);  // never lost
    EXPECT_EQ(res.err.What(), "nil query request in spliceunauth...");
  }
}

// The request pump sets one record again from each frame: nothing of the frame before may stay in
// it (a frame that does not decode judged by the topics of the one before), whatever the order.
TEST(KafkaParser, ARecordSetAgainIsTheOneAFreshParseGives) {
  std::string many;  // a Produce of 20 topics: more than the record's lists keep room for
  {
    std::string frame = TwoTopicProduce(CompressionNone);
    Request r;
    ASSERT_FALSE(Decode(std::string_view(frame).substr(4), r));
    auto& sets = dynamic_cast<ProduceRequest&>(*r.body).msgSets;
    const auto copy = sets.begin()->second;
    for (int i = 0; i < 18; i++) sets["t" + std::to_string(100 + i)] = copy;
    many = Framed(r);
  }
  const struct {
    std::string name;
    std::string frame;
  } frames[] = {
      {"two-topic produce", TwoTopicProduce(CompressionNone)},
      {"produce of 20 topics", many},
      {"fetch", Fixture("consume-006-01-2.bin")},
      {"metadata", Fixture("produce-none-003-03-0.bin")},
      {"api versions v3", Fixture("produce-none-001-18-3.bin")},
      {"produce v3", tw::I32(20) + tw::Header(0, 3, 5, "c") + std::string(9, '\0')},
      {"checksum failure", TwoTopicProduce(CompressionNone, Flip("secret-value-31"))},
      {"truncated header", tw::I32(3) + "abc"},
      {"size prefix alone", tw::I32(0)},
      {"offset commit", Fixture("group-018-08-2.bin")},
  };
  QueryRequestInfo r;
  // Every frame after every frame (itself included).
  for (const auto& before : frames) {
    for (const auto& c : frames) {
      SCOPED_TRACE(before.name + ", then " + c.name);
      ParseRequestFrame(std::make_shared<const std::string>(before.frame), false, r);
      ParseRequestFrame(std::make_shared<const std::string>(c.frame), false, r);
      const QueryRequestInfo fresh = Parse(c.frame);
      ASSERT_NE(r.Request, nullptr);
      EXPECT_EQ(*r.Request, c.frame);
      EXPECT_EQ(r.RequestID, fresh.RequestID);
      EXPECT_EQ(r.QueryType, fresh.QueryType);
      EXPECT_EQ(r.QueryCRUDType, fresh.QueryCRUDType);
      EXPECT_EQ(r.QueryResources, fresh.QueryResources);
      EXPECT_EQ(r.Blob == nullptr, fresh.Blob == nullptr);
      if (r.Blob) {
        EXPECT_EQ(r.Blob->entryBytes, fresh.Blob->entryBytes);
      }
      EXPECT_EQ(r.APIKey, fresh.APIKey);
      EXPECT_EQ(r.APIVersion, fresh.APIVersion);
      // Emptied, the record keeps room for a few topics, never for the many of a frame.
      ClearRequest(r);
      EXPECT_EQ(r.Request, nullptr);
      EXPECT_EQ(r.Blob, nullptr);
      EXPECT_TRUE(r.QueryResources.empty());
      EXPECT_LE(r.QueryResources.capacity(), 8u);
    }
  }
}

// Sets are checked without being kept as messages: the topic after a long set is still read and
// judged, and the kept set reaches the broker byte for byte.
TEST(KafkaParser, TopicsAfterLongSetsAreJudged) {
  for (CompressionCodec codec : {CompressionNone, CompressionGZIP}) {
    SCOPED_TRACE(int(codec));
    const std::string frame = TwoTopicProduce(codec);
    auto r = Parse(frame);
    ASSERT_NE(r.Blob, nullptr);
    EXPECT_EQ(r.QueryResources, (std::vector<std::string>{"kept", "secret"}));
    KParserInfo p;
    auto spliced = p.SpliceUnauthQueries(&r, {{"secret", "no"}});
    ASSERT_FALSE(spliced.err) << spliced.err.What();
    Request in, out;
    ASSERT_FALSE(Decode(std::string_view(frame).substr(4), in));
    ASSERT_FALSE(Decode(std::string_view(*spliced.value).substr(4), out));
    const auto& kept = dynamic_cast<const ProduceRequest&>(*out.body).msgSets;
    EXPECT_EQ(kept.count("secret"), 0u);
    const auto blocks = [](const MessageSet& s) {
      std::vector<std::string> v;
      for (const auto& b : s.Messages)
        for (const auto& m : b.Messages()) v.push_back(std::string(m.Msg.Value.value_or("-")));
      return v;
    };
    const auto sent = blocks(kept.at("kept").at(0));
    EXPECT_EQ(sent.size(), 64u);
    EXPECT_EQ(sent, blocks(dynamic_cast<const ProduceRequest&>(*in.body).msgSets.at("kept").at(0)));
  }
}

// A request is held, decoded, until its answer comes; only its frame is charged to the memory the
// Kafka connections share. Its sets are checked but none becomes a list of records: 20,000 empty
// messages (26 bytes each on the wire) would be some 2.5 MB of records for a 0.5 MB frame.
TEST(KafkaParser, DecodedRequestHoldsNoRecordPerMessage) {
  MessageSet set;
  for (int i = 0; i < 20000; i++) set.Messages.push_back(MessageBlock{i, Message{}});
  Request req;
  req.correlationID = 3;
  req.clientID = "c";
  auto body = std::make_unique<ProduceRequest>();
  body->Version = 2;
  body->RequiredAcks = 1;
  body->AddSet("kept", 0, std::move(set));
  req.body = std::move(body);
  const std::string frame = Framed(req);
  req = Request();

  largestAllocation = 0;
  auto r = Parse(frame);  // a copy of the frame is the largest allocation allowed
  ASSERT_NE(r.Blob, nullptr);
  EXPECT_EQ(r.QueryResources, std::vector<std::string>{"kept"});
  EXPECT_LE(largestAllocation.load(), frame.size() + 1);
  const auto& kept = dynamic_cast<const ProduceRequest&>(*r.Blob->decodedReq.body).msgSets;
  EXPECT_EQ(kept.at("kept").at(0).Checked, 20000u);
}

// A request of many partitions decodes into lists larger than its frame: the bytes the parser
// reports for them cover what decoding it allocated, so that the route can charge them.
TEST(KafkaParser, DecodedRequestReportsWhatItsMapsHold) {
  auto body = std::make_unique<FetchRequest>();
  body->Version = 2;
  for (int32_t p = 0; p < 20000; p++) body->AddBlock(p % 2 ? "odd" : "even", p, 0, 1);
  Request req;
  req.correlationID = 3;
  req.clientID = "c";
  req.body = std::move(body);
  const std::string frame = Framed(req);
  req = Request();

  allocatedBytes = 0;
  auto r = Parse(frame);
  const size_t allocated = allocatedBytes.load() - frame.size();
  ASSERT_NE(r.Blob, nullptr);
  EXPECT_GT(allocated, frame.size());
  EXPECT_GE(r.Blob->entryBytes + 4096, allocated);
  EXPECT_LE(r.Blob->entryBytes, 2 * allocated);
}

// A list of topics or partitions is reserved once from its count, as far as the frame's bytes
// reach: a frame cut short inside its last entry (its name or number read, the rest missing) makes
// the list take no more than that room, not a larger copy of it.
TEST(KafkaParser, AListCutShortTakesNoMoreThanItsRoom) {
  constexpr int32_t n = 20000;
  // Entries of the fewest bytes each can have: topics of no name and no partitions (each the same
  // topic again), partitions of empty sets.
  std::string topics = tw::I32(n + 1), partitions = tw::I32(1) + tw::Str("t") + tw::I32(n + 1);
  for (int32_t i = 0; i < n; i++) {
    topics += tw::Str("") + tw::I32(0);
    partitions += tw::I32(i) + tw::I32(0);
  }
  const struct {
    const char* name;
    std::string cut;
    size_t entry;  // bytes of one entry of the list
  } cases[] = {
      {"topics", topics + tw::Str(""), sizeof(RequestTopicMap<MessageSet>::value_type)},
      {"partitions", partitions + tw::I32(n), sizeof(PartitionMap<MessageSet>::value_type)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = tw::Header(0, 2, 1, "c") + tw::I16(1) + tw::I32(1000) + c.cut;
    const std::string frame = tw::I32(int32_t(body.size())) + body;
    largestAllocation = 0;
    auto r = Parse(frame);
    EXPECT_EQ(r.Blob, nullptr);
    // The frame's copy, or the list's room: n + 1 entries, and the one more its count allows.
    EXPECT_LE(largestAllocation.load(), std::max(frame.size() + 1, (n + 2) * c.entry));
  }
}

// Splices "secret" out of a two-topic request built from kcat's, then rewrites the broker's answer
// for the kept topic to hold error 29 for "secret".
TEST(KafkaParser, DeniedTopicIsSplicedOutAndAnsweredWith29) {
  KParserInfo p;
  const DeniedTopics denied = {{"secret", "no"}};

  // Produce, back to kcat's own frame: the same correlation ID, client ID, acks, timeout and
  // messages; compressed messages pass as kcat compressed them, not compressed afresh.
  for (const char* codec : {"gzip", "snappy", "lz4"}) {
    SCOPED_TRACE(codec);
    const std::string name = std::string("produce-") + codec + "-004-00-2.bin";
    auto r = Parse(WithSecretTopic(name, &ProduceRequest::msgSets));
    auto spliced = p.SpliceUnauthQueries(&r, denied);
    ASSERT_FALSE(spliced.err) << spliced.err.What();
    EXPECT_EQ(*spliced.value, Fixture(name));
  }
  {
    auto r = Parse(WithSecretTopic("produce-none-004-00-2.bin", &ProduceRequest::msgSets));
    ASSERT_NE(r.Blob, nullptr);
    EXPECT_EQ(r.QueryResources, (std::vector<std::string>{"kw-topic", "secret"}));
    auto spliced = p.SpliceUnauthQueries(&r, denied);
    ASSERT_FALSE(spliced.err) << spliced.err.What();
    EXPECT_EQ(*spliced.value, Fixture("produce-none-004-00-2.bin"));

    std::string body = Fixture("produce-none-004-00-2.resp");
    ResponseInfo s{std::make_shared<const std::string>(ResponseFrame(int32_t(r.RequestID), body)),
                   r.RequestID};
    auto rewritten = p.InsertUnauthorizedResponse(&s, &r, denied);
    ASSERT_FALSE(rewritten.err) << rewritten.err.What();
    ProduceResponse out;
    ASSERT_FALSE(VersionedDecode(std::string_view(*rewritten.value).substr(8), out, 2));
    EXPECT_EQ(out.GetBlock("secret", 0)->Err, kTopicAuthorizationFailed);
    EXPECT_EQ(out.GetBlock("kw-topic", 0)->Err, 0);
    EXPECT_EQ(rewritten.value->substr(4, 4), tw::I32(int32_t(r.RequestID)));
  }
  {  // Fetch: the kept topic's messages stay in the answer
    auto r = Parse(WithSecretTopic("consume-006-01-2.bin", &FetchRequest::blocks));
    auto spliced = p.SpliceUnauthQueries(&r, denied);
    ASSERT_FALSE(spliced.err);
    EXPECT_EQ(*spliced.value, Fixture("consume-006-01-2.bin"));

    std::string body = Fixture("consume-006-01-2.resp");
    ResponseInfo s{std::make_shared<const std::string>(ResponseFrame(-2, body)), -2};
    auto rewritten = p.InsertUnauthorizedResponse(&s, &r, denied);
    ASSERT_FALSE(rewritten.err) << rewritten.err.What();
    FetchResponse before, after;
    ASSERT_FALSE(VersionedDecode(std::string_view(body), before, 2));
    ASSERT_FALSE(VersionedDecode(std::string_view(*rewritten.value).substr(8), after, 2));
    EXPECT_EQ(after.GetBlock("secret", 0)->Err, kTopicAuthorizationFailed);
    EXPECT_EQ(after.GetBlock("kw-topic", 0)->MsgSet.Messages.size(),
              before.GetBlock("kw-topic", 0)->MsgSet.Messages.size());
    EXPECT_EQ(rewritten.value->substr(4, 4), tw::I32(-2));

    // An answer that carries messages for the denied topic too: they never reach the client.
    FetchResponse leaky;
    leaky.Version = 2;
    leaky.Blocks["kw-topic"][0] = *before.GetBlock("kw-topic", 0);
    leaky.Blocks["secret"][0] = *before.GetBlock("kw-topic", 0);
    leaky.Blocks["secret"][7] = *before.GetBlock("kw-topic", 0);  // not even asked for
    std::string leakyBody;
    ASSERT_FALSE(Encode(leaky, leakyBody));
    ResponseInfo l{std::make_shared<const std::string>(ResponseFrame(-2, leakyBody)), -2};
    auto cleaned = p.InsertUnauthorizedResponse(&l, &r, denied);
    ASSERT_FALSE(cleaned.err) << cleaned.err.What();
    FetchResponse out;
    ASSERT_FALSE(VersionedDecode(std::string_view(*cleaned.value).substr(8), out, 2));
    EXPECT_EQ(out.GetBlock("secret", 0)->Err, kTopicAuthorizationFailed);
    EXPECT_TRUE(out.GetBlock("secret", 0)->MsgSet.Messages.empty());
    EXPECT_EQ(out.Blocks["secret"].size(), 1u);
    EXPECT_EQ(out.GetBlock("kw-topic", 0)->MsgSet.Messages.size(),
              before.GetBlock("kw-topic", 0)->MsgSet.Messages.size());
    EXPECT_FALSE(before.GetBlock("kw-topic", 0)->MsgSet.Messages.empty());
  }
  {  // OffsetCommit
    auto r = Parse(WithSecretTopic("group-018-08-2.bin", &OffsetCommitRequest::blocks));
    auto spliced = p.SpliceUnauthQueries(&r, denied);
    ASSERT_FALSE(spliced.err);
    EXPECT_EQ(*spliced.value, Fixture("group-018-08-2.bin"));
    ResponseInfo s{std::make_shared<const std::string>(
                       ResponseFrame(int32_t(r.RequestID), Fixture("group-018-08-2.resp"))),
                   r.RequestID};
    auto rewritten = p.InsertUnauthorizedResponse(&s, &r, denied);
    ASSERT_FALSE(rewritten.err);
    OffsetCommitResponse out;
    ASSERT_FALSE(VersionedDecode(std::string_view(*rewritten.value).substr(8), out, 2));
    EXPECT_EQ(out.Errors["secret"][0], kTopicAuthorizationFailed);
    EXPECT_EQ(out.Errors["kw-topic"][0], 0);
  }
  {  // OffsetFetch: entries of offset -1, no metadata, error 29; topics nobody asked for go
    auto r = Parse(WithSecretTopic("group-013-09-1.bin", &OffsetFetchRequest::partitions));
    auto spliced = p.SpliceUnauthQueries(&r, denied);
    ASSERT_FALSE(spliced.err);
    EXPECT_EQ(*spliced.value, Fixture("group-013-09-1.bin"));
    OffsetFetchResponse answer;
    ASSERT_FALSE(VersionedDecode(Bytes(Fixture("group-013-09-1.resp")), answer, 1));
    answer.AddBlock("other", 3, {5, "m", 0});
    std::string body;
    ASSERT_FALSE(Encode(answer, body));
    ResponseInfo s{std::make_shared<const std::string>(ResponseFrame(int32_t(r.RequestID), body)),
                   r.RequestID};
    auto rewritten = p.InsertUnauthorizedResponse(&s, &r, denied);
    ASSERT_FALSE(rewritten.err);
    OffsetFetchResponse out;
    ASSERT_FALSE(VersionedDecode(std::string_view(*rewritten.value).substr(8), out, 1));
    EXPECT_EQ(*out.GetBlock("secret", 0), (OffsetFetchResponseBlock{-1, "", 29}));
    EXPECT_NE(out.GetBlock("kw-topic", 0), nullptr);
    EXPECT_EQ(out.GetBlock("other", 3), nullptr);
  }
}

// OffsetCommit and OffsetFetch at every version the codec reads: the denied topic is spliced out
// at the client's version, and the broker's answer at that version gets its error-29 entries
// with the version's own fields (throttle time, leader epoch, the answer's error) kept.
TEST(KafkaParser, OffsetRequestsOfEveryReadVersionAreSplicedAndAnswered) {
  using tw::I16, tw::I32, tw::I64, tw::Str;
  KParserInfo p;
  const DeniedTopics denied = {{"secret", "no"}};
  for (int16_t v = 0; v <= kLastOffsetCommitVersion; v++) {
    SCOPED_TRACE("offset commit v" + std::to_string(v));
    auto topic = [&](const std::string& t) {
      return Str(t) + I32(1) + I32(0) + I64(17) + (v == 1 ? I64(99) : "") + Str("m");
    };
    const std::string head =
        Str("g") + (v >= 1 ? I32(3) + Str("member") : "") + (v >= 2 ? I64(-1) : "") + I32(2);
    const std::string allowed = tw::Header(8, v, 41, "c") + Str("g") +
                                (v >= 1 ? I32(3) + Str("member") : "") + (v >= 2 ? I64(-1) : "") +
                                I32(1) + topic("open");
    auto r = Parse(I32(int32_t(allowed.size() + topic("secret").size())) +
                   tw::Header(8, v, 41, "c") + head + topic("open") + topic("secret"));
    ASSERT_NE(r.Blob, nullptr);
    auto spliced = p.SpliceUnauthQueries(&r, denied);
    ASSERT_FALSE(spliced.err) << spliced.err.What();
    EXPECT_EQ(*spliced.value, I32(int32_t(allowed.size())) + allowed);

    const std::string throttle = v >= 3 ? I32(250) : "";
    const std::string answer = throttle + I32(1) + Str("open") + I32(1) + I32(0) + I16(0);
    ResponseInfo s{std::make_shared<const std::string>(ResponseFrame(41, answer)), 41};
    auto rewritten = p.InsertUnauthorizedResponse(&s, &r, denied);
    ASSERT_FALSE(rewritten.err) << rewritten.err.What();
    EXPECT_EQ(*rewritten.value,
              ResponseFrame(41, throttle + I32(2) + Str("open") + I32(1) + I32(0) + I16(0) +
                                    Str("secret") + I32(1) + I32(0) + I16(29)));
  }
  for (int16_t v = 0; v <= kLastOffsetFetchVersion; v++) {
    SCOPED_TRACE("offset fetch v" + std::to_string(v));
    const std::string allowed =
        tw::Header(9, v, -7, "c") + Str("g") + I32(1) + Str("open") + I32(2) + I32(0) + I32(1);
    const std::string both = tw::Header(9, v, -7, "c") + Str("g") + I32(2) + Str("open") + I32(2) +
                             I32(0) + I32(1) + Str("secret") + I32(1) + I32(4);
    auto r = Parse(I32(int32_t(both.size())) + both);
    ASSERT_NE(r.Blob, nullptr);
    auto spliced = p.SpliceUnauthQueries(&r, denied);
    ASSERT_FALSE(spliced.err) << spliced.err.What();
    EXPECT_EQ(*spliced.value, I32(int32_t(allowed.size())) + allowed);

    auto part = [&](int32_t n, int64_t off, int32_t epoch, const std::string& meta, int16_t err) {
      return I32(n) + I64(off) + (v >= 5 ? I32(epoch) : "") + Str(meta) + I16(err);
    };
    const std::string throttle = v >= 3 ? I32(250) : "", tail = v >= 2 ? I16(0) : "";
    const std::string answer = throttle + I32(1) + Str("open") + I32(2) + part(0, 5, 2, "a", 0) +
                               part(1, 6, 2, "b", 0) + tail;
    ResponseInfo s{std::make_shared<const std::string>(ResponseFrame(-7, answer)), -7};
    auto rewritten = p.InsertUnauthorizedResponse(&s, &r, denied);
    ASSERT_FALSE(rewritten.err) << rewritten.err.What();
    EXPECT_EQ(*rewritten.value,
              ResponseFrame(-7, throttle + I32(2) + Str("open") + I32(2) + part(0, 5, 2, "a", 0) +
                                    part(1, 6, 2, "b", 0) + Str("secret") + I32(1) +
                                    part(4, -1, -1, "", 29) + tail));
  }
}

// The topics of a Produce sit outside its message sets: a compressed set is authorised and spliced
// without being inflated, so a few KiB that inflate to many MiB cost nothing but their own bytes.
TEST(KafkaParser, CompressedProduceIsAuthorisedWithoutInflating) {
  for (CompressionCodec codec : {CompressionGZIP, CompressionSnappy, CompressionLZ4}) {
    SCOPED_TRACE(int(codec));
    const std::string zeros(16 << 20, '\0');
    Request req;
    req.correlationID = 9;
    req.clientID = "c";
    auto body = std::make_unique<ProduceRequest>();
    body->Version = 2;
    body->RequiredAcks = 1;
    for (const char* topic : {"kept", "secret"}) {
      Message m;
      m.Codec = codec;
      m.Version = 1;
      m.Value = std::string_view(zeros);
      body->AddMessage(topic, 0, std::move(m));
    }
    req.body = std::move(body);
    const std::string frame = Framed(req);
    ASSERT_LT(frame.size(), size_t(2) << 20);

    largestAllocation = 0;
    auto r = Parse(frame);
    ASSERT_NE(r.Blob, nullptr);
    EXPECT_EQ(r.QueryResources, (std::vector<std::string>{"kept", "secret"}));
    KParserInfo p;
    auto spliced = p.SpliceUnauthQueries(&r, {{"secret", "no"}});
    ASSERT_FALSE(spliced.err) << spliced.err.What();
    EXPECT_LT(largestAllocation.load(), 2 * frame.size());

    // What reaches the broker: the kept topic's messages exactly as the client compressed them.
    auto keptValue = [](std::string_view framed, Request& holder) -> std::string {
      EXPECT_FALSE(Decode(framed.substr(4), holder, Inflate::kNo));
      const auto& sets = dynamic_cast<const ProduceRequest&>(*holder.body).msgSets;
      EXPECT_EQ(sets.at("kept").size(), 1u);
      EXPECT_EQ(sets.at("kept").at(0).Checked, 1u);  // the one compressed wrapper
      return std::string(sets.at("kept").at(0).Raw.value_or("-"));
    };
    Request in, out;
    EXPECT_EQ(keptValue(*spliced.value, out), keptValue(frame, in));
    EXPECT_EQ(dynamic_cast<const ProduceRequest&>(*out.body).msgSets.count("secret"), 0u);
  }
}

TEST(KafkaParser, EveryTopicDeniedLeavesAnEmptyTable) {
  KParserInfo p;
  auto r = Parse(Fixture("consume-006-01-2.bin"));
  auto spliced = p.SpliceUnauthQueries(&r, {{"kw-topic", "no"}});
  ASSERT_FALSE(spliced.err);
  Request out;
  ASSERT_FALSE(Decode(std::string_view(*spliced.value).substr(4), out));
  auto& in = dynamic_cast<const FetchRequest&>(*r.Blob->decodedReq.body);
  auto& f = dynamic_cast<const FetchRequest&>(*out.body);
  EXPECT_TRUE(f.blocks.empty());
  EXPECT_EQ(out.correlationID, r.RequestID);
  EXPECT_EQ(out.clientID, "rdkafka");
  EXPECT_EQ(std::tie(f.MaxWaitTime, f.MinBytes, f.Version),
            std::tie(in.MaxWaitTime, in.MinBytes, in.Version));
}

TEST(KafkaParser, FramesAreKeptWhenNothingCanBeRewritten) {
  KParserInfo p;
  auto metadata = Parse(Fixture("consume-003-03-0.bin"));
  auto listOffsets = Parse(Fixture("consume-005-02-0.bin"));
  auto fetch = Parse(Fixture("consume-006-01-2.bin"));
  const DeniedTopics denied = {{"kw-topic", "no"}};

  // Nothing denied, and Metadata (which names no topics of its own here): unchanged.
  EXPECT_EQ(p.SpliceUnauthQueries(&fetch, {}).value, fetch.Request);
  EXPECT_EQ(p.SpliceUnauthQueries(&metadata, denied).value, metadata.Request);
  // A ListOffsets answer cannot carry the refusal: splicing fails, the frame comes back.
  auto lo = p.SpliceUnauthQueries(&listOffsets, denied);
  EXPECT_TRUE(lo.err);
  EXPECT_EQ(lo.value, listOffsets.Request);
  // Missing records give nothing and no error.
  EXPECT_EQ(p.SpliceUnauthQueries(nullptr, denied).value, nullptr);
  ResponseInfo s{std::make_shared<const std::string>(ResponseFrame(1, "junk")), 1};
  EXPECT_EQ(p.InsertUnauthorizedResponse(&s, nullptr, denied).value, nullptr);
  // An answer that does not decode goes on as the broker wrote it, with the failure.
  auto bad = p.InsertUnauthorizedResponse(&s, &fetch, denied);
  EXPECT_TRUE(bad.err);
  EXPECT_EQ(bad.value, s.Response);
  ResponseInfo tiny{std::make_shared<const std::string>(tw::I32(2) + "ab"), -1};
  EXPECT_EQ(p.InsertUnauthorizedResponse(&tiny, &fetch, denied).value, tiny.Response);
}

// A Produce request and its answer rewritten while no info line is written, byte for byte against
// the rewrite the info lines go with (the request and answer decoded, edited and encoded again),
// whatever the order, repeats and versions of their topics and partitions.
TEST(KafkaParser, ProduceRewritesAreTheCodecsWhateverTheLayout) {
  // A gzip message set of kcat's, valid wherever it is put.
  const std::string kcat = Fixture("produce-gzip-004-00-2.bin");
  Request decoded;
  ASSERT_FALSE(Decode(std::string_view(kcat).substr(4), decoded, Inflate::kNo));
  const MessageSet& first =
      dynamic_cast<ProduceRequest&>(*decoded.body).msgSets.begin()->second.begin()->second;
  ASSERT_TRUE(first.Raw);
  const std::string set(*first.Raw);

  using Topics = std::vector<std::pair<std::string, std::vector<int32_t>>>;
  auto request = [&](int16_t version, const Topics& topics, bool nullClient = false) {
    std::string b = nullClient ? tw::I16(0) + tw::I16(version) + tw::I32(7) + tw::I16(-1)
                               : tw::Header(0, version, 7, "client");
    b += tw::I16(1) + tw::I32(1500) + tw::I32(int32_t(topics.size()));
    for (const auto& [t, parts] : topics) {
      b += tw::Str(t) + tw::I32(int32_t(parts.size()));
      for (int32_t p : parts) b += tw::I32(p) + tw::Byt(set);
    }
    return tw::I32(int32_t(b.size())) + b;
  };
  struct Part {
    int32_t p;
    int16_t err = 0;
    int64_t offset = 40;
    int64_t ts = -1;
  };
  using Answered = std::vector<std::pair<std::string, std::vector<Part>>>;
  auto answer = [](int16_t version, const Answered& topics, const std::string& tail = "") {
    std::string b = tw::I32(int32_t(topics.size()));
    for (const auto& [t, parts] : topics) {
      b += (t == "<null>" ? tw::I16(-1) : tw::Str(t)) + tw::I32(int32_t(parts.size()));
      for (const Part& p : parts) {
        b += tw::I32(p.p) + tw::I16(p.err) + tw::I64(p.offset);
        if (version >= 2) b += tw::I64(p.ts);
      }
    }
    if (version >= 1) b += tw::I32(25);
    return ResponseFrame(7, b + tail);
  };
  // The request's rewrite without info lines, then with them (the codec's own).
  log::Main().RemoveFilter("stdout");
  struct Restore {
    ~Restore() { nk::testing::StartupMainLog(); }
  } restore;
  auto bothWays = [](auto rewrite) {
    EXPECT_FALSE(log::Main().Enabled(log::Level::Info));
    auto quick = rewrite();
    nk::testing::LogCapture logs(log::Level::Info);
    return std::pair(quick, rewrite());
  };

  const Topics sorted = {{"a-kept", {0, 3}},
                         {"b-secret", {0, 1, 2}},
                         {"c-kept", {1}},
                         {"secret2", {4}},
                         {"z-kept", {0}}};
  const DeniedTopics denied = {{"b-secret", "no"}, {"secret2", "no"}, {"not-asked", "no"}};
  struct Case {
    const char* name;
    Topics topics;
    bool nullClient = false;
  };
  for (const Case& c : std::vector<Case>{
           {"in order", sorted},
           {"out of order", {{"z-kept", {0}}, {"b-secret", {1}}, {"a-kept", {0}}}},
           {"a topic twice", {{"a-kept", {0}}, {"b-secret", {1}}, {"a-kept", {5, 6}}}},
           {"partitions out of order", {{"a-kept", {3, 0}}, {"b-secret", {1}}}},
           {"a partition twice", {{"a-kept", {3, 3}}, {"b-secret", {1}}}},
           {"every topic denied", {{"b-secret", {1}}, {"secret2", {0}}}},
           {"a null client ID", sorted, true},
       }) {
    for (int16_t version : {0, 1, 2}) {
      SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(version));
      const QueryRequestInfo r = Parse(request(version, c.topics, c.nullClient));
      ASSERT_NE(r.Blob, nullptr);
      KParserInfo p;
      auto [quick, codec] = bothWays([&] { return p.SpliceUnauthQueries(&r, denied); });
      ASSERT_FALSE(quick.err || codec.err);
      EXPECT_EQ(*quick.value, *codec.value);
    }
  }

  // Answers to the request in order, as a broker may write them.
  const std::vector<Part> one = {{0}}, two = {{0, 0, 12, 1700000000000}, {3, 6, -1, -1}};
  struct AnswerCase {
    const char* name;
    Answered topics;
    std::string tail = "";
  };
  for (const AnswerCase& c : std::vector<AnswerCase>{
           {"its kept topics", {{"a-kept", two}, {"c-kept", one}, {"z-kept", one}}},
           {"no topic", {}},
           {"a topic before every denied one", {{"a-kept", two}}},
           {"a topic after them", {{"z-kept", one}}},
           {"a topic of no partition", {{"a-kept", {}}, {"c-kept", one}}},
           {"a topic nobody asked for", {{"c-kept", one}, {"d-other", two}}},
           {"out of order", {{"z-kept", one}, {"a-kept", two}}},
           {"a topic twice", {{"a-kept", two}, {"a-kept", one}}},
           {"partitions out of order", {{"a-kept", {{3}, {0}}}}},
           {"a partition twice", {{"a-kept", {{0, 0, 1}, {0, 0, 2}}}}},
           {"a denied topic answered", {{"a-kept", one}, {"b-secret", {{0}, {9}}}}},
           {"an empty name", {{"", one}, {"a-kept", one}}},
           {"a null name", {{"<null>", one}, {"a-kept", one}}},
           {"bytes left over", {{"a-kept", one}}, "x"},
       }) {
    for (int16_t version : {0, 1, 2}) {
      SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(version));
      const QueryRequestInfo r = Parse(request(version, sorted));
      ResponseInfo s{std::make_shared<const std::string>(answer(version, c.topics, c.tail)), 7};
      KParserInfo p;
      auto [quick, codec] = bothWays([&] { return p.InsertUnauthorizedResponse(&s, &r, denied); });
      EXPECT_EQ(bool(quick.err), bool(codec.err));
      ASSERT_TRUE(quick.value && codec.value);
      EXPECT_EQ(*quick.value, *codec.value);
    }
  }
  // A short answer: its count claims more topics than its bytes hold.
  const QueryRequestInfo r = Parse(request(2, sorted));
  ResponseInfo s{std::make_shared<const std::string>(ResponseFrame(7, tw::I32(3))), 7};
  KParserInfo p;
  auto [quick, codec] = bothWays([&] { return p.InsertUnauthorizedResponse(&s, &r, denied); });
  EXPECT_TRUE(quick.err && codec.err);
  EXPECT_EQ(quick.value, s.Response);

  // An answer of the largest size a frame may have, less than the denied topics' entries (115
  // bytes at v2): with them it would be larger than any frame, so neither way writes it.
  std::string big = tw::I32(0);
  const size_t topics = size_t(kMaxRequestSize) - 50 - 4;  // the throttle time last
  int32_t n = 0;
  for (; big.size() < topics; n++) {
    const std::string idx = std::to_string(n);
    std::string name = "t" + std::string(5 - idx.size(), '0') + idx;
    name.resize(std::min<size_t>(32000, topics - big.size() - 28), 'x');
    big += tw::Str(name) + tw::I32(1) + tw::I32(0) + tw::I16(0) + tw::I64(40) + tw::I64(-1);
  }
  ASSERT_EQ(big.size(), topics);
  big.replace(0, 4, tw::I32(n));
  big += tw::I32(25);
  ResponseInfo large{std::make_shared<const std::string>(ResponseFrame(7, big)), 7};
  big = {};
  auto [quickLarge, codecLarge] =
      bothWays([&] { return p.InsertUnauthorizedResponse(&large, &r, denied); });
  EXPECT_TRUE(quickLarge.err && codecLarge.err);
  EXPECT_EQ(quickLarge.value, large.Response);
}

TEST(KafkaParser, TopicNamesStayOnTheirLogLine) {
  // A client's topic name with a line feed, through the reading, the splice and the rewrite of
  // the answer: every log line shows it escaped, none starts with what follows the line feed.
  const std::string forged = "t\nEROR forged";
  const DeniedTopics denied = {{forged, "no"}};
  nk::testing::LogCapture logs;
  KParserInfo p;
  auto r = Parse(WithSecretTopic("consume-006-01-2.bin", &FetchRequest::blocks, forged));
  ASSERT_NE(r.Blob, nullptr);
  ASSERT_FALSE(p.SpliceUnauthQueries(&r, denied).err);
  ResponseInfo s{std::make_shared<const std::string>(
                     ResponseFrame(int32_t(r.RequestID), Fixture("consume-006-01-2.resp"))),
                 r.RequestID};
  ASSERT_FALSE(p.InsertUnauthorizedResponse(&s, &r, denied).err);
  const std::string text = logs.Sync();
  EXPECT_EQ(text.find("\nEROR forged"), std::string::npos) << text;
  EXPECT_NE(text.find("\"t\\nEROR forged\""), std::string::npos) << text;
}

// The topics of a frame are the client's: one Produce naming 100,000 denied topics writes a few
// per-topic lines and one count per step, not a line per topic, and no line lists every name.
// The lines of the splice and of the rewrite, and of frames that do not decode: records are
// written with their fields and topics, frames as their length and first bytes escaped, never
// their messages, and a frame that may be a SASL token as its length alone.
TEST(KafkaParser, LinesOfFramesAndRecordsCarryNoPayload) {
  using tw::I32, tw::Header, tw::Str;
  KParserInfo p;
  const DeniedTopics denied = {{"secret", "no"}};
  auto produce = Parse(WithSecretTopic("produce-none-004-00-2.bin", &ProduceRequest::msgSets));
  auto fetch = Parse(WithSecretTopic("consume-006-01-2.bin", &FetchRequest::blocks));
  // A decoded request whose body the codec cannot write again.
  QueryRequestInfo unwritable = Parse(Fixture("group-018-08-2.bin"));
  auto bad = std::make_shared<ReqRespShareInfo>();
  bad->frame = unwritable.Request;
  bad->decodedReq.correlationID = unwritable.RequestID;
  auto commit = std::make_unique<OffsetCommitRequest>();
  commit->Version = kLastOffsetCommitVersion + 1;
  commit->AddBlock("kw-topic", 0, 1, 0, "");
  bad->decodedReq.body = std::move(commit);
  unwritable.Blob = bad;

  struct Case {
    const char* name;
    std::function<void()> drive;
    std::vector<std::string> lines;  // each a whole line of the log, or its start
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"produce splice and rewrite",
       [&] {
         ASSERT_FALSE(p.SpliceUnauthQueries(&produce, denied).err);
         ResponseInfo s{std::make_shared<const std::string>(ResponseFrame(
                            int32_t(produce.RequestID), Fixture("produce-none-004-00-2.resp"))),
                        produce.RequestID};
         ASSERT_FALSE(p.InsertUnauthorizedResponse(&s, &produce, denied).err);
       },
       {"FINE Before:: \n\tpreq   : {RequiredAcks:", "\n\toutReqBody: {RequiredAcks:",
        // Sets are checked, not kept as lists: the count is what the check read.
        "msgSets:map[\"kw-topic\":map[0:{20 messages}] \"secret\":map[0:{20 messages}]]}",
        "INFO outrespbody after decoderesp: {Blocks:map[\"kw-topic\":map[0:{Err:0 Offset:",
        "INFO outrespbody after inserting unauth: {Blocks:map[\"kw-topic\":map[0:{Err:0 "
        "Offset:0}] \"secret\":map[0:{Err:29 Offset:0}]] Version:2 ThrottleTime:0s}"},
       {"key-", "value-"}},
      {"fetch splice",
       [&] { ASSERT_FALSE(p.SpliceUnauthQueries(&fetch, denied).err); },
       {"FINE Before:: \n\tfreq   : {MaxWaitTime:", "FINE After:: \n\tfreq   : {MaxWaitTime:"},
       {}},
      {"a body that cannot be written",
       [&] { ASSERT_TRUE(p.SpliceUnauthQueries(&unwritable, denied).err); },
       {"EROR Error in encoding req: kafka: error encoding packet: invalid or unsupported "
        "OffsetCommitRequest version field key 8 version 2",
        "EROR Error in encoding authorized req: kafka: error encoding packet: invalid or "
        "unsupported OffsetCommitRequest version field {ConsumerGroup:\"\" "
        "ConsumerGroupGeneration:0 ConsumerID:\"\" RetentionTime:0 Version:5 "
        "blocks:map[\"kw-topic\":map[0:{offset:1 timestamp:0 metadata:0 bytes}]]}"},
       {}},
      {"a request of a version the codec does not read",
       [&] { Parse(I32(20) + Header(0, 3, 5, "c") + std::string(9, '\0')); },
       {"EROR Error in decoding request: kafka: error decoding packet: unsupported version 3 of "
        "request key 0 key 0 version 3 "
        "correlation -1 size 24 24 bytes \"\\x00\\x00\\x00\\x14\\x00\\x00\\x00\\x03\\x00\\x00"
        "\\x00\\x05\\x00\\x01c\\x00\"..."},
       {}},
      {"an api versions request of a later version",
       [&] { Parse(Fixture("produce-none-001-18-3.bin")); },
       {"WARN Ignoring issue with api version request (18): "},
       {}},
      {"a SASL token after the v0 handshake",
       [&] {
         ReadRequests(I32(18) + Header(17, 0, 4, "c") + Str("PLAIN") + I32(13) +
                      std::string("\0al\0hunter22!", 13));
       },
       {"EROR Error in decoding request: "},
       {"hunter22", "al\\x00"}},
      {"a PLAIN token whose password's first byte reads as the version",
       [&] {
         ReadRequests(I32(18) + Header(17, 0, 4, "c") + Str("PLAIN") + I32(8) +
                      std::string("\0a\0p4ss!", 8));
       },
       {"EROR Error in decoding request: frame", "key -1 version -1 correlation -1 "},
       {"version 112", "key 97", "p4ss", "of request key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nk::testing::LogCapture logs;
    c.drive();
    const std::string text = logs.Sync();
    for (const auto& want : c.lines)
      EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    for (const auto& not_ : c.absent)
      EXPECT_EQ(text.find(not_), std::string::npos) << not_ << "\n" << text;
    if (std::string(c.name).starts_with("a SASL token")) {
      EXPECT_NE(text.find(" 17 bytes\n"), std::string::npos) << text;  // the token's frame
    }
  }
}

TEST(KafkaParser, ManyDeniedTopicsWriteABoundedNumberOfLines) {
  // Topics and their partitions within what one frame may hold.
  constexpr int kTopics = 60000;
  Request req;
  req.correlationID = 7;
  req.clientID = "c";
  auto body = std::make_unique<ProduceRequest>();
  body->Version = 2;
  body->RequiredAcks = 1;
  const std::string value = "v";
  DeniedTopics denied;
  for (int i = 0; i < kTopics; ++i) {
    // Named in order: a request's topic list takes each at its end (one inserted before others
    // moves them all).
    std::string topic = std::to_string(i);
    topic.insert(topic.begin(), 6 - topic.size(), '0');
    topic.insert(topic.begin(), 't');
    Message m;
    m.Version = 1;
    m.Value = std::string_view(value);
    body->AddMessage(topic, 0, std::move(m));
    if (i > 0) denied[topic] = "no";  // "t000000" is allowed
  }
  req.body = std::move(body);
  const std::string frame = Framed(req);

  nk::testing::LogCapture logs;
  KParserInfo p;
  auto r = Parse(frame);
  ASSERT_NE(r.Blob, nullptr);
  ASSERT_EQ(r.QueryResources.size(), size_t(kTopics));
  auto spliced = p.SpliceUnauthQueries(&r, denied);
  ASSERT_FALSE(spliced.err) << spliced.err.What();
  Request out;
  ASSERT_FALSE(Decode(std::string_view(*spliced.value).substr(4), out));
  EXPECT_EQ(dynamic_cast<const ProduceRequest&>(*out.body).msgSets.size(), 1u);

  ProduceResponse answer;
  answer.Version = 2;
  answer.Blocks["t000000"][0] = ProduceResponseBlock{0, 1, std::nullopt};
  std::string answerBody;
  ASSERT_FALSE(Encode(answer, answerBody));
  ResponseInfo s{std::make_shared<const std::string>(ResponseFrame(7, answerBody)), 7};
  auto rewritten = p.InsertUnauthorizedResponse(&s, &r, denied);
  ASSERT_FALSE(rewritten.err) << rewritten.err.What();
  ProduceResponse got;
  ASSERT_FALSE(VersionedDecode(std::string_view(*rewritten.value).substr(8), got, 2));
  EXPECT_EQ(got.Blocks.size(), size_t(kTopics));  // every denied topic is still answered
  EXPECT_EQ(got.GetBlock("t059999", 0)->Err, kTopicAuthorizationFailed);

  const std::string text = logs.Sync();
  size_t lines = 0, longest = 0;
  for (size_t at = 0, next; at < text.size(); at = next + 1) {
    next = text.find('\n', at);
    if (next == std::string::npos) next = text.size();
    ++lines;
    longest = std::max(longest, next - at);
  }
  // The splice and the answer each write their first kLoggedTopics topic lines, then one count.
  EXPECT_LT(lines, 4 * kLoggedTopics + 20) << text.substr(0, 4000);
  size_t counts = 0;
  const std::string count = "more topic lines of this kafka frame not written";
  for (size_t at = text.find(count); at != std::string::npos; at = text.find(count, at + 1))
    ++counts;
  EXPECT_EQ(counts, 2u);
  EXPECT_NE(text.find(std::to_string(kTopics - kLoggedTopics) + " more topic lines"),
            std::string::npos);
  // The denied names a line lists stop after kLoggedTopics with the count of the rest.
  EXPECT_NE(text.find(" and " + std::to_string(kTopics - 1 - kLoggedTopics) + " more]"),
            std::string::npos);
  EXPECT_LT(longest, size_t(4096));
  EXPECT_EQ(TopicsText({{"a", ""}, {"b", ""}}), "[\"a\" \"b\"]");
}

TEST(KafkaParser, UndecodedFramesUnderEnforcing) {
  auto undecoded = [](std::string frame) { return Parse(frame); };
  const auto produceV3 = undecoded(tw::I32(20) + tw::Header(0, 3, 5, "c") + std::string(9, '\0'));
  const auto createTopics = undecoded(tw::I32(11) + tw::Header(19, 0, 5, "c"));
  const auto apiVersionsV3 = Parse(Fixture("produce-none-001-18-3.bin"));
  const auto metadataV9 = undecoded(tw::I32(11) + tw::Header(3, 9, 5, "c"));
  const auto plainToken = undecoded(tw::I32(10) + std::string("\0user\0pw\0", 10));
  const auto handshakeV0 = undecoded(tw::I32(17) + tw::Header(17, 0, 4, "c") + tw::Str("PLAIN"));
  const auto fetch = Parse(Fixture("consume-006-01-2.bin"));
  const auto everyTopic =
      Parse(tw::I32(18) + tw::Header(9, 2, 6, "c") + tw::Str("g") + tw::I32(-1));
  const auto noTopic = Parse(tw::I32(18) + tw::Header(9, 2, 6, "c") + tw::Str("g") + tw::I32(0));
  ASSERT_NE(handshakeV0.Blob, nullptr);
  ASSERT_NE(everyTopic.Blob, nullptr);

  struct Case {
    std::string name;
    std::vector<const QueryRequestInfo*> stream;
    bool lastRefused;
  };
  const std::vector<Case> cases = {
      {"produce v3", {&produceV3}, true},
      {"create topics", {&createTopics}, true},
      {"api versions v3", {&apiVersionsV3}, false},
      {"metadata of a newer version", {&metadataV9}, false},
      {"a decoded request", {&fetch}, false},
      {"offsets of every topic", {&everyTopic}, true},
      {"offsets of no topic", {&noTopic}, false},
      {"token after the v0 handshake", {&handshakeV0, &plainToken}, false},
      {"token without a handshake", {&plainToken}, true},
      {"produce v3 posing as a token", {&handshakeV0, &produceV3}, true},
      {"token after a later request", {&handshakeV0, &fetch, &plainToken}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UndecodedGate gate;
    bool refused = false;
    for (auto* r : c.stream) refused = gate.Refuse(*r);
    EXPECT_EQ(refused, c.lastRefused);
  }
}

TEST(KafkaParser, ReaderEndsWhenItsConsumerCloses) {
  // A reader waiting on a full queue returns once the pump that owned the queue closes it.
  std::string stream;
  for (int i = 0; i < 50; ++i) stream += Fixture("group-013-09-1.bin");
  KParserInfo p;
  StringReader in(stream);
  RequestQueue q(2);
  util::Error err(std::string("not returned"));
  std::thread reader([&] { err = p.GetQueryRequestData(in, q); });
  ASSERT_TRUE(q.recv().ok);
  q.close();
  reader.join();
  EXPECT_FALSE(err);
}

TEST(KafkaParser, ParserByName) {
  EXPECT_NE(NewL7Parser("KaFkA"), nullptr);
  EXPECT_EQ(NewL7Parser("http"), nullptr);
  EXPECT_EQ(KParserInfo().GetProtocolAuthMessage(), "TOPIC_AUTHORIZATION_FAILED: Error code 29");
}

}  // namespace
}  // namespace nk::kafkawire
