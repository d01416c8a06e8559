// kcat (librdkafka) against the fake broker of testing/kafka_broker: what it produces with each
// codec decodes to the messages it was given, and sets the codec re-encodes, served back in a
// Fetch response, are read by kcat as the same messages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kafkawire/request.h"
#include "tests/kafkawire/wire.h"

namespace nk::kafkawire {
namespace {

namespace fs = std::filesystem;

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0;
}

// Runs a shell command and returns its standard output; the exit status goes to status.
std::string RunShell(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

class KcatPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("kcat")) GTEST_SKIP() << "kcat not installed";
    // Debian's interpreter when present: a version manager's shim in front of it costs seconds.
    python_ = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const char* src = std::getenv("NK_SOURCE_DIR");
    broker_ = (fs::path(src ? src : ".") / "testing/kafka_broker/fake_broker.py").string();
    dir_ = fs::temp_directory_path() / ("kafkawire-peer-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Broker(const std::string& capture, const std::string& opts, const std::string& kcat,
                     const std::string& stdinFile = "/dev/null") {
    int status = -1;
    std::string out =
        RunShell(python_ + " " + broker_ + " " + (dir_ / capture).string() + " " + opts + " -- " +
                     kcat + " -X api.version.request=false -X broker.version.fallback=0.10.0.0 < " +
                     stdinFile + " 2>" + (dir_ / (capture + ".err")).string(),
                 status);
    EXPECT_EQ(status, 0) << testwire::ReadFile((dir_ / (capture + ".err")).string());
    return out;
  }

  std::string python_;
  std::string broker_;
  fs::path dir_;
};

TEST_F(KcatPeer, ProducedSetsDecodeAndReencodedSetsAreConsumed) {
  for (std::string codec : {"none", "gzip", "snappy", "lz4"}) {
    SCOPED_TRACE(codec);
    std::string input, expect;
    for (int i = 0; i < 50; i++) {
      std::string line = fmt::format("k{}={} message {}{}", i, codec, i, std::string(40, 'x'));
      input += line + "\n";
      expect += line + "\n";
    }
    std::ofstream((dir_ / "in.txt").string()) << input;
    Broker("p-" + codec, "", "-P -t kw-topic -p 0 -K= -z " + codec + " -X linger.ms=500",
           (dir_ / "in.txt").string());

    // The Produce frames (one, unless librdkafka split the batch), in the order sent: their sets
    // at partition 0 hold the 50 messages. The frames stay in memory: the sets are views into them.
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(dir_ / ("p-" + codec)))
      if (e.path().filename().string().find("-00-2.bin") != std::string::npos)
        paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    ASSERT_FALSE(paths.empty());
    std::vector<std::string> frames;
    for (const auto& p : paths) frames.push_back(testwire::ReadFile(p));
    MessageSet set;
    for (const auto& frame : frames) {
      Request r;
      ASSERT_FALSE(Decode(std::string_view(frame).substr(4), r));
      auto& blocks = static_cast<ProduceRequest&>(*r.body).msgSets["kw-topic"][0].Messages;
      set.Messages.insert(set.Messages.end(), blocks.begin(), blocks.end());
    }
    std::string got;
    int64_t n = 0;
    for (const auto& block : set.Messages)
      for (const auto& m : block.Messages()) {
        got += std::string(*m.Msg.Key) + "=" + std::string(*m.Msg.Value) + "\n";
        n++;
      }
    EXPECT_EQ(got, expect);

    // Served back as a broker would: plain messages at offsets 0..n-1; a compressed wrapper at the
    // offset of its last inner message (the inner ones are relative).
    int64_t next = 0;
    for (auto& block : set.Messages) {
      size_t inner = block.Msg.Set ? block.Msg.Set->Messages.size() : 1;
      block.Offset = next + int64_t(inner) - 1;
      next += int64_t(inner);
    }
    FetchResponse fetch;  // version 0: the topic map alone; the broker adds the throttle time
    fetch.Blocks["kw-topic"][0] = FetchResponseBlock{0, n, set};
    std::string body;
    ASSERT_FALSE(Encode(fetch, body));
    std::ofstream((dir_ / "fetch.bin").string(), std::ios::binary) << body;
    std::string consumed =
        Broker("c-" + codec,
               "--fetch-body " + (dir_ / "fetch.bin").string() + " --hwm " + std::to_string(n),
               "-C -t kw-topic -p 0 -o beginning -e -f '%k=%s\\n'");
    EXPECT_EQ(consumed, expect);
  }
}

}  // namespace
}  // namespace nk::kafkawire
