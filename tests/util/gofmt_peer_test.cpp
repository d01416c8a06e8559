// Formats a table of cases here and in Go (testing/gofmt_peer) and compares them case by case.

#include <gtest/gtest.h>

#include <array>
#include <boost/describe.hpp>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/duration.h"
#include "util/gofmt.h"

// Mirrors of the Go program's types; the last namespace gives Go's package name.
namespace gofmt_peer::main {

struct Inner {
  std::string Name;
  uint16_t Port = 0;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (Name, Port))

struct Base {
  int64_t ID = 0;
};
BOOST_DESCRIBE_STRUCT(Base, (), (ID))

struct Record : Base {
  std::string Name;
  int Count = 0;
  double Ratio = 0;
  bool On = false;
  std::vector<std::string> Tags;
  std::unordered_map<std::string, std::string> Labels;
  Inner In;
  uint64_t Hash = 0;
  nk::util::Error Err;
  nk::util::Duration Wait{};
};
BOOST_DESCRIBE_STRUCT(Record, (Base), (Name, Count, Ratio, On, Tags, Labels, In, Hash, Err, Wait))

// Go's struct{ Base }.
struct Wrap : Base {};
BOOST_DESCRIBE_STRUCT(Wrap, (Base), ())

BOOST_DEFINE_ENUM_CLASS(Color, Red, Green)

struct Addr {
  std::string IP;
  int Port = 0;
  std::string String() const { return IP + ":" + std::to_string(Port); }
};
BOOST_DESCRIBE_STRUCT(Addr, (), (IP, Port))

}  // namespace gofmt_peer::main

namespace {

using namespace gofmt_peer::main;
using nk::util::Duration;
using nk::util::Error;
using nk::util::gofmt;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;
using Ints = std::vector<int>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Record MakeRecord() {
  Record r;
  r.ID = 7;
  r.Name = "web \"1\"";
  r.Count = -3;
  r.Ratio = 0.25;
  r.On = true;
  r.Tags = {"a", "b c"};
  r.Labels = {{"zone", "x"}, {"app", "y"}};
  r.In = {"db", 5432};
  r.Hash = 0xdeadbeef;
  r.Wait = 90s;
  return r;
}

struct Case {
  std::string id;
  std::function<std::string()> format;
};

std::vector<Case> FormatCases() {
  static const Record rec = MakeRecord();
  static const Record rec_err = [] {
    Record r = MakeRecord();
    r.Err = Error("boom");
    return r;
  }();
  const Record* nil_rec = nullptr;
  const Inner a1{"a", 1};
  const std::map<std::string, std::string> ab = {{"b", "2"}, {"a", "1"}};
  return {
      {"int_d", [] { return gofmt("%d|%v|%d|%d", 42, -42, int8_t(-128), uint8_t(255)); }},
      {"int_width", [] { return gofmt("[%5d][%-5d][%05d][%-05d][%05d]", 42, 42, 42, 42, -42); }},
      {"int_sign", [] { return gofmt("%+d %+d % d % d|% 05d|%+05d", 5, -5, 5, -5, 5, 5); }},
      {"int_bases",
       [] { return gofmt("%x %X %#x %#X %o %#o %O %b %#b", 255, 255, 255, 255, 8, 8, 8, 5, 5); }},
      {"int_neg_hex",
       [] { return gofmt("%x %X %o %b", -255, int16_t(-255), int32_t(-8), int64_t(-5)); }},
      {"int_016x",
       [] {
         return gofmt("%016x|%016x|%x|%#016x", uint64_t(0xdeadbeef), uint64_t(0),
                      uint64_t(0xdeadbeef), uint64_t(255));
       }},
      {"int_limits",
       [] {
         return gofmt("%d %d %d %x", std::numeric_limits<uint64_t>::max(),
                      std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                      std::numeric_limits<uint64_t>::max());
       }},
      {"int_prec",
       [] { return gofmt("[%.3d][%6.3d][%.0d][%5.0d][%08.3d][%.3x]", 7, 7, 0, 0, 7, 10); }},
      {"int_char", [] { return gofmt("%c|%c|%c|%5c|%-3c|", 65, 0x4e16, 0x1F600, 'x', 'y'); }},
      {"int_quote",
       [] { return gofmt("%q %+q %#q %q %q %q", U'x', 0x263A, 0x263A, U'\'', 0x7f, 0x110000); }},
      {"int_unicode", [] { return gofmt("%U %#U %U %#U %#U", 0x1F600, 0x1F600, 0x41, U'x', 0x7); }},
      {"int_bad_verb", [] { return gofmt("%s|%t|%.2s|%5z", 5, uint16_t(7), 42, 3); }},
      {"float_v",
       [] {
         return gofmt("%v %v %v %v %v %v %v %v %v", 1.5, 1e21, 3.14, 1e6, 123456.0, 1234567.0, 1e-5,
                      0.0001, 100.0);
       }},
      {"float_v_more",
       [] {
         return gofmt("%v %v %v %v %v", 0.1 + 0.2, 1.0 / 3, -2.5,
                      std::numeric_limits<double>::max(),
                      std::numeric_limits<double>::denorm_min());
       }},
      {"float_f",
       [] {
         return gofmt("%f %.2f %8.3f|%-8.2f|%+.1f %08.3f %.0f", 3.14159, 2.675, 3.14159, 1.5, 2.25,
                      -3.5, 2.5);
       }},
      {"float_e",
       [] { return gofmt("%e %.3e %E %e %.0e", 123456.789, 0.000123456, 1e-10, 0.0, 5e300); }},
      {"float_g",
       [] {
         return gofmt("%g %.3g %g %G %.3g %g %.10g %g", 1e-7, 1234.5678, 1e21, 1e-7, 1.0, 100000.0,
                      1.0 / 3, 0.0);
       }},
      {"float_round",
       [] { return gofmt("%.1f %.1f %.0f %.0f %.2f %.3f", 0.25, 0.35, 0.5, 1.5, 1.005, 2.0005); }},
      {"float_special",
       [] {
         return gofmt("%v %v %v %f %5.1f|%05v|%+v|% v|%-6v|", kInf, -kInf, kNaN, kInf, kNaN, -kInf,
                      kNaN, kInf, kNaN);
       }},
      {"float_zero",
       [] { return gofmt("%v %v %f %+v %05.1f % .2f", 0.0, -0.0, -0.0, 0.0, -1.25, 1.5); }},
      {"float32", [] { return gofmt("%v %v %v %f %g", 0.1f, 16777216.0f, 3.4e38f, 0.1f, 1e-7f); }},
      {"float_b", [] { return gofmt("%b %b", 1.0, 1.0f); }},
      {"float_x",
       [] {
         return gofmt("%x %X %.2x %x %x %x %.0x %8.1x|%-8x|%x", 1.5, -1.5, 3.14159, 0.0, 5e-324,
                      1.5f, 1.5, 2.96875, 1.0, kInf);
       }},
      {"float_big_f", [] { return gofmt("%f|%.3f", 1e20, 1e-20); }},
      {"float_bad_verb", [] { return gofmt("%d|%s|%t", 1.5, 2.0, 1e21); }},
      {"bool", [] { return gofmt("%t %v %5t|%-6v|%d %s", true, false, true, false, true, false); }},
      {"str_basic",
       [] {
         std::string abc = "abc";
         return gofmt("%s|%v|%10s|%-10s|%.2s|%5.1s|%.0s|%05s", abc, std::string_view(abc),
                      abc.c_str(), "abc", abc, abc, abc, "ab");
       }},
      {"str_unicode",
       [] {
         return gofmt("%5s|%-5s|%.2s|%.1s|%3q", "é☺", "é☺", "é☺x",
                      "\xff"
                      "ab",
                      "é");
       }},
      {"str_q", [] { return gofmt("%q", std::string("a\"b\\c\n\t\r\0\x07\x1b\x7f", 12)); }},
      {"str_q_unicode",
       [] {
         return gofmt("%q %q %q %q %q", "héllo ☺", "\xff\xfe", "\u00a0\u2028\u00ad",
                      "\U0001F600\U000E0001", "\uFFFD\ufeff");
       }},
      {"str_q_plus",
       [] {
         return gofmt("%+q %+q", "héllo ☺\U0001F600",
                      "\xff"
                      "a");
       }},
      {"str_q_sharp",
       [] { return gofmt("%#q %#q %#q %#q %#+q", "abc", "a`b", "tab\there", "nl\n", "é"); }},
      {"str_q_width", [] { return gofmt("[%10q][%-10q][%.2q]", "ab", "ab", "abcdef"); }},
      {"str_x",
       [] {
         return gofmt("%x %X % x %#x % #X %.1x|%6x|%-6x|%x|%4x|", "hi!", "hi!", "hi!", "hi!", "hi!",
                      "hi!", "ab", "ab", "", "");
       }},
      {"str_bad_verb", [] { return gofmt("%d|%t|%5d", "x", "y", "z"); }},
      {"str_empty", [] { return gofmt("[%s][%q][%v][%5s]", "", "", "", ""); }},
      {"bytes",
       [] {
         Bytes hi = {'h', 'i'};
         return gofmt("%s|%v|%x|%X|%q|%d|%#v|% x|%#x", hi, hi, hi, hi, hi, hi, hi,
                      Bytes{1, 0xab, 0xff}, Bytes{1, 0xab});
       }},
      {"bytes_empty",
       [] {
         Bytes e;
         return gofmt("[%x][%v][%s][%#v][%q]", e, e, e, e, e);
       }},
      {"bytes_other",
       [] {
         return gofmt("%o|%3d|%c", Bytes{8, 9}, Bytes{1, 2}, Bytes{'a', 'b'});
       }},
      {"byte_array",
       [] {
         using A3 = std::array<uint8_t, 3>;
         using A2 = std::array<uint8_t, 2>;
         return gofmt("%v|%x|%s|%#v|%T", A3{1, 2, 3}, A3{1, 2, 3}, A2{'o', 'k'}, A2{1, 2}, A2{});
       }},
      {"list_int",
       [] {
         Ints v = {1, 2, 255};
         return gofmt("%v|%d|%x|%#v|%3d|%T", v, v, v, v, Ints{1, 2}, Ints{});
       }},
      {"list_str",
       [] {
         Strings v = {"a", "b c"};
         return gofmt("%v|%q|%#v|%s|%x|%d", v, v, v, v, Strings{"a", "hi"}, Strings{"a"});
       }},
      {"list_nested",
       [] {
         return gofmt("%v|%+v|%#v", std::vector<Ints>{{1, 2}, {3}, {}}, std::vector<Strings>{{"x"}},
                      std::vector<Ints>{{1}, {}});
       }},
      {"list_empty", [] { return gofmt("%v|%#v|%d|%s", Strings{}, Strings{}, Ints{}, Strings{}); }},
      {"list_structs",
       [a1] {
         return gofmt("%v|%+v|%#v", std::vector<Inner>{a1, {"b", 2}}, std::vector<Inner>{a1},
                      std::vector<Inner>{a1});
       }},
      {"list_array",
       [] {
         using S2 = std::array<std::string, 2>;
         return gofmt("%v|%#v|%T", std::array<int, 3>{1, 2, 3}, S2{"a", "b"}, S2{});
       }},
      {"list_float",
       [] {
         using F = std::vector<double>;
         return gofmt("%v|%.1f|%#v", F{1.5, 1e21, 0.1}, F{1.25, 2}, F{1, 0.5});
       }},
      {"list_bool",
       [] {
         using B = std::vector<bool>;
         return gofmt("%v|%t|%d", B{true, false}, B{true}, B{false});
       }},
      {"map_str",
       [ab] {
         std::unordered_map<std::string, std::string> abc = {{"b", "2"}, {"a", "1"}, {"c", "3"}};
         std::map<std::string, std::string> kv = {{"k", "v"}};
         return gofmt("%v|%#v|%q|%+v", abc, ab, kv, kv);
       }},
      {"map_int",
       [] {
         return gofmt(
             "%v|%x|%#v",
             std::unordered_map<int, std::string>{{3, "c"}, {1, "a"}, {-2, "b"}, {10, "d"}},
             std::map<int, int>{{255, 16}, {1, 2}},
             std::map<uint64_t, bool>{{2, true}, {1, false}});
       }},
      {"map_nested",
       [] {
         std::map<std::string, Ints> m1 = {{"y", {2}}, {"x", {1, 3}}};
         std::map<std::string, std::map<std::string, int>> m2 = {{"o", {{"b", 2}, {"a", 1}}}};
         return gofmt("%v|%#v", m1, m2);
       }},
      {"map_empty",
       [] {
         std::map<std::string, int> e;
         return gofmt("%v|%#v", e, e);
       }},
      {"map_struct",
       [] {
         std::map<std::string, Inner> m = {{"k", {"n", 1}}};
         return gofmt("%v|%+v|%#v", m, m, m);
       }},
      {"map_stringer",
       [] {
         std::unordered_map<Color, int> m = {{Color::Green, 2}, {Color::Red, 1}};
         return gofmt("%v|%d", m, m);
       }},
      {"rec_v", [] { return gofmt("%v", rec); }},
      {"rec_plus", [] { return gofmt("%+v", rec); }},
      {"rec_sharp", [] { return gofmt("%#v", rec); }},
      {"rec_err", [] { return gofmt("%v|%+v", rec_err, rec_err); }},
      {"rec_ptr",
       [] {
         return gofmt("%v|%+v|%d", &rec, &rec, std::make_unique<Inner>(Inner{"a", 1}));
       }},
      {"rec_ptr",
       [] {
         auto p = std::make_shared<Record>(rec);
         return gofmt("%v|%+v|%d", p, p, std::make_shared<const Inner>(Inner{"a", 1}));
       }},
      {"rec_nil_ptr",
       [nil_rec] {
         return gofmt("%v|%+v|%#v|%s|%d", nil_rec, nil_rec, nil_rec, nil_rec, nil_rec);
       }},
      {"rec_nil_ptr",
       [] {
         std::shared_ptr<Record> p;
         return gofmt("%v|%+v|%#v|%s|%d", p, p, p, p, p);
       }},
      {"rec_verbs",
       [a1] {
         return gofmt("%d|%x|%s|%q|%5v|%-4v|", a1, Inner{"hi", 255}, a1, a1, a1, a1);
       }},
      {"rec_embedded", [] { return gofmt("%v|%+v|%#v", Base{3}, Wrap{{4}}, Base{5}); }},
      {"rec_type", [] { return gofmt("%T|%T|%T|%10T|", rec, Inner{}, &rec, Base{}); }},
      {"stringer_enum",
       [] {
         return gofmt("%v %s %q %x %d %X|%5v|%#v|%T", Color::Green, Color::Green, Color::Green,
                      Color::Green, Color::Green, Color::Red, Color::Red, Color::Green, Color::Red);
       }},
      {"stringer_enum_unknown", [] { return gofmt("%v %d", Color(7), Color(7)); }},
      {"stringer_struct",
       [] {
         Addr h{"h", 1};
         return gofmt("%v|%+v|%s|%#v|%q|%T", Addr{"10.0.0.1", 80}, Addr{"10.0.0.1", 80}, h, h, h,
                      Addr{});
       }},
      {"stringer_in_list",
       [] {
         return gofmt("%v|%v|%d", std::vector<Color>{Color::Red, Color::Green},
                      std::vector<Addr>{{"a", 1}, {"b", 2}}, std::vector<Color>{Color::Green});
       }},
      {"stringer_ptr",
       [] {
         Addr p{"p", 9};
         return gofmt("%v|%s", &p, static_cast<Addr*>(nullptr));
       }},
      {"error",
       [] {
         Error boom("boom");
         return gofmt("%v|%s|%q|%x|%10v|%-6s|", boom, boom, boom, Error("hi"), boom, Error("x"));
       }},
      {"error_nil",
       [] {
         Error e;
         return gofmt("%v|%s|%d|%T|%5v|", e, e, e, e, e);
       }},
      {"error_type", [] { return gofmt("%T|%#v", Error("x"), Error("x")); }},
      {"error_in_list",
       [] {
         return gofmt("%v|%#v", std::vector<Error>{Error("a"), Error()},
                      std::vector<Error>{Error()});
       }},
      {"duration",
       [] {
         return gofmt("%v|%s|%d|%q|%x|%8v|%-8v|%T|%#v", 90s, Duration(1500), 1ms, 16h, 1s, 1s, 1s,
                      1s, 1s);
       }},
      {"duration_list",
       [] {
         std::map<std::string, Duration> m = {{"b", 1min}, {"a", 2ms}};
         return gofmt("%v|%v", std::vector<Duration>{Duration(1500), -90s, Duration(0)}, m);
       }},
      {"missing", [] { return gofmt("%d %d|%s", 1); }},
      {"missing_none", [] { return gofmt("%v %d %#v"); }},
      {"extra", [] { return gofmt("%d", 1, 2, "x", std::optional<int>(), 1.5); }},
      {"extra_only", [] { return gofmt("abc", true, Ints{1}); }},
      {"percent", [] { return gofmt("100%% %5% %-5% %.2%|%"); }},
      {"noverb", [] { return gofmt("abc%"); }},
      {"noverb_flags", [] { return gofmt("x%-5"); }},
      {"index", [] { return gofmt("%[2]d %[1]d %d %[1]q|%[3]v", 1, 2, "s"); }},
      {"index_bad", [] { return gofmt("%[3]d|%[0]d|%[x]d|%[1", 1, 2); }},
      {"index_extra", [] { return gofmt("%[1]d", 1, 2); }},
      {"star",
       [] {
         return gofmt("[%*d][%-*d][%.*f][%*.*f][%*d]", 5, 42, 3, 7, 2, 3.14159, 8, 3, 2.5, -4, 1);
       }},
      {"star_bad", [] { return gofmt("[%*d][%.*d]", "x", 5, 1.5, 7); }},
      {"star_huge", [] { return gofmt("[%*d]", 10000000, 5); }},
      {"verb_unicode", [] { return gofmt("%☺|%!", 1, 2); }},
      {"verb_upper_bad", [] { return gofmt("%Z|%S|%V", 1, "x", true); }},
      {"width_huge", [] { return gofmt("%99999999999999999999d|", 1); }},
      {"types",
       [] {
         return gofmt("%T %T %T %T %T %T %T %T %T %T", 1, int64_t(1), uint64_t(1), "s", Strings{},
                      std::map<std::string, std::string>{}, true, 1.5, 1.0f, uint8_t(1));
       }},
      {"types_more",
       [] { return gofmt("%T %T %T %T", int8_t(1), int16_t(1), uint16_t(1), uint32_t(1)); }},
      {"types_nested",
       [] {
         return gofmt("%T %T %T", std::map<std::string, Ints>{}, std::vector<Strings>{},
                      std::vector<Inner*>{});
       }},
  };
}

// The Duration.String and ParseDuration inputs, in the Go program's order.
const int64_t kDurations[] = {
    0,
    1,
    999,
    1000,
    1500,
    999999,
    1000000,
    1500000,
    999999999,
    1000000000,
    1500000000,
    59999999999,
    60000000000,
    90000000000,
    3600000000000,
    57600000000000,
    3723004005006,
    -1,
    -1500,
    -90000000000,
    -57600000000000,
    std::numeric_limits<int64_t>::max(),
    std::numeric_limits<int64_t>::min(),
    360000000000000,
};

const std::string_view kParses[] = {
    "0",
    "+0",
    "-0",
    "5s",
    "30s",
    "1478s",
    "-5s",
    "+5s",
    "-0.5h",
    "1.5h",
    "0.1s",
    ".5s",
    "5.s",
    "1h30m",
    "1h2m3s4ms5us6ns",
    "1µs",
    "1μs",
    "1us",
    "100ns",
    "39h9m14.425s",
    "52763797000ns",
    "0.3333333333333333333h",
    "9007199254740993ns",
    "9223372036854775807ns",
    "9223372036854775808ns",
    "-9223372036854775808ns",
    "-9223372036854775809ns",
    "9223372036854775.807us",
    "9223372036854ms775us807ns",
    "2562047h47m16.854775807s",
    "2562047h47m16.854775808s",
    "-2562047h47m16.854775808s",
    "3000000h",
    "0.9223372036854775808s",
    "1.00000000000000000000001s",
    "",
    "-",
    "+",
    "x",
    "3",
    "1.5",
    "1x",
    "1xs",
    "s",
    ".s",
    "-.s",
    "1h-5m",
    "1 s",
    " 1s",
    "1s ",
    "1e3s",
    "1..5s",
    "1.5.5s",
    "1h\xffm",
    "5Ξ",
    "5 µs",
    "1µ",
    "é1s",
    std::string_view("\0", 1),
    "1s\n",
    "\"1s\"",
    "99999999999999999999s",
    "1\\s",
};

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Runs the Go program and returns its stdout; skips the test when it is not built.
std::string RunPeer(const std::string& args) {
  const char* dir = std::getenv("NK_BINARY_DIR");
  std::string bin = std::string(dir ? dir : ".") + "/testing/bin/gofmt_peer";
  if (FILE* f = std::fopen(bin.c_str(), "r")) {
    std::fclose(f);
  } else {
    std::fprintf(stderr, "skipped: %s is not built (Go is missing?)\n", bin.c_str());
    std::exit(77);
  }
  FILE* p = popen((bin + " " + args).c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  return out;
}

std::map<std::string, std::string> GoCases() {
  std::map<std::string, std::string> cases;
  std::string out = RunPeer("");
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string_view line(out.data() + pos, (nl == std::string::npos ? out.size() : nl) - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    cases[std::string(line.substr(0, tab))] = Unescape(line.substr(tab + 1));
  }
  return cases;
}

TEST(GofmtPeer, MatchesGoCaseByCase) {
  auto go = GoCases();
  std::map<std::string, std::string> ours;
  for (const Case& c : FormatCases()) {
    std::string got = c.format();
    ours[c.id] = got;
    auto it = go.find(c.id);
    if (it == go.end()) {
      ADD_FAILURE() << c.id << ": no such case in the Go program";
      continue;
    }
    EXPECT_EQ(got, it->second) << "case " << c.id;
  }
  for (size_t i = 0; i < std::size(kDurations); i++) {
    std::string id = "dur_" + std::to_string(i);
    EXPECT_EQ(nk::util::DurationString(Duration(kDurations[i])), go[id]) << "case " << id;
    ours[id];
  }
  for (size_t i = 0; i < std::size(kParses); i++) {
    std::string id = "parse_" + std::to_string(i);
    auto [d, err] = nk::util::ParseDuration(kParses[i]);
    std::string got = err ? "err " + err.What() : "ok " + std::to_string(d.count());
    EXPECT_EQ(got, go[id]) << "case " << id;
    ours[id];
  }
  for (const auto& [id, out] : go) {
    EXPECT_TRUE(ours.count(id)) << id << ": Go case not formatted here";
  }
}

// %q leaves exactly the code points unescaped that Go's strconv.IsPrint accepts.
TEST(GofmtPeer, PrintableRunesMatchGo) {
  std::string expected = RunPeer("-nonprint");
  std::string got;
  bool in = false;
  char32_t lo = 0;
  for (char32_t r = 0; r <= 0x110000; r++) {
    bool np = r <= 0x10FFFF && !nk::util::gofmt_detail::IsPrintRune(r);
    if (np && !in) {
      lo = r;
      in = true;
    }
    if (!np && in) {
      got += nk::util::gofmt("%x %x\n", uint32_t(lo), uint32_t(r - 1));
      in = false;
    }
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
