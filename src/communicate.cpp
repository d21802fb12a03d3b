#include "communicate.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "config.h"
#include "dispatch.h"
#include "envelope.h"
#include "json.h"
#include "log.h"
#include "package.h"
#include "platform/websocket.h"
#include "rotate.h"
#include "service.h"

namespace stelvik {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kReconnectDelay = std::chrono::seconds(5);
constexpr auto kPackageCheckPeriod = std::chrono::hours(4);

// Time of the last package check; shared by the timers of successive
// connections, so that a check falls due across reconnects.
class LastCheck {
 public:
  std::optional<Clock::time_point> Get() {
    std::lock_guard lock(mu_);
    return at_;
  }
  void Set(Clock::time_point t) {
    std::lock_guard lock(mu_);
    at_ = t;
  }

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> at_;
};

// The package-check timer of one connection. It waits on the connection's
// end signal rather than sleeping blindly, so an ended connection's timer
// goes away at once instead of lingering for hours.
void RunPackageTimer(const std::shared_ptr<Connection>& conn, LastCheck& lastCheck) {
  while (!conn->done.IsRaised()) {
    const auto last = lastCheck.Get();
    if (!last || Clock::now() - *last >= kPackageCheckPeriod) {
      CheckPackages(ReplyChanOf(conn));
      if (conn->done.IsRaised()) return;  // its message may have been dropped
      lastCheck.Set(Clock::now());
      continue;
    }
    if (conn->done.WaitFor(kPackageCheckPeriod - (Clock::now() - *last))) return;
  }
}

// Runs one open connection until a read fails.
void RunConnection(platform::WebSocket& socket, const MessageHandler& handler,
                   LastCheck& lastCheck) {
  const std::shared_ptr<Connection> conn = NewConnection();

  std::thread writer([&socket, conn] {
    while (std::optional<std::string> reply = conn->replyChan.Take()) {
      if (auto sent = socket.WriteText(*reply); !sent) {
        Log(kError, "Write error: %v", sent.error());
        conn->done.Raise();
        return;
      }
    }
  });
  std::thread dispatcher([&handler, conn] {
    while (std::optional<std::string> payload = conn->msgChan.Take()) {
      // Message tasks outlive the connection; their late replies are
      // discarded by the ended queue they hold.
      std::thread([handler, payload = std::move(*payload), replyChan = ReplyChanOf(conn)] {
        handler(payload, replyChan);
      }).detach();
    }
  });
  std::thread timer([conn, &lastCheck] { RunPackageTimer(conn, lastCheck); });

  for (;;) {
    Result<std::string> message = socket.ReadMessage();
    if (!message) {
      Log(kError, "Read error: %v", message.error());
      break;
    }
    conn->msgChan.Offer(std::move(*message));  // dropped if the connection ends
  }
  socket.Close();
  Log(kInfo, "Connection closed, reconnecting...");
  conn->done.Raise();
  writer.join();
  dispatcher.join();
  timer.join();
}

// The channel address from a connect answer.
Result<std::string> ChannelAddress(const json::Object& answer, const Config& config) {
  const json::Value* url = json::Find(answer, "url");
  const json::Value* token = json::Find(answer, "token");
  if (url == nullptr || url->AsString() == nullptr) {
    return Fail("connect answer has no text member \"url\"");
  }
  if (token == nullptr || token->AsString() == nullptr) {
    return Fail("connect answer has no text member \"token\"");
  }
  return Format("%s%s/%s", *url->AsString(), config.Tenant, *token->AsString());
}

}  // namespace

Status autoConnect(const MessageHandler& handler) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Config> config, LoadConfig());
  LastCheck lastCheck;
  for (;;) {
    // A key renewed while running comes in a new record.
    RenewAccessKeyIfDue();
    if (auto current = LoadConfig()) config = *current;
    auto answer =
        DoRequest(config->ServiceUrl, config->AccessKey, "GET", endpoint::kConnect, nullptr);
    if (!answer) {
      Log(kInfo, "Failed to connect: %v", answer.error());
    } else if (answer->status == 200) {
      Result<std::string> address = ChannelAddress(answer->object, *config);
      Result<std::unique_ptr<platform::WebSocket>> socket =
          address ? platform::OpenWebSocket(*address) : Fail(address.error());
      if (!socket) {
        Log(kInfo, "failed to connect: %v", socket.error());
      } else {
        RunConnection(**socket, handler, lastCheck);
      }
    } else {
      Log(kInfo, "Connection failed with status code: %d", answer->status);
    }
    std::this_thread::sleep_for(kReconnectDelay);
  }
}

void Communicate() {
  auto config = LoadConfig();
  if (!config) Fatal("Failed to load config: %v", config.error());
  if (auto key = LoadAgentPublicKey((*config)->SigningPublicKey); !key) {
    Fatal("%s", key.error().Text());
  }
  (void)autoConnect(handleMessage);
}

}  // namespace stelvik
