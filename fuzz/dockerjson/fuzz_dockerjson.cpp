// Docker Engine answers from arbitrary bytes. The first three bytes choose the value cap and the
// sizes of the pieces the event stream arrives in; the rest is the stream, and also the body given
// to the inspection, list and top decoders.
//
// The event-stream splitter must yield the stream's non-blank runs in order, each a whole value no
// longer than the cap: where a JSON parser finds a value within the cap at a value's start, the
// splitter yields exactly that value; a bare number or literal ends at a delimiter or at the end.
// The piece sizes must not change what it yields.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "clustermgr/dockermgr/client.h"
#include "clustermgr/dockermgr/jsonseq.h"
#include "clustermgr/jsonread.h"
#include "common/constants.h"

namespace {

using nk::clustermgr::Json;
using nk::clustermgr::dockermgr::JSONSeqSplitter;
using Status = JSONSeqSplitter::Status;

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool Delimiter(char c) {
  return Blank(c) || std::string_view("{}[],:\"").find(c) != std::string_view::npos;
}
bool Opens(char c) { return c == '{' || c == '[' || c == '"'; }

// Accepts every event; only whether the text parses matters.
struct NoSax {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

// Whether a JSON value begins at the start of text (anything may follow it).
bool ValueAtStart(std::string_view text) {
  NoSax sax;
  return Json::sax_parse(text.data(), text.data() + text.size(), &sax,
                         nlohmann::json::input_format_t::json, /*strict=*/false);
}

bool ValidJSON(std::string_view text) { return Json::accept(text); }

// Piece sizes from 1 to max, from a small linear congruential sequence.
class Pieces {
 public:
  Pieces(uint8_t max, uint8_t seed) : max_(size_t{max} + 1), state_(seed) {}
  size_t Next() {
    state_ = state_ * 1103515245u + 12345u;
    return 1 + (state_ >> 16) % max_;
  }

 private:
  size_t max_;
  uint32_t state_;
};

struct Split {
  std::vector<std::string> values;
  Status last = Status::kNeedMore;  // how the sequence stopped
  bool pending = false;             // bytes of an unfinished value remain at the end
};

void Check(bool ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "failed: %s\n", what);
  abort();
}

// Runs the splitter over the stream in pieces (all at once without pieces) and checks each value,
// and how the sequence stops, against the bytes fed so far.
Split Run(std::string_view stream, size_t cap, Pieces* pieces) {
  JSONSeqSplitter s(cap);
  Split out;
  size_t pos = 0;  // where the stream continues after the last value
  size_t fed = 0;

  auto check = [&](Status st, const std::string& v, bool at_end) {
    while (pos < fed && Blank(stream[pos])) ++pos;
    const std::string_view rest = stream.substr(pos, fed - pos);
    auto value_within_cap = [&] {
      return !rest.empty() && Opens(rest[0]) && ValueAtStart(rest.substr(0, cap));
    };
    switch (st) {
      case Status::kValue:
        Check(!v.empty(), "empty value");
        Check(v.size() <= cap, "value longer than the cap");
        Check(rest.starts_with(v), "value is not the next run of the stream");
        if (Opens(v[0])) {
          Check(v.size() >= 2 && std::string_view("}]\"").find(v.back()) != std::string_view::npos,
                "value does not end with a closing character");
          if (value_within_cap()) {
            Check(ValidJSON(v), "value is not the JSON value the stream holds");
          }
        } else {
          for (char c : v) Check(!Delimiter(c), "number or literal holds a delimiter");
          Check(v.size() < rest.size() ? Delimiter(rest[v.size()]) : at_end,
                "number or literal cut before its end");
        }
        pos += v.size();
        break;
      case Status::kSyntax:
        Check(!rest.empty() && std::string_view("}],:").find(rest[0]) != std::string_view::npos,
              "syntax error at a byte that may begin a value");
        break;
      case Status::kTooLarge:
        Check(rest.size() > cap && !value_within_cap(),
              "value within the cap refused as too large");
        break;
      case Status::kNeedMore:  // what is held back stays within the cap
        Check(rest.size() <= cap, "more than the cap held back");
        if (at_end && !rest.empty()) {
          Check(Opens(rest[0]) && !value_within_cap(), "complete value left at the end");
        }
        break;
    }
  };

  auto drain = [&](bool at_end) {
    std::string v;
    for (;;) {
      Status st = s.Next(v, at_end);
      check(st, v, at_end);
      if (st != Status::kValue) return st;
      out.values.push_back(v);
    }
  };

  while (fed < stream.size()) {
    const size_t n = std::min(stream.size() - fed, pieces ? pieces->Next() : stream.size());
    s.Feed(stream.substr(fed, n));
    fed += n;
    out.last = drain(false);
    if (out.last != Status::kNeedMore) return out;
  }
  out.last = drain(true);
  out.pending = s.Pending();
  if (out.last == Status::kNeedMore) {
    Check(out.pending == (pos < stream.size()), "Pending() disagrees with what is left");
  }
  return out;
}

template <typename R>
void Decoded(const R& r, std::string_view body) {
  if (!r.err) Check(ValidJSON(body), "malformed answer decoded without an error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t cap = data[0] == 0xff ? nk::common::kDockerMaxEventBytes : 1 + size_t{data[0]} * 8;
  const std::string body(reinterpret_cast<const char*>(data) + 3, size - 3);

  Pieces pieces(data[1], data[2]);
  Split chunked = Run(body, cap, &pieces);
  Split whole = Run(body, cap, nullptr);
  Check(chunked.values == whole.values && chunked.last == whole.last &&
            chunked.pending == whole.pending,
        "piece sizes change what the stream yields");

  using namespace nk::clustermgr::dockermgr;
  Decoded(ParseContainerInspect(body), body);
  Decoded(ParseImageInspect(body), body);
  Decoded(ParseContainerTop(body), body);
  Decoded(ParseContainerList(body), body);
  return 0;
}
