// The C++ side of the Go-verb formatter: how C++ types map to Go values, appending, and inputs
// that must stay bounded. Go's own output for the shared cases is checked by gofmt_peer_test.

#include "util/gofmt.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/describe.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace demo {

struct Port {
  std::string Proto;
  uint16_t Number = 0;
};
BOOST_DESCRIBE_STRUCT(Port, (), (Proto, Number))

struct Service {
  std::string Name;
  std::optional<int> Weight;
  std::vector<Port> Ports;
  std::map<std::string, Port> Named;
};
BOOST_DESCRIBE_STRUCT(Service, (), (Name, Weight, Ports, Named))

// A Stringer through a free function found by argument-dependent lookup.
struct Tuple {
  uint32_t Pid = 0;
  uint32_t Net = 0;
};
std::string String(const Tuple& t) {
  return "pid=" + std::to_string(t.Pid) + "/net=" + std::to_string(t.Net);
}

enum class Plain { kA = 3 };
BOOST_DEFINE_ENUM_CLASS(Action, START, STOP)

struct Opaque {};

// A reference type built on shared_ptr.
struct PortRef : std::shared_ptr<Port> {};

}  // namespace demo

namespace {

using nk::util::Error;
using nk::util::gofmt;
using namespace std::chrono_literals;

TEST(Gofmt, CppTypesPrintAsTheirGoCounterparts) {
  demo::Service svc{"web", std::nullopt, {{"tcp", 80}, {"udp", 53}}, {{"dns", {"udp", 53}}}};
  const char* null_text = nullptr;
  char unterminated[3] = {'a', 'b', 'c'};
  std::vector<int> ints = {3, 1, 2};
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      // Records: fields, names, type names, nesting, a described enum as a Stringer.
      {gofmt("%v", svc), "{web <nil> [{tcp 80} {udp 53}] map[dns:{udp 53}]}"},
      {gofmt("%+v", svc),
       "{Name:web Weight:<nil> Ports:[{Proto:tcp Number:80} {Proto:udp Number:53}] "
       "Named:map[dns:{Proto:udp Number:53}]}"},
      {gofmt("%#v", demo::Port{"tcp", 80}), R"(demo.Port{Proto:"tcp", Number:0x50})"},
      {gofmt("%v %s %d %T", demo::Action::STOP, demo::Action::START, demo::Action::STOP,
             demo::Action::STOP),
       "STOP START 1 demo.Action"},
      {gofmt("%v %x", demo::Plain::kA, demo::Plain::kA), "3 3"},
      {gofmt("%v|%q|%d", demo::Tuple{7, 9}, demo::Tuple{1, 2}, demo::Tuple{}),
       "pid=7/net=9|\"pid=1/net=2\"|%!d(demo.Tuple=pid=0/net=0)"},
      // Pointers: a record behind any pointer prints as &{...} at the top; null is <nil>.
      {gofmt("%v", std::make_unique<demo::Port>(demo::Port{"tcp", 22})), "&{tcp 22}"},
      {gofmt("%+v", std::make_shared<const demo::Port>(demo::Port{"udp", 1})),
       "&{Proto:udp Number:1}"},
      {gofmt("%v|%+v", std::unique_ptr<demo::Port>(), std::shared_ptr<demo::Service>()),
       "<nil>|<nil>"},
      {gofmt("%v", static_cast<int*>(nullptr)), "<nil>"},
      {gofmt("%v|%v", demo::PortRef{std::make_shared<demo::Port>(demo::Port{"tcp", 8})},
             demo::PortRef{}),
       "&{tcp 8}|<nil>"},
      // Optional: the value itself, or a nil interface.
      {gofmt("%v %d %q", std::optional<int>(5), std::optional<int>(6),
             std::optional<std::string>("x")),
       "5 6 \"x\""},
      {gofmt("%v|%d|%T", std::optional<int>(), std::optional<int>(), std::optional<int>()),
       "<nil>|%!d(<nil>)|<nil>"},
      {gofmt("%v", std::vector<std::optional<int>>{1, std::nullopt}), "[1 <nil>]"},
      // Texts.
      {gofmt("[%s][%q]", null_text, null_text), "[][\"\"]"},
      {gofmt("%s", unterminated), "abc"},
      {gofmt("%v %c %d", 'a', 'a', 'a'), "97 a 97"},  // char is Go's byte
      // Integers: a bare verb and one with flags.
      {gofmt("%v %#v %d %+d", uint16_t(80), uint16_t(80), int64_t(-9), 9), "80 0x50 -9 +9"},
      {gofmt("%s %x %v", std::vector<char>{'h', 'i'},
             std::vector<std::byte>{std::byte{1}, std::byte{255}},
             std::vector<std::byte>{std::byte{7}}),
       "hi 01ff [7]"},
      // Other containers.
      {gofmt("%v %v %v", std::set<int>{3, 1, 2}, std::span<const int>(ints), std::array<bool, 2>{}),
       "[1 2 3] [3 1 2] [false false]"},
      {gofmt("%v", std::map<int, std::string, std::greater<>>{{1, "a"}, {2, "b"}}), "map[1:a 2:b]"},
      // Errors and durations of any period.
      {gofmt("%v|%v|%s", Error("boom"), Error(), std::make_error_code(std::errc::timed_out)),
       "boom|<nil>|Connection timed out"},
      {gofmt("%v", std::error_code()), "<nil>"},
      {gofmt("%v %v %v", 90min, std::chrono::duration<double>(1.5), std::chrono::microseconds(-3)),
       "1h30m0s 1.5s -3\u00b5s"},
      // A type the formatter does not know says so instead of failing to compile.
      {gofmt("%v", demo::Opaque{}), "%!v(demo.Opaque=?)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Gofmt, PointerAddressesAreHex) {
  int x = 0;
  std::string addr = gofmt("%v", &x);
  EXPECT_EQ(addr.rfind("0x", 0), 0u) << addr;
  EXPECT_EQ(gofmt("%p", &x), addr);
  // Inside a container a pointer is an address, as in Go.
  demo::Port p;
  EXPECT_EQ(gofmt("%v", std::vector<demo::Port*>{&p}), gofmt("[%p]", &p));
}

TEST(Gofmt, AppendsToTheGivenText) {
  std::string out = "prefix ";
  nk::util::gofmt_to(out, "%s=%d", "n", 5);
  nk::util::gofmt_to(out, "; done");
  EXPECT_EQ(out, "prefix n=5; done");
  // The text appended to as an argument: printed as it is when its verb is reached, whether the
  // verb has flags or not.
  for (const std::string& start : {std::string("short"), std::string(100, 'x')}) {
    std::string bare = start, flagged = start;
    nk::util::gofmt_to(bare, std::string(64, '-') + "%s|%v|", bare, bare);
    nk::util::gofmt_to(flagged, std::string(64, '-') + "%1s|%1v|", flagged, flagged);
    EXPECT_EQ(bare, flagged);
  }
}

TEST(Gofmt, WidthsAndPrecisionsStayBounded) {
  // Go caps widths and precisions near a million; beyond that the verb is not read.
  EXPECT_EQ(gofmt("%1000000d", 1).size(), 1000000u);
  EXPECT_EQ(gofmt("%.1000000f", 1.0).size(), 1000002u);
  EXPECT_EQ(gofmt("%.1000000g", 0.1).rfind("0.1000000000000000055511151231257827", 0), 0u);
  EXPECT_EQ(gofmt("%99999999d", 1), "%!(NOVERB)%!(EXTRA int=1)");
  EXPECT_EQ(gofmt("%*d", 100000000, 1), "%!(BADWIDTH)1");
  // The largest double in full.
  std::string big = gofmt("%f", 1.7976931348623157e308);
  EXPECT_EQ(big.size(), 309u + 7u);
  EXPECT_EQ(big.substr(0, 5), "17976");
}

TEST(Gofmt, MalformedFormatsNeverReadPastTheArguments) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {gofmt("%"), "%!(NOVERB)"},
      {gofmt("%[", 1), "%!(NOVERB)"},
      {gofmt("%[2]d", 1), "%!d(BADINDEX)"},
      {gofmt("%[99999999999999999999]d", 1), "%!d(BADINDEX)"},
      {gofmt("%.*[1]d", 1), "1"},
      {gofmt("%\xff", 1), "%!\xef\xbf\xbd(int=1)"},
      {gofmt("%d %s %v"), "%!d(MISSING) %!s(MISSING) %!v(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
