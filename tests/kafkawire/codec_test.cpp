// The codec's primitives, limits, request envelope and bodies, on hand-built frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kafkawire/request.h"
#include "tests/kafkawire/wire.h"

namespace nk::kafkawire::testwire {
namespace {

// Decodes a request frame (after its size) and returns the error text ("" for none).
std::string DecodeRequest(const std::string& frame, Request& r) { return Decode(frame, r).Text(); }

std::string EncodeOk(const Request& r) {
  std::string out;
  Error err = Encode(r, out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// Raw bytes of a chosen total size, written from one shared 1 MiB block: lets a test reach an
// exact encoded size without building the input.
struct Raw {
  size_t size;
  Error Encode(PacketEncoder& pe) const {
    static const std::string block(size_t(1) << 20, 'x');
    for (size_t left = size; left > 0;) {
      size_t n = std::min(left, block.size());
      if (auto err = pe.PutRawBytes(std::string_view(block).substr(0, n))) return err;
      left -= n;
    }
    return {};
  }
};

struct Field {
  std::string s;
  Error Encode(PacketEncoder& pe) const { return pe.PutString(s); }
};

TEST(KafkaCodec, PrimitiveDecodingErrors) {
  // Each input is a DescribeGroups body (a string array) or a Metadata body (counted strings)
  // behind a header; the error is what decoding the whole request gives.
  struct Case {
    const char* name;
    int16_t key;
    std::string body;
    std::string want;
  };
  const std::string insufficient = "kafka: insufficient data to decode packet, more bytes expected";
  std::string many(131070 * 2, '\0');  // 131070 empty strings
  const Case cases[] = {
      {"array count 131070 is accepted", 3, I32(131070) + many, ""},
      {"array count 131071 is refused", 3, I32(131071) + many + I16(0),
       "kafka: error decoding packet: invalid array length"},
      {"array count -1 is short", 3, I32(-1) + I16(0), insufficient},
      {"string array count 2^32-1 in a short frame", 15, I32(-1) + Str("g"), insufficient},
      {"string length below -1", 15, I32(1) + I16(-2),
       "kafka: error decoding packet: invalid string length"},
      {"string longer than the frame", 15, I32(1) + I16(10) + "abc", insufficient},
      {"count past the end", 3, I32(3) + Str("a"), insufficient},
      {"truncated count", 3, std::string("\0\0", 2), insufficient},
      {"byte string length below -1", 14,
       Str("g") + I32(1) + Str("m") + I32(1) + Str("x") + I32(-2),
       "kafka: error decoding packet: invalid byteslice length"},
      {"byte string past the end", 14,
       Str("g") + I32(1) + Str("m") + I32(1) + Str("x") + I32(9) + "abc", insufficient},
      {"one byte left over", 15, I32(1) + Str("g") + "x",
       "kafka: error decoding packet: invalid length"},
      {"negative message-set size", 0,
       I16(1) + I32(0) + I32(1) + Str("t") + I32(1) + I32(0) + I32(-5),
       "kafka: error decoding packet: invalid subset size"},
  };
  for (const auto& c : cases) {
    Request r;
    EXPECT_EQ(DecodeRequest(Header(c.key, 0, 7, "c") + c.body, r), c.want) << c.name;
    EXPECT_EQ(r.correlationID, 7) << c.name;
  }
}

// One frame holds at most kMaxFrameEntries topics and partitions in all its arrays together, each
// array within its own limit: the maps decoded from a frame of empty partitions would otherwise
// be over ten times its size. Repeated partition IDs count as often as they come.
TEST(KafkaCodec, TopicAndPartitionEntriesAreBoundedPerFrame) {
  const std::string tooMany = "kafka: error decoding packet: too many entries in one frame";
  // Two topics of n partitions each, every partition entry as `part` writes it.
  auto topics = [](int32_t n, const std::string& part) {
    std::string out = I32(2);
    for (const char* t : {"a", "b"}) {
      out += Str(t) + I32(n);
      for (int32_t i = 0; i < n; i++) out += part;
    }
    return out;
  };
  const int32_t fits = int32_t(kMaxFrameEntries / 2 - 1), over = fits + 1;
  struct Case {
    const char* name;
    std::function<std::string(int32_t)> body;
    std::function<Error(const std::string&)> decode;
  };
  auto request = [](int16_t key, int16_t version) {
    return [=](const std::string& body) {
      Request r;
      return Decode(Header(key, version, 1, "c") + body, r);
    };
  };
  const Case cases[] = {
      {"produce of empty sets",
       [&](int32_t n) { return I16(1) + I32(1000) + topics(n, I32(0) + I32(0)); }, request(0, 2)},
      {"fetch",
       [&](int32_t n) { return I32(-1) + I32(0) + I32(1) + topics(n, I32(0) + I64(0) + I32(1)); },
       request(1, 2)},
      {"offset commit", [&](int32_t n) { return Str("g") + topics(n, I32(0) + I64(0) + Str("")); },
       request(8, 0)},
      {"fetch answer", [&](int32_t n) { return topics(n, I32(0) + I16(0) + I64(0) + I32(0)); },
       [](const std::string& body) {
         FetchResponse r;
         return VersionedDecode(body, r, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.body(fits)).Text(), "");
    EXPECT_EQ(c.decode(c.body(over)).Text(), tooMany);
  }
}

// What the decoded maps hold is reported beside them: more than the frame for a request of many
// partitions, so that whoever keeps it can account for it.
TEST(KafkaCodec, DecodedEntriesReportTheirHeapBytes) {
  std::string body = I32(-1) + I32(0) + I32(1) + I32(1) + Str("topic") + I32(10000);
  for (int32_t p = 0; p < 10000; p++) body += I32(p) + I64(0) + I32(1);
  Request r;
  size_t held = 0;
  ASSERT_FALSE(Decode(Header(1, 2, 1, "c") + body, r, Inflate::kNo, &held));
  EXPECT_GE(held, 10000 * sizeof(PartitionMap<fetchRequestBlock>::value_type));
  EXPECT_GT(held, body.size());
}
TEST(KafkaCodec, EnvelopeKeepsWhatItReadAndRoundTrips) {
  // An absent buffer is no input at all; an empty one is a short request.
  Request r;
  EXPECT_FALSE(Decode(std::nullopt, r));
  EXPECT_EQ(r.body, nullptr);
  EXPECT_EQ(Decode(std::string_view(""), r).kind(), Error::kInsufficientData);

  // Unknown key: header fields set, no body.
  Request u;
  EXPECT_EQ(DecodeRequest(Header(19, 0, 42, "cli"), u),
            "kafka: error decoding packet: unknown request key (19)");
  EXPECT_EQ(u.correlationID, 42);
  EXPECT_EQ(u.clientID, "cli");
  EXPECT_EQ(u.body, nullptr);
  std::string none;
  EXPECT_EQ(Encode(u, none).Text(), "kafka: error encoding packet: request has no body");

  // ApiVersions with body bytes: "invalid length", the header's version kept.
  Request a;
  EXPECT_EQ(DecodeRequest(Header(18, 3, 5, "c") + "xyz", a),
            "kafka: error decoding packet: invalid length");
  ASSERT_NE(a.body, nullptr);
  EXPECT_EQ(a.body->version(), 3);
  EXPECT_EQ(a.clientID, "c");

  // A null client ID reads as empty and is written back with length 0; the frame gets its size.
  Request h;
  std::string frame = I16(12) + I16(0) + I32(9) + I16(-1) + Str("grp") + I32(4) + Str("mem");
  ASSERT_EQ(DecodeRequest(frame, h), "");
  std::string want = I16(12) + I16(0) + I32(9) + I16(0) + Str("grp") + I32(4) + Str("mem");
  EXPECT_EQ(EncodeOk(h), I32(int32_t(want.size())) + want);
}

TEST(KafkaCodec, EncodingLimits) {
  std::string out = "untouched";
  EXPECT_FALSE(Encode(Field{std::string(32767, 'a')}, out));
  EXPECT_EQ(out.size(), 32769u);
  out = "untouched";
  EXPECT_EQ(Encode(Field{std::string(32768, 'a')}, out).Text(),
            "kafka: error encoding packet: string too long (32768)");
  EXPECT_EQ(out, "untouched");

  EXPECT_FALSE(Encode(Raw{size_t(kMaxRequestSize)}, out));
  EXPECT_EQ(out.size(), size_t(kMaxRequestSize));
  out.clear();
  EXPECT_EQ(Encode(Raw{size_t(kMaxRequestSize) + 1}, out).Text(),
            "kafka: error encoding packet: invalid request size (104857601)");
  EXPECT_TRUE(out.empty());

  size_t size = 0;
  EXPECT_FALSE(FrameSize(I32(104857600), size));
  EXPECT_EQ(size, 104857600u);
  EXPECT_TRUE(FrameSize(I32(104857601), size));
  EXPECT_TRUE(FrameSize(I32(-1), size));
}

TEST(KafkaCodec, ErrorTextsAndVersions) {
  EXPECT_EQ(KErrorText(29), "kafka server: The client is not authorized to access this topic.");
  EXPECT_EQ(KErrorText(-1), "kafka server: Unexpected (unknown?) server error.");
  EXPECT_EQ(KErrorText(36), "Unknown error, how did this happen? Error code = 36");
  EXPECT_TRUE(V0_10_0_0.IsAtLeast(V0_9_0_1));
  EXPECT_TRUE(V0_10_0_0.IsAtLeast(V0_10_0_0));
  EXPECT_FALSE(V0_9_0_1.IsAtLeast(V0_10_0_0));
}

TEST(KafkaCodec, RequestBodiesRoundTrip) {
  // Each frame decodes and re-encodes to itself, or to the given frame where the codec rewrites.
  struct Case {
    const char* name;
    std::string frame;
    std::string want;  // empty: the frame itself
  };
  std::string fetchTail =
      I32(100) + I32(1) + I32(1) + Str("t") + I32(1) + I32(0) + I64(5) + I32(1024);
  std::string commitV2 = Str("g") + I32(3) + Str("m") + I64(-1) + I32(1) + Str("t") + I32(1) +
                         I32(0) + I64(17) + Str("meta");
  std::string fetchTopics =
      Str("g") + I32(2) + Str("a") + I32(2) + I32(3) + I32(1) + Str("b") + I32(0);
  const Case cases[] = {
      {"fetch: replica ID written as -1", Header(1, 2, 1, "c") + I32(3) + fetchTail,
       Header(1, 2, 1, "c") + I32(-1) + fetchTail},
      {"metadata with no topics", Header(3, 0, 1, "c") + I32(0), ""},
      {"metadata with topics in order", Header(3, 0, 1, "c") + I32(2) + Str("z") + Str("a"), ""},
      {"offsets v1 has no maxOffsets",
       Header(2, 1, 1, "c") + I32(-1) + I32(1) + Str("t") + I32(1) + I32(0) + I64(-2), ""},
      {"offsets v0 has maxOffsets",
       Header(2, 0, 1, "c") + I32(-1) + I32(1) + Str("t") + I32(1) + I32(0) + I64(-2) + I32(1), ""},
      {"offset commit v1 carries a timestamp",
       Header(8, 1, 1, "c") + Str("g") + I32(3) + Str("m") + I32(1) + Str("t") + I32(1) + I32(0) +
           I64(17) + I64(99) + Str(""),
       ""},
      {"offset commit v2", Header(8, 2, 1, "c") + commitV2, ""},
      {"offset commit v3 (the v2 layout)", Header(8, 3, 1, "c") + commitV2, ""},
      {"offset commit v4 (the v2 layout)", Header(8, 4, 1, "c") + commitV2, ""},
      {"offset fetch v1", Header(9, 1, 1, "c") + fetchTopics, ""},
      {"offset fetch v2", Header(9, 2, 1, "c") + fetchTopics, ""},
      {"offset fetch v3", Header(9, 3, 1, "c") + fetchTopics, ""},
      {"offset fetch v4", Header(9, 4, 1, "c") + fetchTopics, ""},
      {"offset fetch v5", Header(9, 5, 1, "c") + fetchTopics, ""},
      {"offset fetch v2 for every topic", Header(9, 2, 1, "c") + Str("g") + I32(-1), ""},
      {"offset fetch v5 for every topic", Header(9, 5, 1, "c") + Str("g") + I32(-1), ""},
      {"coordinator", Header(10, 0, 1, "c") + Str("g"), ""},
      {"join group",
       Header(11, 0, 1, "c") + Str("g") + I32(30000) + Str("") + Str("consumer") + I32(2) +
           Str("range") + Byt("m1") + Str("roundrobin") + Byt(""),
       ""},
      {"leave group", Header(13, 0, 1, "c") + Str("g") + Str("m"), ""},
      {"sync group",
       Header(14, 0, 1, "c") + Str("g") + I32(1) + Str("m") + I32(1) + Str("m") + Byt("as"), ""},
      {"describe groups", Header(15, 0, 1, "c") + I32(2) + Str("g1") + Str("g2"), ""},
      {"list groups", Header(16, 0, 1, "c"), ""},
      {"sasl handshake", Header(17, 0, 1, "c") + Str("PLAIN"), ""},
      {"api versions", Header(18, 0, 1, "c"), ""},
  };
  for (const auto& c : cases) {
    Request r;
    ASSERT_EQ(DecodeRequest(c.frame, r), "") << c.name;
    if (auto* j = dynamic_cast<JoinGroupRequest*>(r.body.get())) {
      ASSERT_EQ(j->GroupProtocols.size(), 2u);
      std::string refused;
      EXPECT_EQ(Encode(r, refused).Text(),
                "kafka: error encoding packet: cannot specify both GroupProtocols and "
                "OrderedGroupProtocols on "
                "JoinGroupRequest");
      j->GroupProtocols.clear();
    }
    const std::string& want = c.want.empty() ? c.frame : c.want;
    EXPECT_EQ(EncodeOk(r), I32(int32_t(want.size())) + want) << c.name;
  }
}

TEST(KafkaCodec, RequestBodyReadings) {
  const std::string commitV2ForReadings = Str("g") + I32(3) + Str("m") + I64(-1) + I32(0);
  // The same topic twice keeps its last occurrence only.
  Request p;
  std::string produce = Header(0, 2, 1, "c") + I16(1) + I32(1000) + I32(2) + Str("t") + I32(1) +
                        I32(0) + I32(0) + Str("t") + I32(1) + I32(1) + I32(0);
  ASSERT_EQ(DecodeRequest(produce, p), "");
  auto& sets = static_cast<ProduceRequest&>(*p.body).msgSets;
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets["t"].size(), 1u);
  EXPECT_EQ(sets["t"].count(1), 1u);

  // Topics and partitions in any order, repeated: written back in order, each once, a repeated
  // topic with the partitions of its last occurrence and a repeated partition with its last value.
  auto fetchPart = [](int32_t p, int64_t offset) { return I32(p) + I64(offset) + I32(1); };
  const std::string fetchHead = Header(1, 2, 1, "c") + I32(-1) + I32(0) + I32(1);
  struct Reading {
    const char* name;
    std::string topics, want;
  };
  for (const Reading& c : std::vector<Reading>{
           {"in order",
            I32(2) + Str("a") + I32(1) + fetchPart(0, 1) + Str("b") + I32(1) + fetchPart(0, 2),
            I32(2) + Str("a") + I32(1) + fetchPart(0, 1) + Str("b") + I32(1) + fetchPart(0, 2)},
           {"topics out of order, one twice",
            I32(3) + Str("b") + I32(1) + fetchPart(0, 1) + Str("a") + I32(1) + fetchPart(0, 2) +
                Str("b") + I32(1) + fetchPart(5, 3),
            I32(2) + Str("a") + I32(1) + fetchPart(0, 2) + Str("b") + I32(1) + fetchPart(5, 3)},
           {"partitions out of order, one twice",
            I32(1) + Str("t") + I32(4) + fetchPart(3, 1) + fetchPart(1, 2) + fetchPart(3, 3) +
                fetchPart(2, 4),
            I32(1) + Str("t") + I32(3) + fetchPart(1, 2) + fetchPart(2, 4) + fetchPart(3, 3)},
       }) {
    Request f;
    ASSERT_EQ(DecodeRequest(fetchHead + c.topics, f), "") << c.name;
    const std::string want = fetchHead + c.want;
    EXPECT_EQ(EncodeOk(f), I32(int32_t(want.size())) + want) << c.name;
  }

  // OffsetCommit v3 is read with the v2 layout and encoded with it; versions past the last
  // layout the bodies know are refused on encoding, and so is a null OffsetFetch topic list
  // before version 2, which cannot carry one.
  Request c;
  ASSERT_EQ(DecodeRequest(Header(8, 3, 1, "c") + Str("g") + I32(3) + Str("m") + I64(-1) + I32(1) +
                              Str("t") + I32(1) + I32(0) + I64(17) + Str(""),
                          c),
            "");
  auto& commit = static_cast<OffsetCommitRequest&>(*c.body);
  EXPECT_EQ(commit.version(), 3);
  EXPECT_EQ(commit.RetentionTime, -1);
  std::string out;
  EXPECT_FALSE(Encode(c, out));
  commit.Version = kLastOffsetCommitVersion + 1;
  EXPECT_EQ(
      Encode(c, out).Text(),
      "kafka: error encoding packet: invalid or unsupported OffsetCommitRequest version field");
  auto& fetch =
      *static_cast<OffsetFetchRequest*>((c.body = std::make_unique<OffsetFetchRequest>()).get());
  for (auto [version, all] : {std::pair{kLastOffsetFetchVersion + 1, false}, {1, true}}) {
    fetch.Version = int16_t(version);
    fetch.AllTopics = all;
    EXPECT_EQ(
        Encode(c, out).Text(),
        "kafka: error encoding packet: invalid or unsupported OffsetFetchRequest version field");
  }
  // A null topic list is every topic from version 2, not an empty one; before, it is no list.
  Request all;
  ASSERT_EQ(DecodeRequest(Header(9, 2, 1, "c") + Str("g") + I32(-1), all), "");
  EXPECT_TRUE(static_cast<OffsetFetchRequest&>(*all.body).AllTopics);
  ASSERT_EQ(DecodeRequest(Header(9, 2, 1, "c") + Str("g") + I32(0), all), "");
  EXPECT_FALSE(static_cast<OffsetFetchRequest&>(*all.body).AllTopics);
  EXPECT_NE(DecodeRequest(Header(9, 1, 1, "c") + Str("g") + I32(-1), all), "");
  // Past the last known layout nothing is decoded: a later layout could hide other topics.
  EXPECT_NE(DecodeRequest(Header(8, 5, 1, "c") + commitV2ForReadings, all), "");
  EXPECT_NE(DecodeRequest(Header(9, 6, 1, "c") + Str("g") + I32(0), all), "");

  // v1 offsets bytes read under v0 take one int32 more per partition and run short.
  Request o;
  EXPECT_EQ(
      Decode(Header(2, 0, 1, "c") + I32(-1) + I32(1) + Str("t") + I32(1) + I32(0) + I64(-2), o)
          .kind(),
      Error::kInsufficientData);
}

TEST(KafkaCodec, ResponseBodies) {
  // Produce v2: timestamps kept in milliseconds, -1 stays unset; throttle time at the end.
  std::string v2 = I32(1) + Str("t") + I32(2) + I32(0) + I16(0) + I64(10) + I64(1700000000123) +
                   I32(1) + I16(0) + I64(11) + I64(-1) + I32(250);
  ProduceResponse pr;
  ASSERT_FALSE(VersionedDecode(v2, pr, 2));
  EXPECT_EQ(pr.GetBlock("t", 0)->Timestamp->time_since_epoch().count(), 1700000000123);
  EXPECT_FALSE(pr.GetBlock("t", 1)->Timestamp);
  EXPECT_EQ(pr.ThrottleTime, std::chrono::milliseconds(250));
  std::string out;
  ASSERT_FALSE(Encode(pr, out));
  EXPECT_EQ(out, v2);
  pr.AddTopicPartition("u", 0, kTopicAuthorizationFailed);
  ASSERT_FALSE(Encode(pr, out));
  EXPECT_EQ(out.substr(0, 4), I32(2));
  EXPECT_NE(out.find(Str("u") + I32(1) + I32(0) + I16(29) + I64(0) + I64(-1)), std::string::npos);

  ProduceResponse v1;
  std::string v1bytes = I32(1) + Str("t") + I32(1) + I32(0) + I16(0) + I64(10) + I32(7);
  ASSERT_FALSE(VersionedDecode(v1bytes, v1, 1));
  ASSERT_FALSE(Encode(v1, out));
  EXPECT_EQ(out, v1bytes);

  // Fetch v1: throttle time first, as a duration; fractions of a millisecond dropped.
  FetchResponse fr;
  std::string fetch = I32(250) + I32(1) + Str("t") + I32(1) + I32(0) + I16(0) + I64(0) + I32(0);
  ASSERT_FALSE(VersionedDecode(fetch, fr, 1));
  EXPECT_EQ(fr.ThrottleTime, std::chrono::milliseconds(250));
  fr.ThrottleTime += std::chrono::microseconds(900);
  ASSERT_FALSE(Encode(fr, out));
  EXPECT_EQ(out, fetch);

  // OffsetFetch: a topic with no partitions stays and is written with count 0; no topics is count
  // 0.
  OffsetFetchResponse of;
  std::string ofb =
      I32(2) + Str("a") + I32(0) + Str("b") + I32(1) + I32(3) + I64(-1) + Str("") + I16(29);
  ASSERT_FALSE(VersionedDecode(ofb, of, 1));
  EXPECT_EQ(of.Blocks.count("a"), 1u);
  ASSERT_FALSE(Encode(of, out));
  EXPECT_EQ(out, ofb);
  OffsetFetchResponse none;
  ASSERT_FALSE(VersionedDecode(I32(0), none, 0));
  ASSERT_FALSE(Encode(none, out));
  EXPECT_EQ(out, I32(0));

  // OffsetCommit and OffsetFetch answers at every version the requests are read at: throttle
  // time first from version 3, OffsetFetch's leader epoch per partition from 5 and its error of
  // the whole answer after the topics from 2.
  const std::string commitTopics = I32(1) + Str("t") + I32(2) + I32(0) + I16(0) + I32(1) + I16(29);
  auto offsetTopics = [](int16_t v) {
    return I32(1) + Str("t") + I32(1) + I32(4) + I64(42) + (v >= 5 ? I32(7) : "") + Str("m") +
           I16(0);
  };
  for (int16_t v = 0; v <= kLastOffsetCommitVersion; v++) {
    SCOPED_TRACE("offset commit answer v" + std::to_string(v));
    const std::string b = (v >= 3 ? I32(250) : "") + commitTopics;
    OffsetCommitResponse oc;
    ASSERT_FALSE(VersionedDecode(b, oc, v));
    EXPECT_EQ(oc.Errors["t"][1], 29);
    EXPECT_EQ(oc.ThrottleTime, std::chrono::milliseconds(v >= 3 ? 250 : 0));
    ASSERT_FALSE(Encode(oc, out));
    EXPECT_EQ(out, b);
  }
  for (int16_t v = 0; v <= kLastOffsetFetchVersion; v++) {
    SCOPED_TRACE("offset fetch answer v" + std::to_string(v));
    const std::string b = (v >= 3 ? I32(250) : "") + offsetTopics(v) + (v >= 2 ? I16(16) : "");
    OffsetFetchResponse ofr;
    ASSERT_FALSE(VersionedDecode(b, ofr, v));
    ASSERT_TRUE(ofr.GetBlock("t", 4));
    EXPECT_EQ(ofr.GetBlock("t", 4)->Offset, 42);
    EXPECT_EQ(ofr.GetBlock("t", 4)->LeaderEpoch, v >= 5 ? 7 : -1);
    EXPECT_EQ(ofr.Err, v >= 2 ? 16 : 0);
    ASSERT_FALSE(Encode(ofr, out));
    EXPECT_EQ(out, b);
    // A refusal added to it has no leader epoch.
    ofr.AddBlock("u", 0, OffsetFetchResponseBlock{-1, "", kTopicAuthorizationFailed});
    ASSERT_FALSE(Encode(ofr, out));
    EXPECT_NE(out.find(Str("u") + I32(1) + I32(0) + I64(-1) + (v >= 5 ? I32(-1) : "") + Str("") +
                       I16(29)),
              std::string::npos);
  }
}

TEST(KafkaCodec, ConsumerProtocolRecords) {
  std::string meta = I16(0) + I32(2) + Str("a") + Str("b") + Byt("ud");
  ConsumerGroupMemberMetadata m;
  ASSERT_FALSE(Decode(meta, m));
  EXPECT_EQ(m.Topics, (std::vector<std::string>{"a", "b"}));
  std::string out;
  ASSERT_FALSE(Encode(m, out));
  EXPECT_EQ(out, meta);

  std::string assign = I16(0) + I32(1) + Str("a") + I32(2) + I32(0) + I32(1) + I32(-1);
  ConsumerGroupMemberAssignment a;
  ASSERT_FALSE(Decode(assign, a));
  EXPECT_EQ(a.Topics["a"], (std::vector<int32_t>{0, 1}));
  EXPECT_FALSE(a.UserData);
  ASSERT_FALSE(Encode(a, out));
  EXPECT_EQ(out, assign);
}

}  // namespace
}  // namespace nk::kafkawire::testwire
