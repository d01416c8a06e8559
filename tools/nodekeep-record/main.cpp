// nodekeep-record: inspects captured controller traffic.
//
//   nodekeep-record decode < stream > lines   one JSON line per value (a list of NodeKeepMessage)
//   nodekeep-record encode < lines > stream   the reverse; decode | encode keeps every value
//
// The lines use the lossless JSON form: every record keeps its own fields, an embedded record is
// a member named by its type (null when absent, {} when present and empty), absent and empty maps
// stay apart, UTC itself is "Z" while a fixed zone of offset zero is "+00:00", a text that is not
// UTF-8 is written {"base64": "..."}, and a float that JSON has no number for is a text ("+Inf",
// "-Inf", "NaN", or "NaN:0x" and the bits of a NaN other than Go's).
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "common/jsonform.h"
#include "common/records.h"
#include "parapet/recordstream.h"

namespace {

using nk::common::JsonStyle;
using nk::common::NodeKeepMessages;

class FdReader : public nk::parapet::ByteReader {
 public:
  nk::util::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(0, buf, n);
      if (r >= 0) return {static_cast<size_t>(r), {}};
      if (errno != EINTR) return {0, nk::util::Error(std::string("read: ") + strerror(errno))};
    }
  }
};

class StdoutWriter : public nk::parapet::ByteWriter {
 public:
  nk::util::Error Write(std::string_view b) override {
    if (fwrite(b.data(), 1, b.size(), stdout) != b.size()) return nk::util::Error("write failed");
    return {};
  }
};

int Fail(const std::string& what) {
  std::cerr << "nodekeep-record: " << what << "\n";
  return 1;
}

int Decode() {
  FdReader in;
  nk::parapet::RecordDecoder dec(in);
  for (size_t i = 0;; i++) {
    NodeKeepMessages v;
    auto err = dec.Decode(v);
    if (nk::parapet::IsEndOfStream(err)) return 0;
    if (err) return Fail("value " + std::to_string(i) + ": " + err.What());
    auto line = nk::common::MarshalJSON(v, JsonStyle::kLossless);
    if (line.err) return Fail("value " + std::to_string(i) + ": " + line.err.What());
    std::cout << line.value << '\n';
  }
}

int Encode() {
  StdoutWriter out;
  nk::parapet::RecordEncoder enc(out);
  std::string line;
  for (size_t n = 1; std::getline(std::cin, line); n++) {
    if (line.empty()) continue;
    NodeKeepMessages v;
    if (auto err = nk::common::UnmarshalJSON(line, v, JsonStyle::kLossless)) {
      return Fail("line " + std::to_string(n) + ": " + err.What());
    }
    if (auto err = enc.Encode(v)) return Fail("line " + std::to_string(n) + ": " + err.What());
  }
  return fflush(stdout) == 0 ? 0 : Fail("write failed");
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode == "decode") return Decode();
  if (mode == "encode") return Encode();
  std::cerr << "usage: nodekeep-record decode|encode  (stream or JSON lines on standard input)\n";
  return 2;
}
