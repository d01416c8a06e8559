// Line layouts, level names, routine names and how log calls build their messages.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log/every.h"
#include "log/log.h"
#include "log/writers.h"
#include "tests/log/testing.h"

namespace nk::log {
namespace {

using testing::FixedTime;
using testing::MemoryWriter;
using testing::PinnedZone;
using testing::Unstamped;

Record WarnRecord(TimePoint t = FixedTime()) {
  return Record{Level::Warning, t, "void nk::cfg::Config::Load(int)", 42, "hello %v world"};
}

std::string Lay(std::string_view format, const Record& r) {
  Layout layout(format);
  std::string out;
  layout.Append(r, out);
  return out;
}

TEST(Layout, GoldenLinesOfEachFormat) {
  struct Case {
    const char* tz;
    std::string_view format;
    std::string want;
  } cases[] = {
      {"XYZ-5:30", kConsoleFormat, "[12:38:09 2024/03/05 XYZ] [WARN] (Load:42) hello %v world\n"},
      {"XYZ-5:30", kFileFormat, "[2024/03/05 12:38:09 +0530] [WARN] (Load:42) hello %v world\n"},
      {"XYZ-5:30", kCtrlFormat, "[12:38:09 05/03/24] [WARN] hello %v world\n"},
      {"EST5EDT,M3.2.0,M11.1.0", kConsoleFormat,
       "[02:08:09 2024/03/05 EST] [WARN] (Load:42) hello %v world\n"},
      {"EST5EDT,M3.2.0,M11.1.0", kFileFormat,
       "[2024/03/05 02:08:09 -0500] [WARN] (Load:42) hello %v world\n"},
      {"UTC0", kFileFormat, "[2024/03/05 07:08:09 +0000] [WARN] (Load:42) hello %v world\n"},
      // The remaining codes, and text that is not a code.
      {"XYZ-5:30", "%t|%s|%q|100%|%%|%", "12:38|Load:42|%q|100%|%%|%\n"},
      {"XYZ-5:30", "", "\n"},
  };
  for (const auto& c : cases) {
    testing::SetZone(c.tz);
    EXPECT_EQ(Lay(c.format, WarnRecord()), c.want) << c.tz << " " << c.format;
  }
}

TEST(Layout, CachedTimeTextsFollowTheRecordTime) {
  testing::SetZone("XYZ-5:30");
  Layout layout(kFileFormat);
  std::string out;
  for (auto t : {FixedTime(), FixedTime() + std::chrono::milliseconds(100),
                 FixedTime() + std::chrono::hours(12), FixedTime() - std::chrono::seconds(1)}) {
    layout.Append(Record{Level::Info, t, "f()", 1, "m"}, out);
  }
  EXPECT_EQ(out,
            "[2024/03/05 12:38:09 +0530] [INFO] (f:1) m\n"
            "[2024/03/05 12:38:09 +0530] [INFO] (f:1) m\n"
            "[2024/03/06 00:38:09 +0530] [INFO] (f:1) m\n"
            "[2024/03/05 12:38:08 +0530] [INFO] (f:1) m\n");
}

// Lines of many routines, interleaved, each name their own routine (more routines than a layout
// keeps names of, some of them sharing a place).
TEST(Layout, InterleavedRoutinesKeepTheirNames) {
  std::vector<std::string> signatures;
  for (int i = 0; i < 300; i++) {
    std::string sig = "void nk::a::F";
    sig += std::to_string(i);
    signatures.push_back(sig + "(int)");
  }
  Layout layout("%s");
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < signatures.size(); i += 1 + round) {
      std::string out;
      layout.Append(Record{Level::Info, FixedTime(), signatures[i].c_str(), 7, ""}, out);
      std::string want = "F";
      want += std::to_string(i);
      EXPECT_EQ(out, want + ":7\n");
    }
  }
}

TEST(Layout, ZoneChangesWithDaylightSavingTime) {
  testing::SetZone("EST5EDT,M3.2.0,M11.1.0");
  Layout layout("%T %Z %z");
  std::string out;
  auto summer = std::chrono::sys_days{std::chrono::year{2024} / 7 / 1} + std::chrono::hours(12);
  layout.Append(Record{Level::Info, summer, "f()", 1, ""}, out);
  layout.Append(Record{Level::Info, FixedTime(), "f()", 1, ""}, out);
  EXPECT_EQ(out, "08:00:00 EDT -0400\n02:08:09 EST -0500\n");
}

TEST(BareFunctionName, TakesTheRoutineOutOfCompilerSignatures) {
  struct Case {
    std::string_view signature, want;
  } cases[] = {
      {"void nk::cfg::Config::Load(int)", "Load"},
      {"int main()", "main"},
      {"main()::<lambda(int)>", "main"},
      {"nk::cfg::Config::Config()", "Config"},
      {"nk::cfg::Config::~Config()", "~Config"},
      {"bool nk::cfg::Config::operator()(int) const", "operator()"},
      {"bool nk::cfg::Config::operator<(const nk::cfg::Config&) const", "operator<"},
      {"nk::cfg::Config::Tmpl<std::vector<int> >(std::vector<int>)::<lambda()>", "Tmpl"},
      {"int nk::cfg::Free(const char*, std::function<void(int)>)", "Free"},
      {"std::vector<int, std::allocator<int> > nk::Make(T) [with T = int]", "Make"},
      {"virtual void LogSetup_Console_Test::TestBody()", "TestBody"},
      {"Load", "Load"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BareFunctionName(c.signature), c.want) << c.signature;
}

TEST(Levels, TagsAndConfigurationNames) {
  const char* tags[] = {"FNST", "FINE", "DEBG", "TRAC", "INFO", "WARN", "EROR", "CRIT"};
  for (int i = 0; i < kLevels; i++) EXPECT_EQ(LevelTag(static_cast<Level>(i)), tags[i]);

  struct Case {
    std::string_view name;
    Level want;
  } cases[] = {{"DEBUG", Level::Debug}, {"INFO", Level::Info},  {"WARN", Level::Warning},
               {"ERR", Level::Error},   {"ERROR", Level::Info}, {"debug", Level::Info},
               {"", Level::Info},       {"TRACE", Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << c.name;
}

// A logger whose one destination prints "<tag> <message>" into memory.
struct MemoryLogger {
  explicit MemoryLogger(Level threshold) {
    logger.AddFilter("mem", threshold, std::make_shared<IOWriterLogger>(out, "%L %M"));
  }
  std::string Drain() {
    logger.Close();
    return out->data();
  }
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
  Logger logger;
};

TEST(Logger, MessagesFromFormatsAndFromOtherValues) {
  MemoryLogger m(Level::Finest);
  util::Error boom("open /x: boom");
  m.logger.Info("a %d b %s", 1, "two");
  m.logger.Info(boom);
  m.logger.Error(boom, ": error in opening log file: ", "/x/nodekeep.log");
  m.logger.Info(util::Error("100%d sure"), 7);  // the value's text is not a format
  m.logger.Info(util::Error());
  m.logger.Warn(42, "x", 3.5);
  m.logger.Info("cpu at 100%");  // no arguments: not a format
  EXPECT_EQ(m.Drain(),
            "INFO a 1 b two\n"
            "INFO open /x: boom\n"
            "EROR open /x: boom : error in opening log file:  /x/nodekeep.log\n"
            "INFO 100%d sure 7\n"
            "INFO <nil>\n"
            "WARN 42 x 3.5\n"
            "INFO cpu at 100%\n");
}

// A value whose text logs a line of its own while the message that shows it is being made.
struct Chatty {
  Logger* logger;
  std::string String() const {
    logger->Info("making the text of %s", "chatty");
    return "chatty";
  }
};

TEST(Logger, AValueWhoseTextLogsLeavesTheMessageShowingItWhole) {
  MemoryLogger m(Level::Finest);
  m.logger.Info("a %d then %v and %s", 1, Chatty{&m.logger}, "two");
  m.logger.Info("next %d", 3);
  EXPECT_EQ(m.Drain(),
            "INFO making the text of chatty\n"
            "INFO a 1 then chatty and two\n"
            "INFO next 3\n");
}

// A line logged by the destructor of a thread-local made before the thread's first line (so
// destroyed after the logger's own state for the thread) uses or frees nothing of that state.
TEST(Logger, ALineFromAThreadLocalsDestructorTouchesNothingGone) {
  struct LastWords {
    ~LastWords() { Info("last words of a thread: %s", std::string(200, 'x')); }
  };
  std::thread([] {
    thread_local LastWords last;
    Info("a first line on the thread %d %s", 1, std::string(100, 'y'));
  }).join();
}

TEST(Logger, ThresholdAndTagsOfEveryLevel) {
  MemoryLogger all(Level::Finest);
  MemoryLogger from_trace(Level::Trace);
  for (Logger* l : {&all.logger, &from_trace.logger}) {
    l->Finest("1");
    l->Fine("2");
    l->Debug("3");
    l->Trace("4");
    l->Info("5");
    l->Warn("6");
    l->Error("7");
    l->Critical("8");
  }
  EXPECT_EQ(all.Drain(), "FNST 1\nFINE 2\nDEBG 3\nTRAC 4\nINFO 5\nWARN 6\nEROR 7\nCRIT 8\n");
  EXPECT_EQ(from_trace.Drain(), "TRAC 4\nINFO 5\nWARN 6\nEROR 7\nCRIT 8\n");
}

TEST(Logger, WarnAndErrorReturnTheMessageEvenWhenNotWritten) {
  MemoryLogger m(Level::Critical);
  EXPECT_EQ(m.logger.Warn("bad %s", "x").What(), "bad x");
  EXPECT_EQ(m.logger.Error("worse %d", 2).What(), "worse 2");
  EXPECT_EQ(m.Drain(), "");
}

// A line outside parties can set off: the first call writes, those within the period are counted,
// and the first after it writes with their count, from any number of threads.
TEST(EveryPeriod, OneLineAPeriodWithTheCountHeldBack) {
  EveryPeriod hour(std::chrono::hours(1));
  EXPECT_TRUE(hour.Allow().write);
  std::vector<std::thread> callers;
  std::atomic<int> written{0};
  for (int t = 0; t < 4; t++)
    callers.emplace_back([&] {
      for (int i = 0; i < 1000; i++) written += hour.Allow().write;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(written.load(), 0);

  // A period long enough that a loaded machine does not end it between the calls.
  EveryPeriod brief(std::chrono::seconds(2));
  EXPECT_TRUE(brief.Allow().write);
  for (int i = 0; i < 5; i++) brief.Allow();
  std::this_thread::sleep_for(std::chrono::milliseconds(2050));
  const EveryPeriod::Turn next = brief.Allow();
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.heldBack, 5u);
  EXPECT_FALSE(brief.Allow().write);
}

TEST(Logger, SourceIsTheCallingRoutineAndLine) {
  PinnedZone zone;
  const TimePoint from = Now();
  auto out = std::make_shared<MemoryWriter>();
  Logger logger;
  logger.AddFilter("mem", Level::Info, std::make_shared<IOWriterLogger>(out, kFileFormat));
  int line = __LINE__ + 1;
  logger.Info("resolved %s", "host");
  logger.Close();
  EXPECT_EQ(Unstamped(out->data(), from),
            "[T] [INFO] (TestBody:" + std::to_string(line) + ") resolved host\n");
  EXPECT_TRUE(out->closed());
}

TEST(ConsoleLogWriter, ColoursEachLineByLevel) {
  const char* colours[] = {"",         "",         "\x1b[35m", "\x1b[36m",
                           "\x1b[32m", "\x1b[33m", "\x1b[31m", "\x1b[91;47m"};
  for (int i = 0; i < kLevels; i++) {
    Record r{static_cast<Level>(i), FixedTime(), "f()", 1, "m"};
    std::string coloured, plain;
    ConsoleLogWriter(kCtrlFormat, true).Format(r, coloured);
    ConsoleLogWriter(kCtrlFormat, false).Format(r, plain);
    std::string line = Lay(kCtrlFormat, r);
    EXPECT_EQ(plain, line);
    if (*colours[i] == '\0') {
      EXPECT_EQ(coloured, line) << i;
    } else {
      line.pop_back();
      EXPECT_EQ(coloured, colours[i] + line + "\x1b[0m\n") << i;
    }
  }
}

TEST(IOWriterLogger, FormatAndOutputCanBeReplaced) {
  auto first = std::make_shared<MemoryWriter>();
  auto second = std::make_shared<MemoryWriter>();
  IOWriterLogger w(first, "%L %M");
  Record r{Level::Error, FixedTime(), "f()", 1, "m"};
  w.LogWrite(r);
  w.SetFormat("<%M>");
  w.SetOutput(second);
  w.LogWrite(r);
  EXPECT_FALSE(w.Write("raw").operator bool());
  EXPECT_FALSE(w.Close().operator bool());
  EXPECT_EQ(first->data(), "EROR m\n");
  EXPECT_EQ(second->data(), "<m>\nraw");
  EXPECT_FALSE(first->closed());
  EXPECT_TRUE(second->closed());
}

}  // namespace
}  // namespace nk::log
