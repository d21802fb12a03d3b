#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/status.h"

namespace stelvik {
namespace {

constexpr int64_t kNow = 1797528005;
constexpr uint32_t kRunning = 4, kStopped = 1;

// Running's `openedAgo` for a channel that never opened; a negative one
// is a time after now.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

StatusInputs Running(bool open, int64_t openedAgo) {
  StatusInputs in;
  in.now = kNow;
  in.installFolder = "C:\\Program Files\\Halvane";
  in.serviceInstalled = true;
  in.serviceState = kRunning;
  in.serviceProcessId = 300;
  in.installedVersion = "1.4.0.12";
  ServiceStatus st;
  st.version = "1.4.0.12";
  st.processId = 300;
  st.channelOpen = open;
  st.channelOpenedAt = openedAgo == kNever ? 0 : kNow - openedAgo;
  st.channelError = open ? "" : "failed to connect: refused";
  in.file = st;
  return in;
}

TEST(StatusReportTest, HealthDecisionTable) {
  struct Case {
    std::string name;
    StatusInputs in;
    bool healthy;
    std::string problem_part;
  };
  StatusInputs notInstalled;
  notInstalled.now = kNow;
  StatusInputs stopped = Running(true, 5);
  stopped.serviceState = kStopped;
  StatusInputs noFile = Running(true, 5);
  noFile.file.reset();
  noFile.fileError = "file not found";
  StatusInputs stale = Running(true, 5);
  stale.file->processId = 299;
  StatusInputs unknownPid = Running(true, 5);
  unknownPid.serviceProcessId = 0;
  StatusInputs manager = Running(true, 5);
  manager.managerError = "access denied";
  const Case cases[] = {
      {"open now", Running(true, 3600 * 24), true, ""},
      {"closed, opened 9 minutes ago", Running(false, 9 * 60), true, ""},
      {"closed, opened exactly 10 minutes ago",
       Running(false, kRecentChannelSeconds), true, ""},
      {"closed, opened 11 minutes ago", Running(false, 11 * 60), false,
       "the channel has been closed since 2026-12-17T17:09:05Z: failed to "
       "connect: refused"},
      {"closed, opened a minute in the future (clock set back)",
       Running(false, -60), false,
       "the channel is closed and its last opening is unknown: "
       "2026-12-17T17:21:05Z is later than now (the clock was set back): "
       "failed to connect: refused"},
      {"closed, opened a second in the future", Running(false, -1), false,
       "is later than now"},
      {"closed, opened a year in the future", Running(false, -365 * 24 * 3600),
       false, "is later than now"},
      {"open, opened in the future: open now counts", Running(true, -60), true,
       ""},
      {"closed, opened right now", Running(false, 0), true, ""},
      {"never opened", Running(false, kNever), false,
       "the channel has not opened since the service started: failed to "
       "connect: refused"},
      {"not installed", notInstalled, false, "is not installed"},
      {"stopped", stopped, false, "the service is stopped"},
      {"no status file", noFile, false,
       "no status from the service: file "
       "not found"},
      {"file of another process", stale, false,
       "no status from the running service (process 300); the status file "
       "is of process 299"},
      {"process unknown: the file counts", unknownPid, true, ""},
      {"manager not asked", manager, false,
       "cannot ask the service manager: access denied"},
  };
  for (const Case& c : cases) {
    const Health h = DecideHealth(c.in);
    EXPECT_EQ(h.healthy, c.healthy) << c.name;
    if (c.healthy) {
      EXPECT_EQ(h.problem, "") << c.name;
    } else {
      EXPECT_NE(h.problem.find(c.problem_part), std::string::npos)
          << c.name << ": " << h.problem;
    }
  }
}

TEST(StatusReportTest, JsonAndTextTellTheSame) {
  StatusInputs in = Running(false, 30);
  in.file->agentId = "agent-7";
  in.file->serviceUrl = "https://stelvik.example.com/";
  in.file->channelFailedAt = kNow - 20;
  in.file->updateCheckedAt = kNow - 100;
  in.file->updateOutcome = "no update";
  in.heldBackRelease = "1.4.0.13";
  in.rolledBackAt = kNow - 3600;
  in.heldBackUntil = kNow - 3600 + 86400;
  const Health health = DecideHealth(in);
  ASSERT_TRUE(health.healthy);

  Result<std::string> text =
      json::Write(StatusObject(in, health), json::Form::kWire);
  ASSERT_TRUE(text);
  Result<json::Value> back = json::Parse(*text);
  ASSERT_TRUE(back);
  const auto member = [&](std::string_view key) -> std::string {
    const json::Value* v = back->Find(key);
    if (v == nullptr)
      return "<missing>";
    if (v->IsNull())
      return "null";
    if (const json::String* s = v->AsString())
      return s->str();
    if (std::optional<bool> b = v->AsBool())
      return *b ? "true" : "false";
    return json::Write(*v, json::Form::kWire).value_or("?");
  };
  EXPECT_EQ(member("healthy"), "true");
  EXPECT_EQ(member("problem"), "null");
  EXPECT_EQ(member("service_state"), "running");
  EXPECT_EQ(member("service_process_id"), "300");
  EXPECT_EQ(member("installed_version"), "1.4.0.12");
  EXPECT_EQ(member("agent_id"), "agent-7");
  EXPECT_EQ(member("channel_open"), "false");
  EXPECT_EQ(member("channel_opened_at"), "2026-12-17T17:19:35Z");
  EXPECT_EQ(member("channel_failed_at"), "2026-12-17T17:19:45Z");
  EXPECT_EQ(member("channel_error"), "failed to connect: refused");
  EXPECT_EQ(member("key_renewed_at"), "null");
  EXPECT_EQ(member("update_outcome"), "no update");
  EXPECT_EQ(member("held_back_release"), "1.4.0.13");
  EXPECT_EQ(member("held_back_until"), "2026-12-18T16:20:05Z");
  EXPECT_EQ(member("proxy"), "");
  EXPECT_EQ(member("log_folder"), "C:\\Program Files\\Halvane\\log");

  const std::string human = RenderStatus(in, health);
  for (const char* part :
       {"Stelvik agent: healthy\n", "running (process 300)", "agent-7",
        "https://stelvik.example.com/", "none (direct)",
        "closed, last opened 2026-12-17T17:19:35Z",
        "2026-12-17T17:19:45Z: failed to connect: refused",
        "Access key renewed:  never",
        "1.4.0.13, rolled back 2026-12-17T16:20:05Z",
        "C:\\Program Files\\Halvane\\log"}) {
    EXPECT_NE(human.find(part), std::string::npos) << part << "\n" << human;
  }
}

TEST(StatusReportTest, NotInstalledRendersWithoutAFile) {
  StatusInputs in;
  in.now = kNow;
  in.installFolder = "C:\\Program Files\\Halvane";
  in.fileError = "the install folder does not exist";
  const Health health = DecideHealth(in);
  const std::string human = RenderStatus(in, health);
  EXPECT_EQ(human.rfind("Stelvik agent: NOT HEALTHY: the service \"Stelvik\" "
                        "is not installed\n",
                        0),
            0u)
      << human;
  EXPECT_NE(human.find("not installed"), std::string::npos);
}

}  // namespace
}  // namespace stelvik
