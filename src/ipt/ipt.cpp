#include "ipt/ipt.h"

#include "util/command.h"
#include "util/gofmt.h"

namespace nk::ipt {

util::Result<std::string> IPTBL::Do(const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back("-w");
  argv.insert(argv.end(), args.begin(), args.end());
  return util::RunCommand(kDefaultPath, argv, kDeadline);
}

util::Result<std::string> IPTBL::ListChain(const std::string& table,
                                           const std::string& chain) const {
  return Do({"-t", table, "-L", chain, "-n"});
}

util::Error IPTBL::CheckChain(const std::string& table, const std::string& chain) const {
  return ListChain(table, chain).err;
}

util::Error IPTBL::FlushChain(const std::string& table, const std::string& chain) const {
  if (auto err = CheckChain(table, chain)) return err;
  return Do({"-t", table, "-F", chain}).err;
}

util::Error IPTBL::DeleteChain(const std::string& table, const std::string& chain) const {
  if (auto err = FlushChain(table, chain)) return err;
  return Do({"-t", table, "-X", chain}).err;
}

util::Error IPTBL::CreateChain(const std::string& table, const std::string& chain) const {
  if (chain.empty()) return util::Error("empty chain name");
  if (table != "nat" && table != "raw" && table != "filter" && table != "mangle") {
    return util::Error(util::gofmt("Invalid table name: %s", table));
  }
  // The command's error already ends with what the tool printed ("exit status 1: iptables: ...").
  return Do({"-t", table, "-N", chain}).err;
}

util::Error IPTBL::RenameChain(const std::string& table, const std::string& from,
                               const std::string& to) const {
  return Do({"-t", table, "-E", from, to}).err;
}

std::unique_ptr<util::StartedCommand> IPTBL::StartRestore() const {
  return std::make_unique<util::StartedCommand>(std::string(kDefaultPath) + "-restore",
                                                std::vector<std::string>{"-w", "--noflush"},
                                                kDeadline);
}

}  // namespace nk::ipt
