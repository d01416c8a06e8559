// Kafka codec throughput on one core: decoding message sets of 1 KiB messages (uncompressed and
// gzip), and re-encoding a Produce request with one of its two topics removed, as a full decode
// would and as the Kafka route does (sets checked, not inflated, passed on as received). Beside
// them, the floor every decode pays: CRC-32 over the same bytes (the codec's, libdeflate's, and
// zlib's, which the codec used before), and memcpy.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "kafkawire/request.h"

namespace nk::kafkawire {
namespace {

constexpr int kMessages = 1000;

// 1 KiB values of words drawn from a small vocabulary: gzip shrinks them about threefold.
std::string Value(std::mt19937& rng) {
  static const char* words[] = {"kafka",  "topic",   "partition", "offset",   "broker",
                                "leader", "replica", "consumer",  "producer", "message",
                                "record", "batch",   "group",     "commit"};
  std::string v;
  while (v.size() < 1024) {
    v += words[rng() % 14];
    v += ' ';
  }
  v.resize(1024);
  return v;
}

struct Payload {
  std::vector<std::string> keys, values;
  Payload() {
    std::mt19937 rng(1);
    for (int i = 0; i < kMessages; i++) {
      keys.push_back("key-" + std::to_string(i));
      values.push_back(Value(rng));
    }
  }
};
const Payload& Data() {
  static Payload p;
  return p;
}

MessageSet PlainSet() {
  MessageSet s;
  for (int i = 0; i < kMessages; i++) {
    Message m;
    m.Version = 1;
    m.Key = Data().keys[size_t(i)];
    m.Value = Data().values[size_t(i)];
    s.Messages.push_back({i, m});
  }
  return s;
}

std::string Encoded(const MessageSet& s) {
  std::string out;
  if (Encode(s, out)) abort();
  return out;
}

// One gzip wrapper holding the plain set.
std::string GzipSet(const std::string& inner) {
  MessageSet s;
  Message m;
  m.Version = 1;
  m.Codec = CompressionGZIP;
  m.Value = inner;
  s.Messages.push_back({kMessages - 1, m});
  return Encoded(s);
}

void BM_DecodePlainSet(benchmark::State& st) {
  std::string bytes = Encoded(PlainSet());
  for (auto _ : st) {
    MessageSet s;
    if (Decode(bytes, s)) abort();
    benchmark::DoNotOptimize(s.Messages.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_DecodePlainSet);

void BM_Crc32Floor(benchmark::State& st) {
  std::string bytes = Encoded(PlainSet());
  for (auto _ : st) benchmark::DoNotOptimize(libdeflate_crc32(0, bytes.data(), bytes.size()));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_Crc32Floor);

void BM_Crc32Zlib(benchmark::State& st) {
  std::string bytes = Encoded(PlainSet());
  for (auto _ : st)
    benchmark::DoNotOptimize(
        crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_Crc32Zlib);

void BM_MemcpyFloor(benchmark::State& st) {
  std::string bytes = Encoded(PlainSet()), out(bytes.size(), '\0');
  for (auto _ : st) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_MemcpyFloor);

// Bytes counted are the decompressed ones; the counter gives the compressed input rate too.
void BM_DecodeGzipSet(benchmark::State& st) {
  std::string inner = Encoded(PlainSet());
  std::string bytes = GzipSet(inner);
  for (auto _ : st) {
    MessageSet s;
    if (Decode(bytes, s)) abort();
    benchmark::DoNotOptimize(s.Messages.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(inner.size()));
  st.counters["wire_bytes/s"] = benchmark::Counter(double(st.iterations()) * double(bytes.size()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeGzipSet);

// A Produce request of two topics, one uncompressed (or gzip) set of 1,000 1 KiB messages each.
std::string ProduceFrame(bool gzip) {
  Request r;
  auto p = std::make_unique<ProduceRequest>();
  p->Version = 2;
  p->RequiredAcks = -1;
  p->Timeout = 30000;
  static const std::string inner = Encoded(PlainSet());
  for (const char* topic : {"allowed", "denied"}) {
    if (!gzip) {
      p->msgSets[topic][0] = PlainSet();
    } else {
      Message m;
      m.Version = 1;
      m.Codec = CompressionGZIP;
      m.Value = inner;
      p->AddMessage(topic, 0, m);
    }
  }
  r.correlationID = 1;
  r.clientID = "bench";
  r.body = std::move(p);
  std::string out;
  if (Encode(r, out)) abort();
  return out;
}

// What the topic filter does to each Produce: decode, drop the refused topic, encode the rest.
void ReencodeWithoutTopic(benchmark::State& st, bool gzip) {
  std::string frame = ProduceFrame(gzip);
  size_t out_bytes = 0;
  for (auto _ : st) {
    Request r;
    if (Decode(std::string_view(frame).substr(4), r)) abort();
    static_cast<ProduceRequest&>(*r.body).msgSets.erase("denied");
    std::string out;
    if (Encode(r, out)) abort();
    out_bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(frame.size()));
  st.counters["out_bytes"] = double(out_bytes);
}
void BM_ReencodeProduceWithoutTopic(benchmark::State& st) { ReencodeWithoutTopic(st, false); }
void BM_ReencodeGzipProduceWithoutTopic(benchmark::State& st) { ReencodeWithoutTopic(st, true); }
BENCHMARK(BM_ReencodeProduceWithoutTopic);
BENCHMARK(BM_ReencodeGzipProduceWithoutTopic);

// The same as the Kafka route does it: every set checked (layout, checksums) but none inflated,
// and the kept set written on as it was received.
void SpliceAsReceived(benchmark::State& st, bool gzip) {
  std::string frame = ProduceFrame(gzip);
  size_t out_bytes = 0;
  for (auto _ : st) {
    Request r;
    if (Decode(std::string_view(frame).substr(4), r, Inflate::kNo)) abort();
    static_cast<ProduceRequest&>(*r.body).msgSets.erase("denied");
    std::string out;
    if (Encode(r, out)) abort();
    out_bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(frame.size()));
  st.counters["out_bytes"] = double(out_bytes);
}
void BM_RouteSpliceProduce(benchmark::State& st) { SpliceAsReceived(st, false); }
void BM_RouteSpliceGzipProduce(benchmark::State& st) { SpliceAsReceived(st, true); }
BENCHMARK(BM_RouteSpliceProduce);
BENCHMARK(BM_RouteSpliceGzipProduce);

// Encoding alone, of the decoded request with the topic already removed.
void BM_EncodeProduceOneTopic(benchmark::State& st) {
  std::string frame = ProduceFrame(false);
  Request r;
  if (Decode(std::string_view(frame).substr(4), r)) abort();
  static_cast<ProduceRequest&>(*r.body).msgSets.erase("denied");
  size_t n = 0;
  for (auto _ : st) {
    std::string out;
    if (Encode(r, out)) abort();
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(n));
}
BENCHMARK(BM_EncodeProduceOneTopic);

}  // namespace
}  // namespace nk::kafkawire

BENCHMARK_MAIN();
