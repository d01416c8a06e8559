#pragma once
// A recording stand-in for a firewall tool (iptables, ipset): an executable in a temporary folder
// that appends its exact argument vector to a record and exits 0, or prints "fake: refused ..."
// and exits 1 (or a status given) when its arguments contain a refused text, or hangs when told to
// (for good, or until released).
// Told to, it passes each call on to the real tool, and fails one chosen call. A tool whose name
// ends in "-restore", and "ipset restore", read their standard input first, record it as one more
// argument after the others and pass it on.

#include <functional>
#include <string>
#include <vector>

namespace nk::testfw {

class FakeTool {
 public:
  // A sibling shares its folder and its record, so calls of both tools keep their order.
  explicit FakeTool(const std::string& name = "tool", const FakeTool* sibling = nullptr);
  ~FakeTool();
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;

  const std::string& Path() const { return path_; }
  // Every call so far, each as its argument vector (without the executable).
  std::vector<std::vector<std::string>> Calls() const;
  // Each call joined with blanks.
  std::vector<std::string> Lines() const;
  // The calls of this tool and its siblings, in order, each led by the tool's name.
  std::vector<std::vector<std::string>> AllCalls() const;
  std::vector<std::string> AllLines() const;
  void Clear();
  // Calls whose blank-joined arguments (with a blank before and after) contain any of the texts
  // fail from now on, with exit status `status`.
  void Refuse(const std::vector<std::string>& texts, int status = 1);
  void Hang(bool on);
  // Calls whose blank-joined arguments contain any of the texts are recorded, then wait until
  // Release before they go on.
  void Hold(const std::vector<std::string>& texts);
  void Release();
  // From now on, calls that are not refused run `real` with the same arguments.
  void PassTo(const std::string& real);
  // The n-th call from now on (counted across this tool and its siblings) fails with status 4
  // (iptables' "resource problem", which no check takes for an absent rule); 0 fails none.
  void FailCall(int n);

 private:
  std::string name_, dir_, path_;
  bool owner_ = false;
};

std::string Joined(const std::vector<std::string>& v);

// Polls f every 10 ms for up to 5 s: whether it became true.
bool Eventually(const std::function<bool()>& f);

}  // namespace nk::testfw
