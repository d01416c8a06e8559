// Encodes and decodes the same batch as the Go peer's bench mode (1,000 LinksInfo and 100
// ContainerEventsInfo messages, in values of 1,000 messages) with our codec and with Go's
// encoding/gob, one core each, and prints messages per second and the ratios.
//
//   bench_recordstream [seconds] [path to gob_peer]
//   bench_recordstream count encode|decode ROUNDS
//
// The count form does a fixed amount of work and prints nothing, for instruction counts under
// callgrind, which stay steady however loaded the machine is: ROUNDS encodings of the batch, or
// ROUNDS decoding passes over the 50-batch stream. (Count at N - count at 0) / messages is the
// cost of one message.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/common/batch.h"
#include "common/records.h"
#include "parapet/recordstream.h"

namespace {

using namespace nk::common;
using nk::parapet::MemoryReader;
using nk::parapet::RecordDecoder;
using nk::parapet::RecordEncoder;
using nk::parapet::StringWriter;
using Clock = std::chrono::steady_clock;

std::vector<NodeKeepMessages> Batch() {
  NodeKeepMessages all = nk::bench::BenchMessages();
  return {NodeKeepMessages(all.begin(), all.begin() + 1000),
          NodeKeepMessages(all.begin() + 1000, all.end())};
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void Check(const nk::util::Error& err) {
  if (err) {
    fmt::print(stderr, "bench_recordstream: {}\n", err.What());
    std::exit(1);
  }
}

// The stream the decoding side reads: the definitions and the batch 50 times.
std::string DecodeStream(const std::vector<NodeKeepMessages>& batch) {
  StringWriter sw;
  RecordEncoder senc(sw);
  for (int r = 0; r < 50; r++) {
    for (const auto& v : batch) Check(senc.Encode(v));
  }
  return std::move(sw.data);
}

size_t DecodeAll(const std::string& stream) {
  size_t decoded = 0;
  MemoryReader r(stream);
  RecordDecoder dec(r);
  for (;;) {
    NodeKeepMessages v;
    auto err = dec.Decode(v);
    if (nk::parapet::IsEndOfStream(err)) break;
    Check(err);
    decoded += v.size();
  }
  return decoded;
}

int Count(std::string_view what, int rounds) {
  auto batch = Batch();
  if (what == "encode") {
    StringWriter w;
    RecordEncoder enc(w);
    for (const auto& v : batch) Check(enc.Encode(v));
    for (int i = 0; i < rounds; i++) {
      w.data.clear();
      for (const auto& v : batch) Check(enc.Encode(v));
    }
    return 0;
  }
  if (what == "decode") {
    std::string stream = DecodeStream(batch);  // 50 batches a pass
    for (int i = 0; i < rounds; i++) DecodeAll(stream);
    return 0;
  }
  fmt::print(stderr, "bench_recordstream: count encode|decode ROUNDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "count") {
    return argc == 4 ? Count(argv[2], std::stoi(argv[3])) : Count("", 0);
  }
  double secs = argc > 1 ? std::stod(argv[1]) : 2.0;
  std::string peer = argc > 2 ? argv[2] : NK_GOB_PEER;
  auto batch = Batch();
  const size_t per_batch = 1100;

  // Encoding: definitions once, then values only, as on a connection.
  StringWriter w;
  RecordEncoder enc(w);
  for (const auto& v : batch) Check(enc.Encode(v));
  size_t rounds = 0;
  auto start = Clock::now();
  while (Since(start) < secs) {
    w.data.clear();
    for (const auto& v : batch) Check(enc.Encode(v));
    rounds++;
  }
  double enc_rate = double(rounds * per_batch) / Since(start);
  size_t batch_bytes = w.data.size();

  // Decoding: one stream with the definitions and the batch 50 times.
  std::string stream = DecodeStream(batch);
  size_t decoded = 0;
  start = Clock::now();
  while (Since(start) < secs) decoded += DecodeAll(stream);
  double dec_rate = double(decoded) / Since(start);

  fmt::print("batch: {} messages ({} LinksInfo, {} ContainerEventsInfo), {} bytes per batch\n",
             per_batch, 1000, 100, batch_bytes);
  fmt::print("ours:  encode {:>10.0f} msg/s   decode {:>10.0f} msg/s\n", enc_rate, dec_rate);

  std::string cmd = fmt::format("'{}' bench {}", peer, secs);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (p) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (pclose(p) != 0) out.clear();
  }
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.contains("encode")) {
    fmt::print("go:    not run ({} missing or failed)\n", peer);
    return 1;
  }
  double go_enc = j["encode"].get<double>(), go_dec = j["decode"].get<double>();
  fmt::print("go:    encode {:>10.0f} msg/s   decode {:>10.0f} msg/s   ({} bytes per batch)\n",
             go_enc, go_dec, j.value("bytes_per_batch", 0));
  fmt::print("ratio: encode {:.2f}x   decode {:.2f}x   (target 3x)\n", enc_rate / go_enc,
             dec_rate / go_dec);
  return 0;
}
