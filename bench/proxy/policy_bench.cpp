// Policy evaluation on one core: the L7 rule check of one request against 100 rules (one rule set
// of 100 entries, and 100 rule sets of one entry, the allowing one last), the decision at accept
// under a policy of 100 access entries (the client's role in the last), and the poller's cost per
// connection when nothing changed, from which its load at 100,000 connections polled every 8 s
// follows (goal: at least 1 M decisions/s).
//
//   build/release/bench/proxy/bench_policy

#include <benchmark/benchmark.h>

#include "log/log.h"
#include "proxy/policy.h"
#include "proxy/serverstore.h"
#include "util/gofmt.h"

namespace nk::proxy {
namespace {

constexpr int kRules = 100;

class Attached final : public AttachPolicyMapInfo {
 public:
  PolicyList Policies(const std::string& sid) const override {
    auto it = m.find(sid);
    return it == m.end() ? PolicyList{} : it->second;
  }
  std::map<std::string, PolicyList> m;
};

std::shared_ptr<QVNConn> Conn(const QvnConnHelpers& h, int i = 0) {
  auto c = std::make_shared<QVNConn>(util::gofmt("cid-%d", i), h, ConnMode::SERVER_MODE,
                                     "10.1.0.7:5000", "10.0.0.1:443");
  c->ServiceID = util::gofmt("svc-%d", i % 1000);
  return c;
}

void BM_ServerRuleCheckOneSet(benchmark::State& st) {
  RuleSet rs;
  for (int i = 0; i < kRules; i++)
    rs.L7Access.push_back({{util::gofmt("/api/v%d/*", i)}, {"READ"}, {}});
  auto c = Conn({});
  l7parsers::QueryRequestInfo q;
  q.QueryCRUDType = {"READ"};
  q.QueryResources = {util::gofmt("/api/v%d/orders/17", kRules - 1)};
  const RuleSets sets{rs};
  for (auto _ : st) benchmark::DoNotOptimize(ServerRuleCheck(*c, sets, &q));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ServerRuleCheckOneSet);

void BM_ServerRuleCheckManySets(benchmark::State& st) {
  RuleSets sets;
  for (int i = 0; i < kRules; i++) {
    RuleSet rs;
    rs.L7Access.push_back({{util::gofmt("/api/v%d/*", i), "!*/secret"}, {"READ"}, {}});
    sets.push_back(std::move(rs));
  }
  auto c = Conn({});
  l7parsers::QueryRequestInfo q;
  q.QueryCRUDType = {"READ"};
  q.QueryResources = {util::gofmt("/api/v%d/orders/17", kRules - 1)};
  for (auto _ : st) benchmark::DoNotOptimize(ServerRuleCheck(*c, sets, &q));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ServerRuleCheckManySets);

void BM_PolicyCheck(benchmark::State& st) {
  std::string json = R"({"metadata":{"name":"p"},"spec":{"options":{"l7_protocol":"http"},"access":[)";
  for (int i = 0; i < kRules; i++)
    json += util::gofmt(R"(%s{"roles":["role-%d"],"rules":{"l7_access":[{"resources":["*"],"actions":["*"]}]}})",
                        i ? "," : "", i);
  json += "]}}";
  auto c = Conn({});
  c->SetPolicyID("pol");
  c->SetPolicyObj(DecodePolicy(json).value);
  c->SetPolicyEnabled(true);
  c->SetClientRoleMap({"reader", util::gofmt("role-%d", kRules - 1)});
  for (auto _ : st) {
    auto d = PolicyCheck(*c);
    if (!d.authorized) st.SkipWithError("refused");
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PolicyCheck);

// One poll of each of 100,000 connections (1,000 services) with nothing changed.
void BM_PolicyPoller(benchmark::State& st) {
  auto policies = std::make_shared<DecodedPolicyMap>();
  Attached ap;
  for (int s = 0; s < 1000; s++) {
    const std::string pid = util::gofmt("p-%d", s);
    policies->Insert(pid, DecodePolicy(R"({"spec":{}})").value, 1);
    ap.m[util::gofmt("svc-%d", s)] = {{pid}, {1}, {true}};
  }
  QvnConnHelpers h;
  h.policies = policies;
  std::vector<std::shared_ptr<QVNConn>> conns;
  for (int i = 0; i < 100000; i++) {
    conns.push_back(Conn(h, i));
    PolicyPoller(*conns.back(), ap);  // the first poll takes the policy
  }
  size_t i = 0;
  for (auto _ : st) {
    if (PolicyPoller(*conns[i], ap)) st.SkipWithError("changed");
    i = (i + 1) % conns.size();
  }
  st.SetItemsProcessed(st.iterations());
  // 100,000 connections every 8 s: 12,500 polls/s; the share of one core they take.
  st.counters["core_share_at_100k"] = benchmark::Counter(
      st.iterations() / 12500.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PolicyPoller);

}  // namespace
}  // namespace nk::proxy

// Decisions log at info level; the bench measures the evaluation, so the console destination is
// taken away (a disabled level costs a comparison).
int main(int argc, char** argv) {
  nk::log::Main().RemoveFilter("stdout");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
