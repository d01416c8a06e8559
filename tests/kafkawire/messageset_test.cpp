// Message sets: hand-built sets of magic 0 and 1, compression, framing errors and bounds.
#include "kafkawire/messageset.h"

#include <gtest/gtest.h>
#include <lz4frame.h>
#include <malloc.h>
#include <snappy.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <vector>

#include "tests/kafkawire/wire.h"

// Bytes this test binary holds through operator new, and the most it held at once since the last
// reset: what a hostile frame makes the decoder keep.
namespace {
std::atomic<size_t> gHeld{0};
std::atomic<size_t> gPeak{0};
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  size_t now = gHeld += malloc_usable_size(p);
  size_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  gHeld -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace nk::kafkawire::testwire {
namespace {

const std::string kNull = I32(-1);

// One message block as the wire has it, the CRC computed here.
std::string Block(int64_t offset, int8_t magic, int8_t attributes, int64_t ts,
                  const std::string& key, const std::string& value) {
  std::string m = I8(magic) + I8(attributes) + (magic > 0 ? I64(ts) : "") + key + value;
  uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(m.data()), uInt(m.size())));
  return I64(offset) + I32(int32_t(m.size() + 4)) + I32(int32_t(crc)) + m;
}

std::string Gzip(const std::string& in, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, uLong(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Error DecodeSet(const std::string& bytes, MessageSet& set) { return Decode(bytes, set); }

std::string EncodeOk(const MessageSet& set) {
  std::string out;
  Error err = Encode(set, out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

const std::string kInner =
    Block(0, 1, 0, 1000, Byt("k0"), Byt("v0")) + Block(1, 1, 0, 1001, kNull, Byt("v1"));

TEST(KafkaMessageSet, UncompressedSetsRoundTripExactly) {
  const std::string sets[] = {
      kInner,
      Block(7, 0, 0, 0, kNull, kNull),           // magic 0: no timestamp; null key and value
      Block(0, 1, 0, -1, Byt(""), Byt("x")),     // timestamp -1 stays -1; empty key stays empty
      Block(3, 2, 0, 5, Byt("k"), Byt("v")),     // magic above 1 has the magic-1 layout
      Block(0, 1, 0x0c, 5, Byt("k"), Byt("v")),  // attribute bits above the codec
  };
  for (const auto& bytes : sets) {
    // A checked set keeps no messages: it is written as it was received.
    MessageSet checked;
    DecodeBudget budget = BudgetFor(bytes.size(), Inflate::kNo);
    PacketDecoder pd(bytes, &budget);
    ASSERT_FALSE(checked.Check(pd));
    checked.Raw = bytes;
    EXPECT_EQ(EncodeOk(checked), bytes);

    MessageSet set;
    ASSERT_FALSE(DecodeSet(bytes, set));
    EXPECT_FALSE(set.PartialTrailingMessage);
    std::string out = EncodeOk(set);
    if (bytes[17] & 0x0c) {
      EXPECT_EQ(out.size(), bytes.size());  // the high attribute bits are written as 0
      continue;
    }
    EXPECT_EQ(out, bytes);
  }
  MessageSet set;
  ASSERT_FALSE(DecodeSet(Block(0, 1, 0, -1, Byt(""), Byt("x")), set));
  EXPECT_EQ(set.Messages[0].Msg.Timestamp.time_since_epoch().count(), -1);
  EXPECT_EQ(set.Messages[0].Msg.Key, std::string_view(""));
}

TEST(KafkaMessageSet, PartialTrailingMessageAndFramingErrors) {
  MessageSet set;
  ASSERT_FALSE(DecodeSet(kInner + Block(2, 1, 0, 0, kNull, Byt("v2")).substr(0, 5), set));
  EXPECT_EQ(set.Messages.size(), 2u);
  EXPECT_TRUE(set.PartialTrailingMessage);

  std::string bad = kInner;
  bad.back() ^= 1;
  EXPECT_EQ(DecodeSet(bad, set).Text(), "kafka: error decoding packet: CRC didn't match");

  std::string msg = Block(0, 1, 0, 0, Byt("key"), Byt("value-abc"));  // a 34-byte message
  ASSERT_EQ(msg.substr(8, 4), I32(34));
  std::string wrong = msg.substr(0, 8) + I32(30) + msg.substr(12);
  EXPECT_EQ(DecodeSet(wrong, set).Text(), "kafka: error decoding packet: length field invalid");
}

// A set that is only checked (as a request's sets are: never inflated) reads the bytes as decoding
// them does: the same failure, or the same count of whole messages and the same partial end, for
// every cut of a few sets and every byte of them changed.
TEST(KafkaMessageSet, CheckingReadsAsDecodingDoes) {
  const std::string sets[] = {
      kInner + Block(2, 0, 0, 0, kNull, kNull),
      Block(5, 1, 1, 2000, kNull, Byt(Gzip(kInner))),  // a compressed wrapper, kept as it came
      Block(0, 1, 0, 7, Byt("key"), Byt("")) + Block(1, -1, 0, 0, Byt("k"), Byt("v")),
  };
  struct Outcome {
    Error::Kind kind;
    std::string info;
    size_t count;
    bool partial;
    bool operator==(const Outcome&) const = default;
  };
  auto read = [](const std::string& bytes, bool check) {
    DecodeBudget budget = BudgetFor(bytes.size(), Inflate::kNo);
    PacketDecoder pd(bytes, &budget);
    MessageSet set;
    const Error err = check ? set.Check(pd) : set.Decode(pd);
    return Outcome{err.kind(), err.Info(), set.Messages.size() + set.Checked,
                   set.PartialTrailingMessage};
  };
  std::set<std::string> failures;
  for (const std::string& set : sets) {
    std::vector<std::string> variants;
    for (size_t n = 0; n <= set.size(); n++) variants.push_back(set.substr(0, n));
    for (size_t i = 0; i < set.size(); i++) {
      for (const char flip : {'\x01', '\x80', '\xff'}) {
        variants.push_back(set);
        variants.back()[i] ^= flip;
      }
    }
    for (const std::string& v : variants) {
      const Outcome decoded = read(v, false), checked = read(v, true);
      EXPECT_EQ(checked, decoded) << "set of " << v.size() << " bytes: " << int(decoded.kind) << " "
                                  << decoded.info << " vs " << int(checked.kind) << " "
                                  << checked.info;
      failures.insert(decoded.info);
    }
  }
  // The changed bytes reach each failure.
  for (const char* f : {"CRC didn't match", "length field invalid", "invalid byteslice length"})
    EXPECT_TRUE(failures.count(f)) << f;
}

TEST(KafkaMessageSet, CompressedWrappersDecodeAndReencode) {
  std::string lz4(LZ4F_compressFrameBound(kInner.size(), nullptr), '\0');
  lz4.resize(LZ4F_compressFrame(lz4.data(), lz4.size(), kInner.data(), kInner.size(), nullptr));
  std::string snappyRaw;
  snappy::Compress(kInner.data(), kInner.size(), &snappyRaw);
  std::string xerial =
      std::string("\x82SNAPPY\0", 8) + I32(1) + I32(1) + I32(int32_t(snappyRaw.size())) + snappyRaw;
  struct Case {
    const char* name;
    int8_t codec;
    std::string value;
  };
  const Case cases[] = {
      {"gzip", 1, Gzip(kInner)},
      {"gzip of two members", 1, Gzip(kInner.substr(0, 10)) + Gzip(kInner.substr(10))},
      {"snappy block", 2, snappyRaw},
      {"snappy in xerial framing", 2, xerial},
      {"lz4 frame", 3, lz4},
  };
  for (const auto& c : cases) {
    MessageSet set;
    ASSERT_FALSE(DecodeSet(Block(1, 1, c.codec, 2000, kNull, Byt(c.value)), set)) << c.name;
    ASSERT_EQ(set.Messages.size(), 1u);
    const Message& m = set.Messages[0].Msg;
    EXPECT_EQ(m.Value, std::string_view(kInner)) << c.name;
    ASSERT_NE(m.Set, nullptr);
    auto inner = set.Messages[0].Messages();
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[0].Msg.Key, std::string_view("k0"));
    EXPECT_FALSE(inner[1].Msg.Key);

    // Passed on unchanged: the compressed bytes as they came, whatever compressed them.
    EXPECT_EQ(EncodeOk(set), Block(1, 1, c.codec, 2000, kNull, Byt(c.value))) << c.name;
    // Once its value may have changed, compressed afresh (snappy as one unframed block); the same
    // inner messages come back.
    set.Messages[0].Msg.Packed.reset();
    std::string out = EncodeOk(set);
    if (c.codec == 2) {
      EXPECT_EQ(out.find("SNAPPY"), std::string::npos);
    }
    MessageSet again;
    ASSERT_FALSE(DecodeSet(out, again)) << c.name;
    EXPECT_EQ(again.Messages[0].Msg.Value, std::string_view(kInner)) << c.name;
    EXPECT_EQ(again.Messages[0].Msg.Codec, c.codec);
    EXPECT_EQ(again.Messages[0].Offset, 1);
  }
}

TEST(KafkaMessageSet, CompressionFailures) {
  std::string gz = Gzip(kInner);
  std::string nestedInner = Block(0, 1, 1, 0, kNull, Byt(Gzip(kInner)));
  struct Case {
    const char* name;
    int8_t codec;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"snappy shorter than 8 bytes", 2, "abc", "malformed xerial framing"},
      {"xerial shorter than 20 bytes", 2, std::string("\x82SNAPPY\0", 8) + "12345678",
       "malformed xerial framing"},
      {"xerial chunk past the end", 2,
       std::string("\x82SNAPPY\0", 8) + I32(1) + I32(1) + I32(50) + "abcd",
       "malformed xerial framing"},
      {"snappy garbage", 2, "\xff\xff\xff\xff\xff\xff\xff\xff\x0f", "snappy: corrupt input"},
      {"truncated gzip", 1, gz.substr(0, gz.size() / 2), "unexpected EOF"},
      {"empty gzip", 1, "", "EOF"},
      {"lz4 garbage", 3, "not an lz4 frame", ""},
      {"compressed inside compressed", 1, Gzip(nestedInner),
       "kafka: error decoding packet: compressed message inside a compressed message set"},
  };
  for (const auto& c : cases) {
    MessageSet set;
    Error err = DecodeSet(Block(0, 1, c.codec, 0, kNull, Byt(c.value)), set);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.kind(), Error::kInsufficientData) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    }
  }
  MessageSet set;
  EXPECT_EQ(DecodeSet(Block(0, 1, 1, 0, kNull, Byt("")), set).kind(), Error::kEndOfStream);
}

TEST(KafkaMessageSet, DecompressionBombsStopAtTheBudget) {
  // A gzip bomb of about 1 MiB that would expand to 1 GiB of zeros (1,024 gzip members of 1 MiB
  // each): decoding stops at the frame's cap of 100 MiB. (LZ4 cannot expand more than about 255
  // times, which the budget allows.)
  std::string member = Gzip(std::string(size_t(1) << 20, '\0'), 9);
  std::string gz;
  for (int i = 0; i < 1024; i++) gz += member;
  // A snappy block claims its length up front: 256 MiB here, in a few bytes.
  std::string snappyClaim = "\x80\x80\x80\x80\x01" + std::string(8, '\0');

  struct Case {
    const char* name;
    int8_t codec;
    const std::string& value;
  };
  const Case cases[] = {{"gzip", 1, gz}, {"snappy", 2, snappyClaim}};
  for (const auto& c : cases) {
    ASSERT_LT(c.value.size(), size_t(3) << 20) << c.name;
    MessageSet set;
    EXPECT_EQ(DecodeSet(Block(0, 1, c.codec, 0, kNull, Byt(c.value)), set).Text(),
              "kafka: error decoding packet: decompressed data over the frame's limit")
        << c.name;
  }
}

TEST(KafkaMessageSet, MemoryStaysWithinTheFramesBudget) {
  // Whatever a set decodes to (or fails with), the memory it takes at its peak stays within the
  // decompression budget of its bytes (twice over, for a vector's growth).
  auto repeat = [](const std::string& one, size_t size) {
    std::string out;
    while (out.size() < size) out += one;
    return out;
  };
  std::string emptyLz4(LZ4F_compressFrameBound(0, nullptr), '\0');
  emptyLz4.resize(LZ4F_compressFrame(emptyLz4.data(), emptyLz4.size(), "", 0, nullptr));
  // Six MiB of the smallest messages, gzip-compressed into a few KiB, beside a plain message
  // whose padding raises the frame's budget to about nine MiB.
  std::string tiny = repeat(Block(0, 0, 0, 0, kNull, kNull), size_t(6) << 20);
  struct Case {
    const char* name;
    std::string set;
  };
  const Case cases[] = {
      {"many empty gzip wrappers", repeat(Block(0, 0, 1, 0, kNull, Byt(Gzip(""))), 64 << 10)},
      {"many empty lz4 wrappers", repeat(Block(0, 0, 3, 0, kNull, Byt(emptyLz4)), 64 << 10)},
      {"gzip of the smallest messages", Block(0, 0, 0, 0, kNull, Byt(std::string(16 << 10, 'p'))) +
                                            Block(1, 0, 1, 0, kNull, Byt(Gzip(tiny, 9)))},
  };
  for (const auto& c : cases) {
    size_t budget = BudgetFor(c.set.size()).decompressLeft;
    size_t before = gHeld;
    gPeak = before;
    {
      MessageSet set;
      (void)DecodeSet(c.set, set);
    }
    EXPECT_LE(gPeak - before, 2 * budget) << c.name;
  }
}

TEST(KafkaMessageSet, ByteFieldsAreViewsIntoTheInput) {
  std::string bytes = Block(0, 1, 0, 0, Byt("key"), Byt("value"));
  MessageSet set;
  ASSERT_FALSE(DecodeSet(bytes, set));
  const char* v = set.Messages[0].Msg.Value->data();
  EXPECT_GE(v, bytes.data());
  EXPECT_LT(v, bytes.data() + bytes.size());
}

TEST(KafkaMessageSet, InnerMessagesKeepTheirDecompressedBytes) {
  // The blocks of a compressed wrapper point into its decompressed bytes: taken out of the
  // wrapper, they must keep those bytes alive once the wrapper is gone.
  std::vector<MessageBlock> inner;
  {
    MessageSet set;
    ASSERT_FALSE(DecodeSet(Block(0, 1, 1, 0, kNull, Byt(Gzip(kInner))), set));
    inner = set.Messages[0].Messages();
  }
  ASSERT_EQ(inner.size(), 2u);
  const Message& m = inner[1].Msg;
  ASSERT_NE(m.decompressed, nullptr);
  EXPECT_GE(m.Value->data(), m.decompressed->data());
  EXPECT_LE(m.Value->data() + m.Value->size(), m.decompressed->data() + m.decompressed->size());
  EXPECT_EQ(std::string(*m.Value), "v1");
}

}  // namespace
}  // namespace nk::kafkawire::testwire
