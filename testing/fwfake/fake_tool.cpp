#include "testing/fwfake/fake_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nk::testfw {

// The stand-in itself is a test script; the agent never runs a shell. A call's record reaches the
// shared file in one write, so that calls made side by side do not interleave. The script knows
// its own path (`me`, written ahead of it), so that it keeps its record in its folder also when it
// is run from a path it is bound over.
static const char* kScript = R"SH(n=$(($# + 1)); in=
case "${me##*/} $1" in *-restore*|"ipset restore") in=$(cat); n=$((n + 1));; esac
{ printf '%s\0' "$n" "${me##*/}"; for a in "$@"; do printf '%s\0' "$a"; done
  [ "$n" -gt "$(($# + 1))" ] && printf '%s\0' "$in"; } > "$me.rec.$$"
cat "$me.rec.$$" >> "${me%/*}/calls"
if [ -e "$me.hang" ]; then exec sleep 1000; fi
if [ -s "$me.hold" ]; then
  all=" $* "
  while IFS= read -r p; do
    case "$all" in *"$p"*) while [ -s "$me.hold" ]; do sleep 0.01; done; break;; esac
  done < "$me.hold"
fi
d="${me%/*}"
if [ -s "$d/failat" ]; then
  n=$(( $(cat "$d/count" 2>/dev/null || echo 0) + 1 ))
  echo "$n" > "$d/count"
  if [ "$n" = "$(cat "$d/failat")" ]; then echo "fake: refused call $n"; exit 4; fi
fi
if [ -s "$me.refuse" ]; then
  all=" $* "
  while IFS= read -r p; do
    case "$all" in *"$p"*) echo "fake: refused"; exit "$(cat "$me.status" 2>/dev/null || echo 1)";; esac
  done < "$me.refuse"
fi
if [ -s "$me.real" ]; then
  case "${me##*/} $1" in *-restore*|"ipset restore") printf '%s\n' "$in" | exec "$(cat "$me.real")" "$@"; exit;; esac
  exec "$(cat "$me.real")" "$@"
fi
exit 0
)SH";

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& a : v) s += (s.empty() ? "" : " ") + a;
  return s;
}

bool Eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500 && !f(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return f();
}

FakeTool::FakeTool(const std::string& name, const FakeTool* sibling) : name_(name) {
  if (sibling) {
    dir_ = sibling->dir_;
  } else {
    char tmpl[] = "/tmp/nk-fwfake-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    owner_ = true;
  }
  path_ = dir_ + "/" + name;
  std::ofstream(path_) << "#!/bin/sh\nme='" << path_ << "'\n" << kScript;
  chmod(path_.c_str(), 0755);
}

FakeTool::~FakeTool() {
  if (!owner_) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::vector<std::string>> FakeTool::Calls() const {
  std::vector<std::vector<std::string>> mine;
  for (auto& c : AllCalls()) {
    if (!c.empty() && c[0] == name_) mine.emplace_back(c.begin() + 1, c.end());
  }
  return mine;
}

std::vector<std::vector<std::string>> FakeTool::AllCalls() const {
  std::ifstream in(dir_ + "/calls", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  std::vector<std::vector<std::string>> calls;
  size_t i = 0;
  auto next = [&](std::string& out) {
    size_t z = data.find('\0', i);
    if (z == std::string::npos) return false;
    out = data.substr(i, z - i);
    i = z + 1;
    return true;
  };
  std::string n;
  while (next(n)) {
    std::vector<std::string> call(std::stoul(n));
    for (auto& a : call) next(a);
    calls.push_back(std::move(call));
  }
  return calls;
}

std::vector<std::string> FakeTool::Lines() const {
  std::vector<std::string> out;
  for (const auto& c : Calls()) out.push_back(Joined(c));
  return out;
}

std::vector<std::string> FakeTool::AllLines() const {
  std::vector<std::string> out;
  for (const auto& c : AllCalls()) out.push_back(Joined(c));
  return out;
}

void FakeTool::Clear() {
  auto all = AllCalls();
  std::ofstream out(dir_ + "/calls", std::ios::binary | std::ios::trunc);
  for (const auto& c : all) {
    if (!c.empty() && c[0] == name_) continue;
    out << c.size() << '\0';
    for (const auto& a : c) out << a << '\0';
  }
}

void FakeTool::Refuse(const std::vector<std::string>& texts, int status) {
  std::ofstream(path_ + ".status") << status << "\n";
  std::ofstream out(path_ + ".refuse");
  for (const auto& t : texts) out << t << "\n";
}

void FakeTool::PassTo(const std::string& real) { std::ofstream(path_ + ".real") << real; }

void FakeTool::FailCall(int n) {
  std::filesystem::remove(dir_ + "/count");
  if (n > 0) {
    std::ofstream(dir_ + "/failat") << n << "\n";
  } else {
    std::filesystem::remove(dir_ + "/failat");
  }
}

void FakeTool::Hold(const std::vector<std::string>& texts) {
  std::ofstream out(path_ + ".hold.new");
  for (const auto& t : texts) out << t << "\n";
  out.close();
  std::filesystem::rename(path_ + ".hold.new", path_ + ".hold");
}

void FakeTool::Release() { std::filesystem::remove(path_ + ".hold"); }

void FakeTool::Hang(bool on) {
  if (on) {
    std::ofstream(path_ + ".hang") << "";
  } else {
    std::filesystem::remove(path_ + ".hang");
  }
}

}  // namespace nk::testfw
