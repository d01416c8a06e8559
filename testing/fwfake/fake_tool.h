#pragma once
// A recording stand-in for a firewall tool (iptables, ipset): an executable in a temporary folder
// that appends its exact argument vector to a record and exits 0, or prints "fake: refused ..."
// and exits 1 when its arguments contain a refused text, or hangs when told to.

#include <string>
#include <vector>

namespace nk::testfw {

class FakeTool {
 public:
  explicit FakeTool(const std::string& name = "tool");
  ~FakeTool();
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;

  const std::string& Path() const { return path_; }
  // Every call so far, each as its argument vector (without the executable).
  std::vector<std::vector<std::string>> Calls() const;
  // Each call joined with blanks.
  std::vector<std::string> Lines() const;
  void Clear();
  // Calls whose blank-joined arguments (with a blank before and after) contain any of the texts
  // fail from now on.
  void Refuse(const std::vector<std::string>& texts);
  void Hang(bool on);

 private:
  std::string dir_, path_;
};

std::string Joined(const std::vector<std::string>& v);

}  // namespace nk::testfw
