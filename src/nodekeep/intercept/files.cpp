#include "nodekeep/intercept/files.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "util/gofmt.h"

namespace nk::nodekeep::intercept {
namespace {

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A decimal port of a range: the parser's own error, or "port %d out of range" above 65535.
util::Result<unsigned long> RangePort(const std::string& s) {
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size()) {
    return {0, util::Error(util::gofmt("invalid port number %q", s))};
  }
  if (ec == std::errc::result_out_of_range || v > 65535) {
    return {0, util::Error(ec == std::errc() ? util::gofmt("port %d out of range", v)
                                             : util::gofmt("port %s out of range", s))};
  }
  return {v, {}};
}

}  // namespace

std::vector<std::string> FileContents(const std::string& text) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b <= text.size()) {
    size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(b, e - b);
    line = line.substr(0, line.find('#'));
    size_t first = line.find_first_not_of(" \t\r\v\f");
    if (first != std::string::npos) {
      out.push_back(line.substr(first, line.find_last_not_of(" \t\r\v\f") - first + 1));
    }
    b = e + 1;
  }
  return out;
}

FileText ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int e = errno;
    return {"", util::Error("open " + path + ": " + strerror(e)), e == ENOENT};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return {"", util::Error("read " + path + ": " + strerror(errno)), false};
  return {ss.str(), {}, false};
}

util::Result<std::vector<std::string>> ParseCIDRPorts(const std::string& line) {
  const auto w = Words(line);
  if (w.empty()) return {{}, util::Error("empty cidr")};
  if (w.size() == 1) return {{line}, {}};
  if (w.size() != 3) return {{}, util::Error(util::gofmt("can't parse %s", line))};
  if (w[1] != "--dport" && w[1] != "--destination-port") {
    return {{}, util::Error(util::gofmt("expected --dport but got %s instead", w[1]))};
  }
  const std::string& x = w[0];
  const std::string& ports = w[2];
  const size_t colon = ports.find(':');
  if (colon == std::string::npos) return {{x + ":" + ports}, {}};
  if (ports.find(':', colon + 1) != std::string::npos) {
    return {{}, util::Error(util::gofmt("invalid port spec %s", ports))};
  }
  auto lo = RangePort(ports.substr(0, colon));
  if (lo.err) return {{}, lo.err};
  auto hi = RangePort(ports.substr(colon + 1));
  if (hi.err) return {{}, hi.err};
  if (hi.value < lo.value) {
    return {{}, util::Error(util::gofmt("port range %s should go from low to high", ports))};
  }
  std::vector<std::string> out;
  for (unsigned long p = lo.value; p <= hi.value; p++) out.push_back(x + ":" + std::to_string(p));
  return {std::move(out), {}};
}

std::vector<std::string> NormalizeCIDRs(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    auto [entries, err] = ParseCIDRPorts(line);
    if (err) {
      log::Error("%s", err.What());
      continue;
    }
    out.insert(out.end(), entries.begin(), entries.end());
  }
  return out;
}

}  // namespace nk::nodekeep::intercept
