#include "parapet/recordstream.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <set>

#include "common/records.h"
#include "testing/heapcount/heapcount.h"
#include "tests/parapet/samples.h"

namespace nk::parapet {
namespace {

using common::NodeKeepMessage;
using common::NodeKeepMessages;
using common::Ref;

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  return out;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Every message the encoder wrote, one per write.
class MessageWriter : public ByteWriter {
 public:
  util::Error Write(std::string_view b) override {
    messages.emplace_back(b);
    all.append(b);
    return {};
  }
  std::vector<std::string> messages;
  std::string all;
};

template <class T>
util::Error DecodeAll(std::string_view stream, std::vector<T>& out) {
  MemoryReader r(stream);
  RecordDecoder dec(r);
  for (;;) {
    T v;
    auto err = dec.Decode(v);
    if (IsEndOfStream(err)) return {};
    if (err) return err;
    out.push_back(std::move(v));
  }
}

template <class T>
util::Error DecodeOne(std::string_view stream, T& v) {
  MemoryReader r(stream);
  RecordDecoder dec(r);
  return dec.Decode(v);
}

// A message: its byte count, then the body.
std::string Msg(const std::string& body) {
  std::string m;
  wire::PutUint(m, body.size());
  return m + body;
}

std::string Common(const std::string& name, int64_t id) {
  std::string b = Bytes({1, 1});
  wire::PutString(b, name);
  b += Bytes({1});
  wire::PutInt(b, id);
  return b + Bytes({0});
}

std::string StructDef(int64_t id, const std::string& name,
                      const std::vector<std::pair<std::string, int64_t>>& fields) {
  std::string b;
  wire::PutInt(b, -id);
  b += Bytes({3}) + Common(name, id) + Bytes({1});
  wire::PutUint(b, fields.size());
  for (const auto& [n, t] : fields) {
    b += Bytes({1});
    wire::PutString(b, n);
    b += Bytes({1});
    wire::PutInt(b, t);
    b += Bytes({0});
  }
  return Msg(b + Bytes({0, 0}));
}

std::string SliceDef(int64_t id, const std::string& name, int64_t elem) {
  std::string b;
  wire::PutInt(b, -id);
  b += Bytes({2}) + Common(name, id) + Bytes({1});
  wire::PutInt(b, elem);
  return Msg(b + Bytes({0, 0}));
}

std::string Value(int64_t id, const std::string& body, bool singleton = true) {
  std::string b;
  wire::PutInt(b, id);
  if (singleton) b += Bytes({0});
  return Msg(b + body);
}

// A message without its byte count.
std::string Body(const std::string& m) {
  auto c = static_cast<uint8_t>(m[0]);
  return m.substr(c < 0x80 ? 1 : 1 + 0x100 - c);
}

NodeKeepMessages One(std::string type, std::function<void(NodeKeepMessage&)> set = nullptr) {
  auto m = std::make_shared<NodeKeepMessage>();
  m->MsgType = std::move(type);
  if (set) set(*m);
  return {Ref<NodeKeepMessage>(m)};
}

// Runs first in this binary, so the list type is the process's first defined type.
TEST(RecordStream, KeepAliveValueAfterDefinitions) {
  MessageWriter w;
  RecordEncoder enc(w);
  ASSERT_FALSE(enc.Encode(One("KeepAlive")));
  ASSERT_GE(w.messages.size(), 3u);
  EXPECT_EQ(Hex(w.messages.back()),
            Hex(Bytes({0x10, 0xFF, 0x82, 0, 1, 1, 9}) + "KeepAlive" + Bytes({0})));
  // The list type is defined first as 65, then the envelope as 66, each in its own message.
  EXPECT_EQ(Hex(Body(w.messages[0]).substr(0, 2)), "FF 81 ");
  EXPECT_EQ(Hex(Body(w.messages[1]).substr(0, 2)), "FF 83 ");
  // A second value on the same stream carries no definitions.
  w.messages.clear();
  ASSERT_FALSE(enc.Encode(One("KeepAlive")));
  EXPECT_EQ(w.messages.size(), 1u);
}

TEST(RecordStream, IntegerAndFloatForms) {
  struct Case {
    uint64_t u;
    std::string want;
  } uints[] = {{7, Bytes({7})},
               {128, Bytes({0xFF, 0x80})},
               {256, Bytes({0xFE, 1, 0})},
               {1048576, Bytes({0xFD, 0x10, 0, 0})},
               {~0ull, Bytes({0xF8, 255, 255, 255, 255, 255, 255, 255, 255})}};
  for (const auto& c : uints) {
    std::string b;
    wire::PutUint(b, c.u);
    EXPECT_EQ(Hex(b), Hex(c.want)) << c.u;
    wire::In in{reinterpret_cast<const uint8_t*>(b.data()),
                reinterpret_cast<const uint8_t*>(b.data() + b.size())};
    EXPECT_EQ(in.Uint(), c.u);
  }
  struct ICase {
    int64_t i;
    std::string want;
  } ints[] = {{0, Bytes({0})},
              {1, Bytes({2})},
              {-1, Bytes({1})},
              {-2, Bytes({3})},
              {63, Bytes({0x7E})},
              {64, Bytes({0xFF, 0x80})},
              {65, Bytes({0xFF, 0x82})},
              {-65, Bytes({0xFF, 0x81})},
              {INT64_MIN, Bytes({0xF8, 255, 255, 255, 255, 255, 255, 255, 255})}};
  for (const auto& c : ints) {
    std::string b;
    wire::PutInt(b, c.i);
    EXPECT_EQ(Hex(b), Hex(c.want)) << c.i;
    wire::In in{reinterpret_cast<const uint8_t*>(b.data()),
                reinterpret_cast<const uint8_t*>(b.data() + b.size())};
    EXPECT_EQ(in.Int(), c.i);
  }
  struct FCase {
    double f;
    std::string want;
  } floats[] = {
      {2.0, Bytes({0x40})}, {1.0, Bytes({0xFE, 0xF0, 0x3F})}, {17.0, Bytes({0xFE, 0x31, 0x40})}};
  for (const auto& c : floats) {
    wire::Out b;
    detail::Put(b, c.f);
    EXPECT_EQ(Hex(b.View()), Hex(c.want)) << c.f;
  }
}

TEST(RecordStream, TimeForms) {
  struct Case {
    common::Time t;
    std::string want;
  } cases[] = {
      {common::Time::UnixUTC(0),
       Bytes({0x0F, 1, 0, 0, 0, 0x0E, 0x77, 0x91, 0xF7, 0, 0, 0, 0, 0, 0xFF, 0xFF})},
      // A fixed zone of offset zero is not UTC itself.
      {common::Time::UnixIn(0, 0, 0),
       Bytes({0x0F, 1, 0, 0, 0, 0x0E, 0x77, 0x91, 0xF7, 0, 0, 0, 0, 0, 0, 0})},
      {common::Time::UnixIn(0, 5, -3600),
       Bytes({0x0F, 1, 0, 0, 0, 0x0E, 0x77, 0x91, 0xF7, 0, 0, 0, 0, 5, 0xFF, 0xC4})},
  };
  for (const auto& c : cases) {
    wire::Out b;
    detail::Put(b, c.t);
    EXPECT_EQ(Hex(b.View()), Hex(c.want));
    wire::In in{reinterpret_cast<const uint8_t*>(b.data()),
                reinterpret_cast<const uint8_t*>(b.data() + b.size())};
    EXPECT_EQ(detail::GetTime(in), c.t);
  }
  // Offsets that the form cannot carry are encoding errors.
  for (int32_t off : {30, -60}) {
    StringWriter w;
    RecordEncoder enc(w);
    auto v = One("LinksInfo", [&](NodeKeepMessage& m) {
      m.LinksInfo = std::make_shared<common::LinksInfo>();
      m.LinksInfo->InsertTime = common::Time::UnixIn(1, 0, off);
    });
    EXPECT_TRUE(enc.Encode(v)) << off;
    // Nothing of it was written, and the stream goes on.
    ASSERT_FALSE(enc.Encode(One("KeepAlive")));
    std::vector<NodeKeepMessages> back;
    ASSERT_FALSE(DecodeAll(w.data, back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0][0]->MsgType, "KeepAlive");
  }
}

TEST(RecordStream, ListDefinitionAsReceived) {
  std::string def =
      Bytes({0x16, 0xFF, 0x8B, 2, 1, 1, 8}) + "[]string" + Bytes({1, 0xFF, 0x8C, 0, 1, 0x0C, 0, 0});
  std::vector<std::string> got;
  ASSERT_FALSE(DecodeOne(def + Value(70, Bytes({2, 1, 'a', 1, 'b'})), got));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  // Our own definition of the same type has that form under its own number.
  MessageWriter w;
  RecordEncoder enc(w);
  ASSERT_FALSE(enc.Encode(std::vector<std::string>{"a"}));
  int64_t id = detail::IdOf(*detail::Desc<std::vector<std::string>>());
  std::string body;
  wire::PutInt(body, -id);
  body += Bytes({2, 1, 1, 8}) + "[]string" + Bytes({1});
  wire::PutInt(body, id);
  body += Bytes({0, 1, 0x0C, 0, 0});
  EXPECT_EQ(Hex(w.messages[0]), Hex(Msg(body)));
}

// The value message of one envelope, after the byte count, type number and singleton byte.
std::string EnvelopeBytes(const NodeKeepMessages& v) {
  MessageWriter w;
  RecordEncoder enc(w);
  EXPECT_FALSE(enc.Encode(v));
  std::string last = w.messages.back();
  size_t skip =
      1 + (static_cast<uint8_t>(last[0]) >= 0x80 ? 0x100 - static_cast<uint8_t>(last[0]) : 0);
  last = last.substr(skip);
  size_t id_len =
      static_cast<uint8_t>(last[0]) >= 0x80 ? 1 + 0x100 - static_cast<uint8_t>(last[0]) : 1;
  return last.substr(id_len + 1 + 1);  // type number, singleton byte, element count
}

TEST(RecordStream, ZeroValuesAndPresence) {
  struct Case {
    std::string name;
    NodeKeepMessages v;
    std::string want;
  } cases[] = {
      {"only MsgType", One("x"), Bytes({1, 1, 'x', 0})},
      {"present empty reference",
       One("x",
           [](auto& m) {
             m.BootstrapNodekeepInfo = std::make_shared<common::BootstrapNodekeepInfo>();
           }),
       Bytes({1, 1, 'x', 10, 0, 0})},
      {"unset time left out",
       One("",
           [](auto& m) {
             m.LinksInfo = std::make_shared<common::LinksInfo>();
             m.LinksInfo->Hostname = "h";
           }),
       Bytes({2, 14, 1, 'h', 0, 0})},
      {"empty map sent",
       One("",
           [](auto& m) {
             m.ContainerEventsInfo = std::make_shared<common::ContainerEventsInfo>();
             m.ContainerEventsInfo->Labels.emplace();
           }),
       Bytes({4, 10, 0, 0, 0})},
      {"absent map left out",
       One("",
           [](auto& m) {
             m.ContainerEventsInfo = std::make_shared<common::ContainerEventsInfo>();
           }),
       Bytes({4, 0, 0})},
      {"empty list left out", One("", [](auto& m) { m.DiscardLinks = {}; }), Bytes({0})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(EnvelopeBytes(c.v)), Hex(c.want)) << c.name;
    StringWriter w;
    RecordEncoder enc(w);
    ASSERT_FALSE(enc.Encode(c.v));
    NodeKeepMessages back;
    ASSERT_FALSE(DecodeOne(w.data, back)) << c.name;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(*back[0], *c.v[0]) << c.name;
  }
}

// Texts of every length up to past the short ones are written whole, each after its length and
// nothing of its neighbours overwritten.
TEST(RecordStream, TextsOfEveryLength) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 80; n++) lengths.push_back(n);
  // Lengths of 128 and over take a counted big-endian form.
  for (size_t n : {127, 128, 255, 256, 300}) lengths.push_back(n);
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    std::string text;
    for (size_t i = 0; i < n; i++) text += static_cast<char>('A' + i % 26 + (i / 26) * 32 % 64);
    auto v = One("LinksInfo", [&](NodeKeepMessage& m) {
      m.LinksInfo = std::make_shared<common::LinksInfo>();
      m.LinksInfo->LinkID = "1";
      m.LinksInfo->SrcID = text;
      m.LinksInfo->SrcName = "2";
    });
    std::string body = Bytes({1, 9}) + "LinksInfo" + Bytes({1, 1, 1, '1'});
    if (n >= 256)
      body += Bytes({1, 0xfe, static_cast<int>(n >> 8), static_cast<int>(n & 0xff)}) + text +
              Bytes({1});
    else if (n >= 128)
      body += Bytes({1, 0xff, static_cast<int>(n)}) + text + Bytes({1});
    else if (n > 0)
      body += Bytes({1, static_cast<int>(n)}) + text + Bytes({1});
    else
      body += Bytes({2});
    body += Bytes({1, '2', 0, 0});
    EXPECT_EQ(Hex(EnvelopeBytes(v)), Hex(body));
  }
}

TEST(RecordStream, SamplesRoundTrip) {
  StringWriter w;
  RecordEncoder enc(w);
  auto samples = testing::SampleStreams();
  for (const auto& v : samples) ASSERT_FALSE(enc.Encode(v));
  std::vector<NodeKeepMessages> back;
  ASSERT_FALSE(DecodeAll(w.data, back));
  ASSERT_EQ(back.size(), samples.size());
  for (size_t i = 0; i < samples.size(); i++) {
    ASSERT_EQ(back[i].size(), samples[i].size());
    for (size_t j = 0; j < samples[i].size(); j++)
      EXPECT_EQ(*back[i][j], *samples[i][j]) << i << "/" << j;
  }
  // An absent list element cannot be written.
  NodeKeepMessages with_hole{nullptr};
  EXPECT_TRUE(enc.Encode(with_hole));
}

// Hands out the stream in pieces of the given sizes in turn, as a socket might.
class PieceReader : public ByteReader {
 public:
  PieceReader(std::string_view data, std::vector<size_t> sizes) : data_(data), sizes_(sizes) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min({n, sizes_[next_++ % sizes_.size()], data_.size()});
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view data_;
  std::vector<size_t> sizes_;
  size_t next_ = 0;
};

// Messages larger than a read, split anywhere across reads, decode as a whole.
TEST(RecordStream, MessagesAcrossReads) {
  auto big = One("LinksInfo", [](NodeKeepMessage& m) {
    m.LinksInfo = std::make_shared<common::LinksInfo>();
    for (int i = 0; i < 300 * 1024; i++) m.LinksInfo->TLSData += static_cast<char>('a' + i % 23);
  });
  std::vector<NodeKeepMessages> sent = testing::SampleStreams();
  sent.push_back(big);
  for (const auto& v : testing::SampleStreams()) sent.push_back(v);
  sent.push_back(big);
  StringWriter w;
  RecordEncoder enc(w);
  for (const auto& v : sent) ASSERT_FALSE(enc.Encode(v));

  for (const auto& sizes :
       std::vector<std::vector<size_t>>{{1}, {7, 3, 100000}, {65536}, {1 << 20}, {5, 1 << 19, 2}}) {
    PieceReader r(w.data, sizes);
    RecordDecoder dec(r);
    for (size_t i = 0; i < sent.size(); i++) {
      NodeKeepMessages got;
      ASSERT_FALSE(dec.Decode(got)) << sizes[0] << ": value " << i;
      ASSERT_EQ(got.size(), sent[i].size());
      for (size_t j = 0; j < got.size(); j++) EXPECT_EQ(*got[j], *sent[i][j]) << i << "/" << j;
    }
    NodeKeepMessages end;
    EXPECT_TRUE(IsEndOfStream(dec.Decode(end)));
  }
}

// A non-blocking reader: pieces of the given sizes, each after a "would block" (the bytes of a
// socket arriving between calls).
class TrickleReader : public ByteReader {
 public:
  TrickleReader(std::string_view data, std::vector<size_t> sizes) : pieces_(data, sizes) {}
  util::Result<size_t> Read(char* buf, size_t n) override {
    if ((ready_ = !ready_)) return {0, WouldBlock()};
    return pieces_.Read(buf, n);
  }

 private:
  PieceReader pieces_;
  bool ready_ = true;
};

// A decoder whose reader would block stops and goes on where it stopped, however the messages
// (definitions, values, one larger than the read buffer) are cut.
TEST(RecordStream, GoesOnAfterAReaderThatWouldBlock) {
  auto big = One("LinksInfo", [](NodeKeepMessage& m) {
    m.LinksInfo = std::make_shared<common::LinksInfo>();
    m.LinksInfo->TLSData.assign(150 * 1024, 'x');
  });
  std::vector<NodeKeepMessages> sent = testing::SampleStreams();
  sent.push_back(big);
  sent.push_back(testing::SampleStreams()[0]);
  StringWriter w;
  RecordEncoder enc(w);
  for (const auto& v : sent) ASSERT_FALSE(enc.Encode(v));

  for (const auto& sizes : std::vector<std::vector<size_t>>{{1}, {2, 9, 70000}, {65536}}) {
    TrickleReader r(w.data, sizes);
    RecordDecoder dec(r);
    for (size_t i = 0; i < sent.size(); i++) {
      NodeKeepMessages got;
      util::Error err;
      while (IsWouldBlock(err = dec.Decode(got))) EXPECT_TRUE(got.empty());
      ASSERT_FALSE(err) << sizes[0] << ": value " << i << ": " << err.What();
      ASSERT_EQ(got.size(), sent[i].size());
      for (size_t j = 0; j < got.size(); j++) EXPECT_EQ(*got[j], *sent[i][j]) << i << "/" << j;
    }
    NodeKeepMessages end;
    util::Error err;
    while (IsWouldBlock(err = dec.Decode(end))) {
    }
    EXPECT_TRUE(IsEndOfStream(err)) << err.What();
  }
  // Cut inside a message, the end of input is still an error, after any number of waits.
  TrickleReader cut(std::string_view(w.data).substr(0, w.data.size() - 1), {3});
  RecordDecoder dec(cut);
  util::Error err;
  for (size_t i = 0; i < sent.size(); i++) {
    NodeKeepMessages got;
    while (IsWouldBlock(err = dec.Decode(got))) {
    }
    if (err) break;
  }
  EXPECT_EQ(err.What(), "unexpected EOF");
}

// Another encoder may send map entries in any order, even a key twice: the last one holds.
TEST(RecordStream, MapEntriesInAnyOrder) {
  std::string map_def;
  wire::PutInt(map_def, -65);
  map_def += Bytes({4}) + Common("", 65) + Bytes({1, kString * 2, 1, kString * 2, 0, 0});
  std::string stream = Msg(map_def) + StructDef(66, "ContainerEventsInfo", {{"Labels", 65}});
  std::string body = Bytes({1, 3});
  for (const char* s : {"b", "2", "a", "1", "b", "3"}) wire::PutString(body, s);
  stream += Value(66, body + Bytes({0}), false);
  common::ContainerEventsInfo got;
  ASSERT_FALSE(DecodeOne(stream, got));
  ASSERT_TRUE(got.Labels);
  EXPECT_EQ(*got.Labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
}

// A newer controller's envelope: a field this agent lacks, and a field whose kind differs.
struct NewerMessage {
  std::string MsgType;
  common::Map<std::string, std::vector<common::PortBindingInfo>> Future;
  common::Embedded<common::HostInfo> HostInfo;
  std::vector<common::Ref<common::HostInfo>> MoreFuture;
  [[maybe_unused]] friend bool operator==(const NewerMessage&, const NewerMessage&) = default;
};
NK_RECORD(NewerMessage, MsgType, Future, HostInfo, MoreFuture)
struct OddMessage {
  int64_t MsgType = 0;
};
NK_RECORD(OddMessage, MsgType)
struct NarrowStats {
  int32_t StatsEndTime = 0;
};
NK_RECORD(NarrowStats, StatsEndTime)

TEST(RecordStream, FieldsMatchedByName) {
  auto newer = std::make_shared<NewerMessage>();
  newer->MsgType = "HostInfo";
  newer->Future.emplace()["x"] = {{"a", "b"}};
  newer->HostInfo = std::make_shared<common::HostInfo>(common::HostInfo{"h", {"1.1.1.1"}});
  newer->MoreFuture = {std::make_shared<common::HostInfo>()};
  StringWriter w;
  RecordEncoder enc(w);
  ASSERT_FALSE(enc.Encode(std::vector<common::Ref<NewerMessage>>{newer}));
  NodeKeepMessages got;
  ASSERT_FALSE(DecodeOne(w.data, got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->MsgType, "HostInfo");
  ASSERT_TRUE(got[0]->HostInfo);
  EXPECT_EQ(*got[0]->HostInfo, *newer->HostInfo);

  StringWriter odd;
  RecordEncoder odd_enc(odd);
  ASSERT_FALSE(odd_enc.Encode(std::vector<OddMessage>{{5}}));
  EXPECT_TRUE(DecodeOne(odd.data, got));

  // A number too wide for the destination field.
  StringWriter wide;
  RecordEncoder wide_enc(wide);
  common::LinkStatsInfo stats;
  stats.StatsEndTime = int64_t{1} << 40;
  ASSERT_FALSE(wide_enc.Encode(stats));
  NarrowStats narrow;
  auto err = DecodeOne(wide.data, narrow);
  EXPECT_EQ(err.What(), "value out of range");
}

// A stream for a list of NodeKeepMessage and what decoding its first value gives.
struct StreamCase {
  std::string name;
  std::string stream;
  std::string error;  // empty: decodes
};
void ExpectDecode(const StreamCase& c) {
  NodeKeepMessages got;
  auto err = DecodeOne(c.stream, got);
  if (c.error.empty()) {
    EXPECT_FALSE(err) << c.name << ": " << err.What();
  } else {
    EXPECT_NE(err.What().find(c.error), std::string::npos) << c.name << ": " << err.What();
  }
}

TEST(RecordStream, RefusesBadStreams) {
  // 65: envelope {MsgType string, Future 66}; 66: record R {Kids 67}; 67: list of R; 68: list of
  // envelopes.
  std::string defs = StructDef(65, "NodeKeepMessage", {{"MsgType", 6}, {"Future", 66}}) +
                     StructDef(66, "R", {{"Kids", 67}}) + SliceDef(67, "[]R", 66) +
                     SliceDef(68, "", 65);
  std::string deep;
  for (int i = 0; i < 150; i++) deep += Bytes({1, 1});  // Kids: one element, whose Kids: ...
  deep += Bytes({0});
  for (int i = 0; i < 150; i++) deep += Bytes({0});
  std::string shallow = Bytes({1, 1, 0, 0});

  const StreamCase cases[] = {
      {"empty input", "", "EOF"},
      {"unknown nested field skipped", defs + Value(68, Bytes({1, 2}) + shallow + Bytes({0})), ""},
      {"skipped field nested too deeply", defs + Value(68, Bytes({1, 2}) + deep + Bytes({0})),
       "values nested too deeply"},
      {"undefined value type", Value(70, Bytes({0})), "type id 70 is not defined"},
      {"undefined field type",
       StructDef(65, "NodeKeepMessage", {{"X", 99}}) + SliceDef(66, "", 65) + Value(66, Bytes({0})),
       "type id 99 is not defined"},
      {"duplicate definition", SliceDef(64, "", 6) + SliceDef(64, "", 6),
       "duplicate type received: 64"},
      {"definition below 64", SliceDef(63, "", 6), "type id 63 cannot be defined"},
      {"list into a record", SliceDef(64, "", 6) + SliceDef(65, "", 64) + Value(65, Bytes({0})),
       "type mismatch"},
      {"count beyond the bytes left", defs + Value(68, Bytes({0x7F})), "exceeds the bytes left"},
      {"field number out of range", defs + Value(68, Bytes({1, 5, 0})),
       "field number out of range"},
      {"non-zero singleton byte", defs + Msg(Bytes({0xFF, 0x88, 1, 0})),
       "non-zero delta for singleton"},
      {"message over the limit", Bytes({0xFC, 0x04, 0x00, 0x00, 0x01}), "exceeds the limit"},
      {"message longer than the input", Bytes({0xFC, 0x03, 0x00, 0x00, 0x00, 0x01}),
       "unexpected EOF"},
      {"truncated count", Bytes({0xFE, 0x01}), "unexpected EOF"},
      {"bad count byte", Bytes({0x80}), "invalid message length"},
      {"two kinds in one definition",
       Msg(Bytes({0x7F, 2}) + Common("", 64) + Bytes({1, 0x0C, 0, 1}) + Common("", 64) +
           Bytes({0, 0})),
       "exactly one kind"},
      {"extra data after a definition",
       Msg(Bytes({0x7F, 2}) + Common("", 64) + Bytes({1, 0x0C, 0, 0, 9})), "extra data"},
  };
  for (const auto& c : cases) ExpectDecode(c);
}

// Inputs built so that a few bytes would become much memory are refused before it is allocated.
TEST(RecordStream, AmplifyingInputsAreRefused) {
  const std::string defs =
      StructDef(65, "NodeKeepMessage", {{"MsgType", 6}}) + SliceDef(66, "", 65);
  auto list = [&](size_t n, const std::string& element) {
    std::string body;
    wire::PutUint(body, n);
    for (size_t i = 0; i < n; i++) body += element;
    return defs + Value(66, body);
  };
  // A record definition whose field count is n, followed by n field entries of `entry`.
  auto record_def = [](int64_t id, size_t n, const std::string& entry, std::string name = "R") {
    std::string b;
    wire::PutInt(b, -id);
    b += Bytes({3}) + Common(name, id) + Bytes({1});
    wire::PutUint(b, n);
    for (size_t i = 0; i < n; i++) b += entry;
    return Msg(b + Bytes({0, 0}));
  };
  const std::string text_field = Bytes({2, 0x0C, 0});  // a field without a name, of type text
  std::string many_defs;
  for (int i = 0; i < 4; i++) many_defs += record_def(70 + i, 20'000, text_field);

  // An envelope of 60,000 fields it does not know, each of a record type of 4,000 fields.
  std::vector<std::pair<std::string, int64_t>> fields;
  for (int i = 0; i < 4000; i++) fields.emplace_back(fmt::format("f{}", i), 100 + i);
  std::string wide = StructDef(99, "W", fields);
  for (int i = 0; i < 4000; i++) wide += StructDef(100 + i, "E", {});
  fields.assign(60'000, {"", 99});
  fields.emplace_back("MsgType", 6);
  wide +=
      StructDef(65, "NodeKeepMessage", fields) + SliceDef(66, "", 65) + Value(66, Bytes({1, 0}));

  const StreamCase cases[] = {
      {"fields unknown to the agent, each reaching thousands of types", wide, ""},
      {"a million empty records of a byte each", list(1'000'000, Bytes({0})),
       "needs more memory than its message's budget"},
      {"messages without payload", list(5'000, Bytes({1, 9}) + "KeepAlive" + Bytes({0})), ""},
      {"nine million empty link IDs: within the budget per byte, over the ceiling",
       StructDef(65, "NodeKeepMessage", {{"MsgType", 6}, {"DiscardLinks", 67}}) +
           SliceDef(66, "", 65) + SliceDef(67, "[]string", 6) +
           Value(66,
                 Bytes({1, 2, 0xFD, 0x89, 0x54, 0x40}) + std::string(9'000'000, '\0') + Bytes({0})),
       "needs more memory than its message's budget"},
      {"a definition claiming 22 million fields", record_def(70, 22'000'000, Bytes({0, 0})),
       "limit of fields"},
      {"definitions of more fields than a stream may hold", many_defs, "limit of fields"},
      {"definitions with names too long", record_def(70, 1, text_field, std::string(2 << 20, 'n')),
       "limit of name bytes"},
  };
  for (const auto& c : cases) ExpectDecode(c);
}

// The budget counts each heap block as the allocator sizes it: what a decoded value holds is what
// was counted for it, neither less (the bound would not hold) nor more (sound messages would be
// refused), whatever the size of its texts.
TEST(RecordStream, BudgetCountsBlocksAsTheAllocatorSizesThem) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages and counts";
#endif
  const std::string defs =
      StructDef(65, "NodeKeepMessage", {{"MsgType", 6}, {"DiscardLinks", 67}}) +
      SliceDef(66, "", 65) + SliceDef(67, "[]string", 6);
  for (size_t len : {15, 16, 17, 31, 100, 257, 513, 700, 1500, 3329, 7000, 300'000}) {
    SCOPED_TRACE(len);
    const size_t n = std::max<size_t>(1, 200'000 / len);
    std::string ids;
    wire::PutUint(ids, n);
    for (size_t i = 0; i < n; i++) wire::PutString(ids, std::string(len, 'a' + i % 26));
    const std::string stream = defs + Value(66, Bytes({1, 2}) + ids + Bytes({0}));
    NodeKeepMessages got;
    uint64_t counted = 0;
    const int64_t before = testheap::held;
    {
      MemoryReader r(stream);
      RecordDecoder dec(r);
      ASSERT_FALSE(dec.Decode(got));
      counted = dec.LastValueBytes();
    }
    // The message itself is counted beside what was allocated.
    counted -= Body(Value(66, Bytes({1, 2}) + ids + Bytes({0}))).size();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0]->DiscardLinks.size(), n);
    EXPECT_EQ(int64_t(counted), testheap::held - before);
  }
}

// A message of 3.3 million link IDs of 16 characters (56 MB) fits the budget of its size, as it
// fits the heap.
TEST(RecordStream, ManyLinkIDsFitTheCeiling) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages and counts";
#endif
  const std::string defs =
      StructDef(65, "NodeKeepMessage", {{"MsgType", 6}, {"DiscardLinks", 67}}) +
      SliceDef(66, "", 65) + SliceDef(67, "[]string", 6);
  constexpr size_t kIDs = 3'300'000;
  std::string body = Bytes({1, 2});
  wire::PutUint(body, kIDs);
  body.reserve(body.size() + kIDs * 17 + 1);
  for (size_t i = 0; i < kIDs; i++) body += fmt::format("\x10{:016x}", i);
  body += Bytes({0});
  const std::string stream = defs + Value(66, body);
  body = {};
  const int64_t before = testheap::held;
  testheap::peak = before;
  NodeKeepMessages got;
  ASSERT_FALSE(DecodeOne(stream, got));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]->DiscardLinks.size(), kIDs);
  EXPECT_EQ(got[0]->DiscardLinks.back(), fmt::format("{:016x}", kIDs - 1));
  EXPECT_LE(testheap::peak - before,
            int64_t(MessageBudget(stream.size()) + stream.size()) + (64 << 10));
}

// Whatever shape a value takes, decoding it holds at most its message (the read buffer) and its
// budget, as the heap counts them, refused or not, and gives it all back.
TEST(RecordStream, PeakHeapWithinTheBudget) {
#if defined(NK_SANITIZER_BUILD)
  GTEST_SKIP() << "a sanitizer's allocator keeps its own pages and counts";
#endif
  // 65: NodeKeepMessage {MsgType, DiscardLinks, ContainerMDs}; 66: the list of them; 67: list of
  // texts; 68: list of container metadata; 69: container metadata {ContainerID, DNSNames}.
  const std::string defs = StructDef(65, "NodeKeepMessage",
                                     {{"MsgType", 6}, {"DiscardLinks", 67}, {"ContainerMDs", 68}}) +
                           SliceDef(66, "", 65) + SliceDef(67, "[]string", 6) +
                           SliceDef(68, "", 69) +
                           StructDef(69, "ContainerMDInfo", {{"ContainerID", 6}, {"DNSNames", 67}});
  constexpr size_t kBytes = 2 << 20;
  auto list = [](size_t n, const std::string& element) {
    std::string body;
    wire::PutUint(body, n);
    body.reserve(body.size() + n * element.size());
    for (size_t i = 0; i < n; i++) body += element;
    return body;
  };
  const std::string name(16, 'n');  // just past the room a text has inside itself
  const std::string text = Bytes({16}) + name;
  auto one_message = [&](int field, const std::string& elements) {
    return list(1, Bytes({field}) + elements + Bytes({0}));
  };
  const std::pair<const char*, std::string> cases[] = {
      {"messages each carrying one empty metadata entry", list(kBytes / 4, Bytes({3, 1, 0, 0}))},
      {"one message of empty metadata entries", one_message(3, list(kBytes, Bytes({0})))},
      {"link IDs of 16 characters", one_message(2, list(kBytes / 17, text))},
      {"metadata entries of one 16-character ID",
       one_message(3, list(kBytes / 19, Bytes({1}) + text + Bytes({0})))},
      {"metadata entries of a 16-character name",
       one_message(3, list(kBytes / 21, Bytes({2, 1}) + text + Bytes({0})))},
      {"messages of a 16-character kind", list(kBytes / 19, Bytes({1}) + text + Bytes({0}))},
      {"empty messages", list(kBytes, Bytes({0}))},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    const std::string stream = defs + Value(66, body);
    const int64_t before = testheap::held;
    testheap::peak = before;
    {
      NodeKeepMessages got;
      (void)DecodeOne(stream, got);
    }
    const auto bytes = body.size();
    const int64_t bound = int64_t(MessageBudget(bytes) + bytes) + (64 << 10);
    EXPECT_LE(testheap::peak - before, bound)
        << "peak " << (testheap::peak - before) << " of " << bound;
    EXPECT_LE(testheap::held - before, 4096);
  }
  // A sound value after them decodes.
  NodeKeepMessages got;
  ASSERT_FALSE(DecodeOne(defs + Value(66, list(1, Bytes({1, 9}) + "KeepAlive" + Bytes({0}))), got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->MsgType, "KeepAlive");
}

// A decode that failed part way (here while matching types, with the decoding plan of the list
// half built) ends the decoder's use: later calls say so and leave the destination alone.
TEST(RecordStream, NoUseOfTheDecoderAfterAnError) {
  const std::string value = Value(66, Bytes({1, 1, 1, 'x', 0}));
  const std::string stream =
      StructDef(65, "NodeKeepMessage", {{"MsgType", 6}, {"DiscardLinks", 6}}) +
      SliceDef(66, "", 65) + value + value;
  MemoryReader r(stream);
  RecordDecoder dec(r);
  NodeKeepMessages got = One("untouched");
  auto first = dec.Decode(got);
  EXPECT_NE(first.What().find("type mismatch"), std::string::npos) << first.What();
  for (int i = 0; i < 2; i++) {
    auto again = dec.Decode(got);
    EXPECT_EQ(again.What(), "record decoder failed earlier: " + first.What());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->MsgType, "untouched");

  // The end of the stream stays the end of the stream.
  MemoryReader empty("");
  RecordDecoder at_end(empty);
  EXPECT_TRUE(IsEndOfStream(at_end.Decode(got)));
  EXPECT_TRUE(IsEndOfStream(at_end.Decode(got)));
}

// Fails its n-th write (counting from 1) and keeps every other.
class FailingWriter : public ByteWriter {
 public:
  explicit FailingWriter(size_t fail_at) : fail_at_(fail_at) {}
  util::Error Write(std::string_view b) override {
    if (++writes_ == fail_at_) return util::Error("broken pipe");
    data.append(b);
    return {};
  }
  std::string data;

 private:
  size_t fail_at_, writes_ = 0;
};

// A failed write breaks the stream for good; a value that cannot be written breaks nothing.
TEST(RecordStream, EncoderAfterAnError) {
  MessageWriter count;
  ASSERT_FALSE(RecordEncoder(count).Encode(One("KeepAlive")));
  const size_t writes = count.messages.size();  // the definitions, then the value
  for (size_t fail_at : {size_t{1}, size_t{2}, writes / 2, writes}) {
    SCOPED_TRACE(fail_at);
    FailingWriter w(fail_at);
    RecordEncoder enc(w);
    EXPECT_EQ(enc.Encode(One("KeepAlive")).What(), "broken pipe");
    EXPECT_EQ(enc.Encode(One("KeepAlive")).What(),
              "record stream broken by an earlier write: broken pipe");
  }

  StringWriter w;
  RecordEncoder enc(w);
  EXPECT_EQ(enc.Encode(NodeKeepMessages{nullptr}).What(), "encodeArray: nil element");
  ASSERT_FALSE(enc.Encode(One("KeepAlive")));
  std::vector<NodeKeepMessages> back;
  ASSERT_FALSE(DecodeAll(w.data, back));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0][0]->MsgType, "KeepAlive");
}

// Cut between messages the stream just ends; cut inside one it is broken.
TEST(RecordStream, EveryTruncationIsAnError) {
  MessageWriter w;
  RecordEncoder enc(w);
  ASSERT_FALSE(enc.Encode(testing::SampleStreams()[1]));
  std::set<size_t> boundaries;
  size_t at = 0;
  for (const auto& m : w.messages) boundaries.insert(at += m.size());
  for (size_t n = 1; n < w.all.size(); n++) {
    NodeKeepMessages got;
    auto err = DecodeOne(std::string_view(w.all).substr(0, n), got);
    ASSERT_TRUE(err) << n;
    EXPECT_EQ(IsEndOfStream(err), boundaries.count(n) == 1) << n << ": " << err.What();
  }
}

}  // namespace
}  // namespace nk::parapet
