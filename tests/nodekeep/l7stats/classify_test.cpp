// Request classification: HTTP request lines and the SQL categories, leftmost-first ties, the
// switches and the "No match" line's rate and content.

#include "nodekeep/l7stats/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/nodekeep/l7stats/captures.h"
#include "tests/nodekeep/log_capture.h"

namespace nk::nodekeep::l7stats {
namespace {

using namespace std::chrono_literals;

// The kernel's fixed 128-byte window: the text, then zeros.
std::vector<uint8_t> Window(std::string_view text) {
  std::vector<uint8_t> w(128, 0);
  std::copy_n(text.begin(), std::min<size_t>(text.size(), 128), w.begin());
  return w;
}

// A MySQL COM_QUERY packet: 3-byte length, sequence 0, command 3, the statement.
std::vector<uint8_t> ComQuery(std::string_view sql) {
  const size_t n = sql.size() + 1;
  std::string p{char(n & 0xff), char(n >> 8 & 0xff), char(n >> 16), '\0', '\3'};
  return Window(p + std::string(sql));
}

struct ClassifyFixture {
  util::VirtualClock clock;
  Classifier c{false, clock};
};

TEST(Classify, HttpRequestLines) {
  struct Case {
    std::string payload;
    queryDescription want;
  };
  const Case cases[] = {
      {"GET /index.html?x=1 HTTP/1.1\r\nHost: a\r\n", {"GET", "/index.html"}},
      {"POST /api/v1/items HTTP/1.1\r\n", {"POST", "/api/v1/items"}},
      {"DELETE /a\tb HTTP/1.1", {"DELETE", "/a"}},
      {"OPTIONS * HTTP/1.1", {"OPTIONS", "*"}},
      {"CONNECT host:443 HTTP/1.1", {"CONNECT", "host:443"}},
      {"PATCH /p HTTP/1.1", {"PATCH", "/p"}},
      {"HEAD / HTTP/1.0", {"HEAD", "/"}},
      {"PUT /x HTTP/1.1", {"PUT", "/x"}},
      {"TRACE /t HTTP/1.1", {"TRACE", "/t"}},
      // Not anchored: bytes before the request line are skipped.
      {"\x16garbage POST /api HTTP/1.1", {"POST", "/api"}},
      // The path runs to the end of the window when nothing ends it.
      {"GET /" + std::string(200, 'a'), {"GET", "/" + std::string(123, 'a')}},
      // Case-sensitive, and a response line is no request.
      {"get /x HTTP/1.1", kOther},
      {"HTTP/1.1 200 OK\r\n", kOther},
      {"GET  /two-blanks", kOther},
      {"GET ?q", kOther},
  };
  ClassifyFixture f;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.payload);
    EXPECT_EQ(f.c.parseL7(common::HTTP, Window(tc.payload)), tc.want);
  }
}

TEST(Classify, SqlCategoriesInAnyCase) {
  struct Case {
    std::string sql;
    queryDescription want;
  };
  const Case cases[] = {
      {"SELECT name FROM users WHERE id=1", {"SELECT", "users"}},
      {"SELECT a FROM t1 WHERE x IN (SELECT b FROM t2)", {"SELECT", "t2"}},
      {"SELECT a,\nb FROM t1", {"SELECT", "-"}},
      {"SELECT " + std::string(120, 'x') + " FROM far", {"SELECT", "-"}},
      {"select @@version_comment limit 1", {"SELECT", "@@version_comment"}},
      {"SELECT @@session.tx_isolation, @@x", {"SELECT", "@@session.tx_isolation,"}},
      {"SELECT @@'quoted name'", {"SELECT", "@@'quoted name'"}},
      {"SELECT 1", {"SELECT", "-"}},
      {"insert ignore into t1 values (1)", {"INSERT", "t1"}},
      {"INSERT LOW_PRIORITY DELAYED HIGH_PRIORITY IGNORE INTO `t$2` VALUES (1)", {"INSERT", "t$2"}},
      {"RePlAcE InTo \"r\" VALUES (1)", {"REPLACE", "r"}},
      {"UPDATE low_priority t SET a=1", {"UPDATE", "t"}},
      {"update ignore u set a=1", {"UPDATE", "u"}},
      {"call proc1()", {"CALL", "proc1"}},
      {"Execute stmt1 USING @a", {"EXECUTE", "stmt1"}},
      {"DELETE FROM logs", {"DELETE", "logs"}},
      {"create table if not exists `x` (a int)", {"CREATE TABLE", "x"}},
      {"CREATE TABLE y (a int)", {"CREATE TABLE", "y"}},
      {"do sleep(1)", {"DO", "-"}},
      {"START  TRANSACTION", {"START TRANSACTION", "-"}},
      {"begin", {"BEGIN", "-"}},
      {"Commit", {"COMMIT", "-"}},
      {"ROLLBACK", {"ROLLBACK", "-"}},
      {"SET autocommit=0", {"SET", "-"}},
      {"show databases", {"SHOW", "-"}},
      {"ping", kOther},
      {"UNLOCK TABLES", kOther},
  };
  ClassifyFixture f;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    EXPECT_EQ(f.c.parseL7(common::MYSQL, ComQuery(tc.sql)), tc.want);
  }
}

// At one position the first row that matches wins; an earlier position beats a better row.
TEST(Classify, LeftmostFirstTies) {
  struct Case {
    std::string sql;
    queryDescription want;
  };
  const Case cases[] = {
      // Rows 0, 1 and 9 all match at the SELECT: row 0 is first.
      {"SELECT @@a FROM t", {"SELECT", "t"}},
      // Row 1 before row 9.
      {"SELECT @@a", {"SELECT", "@@a"}},
      // The SET of an UPDATE is later than the UPDATE.
      {"UPDATE t SET a=1", {"UPDATE", "t"}},
      // An earlier SET wins over a later full SELECT.
      {"SET @a = (SELECT b FROM t)", {"SET", "-"}},
      // BEGIN needs no blank after it, so it matches inside a word ahead of a later row.
      {"xBEGINx; DELETE FROM t", {"BEGIN", "-"}},
  };
  ClassifyFixture f;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    EXPECT_EQ(f.c.parseSQL(ComQuery(tc.sql)), tc.want);
  }
}

// What real clients sent, as the kernel reports it.
TEST(Classify, CapturedCurlAndMariadbRequests) {
  const std::vector<queryDescription> want{
      {"GET", "/index.html"},
      {"POST", "/api/v1/items"},
      {"DELETE", "/api/v1/items/42"},
      {"HEAD", "/"},
      {"SELECT", "users"},
      {"INSERT", "t1"},
      {"UPDATE", "t"},
      {"CREATE TABLE", "x"},
      {"DELETE", "logs"},
      {"CALL", "proc1"},
      {"BEGIN", "-"},
      {"COMMIT", "-"},
      {"SET", "-"},
      kOther,
  };
  const auto caps = testing::LoadCaptures();
  ASSERT_EQ(caps.size(), want.size());
  ClassifyFixture f;
  for (size_t i = 0; i < caps.size(); i++)
    EXPECT_EQ(f.c.parseL7(caps[i].proto, caps[i].window), want[i]) << i;
}

TEST(Classify, SwitchedOffAndOtherProtocolsGiveNothing) {
  util::VirtualClock clock;
  Classifier off(true, clock);
  Classifier on(false, clock);
  const auto http = Window("GET / HTTP/1.1");
  const auto sql = ComQuery("SELECT a FROM t");
  EXPECT_EQ(off.parseL7(common::HTTP, http), queryDescription{});
  EXPECT_EQ(off.parseL7(common::MYSQL, sql), queryDescription{});
  for (auto p :
       {common::DUMMY_L7_PROTO, common::UNKNOWN_L7_PROTO, common::TLS, common::MAX_SIZE_L7_PROTO}) {
    EXPECT_EQ(on.parseL7(p, http), queryDescription{}) << int(p);
  }
}

// At most one line a second, none in the first second; the line shows an escaped prefix and the
// length, never the payload's header values or raw control characters.
TEST(Classify, NoMatchLineIsRateLimitedAndHidesThePayload) {
  nk::testing::LogCapture logs;
  ClassifyFixture f;
  const auto secret = Window("x-token: SECRET-VALUE\r\nCookie: sid=abc\n2024/01/01 FORGED LINE");
  EXPECT_EQ(f.c.parseHTTP(secret), kOther);
  f.clock.Advance(1s);
  EXPECT_EQ(f.c.parseHTTP(secret), kOther);  // exactly 1 s: not yet
  EXPECT_EQ(logs.Count("No match for"), 0);
  f.clock.Advance(1ms);
  f.c.parseHTTP(secret);
  f.c.parseHTTP(secret);
  f.clock.Advance(500ms);
  f.c.parseHTTP(secret);
  const std::string text = logs.Sync();
  EXPECT_EQ(logs.Count("No match for"), 1);
  EXPECT_NE(text.find(R"(No match for "x-token: SECRET-"... (128 bytes))"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("abc"), std::string::npos);
  EXPECT_EQ(text.find("FORGED"), std::string::npos);
  f.clock.Advance(1001ms);
  f.c.parseHTTP(Window("\r\n\x1b[2J"));
  const std::string after = logs.Sync();
  EXPECT_EQ(logs.Count("No match for"), 2);
  EXPECT_NE(after.find(R"("\r\n\x1b[2J\x00\x00)"), std::string::npos) << after;
  // SQL never logs.
  f.clock.Advance(2s);
  f.c.parseSQL(ComQuery("ping"));
  EXPECT_EQ(logs.Count("No match for"), 2);
}

}  // namespace
}  // namespace nk::nodekeep::l7stats
