#include "ct/ipsetmap.h"

#include <fmt/format.h>

#include "log/log.h"
#include "util/command.h"
#include "util/gofmt.h"
#include "util/select.h"

namespace nk::ct {

namespace {
// "a.b.c.d:port" of an IPv4 address.
std::string Key(const conntrack::IP& ip, uint16_t port) {
  char buf[sizeof "255.255.255.255:65535"];
  auto* end = fmt::format_to(buf, "{}.{}.{}.{}:{}", ip.b[0], ip.b[1], ip.b[2], ip.b[3], port);
  return std::string(buf, end);
}

bool ToDst(const conntrack::Conn& c, const std::string& origDst) {
  return origDst.empty() || Key(c.OrigDst, c.OrigDstPort) == origDst;
}
}  // namespace

util::Error ipsetDel(const ipset::IPSet& tool, const std::string& set, const std::string& entry) {
  if (set.empty() || entry.empty()) return util::Error("nil arg");
  auto [out, err] = tool.DoTimeout(ipset::kDeadline, {"del", set, entry});
  if (err) {
    log::Error("PROXY ipset del %s %s failed: output=%s\nerr=%s\n", set, entry, out,
               util::WithoutOutput(err, out));
    return err;
  }
  log::Info("PROXY Removed ipset %s %s", set, entry);
  return {};
}

IPSetMap::IPSetMap(util::Clock& clock, ipset::IPSet ipset)
    : clock_(clock), ipset_(std::move(ipset)) {}

void IPSetMap::Initialize() {
  std::unique_lock lk(mu_);
  data_ = Data{};
}

void IPSetMap::Add(const conntrack::Conn& c) {
  log::Debug("IPSetMap Add %v", c);
  if (!c.Src.IsV4() || !c.OrigSrc.IsV4()) return;
  std::string replySrc = Key(c.Src, c.SrcPort), replyDst = Key(c.Dst, c.DstPort),
              origSrc = Key(c.OrigSrc, c.OrigSrcPort);
  std::unique_lock lk(mu_);
  if (c.TCPState == "ESTABLISHED") {
    data_.conns[origSrc] = c;
    if (auto it = notify_.find(origSrc); it != notify_.end() && ToDst(c, it->second.origDst)) {
      it->second.ch->try_send(c);  // room for exactly this one record
      notify_.erase(it);
    }
  }
  data_.replyDests[replySrc].insert(replyDst);
  data_.deletedReplySources.erase(replySrc);
}

void IPSetMap::Del(const conntrack::Conn& c) {
  log::Debug("IPSetMap Del %v", c);
  if (!c.Src.IsV4() || !c.OrigSrc.IsV4()) return;
  std::string replySrc = Key(c.Src, c.SrcPort), replyDst = Key(c.Dst, c.DstPort),
              origSrc = Key(c.OrigSrc, c.OrigSrcPort);
  auto now = clock_.Now();
  std::unique_lock lk(mu_);
  // A reused source port may already carry a newer flow to another destination: only this flow's
  // record goes.
  if (auto c0 = data_.conns.find(origSrc);
      c0 != data_.conns.end() && ToDst(c0->second, Key(c.OrigDst, c.OrigDstPort)))
    data_.conns.erase(c0);
  auto it = data_.replyDests.find(replySrc);
  if (it == data_.replyDests.end()) return;
  it->second.erase(replyDst);
  if (it->second.empty()) {
    data_.replyDests.erase(it);
    data_.deletedReplySources[replySrc] = now;
  }
}

void IPSetMap::SweepWaitersLocked(util::Clock::Time now) {
  while (!order_.empty() && now - order_.front().first > kWaiterBound) {
    auto it = notify_.find(order_.front().second);
    if (it != notify_.end() && it->second.since == order_.front().first) notify_.erase(it);
    order_.pop_front();
  }
}

IPSetMap::ConnChan IPSetMap::Conn(const std::string& origSrc, const std::string& origDst) {
  auto ch = util::MakeChan<conntrack::Conn>(1);
  auto now = clock_.Now();
  std::unique_lock lk(mu_);
  SweepWaitersLocked(now);
  if (auto it = data_.conns.find(origSrc); it != data_.conns.end() && ToDst(it->second, origDst)) {
    ch->try_send(it->second);
    return ch;
  }
  notify_[origSrc] = Waiter{ch, now, origDst};
  order_.emplace_back(now, origSrc);
  return ch;
}

void IPSetMap::Forget(const std::string& origSrc, const ConnChan& ch) {
  std::unique_lock lk(mu_);
  auto it = notify_.find(origSrc);
  if (it != notify_.end() && it->second.ch == ch) notify_.erase(it);
}

std::optional<conntrack::Conn> IPSetMap::Await(const std::string& origSrc, util::Duration wait,
                                               const std::string& origDst) {
  auto ch = Conn(origSrc, origDst);
  std::optional<conntrack::Conn> got;
  util::Select(util::Recv(ch,
                          [&](conntrack::Conn c, bool ok) {
                            if (ok) got = std::move(c);
                          }),
               util::Timeout(wait));
  if (!got) Forget(origSrc, ch);
  return got;
}

void IPSetMap::GCIPSet(bool doDelete) {
  auto now = clock_.Now();
  std::vector<std::string> released;
  {
    std::shared_lock lk(mu_);
    for (const auto& [src, at] : data_.deletedReplySources) {
      if (now - at > kReleasedGrace) released.push_back(src);
    }
  }
  if (!doDelete) return;
  for (const auto& src : released) {
    {
      // It may have come back into use, or been released again since the pass looked.
      std::unique_lock lk(mu_);
      auto it = data_.deletedReplySources.find(src);
      if (it == data_.deletedReplySources.end() || !(now - it->second > kReleasedGrace)) continue;
      data_.deletedReplySources.erase(it);
    }
    ipsetDel(ipset_, kReturnSet, ipset::IPPortToEntry(src));
  }
}

size_t IPSetMap::WaitersForTest() {
  std::shared_lock lk(mu_);
  return notify_.size();
}

}  // namespace nk::ct
