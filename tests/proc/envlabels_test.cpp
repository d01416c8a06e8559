// Scheduler environment entries turned into labels, the bounded service-address lookup, and
// secrets kept out of labels and log lines.

#include "proc/envlabels.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log/log.h"
#include "tests/nodekeep/log_capture.h"
#include "tests/proc/fake_proc.h"

namespace nk::proc {
namespace {

// Lookups that answer at once are waited for this long, so a loaded machine that starts the lookup
// thread late does not drop their answer.
constexpr std::chrono::milliseconds kPatient{10000};

using Addrs = util::Result<std::vector<std::string>>;

// A lookup that records the names asked for and answers with fixed addresses or an error.
struct Recorder {
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  HostLookup Answer(std::vector<std::string> addrs, util::Error err = {}) {
    auto names = asked;
    auto mu = std::make_shared<std::mutex>();
    return [names, mu, addrs, err](const std::string& name) -> Addrs {
      std::lock_guard lk(*mu);
      names->push_back(name);
      return {addrs, err};
    };
  }
};

TEST(EnvLabelsTest, Conversion) {
  struct Case {
    const char* name;
    LabelMap before;
    std::vector<std::string> env;
    LabelMap want;
    std::vector<std::string> lookups;
  } cases[] = {
      {"marathon application",
       {},
       {"MARATHON_APP_ID=/shop/web", "MESOS_TASK_ID=t1", "MARATHON_DB_PASSWORD=hunter2",
        "HOME=/root"},
       {{"ENV:MARATHON_APP_ID", "/shop/web"},
        {"ENV:MESOS_TASK_ID", "t1"},
        {"ENV:MARATHON_DB_PASSWORD", "<REDACTED>"},
        {"com.sorvelops.servicename", "/shop/web"},
        {"com.sorvelops.app", "/shop/web"},
        {"com.sorvelops.serviceip", "10.0.0.7"}},
       {"shop/web.marathon.l4lb.thisdcos.directory"}},
      {"a label already present wins",
       {{"ENV:MESOS_TASK_ID", "from-label"}},
       {"MESOS_TASK_ID=from-env"},
       {{"ENV:MESOS_TASK_ID", "from-label"}},
       {}},
      {"entry without '=' and a value holding '='",
       {},
       {"MARATHON_X", "MESOS_Y=a=b"},
       {{"ENV:MARATHON_X", ""}, {"ENV:MESOS_Y", "a"}},
       {}},
      {"application label from the scheduler's own labels",
       {{"com.sorvelops.servicename", "old"}},
       {"MARATHON_APP_LABEL_COM_SORVELOPS_APP=cart", "MARATHON_APP_ID=shop"},
       {{"ENV:MARATHON_APP_LABEL_COM_SORVELOPS_APP", "cart"},
        {"ENV:MARATHON_APP_ID", "shop"},
        {"com.sorvelops.servicename", "shop"},
        {"com.sorvelops.app", "cart"},
        {"com.sorvelops.serviceip", "10.0.0.7"}},
       {"shop.marathon.l4lb.thisdcos.directory"}},
      {"application label from a container label",
       {{"com.sorvelops.app", "kept"}},
       {"MARATHON_APP_ID=/a"},
       {{"ENV:MARATHON_APP_ID", "/a"},
        {"com.sorvelops.servicename", "/a"},
        {"com.sorvelops.app", "kept"},
        {"com.sorvelops.serviceip", "10.0.0.7"}},
       {"a.marathon.l4lb.thisdcos.directory"}},
      {"empty application ID looks nothing up",
       {},
       {"MARATHON_APP_ID="},
       {{"ENV:MARATHON_APP_ID", ""}},
       {}},
      {"application ID kept from a label looks nothing up",
       {{"ENV:MARATHON_APP_ID", "/x"}},
       {"MARATHON_APP_ID=/y"},
       {{"ENV:MARATHON_APP_ID", "/x"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    LabelMap labels = c.before;
    ConvertEnvToLabels(labels, c.env, rec.Answer({"10.0.0.7"}), kPatient);
    EXPECT_EQ(labels, c.want);
    EXPECT_EQ(*rec.asked, c.lookups);
  }
}

TEST(EnvLabelsTest, LookupOutcomes) {
  Recorder rec;
  LabelMap two;
  fillMarathonLabels(two, "/svc", rec.Answer({"10.0.0.1", "fd00::1"}), kPatient);
  EXPECT_EQ(two.at("com.sorvelops.serviceip"), "10.0.0.1,fd00::1");

  LabelMap failed;
  fillMarathonLabels(failed, "/svc", rec.Answer({}, util::Error("no such host")), kPatient);
  EXPECT_FALSE(failed.count("com.sorvelops.serviceip"));
  EXPECT_EQ(failed.at("com.sorvelops.servicename"), "/svc");

  LabelMap none;
  fillMarathonLabels(none, "/svc", rec.Answer({}), kPatient);
  EXPECT_FALSE(none.count("com.sorvelops.serviceip"));
}

TEST(EnvLabelsTest, SlowLookupIsNotWaitedFor) {
  // The resolver answers only after the caller has given up; its late answer goes nowhere.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false, done = false;
  };
  auto gate = std::make_shared<Gate>();
  HostLookup slow = [gate](const std::string&) -> Addrs {
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->open; });
    gate->done = true;
    gate->cv.notify_all();
    return {{"10.9.9.9"}, {}};
  };
  LabelMap labels;
  fillMarathonLabels(labels, "/slow", slow);
  EXPECT_FALSE(labels.count("com.sorvelops.serviceip"));
  EXPECT_EQ(labels.at("com.sorvelops.app"), "/slow");

  std::unique_lock lk(gate->mu);
  gate->open = true;
  gate->cv.notify_all();
  gate->cv.wait(lk, [&] { return gate->done; });
  EXPECT_FALSE(labels.count("com.sorvelops.serviceip"));
}

// A resolver that hangs: callers of one name share its lookup, and no more than a few lookups
// (threads) are under way at once, however many processes are looked at.
TEST(EnvLabelsTest, HangingResolverHoldsFewThreads) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int started = 0, done = 0;
  };
  auto gate = std::make_shared<Gate>();
  HostLookup hang = [gate](const std::string&) -> Addrs {
    std::unique_lock lk(gate->mu);
    gate->started++;
    gate->cv.wait(lk, [&] { return gate->open; });
    gate->done++;
    gate->cv.notify_all();
    return {{"10.9.9.9"}, {}};
  };
  for (int i = 0; i < 5; i++) {
    LabelMap labels;
    fillMarathonLabels(labels, "/same", hang, std::chrono::milliseconds(10));
    EXPECT_FALSE(labels.count("com.sorvelops.serviceip"));
  }
  for (int i = 0; i < 20; i++) {
    LabelMap labels;
    fillMarathonLabels(labels, "/app" + std::to_string(i), hang, std::chrono::milliseconds(1));
  }
  std::unique_lock lk(gate->mu);
  gate->cv.wait_for(lk, std::chrono::seconds(2),
                    [&] { return gate->started == int(kMaxMarathonLookups); });
  EXPECT_LE(gate->started, int(kMaxMarathonLookups));  // 25 callers
  EXPECT_GE(gate->started, 2);
  gate->open = true;
  gate->cv.notify_all();
  gate->cv.wait(lk, [&] { return gate->done == gate->started; });
  lk.unlock();

  // Once the lookup has ended, the name is looked up afresh.
  Recorder rec;
  std::string got;
  for (int i = 0; i < 500 && got != "10.0.0.7"; i++) {
    LabelMap labels;
    fillMarathonLabels(labels, "/same", rec.Answer({"10.0.0.7"}), kPatient);
    got = labels.count("com.sorvelops.serviceip") ? labels.at("com.sorvelops.serviceip") : "";
    if (got != "10.0.0.7") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, "10.0.0.7");
}

TEST(EnvLabelsTest, SecretsStayOutOfLogs) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  LabelMap labels{{"ENV:MARATHON_DB_PASSWORD", "label-s3cret"}};
  ConvertEnvToLabels(labels, {"MARATHON_DB_PASSWORD=env-s3cret", "MESOS_PASSWORD=other-s3cret"},
                     Recorder().Answer({}));
  testing::OnFakeProc([&] {
    testing::FakeProc fake;
    Facts facts;
    ASSERT_FALSE(facts.Init());
    fake.Add(testing::FakeProcess{
        8, 1, "x", {"x"}, {"com_sorvelops_PASSWORD=proc-s3cret", "MARATHON_PASSWORD=m-s3cret"}, 0});
    auto [proc_labels, err] = facts.Labels("8");
    ASSERT_FALSE(err);
    EXPECT_EQ(proc_labels.at("com.sorvelops.PASSWORD"), "<REDACTED>");
    EXPECT_EQ(proc_labels.at("ENV:MARATHON_PASSWORD"), "<REDACTED>");
  });
  log::Close();  // the writer task writes what is queued before the capture ends
  nk::testing::StartupMainLog();
  std::string out = ::testing::internal::GetCapturedStdout();
  out += ::testing::internal::GetCapturedStderr();
  // The log lines were written (and captured), without the values.
  EXPECT_NE(out.find("keeping the label val"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(labels.at("ENV:MARATHON_DB_PASSWORD"), "label-s3cret");
  EXPECT_EQ(labels.at("ENV:MESOS_PASSWORD"), "<REDACTED>");
}

}  // namespace
}  // namespace nk::proc
