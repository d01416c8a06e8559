#include "nodekeep/l7stats/classify.h"

#include <array>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace nk::nodekeep::l7stats {
namespace {

using namespace std::chrono_literals;

struct queryCategory {
  const char* queryType;
  std::string pattern;
  bool resource;
};

const std::string kQuote = "['\"`]?";
const std::string kName = kQuote + "([\\w$_]+)" + kQuote;
const std::string kQuoted = "(?:['\"`].+['\"`])";
const std::string kVariable = "(@@(?:(?:[\\w$_.,]+)|" + kQuoted + "))";
const std::string kModifiers =
    "(?:LOW_PRIORITY\\s+)?(?:DELAYED\\s+)?(?:HIGH_PRIORITY\\s+)?(?:IGNORE\\s+)?";

// Row order decides ties at one position: the first row whose group matched wins.
const std::vector<queryCategory>& Categories() {
  static const std::vector<queryCategory> rows{
      {"SELECT", "SELECT\\s+.*\\s+FROM\\s+" + kName, true},
      {"SELECT", "SELECT\\s+" + kVariable, true},
      {"INSERT", "INSERT\\s+" + kModifiers + "INTO\\s+" + kName, true},
      {"REPLACE", "REPLACE\\s+INTO\\s+" + kName, true},
      {"UPDATE", "UPDATE\\s+" + kModifiers + kName, true},
      {"CALL", "CALL\\s+" + kName, true},
      {"EXECUTE", "EXECUTE\\s+" + kName, true},
      {"DELETE", "DELETE\\s+FROM\\s+" + kName, true},
      {"CREATE TABLE", "CREATE\\s+TABLE(?:\\s+IF\\s+NOT\\s+EXISTS)?\\s+" + kName, true},
      {"SELECT", "(SELECT)\\s+", false},
      {"DO", "(DO)\\s+", false},
      {"START TRANSACTION", "(START\\s+TRANSACTION)\\s*", false},
      {"BEGIN", "(BEGIN)\\s*", false},
      {"COMMIT", "(COMMIT)\\s*", false},
      {"ROLLBACK", "(ROLLBACK)\\s*", false},
      {"SET", "(SET)\\s+", false},
      {"SHOW", "(SHOW)\\s+", false},
  };
  return rows;
}
constexpr size_t kRows = 17;

std::string SQLExpression() {
  std::string e = "(?i)";
  for (const auto& c : Categories()) {
    if (e.size() > 4) e += '|';
    e += "(?:" + c.pattern + ")";
  }
  return e;
}

// Byte semantics: \s, \w and . are ASCII and every byte of the window is one character.
RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

std::string_view View(std::span<const uint8_t> p) {
  return {reinterpret_cast<const char*>(p.data()), p.size()};
}

// How much of an unclassified payload the "No match" line shows: it can hold header values.
constexpr size_t kLoggedPrefix = 16;

}  // namespace

Classifier::Classifier(bool disableLayer7, util::Clock& clock)
    : disabled_(disableLayer7),
      clock_(clock),
      http_(
          "((?:GET)|(?:POST)|(?:PUT)|(?:PATCH)|(?:DELETE)|(?:HEAD)|(?:CONNECT)|(?:OPTIONS)|"
          "(?:TRACE)) ([^\\t ?]+)",
          Latin1()),
      sql_(SQLExpression(), Latin1()),
      lastNoMatch_(clock.Mono()) {
  if (!http_.ok() || !sql_.ok() || sql_.NumberOfCapturingGroups() != int(kRows)) {
    // Fixed texts: only a broken build gets here.
    log::Critical("request classification expressions do not compile: %s %s", http_.error(),
                  sql_.error());
    log::Close();  // the line above reaches its file first
    std::abort();
  }
}

queryDescription Classifier::parseL7(common::L7ProtoType proto, std::span<const uint8_t> payload) {
  if (disabled_) return {};
  switch (proto) {
    case common::HTTP:
      return parseHTTP(payload);
    case common::MYSQL:
      return parseSQL(payload);
    default:
      return {};
  }
}

queryDescription Classifier::parseHTTP(std::span<const uint8_t> payload) {
  const std::string_view text = View(payload);
  std::array<re2::StringPiece, 3> m;
  if (http_.Match(text, 0, text.size(), RE2::UNANCHORED, m.data(), int(m.size()))) {
    return {std::string(m[1].data(), m[1].size()), std::string(m[2].data(), m[2].size())};
  }
  const util::Duration now = clock_.Mono();
  if (now - lastNoMatch_ > 1s) {
    // Neither the bytes nor their control characters reach the log: an escaped prefix and the
    // length.
    const std::string_view head = View(payload.first(std::min(payload.size(), kLoggedPrefix)));
    log::Error("No match for %q... (%d bytes)", head, payload.size());
    lastNoMatch_ = now;
  }
  return kOther;
}

queryDescription Classifier::parseSQL(std::span<const uint8_t> payload) {
  const std::string_view text = View(payload);
  std::array<re2::StringPiece, kRows + 1> m;
  if (!sql_.Match(text, 0, text.size(), RE2::UNANCHORED, m.data(), int(m.size()))) return kOther;
  for (size_t i = 0; i < kRows; i++) {
    const re2::StringPiece& g = m[i + 1];
    if (g.empty()) continue;
    const queryCategory& c = Categories()[i];
    return {c.queryType, c.resource ? std::string(g.data(), g.size()) : "-"};
  }
  return {};
}

}  // namespace nk::nodekeep::l7stats
