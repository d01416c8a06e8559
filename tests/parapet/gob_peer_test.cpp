// The record stream and JSON forms against the controller's own encoders (Go's encoding/gob and
// encoding/json in testing/gob_peer).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "parapet/recordstream.h"
#include "tests/parapet/samples.h"

namespace nk::parapet {
namespace {

std::string Peer() {
  const char* dir = std::getenv("NK_BINARY_DIR");
  std::string p = std::string(dir ? dir : ".") + "/testing/bin/gob_peer";
  return std::ifstream(p).good() ? p : "";
}

std::string RunCommand(const std::string& cmd, int& status) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  status = pclose(f);
  return out;
}

class GobPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = Peer();
    if (peer_.empty()) GTEST_SKIP() << "gob_peer not built (needs Go)";
  }
  std::string peer_;
};

TEST_F(GobPeer, ReadsWhatGoWrites) {
  int status = -1;
  std::string stream = RunCommand(peer_ + " gen", status);
  ASSERT_EQ(status, 0);
  MemoryReader r(stream);
  RecordDecoder dec(r);
  auto want = nk::testing::SampleStreams();
  for (size_t i = 0; i < want.size(); i++) {
    common::NodeKeepMessages got;
    ASSERT_FALSE(dec.Decode(got)) << "value " << i;
    ASSERT_EQ(got.size(), want[i].size()) << "value " << i;
    for (size_t j = 0; j < got.size(); j++)
      EXPECT_EQ(*got[j], *want[i][j]) << "value " << i << " message " << j;
  }
  common::NodeKeepMessages extra;
  EXPECT_TRUE(IsEndOfStream(dec.Decode(extra)));
}

TEST_F(GobPeer, GoReadsWhatWeWrite) {
  StringWriter w;
  RecordEncoder enc(w);
  for (const auto& v : nk::testing::SampleStreams()) ASSERT_FALSE(enc.Encode(v));
  std::string path = ::testing::TempDir() + "/ours.gob";
  std::ofstream(path, std::ios::binary) << w.data;
  int status = -1;
  std::string out = RunCommand(peer_ + " check < " + path, status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
}

TEST_F(GobPeer, JsonFormsMatchGo) {
  int status = -1;
  std::istringstream lines(RunCommand(peer_ + " json", status));
  ASSERT_EQ(status, 0);
  auto samples = nk::testing::SampleJSON();
  size_t i = 0;
  for (std::string line; std::getline(lines, line); i++) {
    ASSERT_LT(i, samples.size());
    auto tab = line.find('\t');
    ASSERT_EQ(line.substr(0, tab), samples[i].name);
    std::string go = line.substr(tab + 1);
    auto ours = samples[i].marshal(common::JsonStyle::kGo);
    if (go.starts_with("error: ")) {  // as json.Marshal refuses it
      EXPECT_EQ("error: " + ours.err.What(), go) << samples[i].name;
      continue;
    }
    ASSERT_FALSE(ours.err) << samples[i].name << ": " << ours.err.What();
    EXPECT_EQ(ours.value, go) << samples[i].name;
    // Reading Go's JSON and writing it again gives Go's JSON (where Go wrote \ufffd for a
    // byte that is not UTF-8, the text now holds U+FFFD itself and is written as it is).
    auto again = samples[i].reread(go);
    ASSERT_FALSE(again.err) << samples[i].name << ": " << again.err.What();
    for (size_t at; (at = go.find("\\ufffd")) != std::string::npos;)
      go.replace(at, 6, "\xEF\xBF\xBD");
    EXPECT_EQ(again.value, go) << samples[i].name;
  }
  EXPECT_EQ(i, samples.size());
}

// decode | encode through the inspection tool keeps every value, and its lines keep apart what the
// stream keeps apart.
TEST_F(GobPeer, InspectionToolRoundTrip) {
  std::string tool =
      std::string(std::getenv("NK_BINARY_DIR")) + "/tools/nodekeep-record/nodekeep-record";
  std::string lines_path = ::testing::TempDir() + "/lines.json";
  int status = -1;
  std::string out = RunCommand(peer_ + " gen | " + tool + " decode > " + lines_path + " && " +
                                   tool + " encode < " + lines_path + " | " + peer_ + " check",
                               status);
  EXPECT_EQ(status, 0) << out;
  std::ifstream f(lines_path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (
      const char* want :
      {R"("BootstrapNodekeepInfo":{"CASignInfo":null,"Nonce":"","Timestamp":"0001-01-01T00:00:00Z")",
       R"("Labels":{},"ContainerIPs":null,"PortMap":{})",
       R"("Labels":null,"ContainerIPs":null,"PortMap":null)",
       R"("ClientNotBefore":"2023-11-14T22:13:20+00:00")",
       R"("InsertTime":"2024-03-05T10:20:30.123456789Z")",
       R"("Signature":{"base64":"AP+Ac2lnww=="})"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

// Floats that JSON has no number for survive decode | encode through the inspection tool, and its
// lines name them.
TEST_F(GobPeer, InspectionToolKeepsFloatsThatAreNotFinite) {
  std::string tool =
      std::string(std::getenv("NK_BINARY_DIR")) + "/tools/nodekeep-record/nodekeep-record";
  std::string lines_path = ::testing::TempDir() + "/nonfinite.json";
  int status = -1;
  std::string out =
      RunCommand(peer_ + " gen nonfinite | " + tool + " decode > " + lines_path + " && " + tool +
                     " encode < " + lines_path + " | " + peer_ + " check nonfinite 2>&1",
                 status);
  EXPECT_EQ(status, 0) << out;
  std::ifstream f(lines_path);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"("Tput":"+Inf","RTimeMean":"-Inf","RTime95":"NaN",)"
                      R"("ErrorRate":"NaN:0xfff4000000000123","TxRate":1.7976931348623157e+308,)"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace nk::parapet
