#include "channel/communicate.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "api/network.h"
#include "api/renewal.h"
#include "api/request.h"
#include "api/rotate.h"
#include "base/format.h"
#include "base/thread.h"
#include "channel/agent_context.h"
#include "channel/dispatch.h"
#include "channel/envelope.h"
#include "channel/package.h"
#include "channel/reconnect_delay.h"
#include "channel/worker_pool.h"
#include "config/config.h"
#include "json/json.h"
#include "platform/files/fs.h"
#include "platform/network/websocket.h"
#include "runtime/log.h"

namespace stelvik {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPackageCheckPeriod = std::chrono::hours(4);
// Bounds of the message path: osquery queries run on at most this many
// workers, package lists on one; at most this many wait for each (the
// reading loop then waits, and TCP holds the service back). One message
// may hold at most this many bytes, far above any real command.
// The workers are kept busy as well with a short queue as with a long
// one; what a longer queue adds is memory at a burst's peak, which the
// heap keeps afterwards. Two workers let a long query run beside quick
// ones; each further one answered a burst little faster (a query's child
// takes a core of its own) and left its thread's blocks and the Unix
// side's allocation area behind under Wine.
constexpr size_t kQueryWorkers = 2;
constexpr size_t kMaxQueuedMessages = 8;
// A worker idle this long ends: each thread holds about a megabyte of
// stack while it lives.
constexpr std::chrono::seconds kWorkerIdleTimeout(20);
constexpr uint64_t kMaxMessageSize = 4 << 20;

// For the tests only: STELVIK_RECONNECT_SPEEDUP=N (1 to 100) divides the
// reconnect waits, and the time a connection must stay open to hold, by N,
// so that a test sees the rule's shape in seconds rather than minutes.
int ReconnectSpeedup() {
  constexpr int kMaxSpeedup = 100;
  const std::optional<std::string> value =
      platform::GetEnv("STELVIK_RECONNECT_SPEEDUP");
  if (!value)
    return 1;
  int n = 0;
  const char* end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, n);
  return ec == std::errc() && ptr == end && n >= 1 && n <= kMaxSpeedup ? n : 1;
}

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

// Where message tasks run, for the life of the channel: osquery queries
// side by side, package lists one at a time in the order they arrived,
// across connections too.
struct MessageWorkers {
  WorkerPool queries{kQueryWorkers, kMaxQueuedMessages, kWorkerIdleTimeout};
  WorkerPool packages{1, kMaxQueuedMessages, kWorkerIdleTimeout};
};

// Tells whoever listens (the service's status file) why the channel is not
// open.
void ChannelFailed(AgentContext& ctx, const Error& error) {
  if (ctx.channelFailed)
    ctx.channelFailed(error);
}

// The package-check timer of one connection. It waits on the connection's
// end signal rather than sleeping blindly, so an ended connection's timer
// goes away at once instead of lingering for hours.
void RunPackageTimer(AgentContext& ctx,
                     const std::shared_ptr<Connection>& conn,
                     LastCheck& lastCheck) {
  while (!conn->done.IsRaised()) {
    const auto last = lastCheck.Get();
    if (!last || Clock::now() - *last >= kPackageCheckPeriod) {
      CheckPackages(ctx, ReplyChanOf(conn));
      if (conn->done.IsRaised())
        return;  // its message may have been dropped
      lastCheck.Set(Clock::now());
      continue;
    }
    if (conn->done.WaitFor(kPackageCheckPeriod - (Clock::now() - *last)))
      return;
  }
}

// Runs one open connection until a read fails. The reading loop checks
// each message and answers what needs nothing but memory itself; longer
// work goes to `workers`. The timer is joined before this returns; message
// tasks may outlive the connection, holding its reply queue, whose writer
// refers to `socket` only until the queue has ended. Returns whether the
// connection held: it received a message or stayed open for `held`.
bool RunConnection(AgentContext& ctx,
                   platform::WebSocket& socket,
                   const MessageHandler& accept,
                   MessageWorkers& workers,
                   LastCheck& lastCheck,
                   Clock::duration held) {
  const Clock::time_point opened = Clock::now();
  bool received = false;
  const std::shared_ptr<Connection> conn = NewConnection();
  // A task that ends the connection closes the socket too, so that the
  // reading loop's read fails at once instead of waiting on a dead peer.
  auto end_connection = [&socket, conn] {
    socket.Close();
    conn->done.Raise();
  };

  // The writer: whoever sends, in turn, straight to the socket, so that a
  // reply costs no hand-off between threads.
  conn->replyChan.SetWriter([&socket, end_connection](std::string_view reply) {
    if (auto sent = socket.WriteText(reply); !sent) {
      Log(kError, "Write error: %v", sent.error());
      end_connection();
      return false;
    }
    return true;
  });
  Result<std::jthread> timer = StartThread(
      [&ctx, conn, &lastCheck] { RunPackageTimer(ctx, conn, lastCheck); });
  if (!timer) {
    Log(kError, "Failed to start connection task: %v", timer.error());
    socket.Close();
    conn->replyChan.End();
    return false;
  }

  for (;;) {
    Result<std::string> message = socket.ReadMessage();
    if (!message) {
      Log(kError, "Read error: %v", message.error());
      ChannelFailed(ctx, message.error());
      break;
    }
    received = true;
    std::optional<MessageTask> task = accept(ctx, *message, ReplyChanOf(conn));
    if (!task)
      continue;
    WorkerPool& pool = task->package_run ? workers.packages : workers.queries;
    if (auto queued = pool.Submit(std::move(task->run)); !queued) {
      Log(kError, "Failed to start message task: %v", queued.error());
    }
  }
  socket.Close();
  Log(kInfo, "Connection closed, reconnecting...");
  // The socket goes when this returns; tasks that outlive the connection
  // must not be writing to it then.
  conn->replyChan.End();
  return received || Clock::now() - opened >= held;
}

// The channel address from a connect answer.
Result<std::string> ChannelAddress(const json::Object& answer,
                                   const Config& config) {
  const json::Value* url = json::Find(answer, "url");
  const json::Value* token = json::Find(answer, "token");
  if (url == nullptr || url->AsString() == nullptr) {
    return Fail("connect answer has no text member \"url\"");
  }
  if (token == nullptr || token->AsString() == nullptr) {
    return Fail("connect answer has no text member \"token\"");
  }
  return Format("%s%s/%s", *url->AsString(), config.tenant, *token->AsString());
}

}  // namespace

Status AutoConnect(AgentContext& ctx, const MessageHandler& handler) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Config> config,
                   ctx.config.LoadConfig());
  LastCheck lastCheck;
  RenewalSchedule renewal;
  // Outlives every connection: message tasks may still run after theirs.
  MessageWorkers workers;
  const int speedup = ReconnectSpeedup();
  // Seeded apart on every machine, so that a fleet's waits spread.
  std::random_device seed;
  ReconnectBackoff backoff(
      [random = std::mt19937_64((uint64_t{seed()} << 32) | seed())]() mutable {
        return random();
      });
  for (;;) {
    bool held = false;
    // A key renewed while running comes in a new record.
    RenewAccessKeyIfDue(ctx.config, renewal);
    if (auto current = ctx.config.LoadConfig())
      config = *current;
    auto answer = DoRequest(config->serviceUrl, config->accessKey, "GET",
                            endpoint::kConnect, nullptr);
    if (!answer) {
      Log(kInfo, "Failed to connect: %v", answer.error());
      ChannelFailed(ctx, answer.error());
    } else if (answer->status == 200) {
      Result<std::string> address = ChannelAddress(answer->object, *config);
      Result<std::unique_ptr<platform::WebSocket>> socket =
          address ? platform::OpenWebSocket(
                        *address, AgentNetworkSettings(),
                        platform::kWebSocketHandshakeTimeout, kMaxMessageSize)
                  : Fail(address.error());
      if (!socket) {
        Log(kInfo, "failed to connect: %v", socket.error());
        ChannelFailed(ctx, socket.error());
      } else {
        if (ctx.channelOpened)
          ctx.channelOpened();
        held = RunConnection(ctx, **socket, handler, workers, lastCheck,
                             Clock::duration(kConnectionHeld) / speedup);
      }
    } else {
      Log(kInfo, "Connection failed with status code: %d", answer->status);
      ChannelFailed(ctx, Error(Format("connection failed with status code %d",
                                      answer->status)));
    }
    // A rate-limit answer's Retry-After was waited out inside DoRequest,
    // so this wait comes on top of what the service asked for.
    if (held)
      backoff.Reset();
    std::this_thread::sleep_for(backoff.NextDelay() / speedup);
  }
}

void Communicate(AgentContext& ctx) {
  auto config = ctx.config.LoadConfig();
  if (!config)
    Fatal("Failed to load config: %v", config.error());
  if (auto key = ctx.agentPublicKey.Load((*config)->signingPublicKey); !key) {
    Fatal("%s", key.error().Text());
  }
  (void)AutoConnect(ctx, AcceptMessage);
}

}  // namespace stelvik
