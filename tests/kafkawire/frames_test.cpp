// Frames that kcat (librdkafka) sent to the fake broker in testing/kafka_broker, and the broker's
// answers: every one decodes, and re-encodes to the same bytes where the codec keeps them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include "kafkawire/request.h"
#include "tests/kafkawire/wire.h"

namespace nk::kafkawire {
namespace {

namespace fs = std::filesystem;

struct Frame {
  std::string name;
  int16_t key;
  int16_t version;
  std::string bytes;
};

std::vector<Frame> Frames(const std::string& suffix) {
  const char* src = std::getenv("NK_SOURCE_DIR");
  fs::path dir = fs::path(src ? src : ".") / "tests/kafkawire/frames";
  std::vector<Frame> out;
  std::regex name(R"(.*-\d{3}-(\d{2})-(\d+)\.)" + suffix);
  for (const auto& e : fs::directory_iterator(dir)) {
    std::smatch m;
    std::string n = e.path().filename().string();
    if (!std::regex_match(n, m, name)) continue;
    out.push_back(
        {n, int16_t(std::stoi(m[1])), int16_t(std::stoi(m[2])), testwire::ReadFile(e.path())});
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

// The produced messages, wherever a compressed wrapper put them.
std::vector<std::pair<std::string, std::string>> Produced(const ProduceRequest& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [topic, parts] : p.msgSets)
    for (const auto& [partition, set] : parts)
      for (const auto& block : set.Messages)
        for (const auto& m : block.Messages())
          out.emplace_back(std::string(*m.Msg.Key), std::string(*m.Msg.Value));
  return out;
}

TEST(KafkaFrames, EveryRequestFromKcatDecodesAndReencodes) {
  auto frames = Frames("bin");
  ASSERT_GT(frames.size(), 30u);
  std::map<int16_t, int> keys;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    size_t size = 0;
    ASSERT_FALSE(FrameSize(f.bytes, size));
    ASSERT_EQ(size, f.bytes.size() - 4);
    Request r;
    Error err = Decode(std::string_view(f.bytes).substr(4), r);
    ASSERT_NE(r.body, nullptr);
    EXPECT_EQ(r.clientID, "rdkafka");
    if (f.key == 18 && f.version > 0) {
      // A newer ApiVersions request has fields where the codec reads an empty body: refused.
      EXPECT_EQ(err.Text(), "kafka: error decoding packet: invalid length");
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    keys[f.key]++;
    EXPECT_EQ(r.body->key(), f.key);
    EXPECT_EQ(r.body->version(), f.version);

    if (auto* j = dynamic_cast<JoinGroupRequest*>(r.body.get())) {
      ASSERT_FALSE(j->OrderedGroupProtocols.empty());
      // librdkafka sends member metadata version 1: the version-0 layout the codec reads, then an
      // int32 count of owned partitions (0 here), which a whole-input decode refuses.
      std::string_view raw = *j->OrderedGroupProtocols[0].Metadata;
      ConsumerGroupMemberMetadata meta;
      EXPECT_EQ(Decode(raw, meta).Text(), "kafka: error decoding packet: invalid length");
      EXPECT_EQ(meta.Version, 1);
      EXPECT_EQ(meta.Topics, std::vector<std::string>{"kw-topic"});
      EXPECT_EQ(raw.substr(raw.size() - 4), std::string(4, '\0'));
      std::string again;
      ASSERT_FALSE(Encode(meta, again));
      EXPECT_EQ(again, raw.substr(0, raw.size() - 4));
      j->GroupProtocols.clear();  // decoding fills both; encoding takes one
    }
    if (auto* s = dynamic_cast<SyncGroupRequest*>(r.body.get())) {
      ASSERT_EQ(s->GroupAssignments.size(), 1u);
      ConsumerGroupMemberAssignment a;
      ASSERT_FALSE(Decode(s->GroupAssignments.begin()->second, a));
      EXPECT_EQ(a.Topics["kw-topic"], std::vector<int32_t>{0});
    }

    std::string out;
    ASSERT_FALSE(Encode(r, out));
    auto* p = dynamic_cast<ProduceRequest*>(r.body.get());
    bool compressed =
        p && p->msgSets.begin()->second.begin()->second.Messages[0].Msg.Codec != CompressionNone;
    if (!compressed) {
      EXPECT_EQ(out, f.bytes);
      continue;
    }
    // Compressed afresh: the same messages come back out of the new frame.
    Request back;
    ASSERT_FALSE(Decode(std::string_view(out).substr(4), back));
    EXPECT_EQ(Produced(*p), Produced(static_cast<ProduceRequest&>(*back.body)));
  }
  for (int16_t key : {0, 1, 2, 3, 8, 9, 10, 11, 12, 13, 14, 18})
    EXPECT_GT(keys[key], 0) << "no frame of key " << key;
}

TEST(KafkaFrames, ProducedSetsHoldTheMessagesKcatWasGiven) {
  for (const auto& f : Frames("bin")) {
    if (f.key != 0) continue;
    SCOPED_TRACE(f.name);
    Request r;
    ASSERT_FALSE(Decode(std::string_view(f.bytes).substr(4), r));
    auto& p = static_cast<ProduceRequest&>(*r.body);
    std::string codec = f.name.substr(8, f.name.find('-', 8) - 8);
    auto msgs = Produced(p);
    ASSERT_EQ(msgs.size(), 20u);
    for (int i = 1; i <= 20; i++) {
      auto n = std::to_string(i);
      EXPECT_EQ(msgs[size_t(i - 1)].first, "key" + n);
      EXPECT_EQ(msgs[size_t(i - 1)].second,
                "value number " + n + " of the " + codec + " batch, value number " + n);
    }
    const auto& wrapper = p.msgSets["kw-topic"][0].Messages[0].Msg;
    EXPECT_EQ(wrapper.Version, 1);
    EXPECT_EQ(int(wrapper.Codec), codec == "none"     ? 0
                                  : codec == "gzip"   ? 1
                                  : codec == "snappy" ? 2
                                                      : 3);
  }
}

TEST(KafkaFrames, BrokerAnswersDecodeAndReencodeExactly) {
  int seen = 0;
  for (const auto& f : Frames("resp")) {
    std::unique_ptr<ProtocolBody> body;
    switch (f.key) {
      case 0:
        body = std::make_unique<ProduceResponse>();
        break;
      case 1:
        body = std::make_unique<FetchResponse>();
        break;
      case 8:
        body = std::make_unique<OffsetCommitResponse>();
        break;
      case 9:
        body = std::make_unique<OffsetFetchResponse>();
        break;
      default:
        continue;
    }
    SCOPED_TRACE(f.name);
    seen++;
    ASSERT_FALSE(VersionedDecode(f.bytes, *body, f.version));
    std::string out;
    ASSERT_FALSE(Encode(*body, out));
    EXPECT_EQ(out, f.bytes);
  }
  EXPECT_GT(seen, 6);
}

}  // namespace
}  // namespace nk::kafkawire
