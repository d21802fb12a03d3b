/*
 * Drives MyService::Execute with a scripted queue of change requests and checks the exact sequence
 * of status reports it sends back. It also checks when its worker starts and when its stop
 * callback runs. Execute wires both callbacks to record how many reports had been made at the
 * moment they are called, which fixes their order relative to the reports. ScriptedQueues records
 * how many reports precede each Receive, so a test can prove an answer went out before the next
 * request was taken. The last test checks that CrashGuard hands each escaping exception's text to
 * its handler.
 */
#include "winservice/handler.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace stelvik {
namespace {

using namespace platform::svc;
using platform::ChangeRequest;
using platform::ServiceStatus;

// A scripted dispatcher: hands out the requests in order and records every
// report. A script that runs dry ends the handler's wait with a stop, so a
// faulty handler cannot hang the test; such a stop is flagged.
class ScriptedQueues : public platform::ServiceQueues {
 public:
  explicit ScriptedQueues(std::deque<ChangeRequest> script)
      : script_(std::move(script)) {}

  ChangeRequest Receive() override {
    // Taken before the early return, so a dry run still records the count at which the handler
    // asked again.
    reportsBefore.push_back(reports.size());
    // Every test asserts ranDry is false, so a passing run must end on a scripted stop or
    // shutdown, never on this one.
    if (script_.empty()) {
      ranDry = true;
      return {.cmd = kControlStop};
    }
    ChangeRequest r = script_.front();
    script_.pop_front();
    return r;
  }
  void Report(const ServiceStatus& status) override {
    reports.push_back(status);
  }

  std::vector<ServiceStatus> reports;
  std::vector<size_t> reportsBefore;  // reports made before each Receive
  bool ranDry = false;

 private:
  std::deque<ChangeRequest> script_;
};

// The reports a clean run must make, in this order; the running one also lists the accepted
// controls, so a running report without kAcceptStop | kAcceptShutdown does not match.
const ServiceStatus kStartPendingReport{.state = kStartPending};
const ServiceStatus kRunningReport{.state = kRunning,
                                   .accepts = kAcceptStop | kAcceptShutdown};
const ServiceStatus kStopPendingReport{.state = kStopPending};

// The outcome of one Execute: the service's exit, the queues with their records, and counters the
// two callbacks fill, each paired with the report count seen at that call.
struct HandlerRun {
  platform::ServiceExit exit;
  ScriptedQueues queues;
  int workersStarted = 0;
  size_t reportsAtWorkerStart = 0;
  int stoppingCalls = 0;
  size_t reportsAtStopping = 0;
};

HandlerRun Execute(std::deque<ChangeRequest> script) {
  // exit starts default and is overwritten by Execute's result; the queues live inside run so the
  // callbacks and the checks read the same records.
  HandlerRun run{{}, ScriptedQueues(std::move(script))};
  // Both callbacks capture run by reference and are only called inside service.Execute, while run
  // is still this local.
  const MyService service{[&run]() -> Status {
                            ++run.workersStarted;
                            run.reportsAtWorkerStart =
                                run.queues.reports.size();
                            return {};
                          },
                          [&run] {
                            ++run.stoppingCalls;
                            run.reportsAtStopping = run.queues.reports.size();
                          }};
  run.exit = service.Execute({"ignored"}, run.queues);
  return run;
}

TEST(ServiceHandlerTest, StartsAfterTwoReportsAndStopsWithStopPending) {
  for (uint32_t control : {kControlStop, kControlShutdown}) {
    HandlerRun run =
        Execute({{.cmd = control, .currentStatus = kRunningReport}});
    EXPECT_FALSE(run.queues.ranDry);
    EXPECT_EQ(run.queues.reports,
              (std::vector<ServiceStatus>{kStartPendingReport, kRunningReport,
                                          kStopPendingReport}))
        << "control " << control;
    EXPECT_EQ(run.workersStarted, 1);
    // 2 means the worker starts only after both StartPending and Running were reported, never
    // before.
    EXPECT_EQ(run.reportsAtWorkerStart, 2u);
    // The stop is told once, after the manager has heard of it.
    EXPECT_EQ(run.stoppingCalls, 1);
    EXPECT_EQ(run.reportsAtStopping, 3u);
    EXPECT_FALSE(run.exit.serviceSpecific);
    EXPECT_EQ(run.exit.exitCode, 0u);
  }
}

TEST(ServiceHandlerTest, InterrogateGetsExactlyTheCarriedStatusOthersNothing) {
  // A carried status unlike anything the handler reports itself, so an
  // answer can only be the carried one.
  const ServiceStatus carried{.state = 7,
                              .accepts = 0x80,
                              .win32ExitCode = 5,
                              .serviceExitCode = 6,
                              .checkPoint = 8,
                              .waitHint = 9};
  struct Case {
    uint32_t control;
    std::vector<ServiceStatus> answers;
  };
  // Pause, continue, a user-defined code and an out-of-range code must each produce no report and
  // must not count as a stop.
  const Case cases[] = {
      {kControlInterrogate, {carried}},
      {kControlPause, {}},
      {3 /* continue */, {}},
      {128 /* user-defined */, {}},
      {0xFFFF, {}},
  };
  for (const Case& c : cases) {
    HandlerRun run =
        Execute({{.cmd = c.control, .currentStatus = carried},
                 {.cmd = kControlStop, .currentStatus = kRunningReport}});
    EXPECT_FALSE(run.queues.ranDry);
    std::vector<ServiceStatus> want{kStartPendingReport, kRunningReport};
    want.insert(want.end(), c.answers.begin(), c.answers.end());
    want.push_back(kStopPendingReport);
    EXPECT_EQ(run.queues.reports, want) << "control " << c.control;
    // The answer comes before the next request is taken.
    EXPECT_EQ(run.queues.reportsBefore,
              (std::vector<size_t>{2, 2 + c.answers.size()}));
    // Only the stop is a stop.
    EXPECT_EQ(run.stoppingCalls, 1);
    // Equal to the total, so the stop callback ran after every report, including StopPending.
    EXPECT_EQ(run.reportsAtStopping, run.queues.reports.size());
  }
}

// Each Interrogate is answered with its own carried status, in order, even one that says
// StopPending; only the shutdown ends the run.
TEST(ServiceHandlerTest, RepeatedInterrogationsAreEachAnsweredOnce) {
  const ServiceStatus a{.state = kRunning, .accepts = 5};
  const ServiceStatus b{.state = kStopPending};
  HandlerRun run = Execute({{.cmd = kControlInterrogate, .currentStatus = a},
                            {.cmd = kControlInterrogate, .currentStatus = b},
                            {.cmd = kControlShutdown}});
  EXPECT_EQ(run.queues.reports,
            (std::vector<ServiceStatus>{kStartPendingReport, kRunningReport, a,
                                        b, kStopPendingReport}));
}

TEST(ServiceHandlerTest, AWorkerThatCannotStartStopsTheServiceWithAnError) {
  ScriptedQueues queues({});
  int stoppingCalls = 0;
  const MyService service{[]() -> Status { return Fail("no thread"); },
                          [&stoppingCalls] { ++stoppingCalls; }};
  const platform::ServiceExit exit = service.Execute({}, queues);
  EXPECT_TRUE(exit.serviceSpecific);
  EXPECT_NE(exit.exitCode, 0u);
  EXPECT_EQ(queues.reports,
            (std::vector<ServiceStatus>{kStartPendingReport, kRunningReport,
                                        kStopPendingReport}));
  // Empty: with the worker failed, the handler reports the stop and returns without ever taking a
  // request.
  EXPECT_TRUE(queues.reportsBefore.empty());
  // It never ran: no stop to tell of.
  EXPECT_EQ(stoppingCalls, 0);
}

// No exception means no call; a std::exception passes its what() text; anything else passes a
// fixed text.
TEST(CrashGuardTest, AnEscapingFaultReachesTheHandlerWithItsText) {
  struct Case {
    std::function<void()> work;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {[] {}, {}},
      {[] { throw std::runtime_error("boom"); }, {"boom"}},
      {[] { (void)std::vector<int>{}.at(3); }, {""}},  // text checked below
      {[] { throw 42; }, {"unknown exception"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    CrashGuard(c.work,
               [&seen](const std::string& fault) { seen.push_back(fault); });
    ASSERT_EQ(seen.size(), c.faults.size());
    // An empty expected text marks the out_of_range case, whose message comes from the standard
    // library and is only required to be non-empty.
    if (!seen.empty() && c.faults[0].empty()) {
      EXPECT_FALSE(seen[0].empty());  // the library's own out-of-range text
    } else {
      EXPECT_EQ(seen, c.faults);
    }
  }
}

}  // namespace
}  // namespace stelvik
