// The WebSocket client against the development web service. Run by
// tests/e2e/test_websocket.py, which starts the service (plain and with
// TLS), a CONNECT proxy, and a helper that answers on each connection: a
// message is echoed unless it starts with "noecho:", and a JSON object with
// a "do" member asks for a server-side action (fragmented or raw sends,
// pings, closes). The environment gives channel addresses (one connection
// each) and the ports for the failure cases.
#include "platform/network/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/network.h"
#include "json/json.h"
#include "platform/files/fs.h"

// Only to trust the test service's certificate in the test prefix.
#include "platform/core/win.h"

#include <wincrypt.h>

namespace stelvik::platform {
namespace {

constexpr uint32_t kConnRefused = 10061;             // WSAECONNREFUSED
constexpr uint32_t kCertUntrustedRoot = 0x800B0109;  // CERT_E_UNTRUSTEDROOT
constexpr uint32_t kCertNameMismatch = 0x800B010F;   // CERT_E_CN_NO_MATCH

std::string Env(std::string_view name) {
  std::optional<std::string> v = GetEnv(name);
  return v.value_or("");
}

// The next unused address from a space-separated list in `variable`
// (channel tokens are good for one connection each).
std::string TakeUrl(const char* variable) {
  static std::mutex mu;
  static std::map<std::string, std::vector<std::string>> pools;
  std::lock_guard lock(mu);
  auto [it, fresh] = pools.try_emplace(variable);
  if (fresh) {
    std::string all = Env(variable);
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find(' ', start);
      if (end == std::string::npos)
        end = all.size();
      if (end > start)
        it->second.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    std::reverse(it->second.begin(), it->second.end());
  }
  if (it->second.empty()) {
    ADD_FAILURE() << variable
                  << " has no address left; run through test_websocket.py";
    return "ws://127.0.0.1:1/";
  }
  std::string url = it->second.back();
  it->second.pop_back();
  return url;
}

std::unique_ptr<WebSocket> MustOpen(const std::string& url) {
  Result<std::unique_ptr<WebSocket>> ws =
      OpenWebSocket(url, AgentNetworkSettings());
  if (!ws) {
    ADD_FAILURE() << "open " << url << ": " << ws.error().Text();
    return nullptr;
  }
  return std::move(*ws);
}

// Asks the helper for an action on this connection.
void Ask(WebSocket& ws, json::Object command) {
  Result<std::string> text =
      json::Write(json::Value(std::move(command)), json::Form::kWire);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(ws.WriteText(*text).has_value());
}

std::string MustRead(WebSocket& ws) {
  Result<std::string> m = ws.ReadMessage();
  if (!m) {
    ADD_FAILURE() << "read: " << m.error().Text();
    return "";
  }
  return *m;
}

TEST(WebSocketTest, TextRoundTrip) {
  std::unique_ptr<WebSocket> ws = MustOpen(TakeUrl("STELVIK_WS_URLS"));
  ASSERT_TRUE(ws);
  for (std::string_view text :
       {"hello", "", "caf\xc3\xa9 \xe2\x82\xac", "{\"cmd\":0}"}) {
    ASSERT_TRUE(ws->WriteText(text).has_value());
    EXPECT_EQ(MustRead(*ws), text);
  }
}

TEST(WebSocketTest, FragmentedMessagesArriveWhole) {
  std::unique_ptr<WebSocket> ws = MustOpen(TakeUrl("STELVIK_WS_URLS"));
  ASSERT_TRUE(ws);
  const std::string text = "fragmented text: " + std::string(300, 'x') + " end";
  Ask(*ws, {{"do", "raw"}, {"text", text}, {"fragment_size", 7}});
  EXPECT_EQ(MustRead(*ws), text);

  // A binary message is read like a text one; every byte value survives.
  std::string bytes;
  for (int i = 0; i < 3000; ++i)
    bytes += static_cast<char>(i * 7 % 256);
  Ask(*ws, {{"do", "raw"},
            {"bytes", static_cast<int64_t>(bytes.size())},
            {"binary", true},
            {"fragment_size", 1000}});
  EXPECT_EQ(MustRead(*ws), bytes);
}

TEST(WebSocketTest, PingsAreAnsweredAlsoBetweenFragments) {
  std::unique_ptr<WebSocket> ws = MustOpen(TakeUrl("STELVIK_WS_URLS"));
  ASSERT_TRUE(ws);
  // The helper sends a message in 5-byte fragments with a ping after each
  // but the last, then the same text in one piece once every ping has its
  // pong, then the payloads of the pongs it got.
  Ask(*ws, {{"do", "fragments_with_pings"}, {"fragment_size", 5}});
  const std::string fragmented = MustRead(*ws);
  EXPECT_GT(fragmented.size(), 5u);
  EXPECT_EQ(MustRead(*ws), fragmented);
  const std::string pongs = MustRead(*ws);
  EXPECT_TRUE(pongs.starts_with("pongs: between")) << pongs;

  // A ping's payload comes back in its pong.
  Ask(*ws, {{"do", "ping"}, {"payload", "p-42"}});
  EXPECT_NE(MustRead(*ws).find(",p-42"), std::string::npos);
}

TEST(WebSocketTest, FiveMegabytesBothWays) {
  std::unique_ptr<WebSocket> ws = MustOpen(TakeUrl("STELVIK_WS_URLS"));
  ASSERT_TRUE(ws);
  std::string big(5 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 23);
  big.replace(big.size() - 4, 4, "tail");
  ASSERT_TRUE(ws->WriteText(big).has_value());
  const std::string back = MustRead(*ws);
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big);
}

TEST(WebSocketTest, CloseFrameFromTheServerFailsTheRead) {
  std::unique_ptr<WebSocket> ws = MustOpen(TakeUrl("STELVIK_WS_URLS"));
  ASSERT_TRUE(ws);
  Ask(*ws, {{"do", "close"}, {"code", 4001}, {"reason", "going away now"}});
  Result<std::string> m = ws->ReadMessage();
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().Text().find("4001"), std::string::npos)
      << m.error().Text();
  EXPECT_NE(m.error().Text().find("going away now"), std::string::npos)
      << m.error().Text();
  // Nothing may follow the close frame that answered the server's.
  EXPECT_FALSE(ws->WriteText("too late").has_value());
  // The failure stays.
  EXPECT_FALSE(ws->ReadMessage().has_value());
  ws->Close();
}

TEST(WebSocketTest, DroppedConnectionFailsTheRead) {
  std::unique_ptr<WebSocket> ws = MustOpen(TakeUrl("STELVIK_WS_URLS"));
  ASSERT_TRUE(ws);
  Ask(*ws, {{"do", "abort"}});
  Result<std::string> m = ws->ReadMessage();
  ASSERT_FALSE(m.has_value());
  EXPECT_FALSE(m.error().Is(ErrorKind::kCancelled)) << m.error().Text();
}

TEST(WebSocketTest, CloseFromAnotherThreadEndsABlockedRead) {
  std::unique_ptr<WebSocket> ws = MustOpen(TakeUrl("STELVIK_WS_URLS"));
  ASSERT_TRUE(ws);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ws->Close();
  });
  Result<std::string> m = ws->ReadMessage();
  closer.join();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(ErrorKind::kCancelled)) << m.error().Text();

  Status w = ws->WriteText("after close");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrorKind::kCancelled)) << w.error().Text();
  ws->Close();  // a second time changes nothing
  EXPECT_FALSE(ws->ReadMessage().has_value());
}

TEST(WebSocketTest, CloseFromAnotherThreadFailsWritesInProgress) {
  std::unique_ptr<WebSocket> ws = MustOpen(TakeUrl("STELVIK_WS_URLS"));
  ASSERT_TRUE(ws);
  std::atomic<bool> wrote{false};
  Status last;
  std::thread writer([&] {
    const std::string text = "noecho:" + std::string(64 << 10, 'n');
    for (int i = 0; i < 1000 && last.has_value(); ++i) {
      last = ws->WriteText(text);
      wrote = true;
    }
  });
  while (!wrote)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ws->Close();
  writer.join();
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(last.error().Is(ErrorKind::kCancelled)) << last.error().Text();
}

// Message `i` of writer `t`: sizes across the frame length forms, so that
// interleaved frames could not go unnoticed.
std::string WriterText(int t, int i) {
  std::string text(1, 'w');
  text += std::to_string(t);
  text += '-';
  text += std::to_string(i);
  text += ':';
  text.append(i * 2311 % 70000, static_cast<char>('a' + t));
  return text;
}

TEST(WebSocketTest, WritesFromSeveralThreadsWhileReading) {
  std::unique_ptr<WebSocket> ws = MustOpen(TakeUrl("STELVIK_WS_URLS"));
  ASSERT_TRUE(ws);
  constexpr int kWriters = 4;
  constexpr int kEach = 40;
  std::vector<std::string> echoed;
  std::thread reader([&] {
    for (int i = 0; i < kWriters * kEach; ++i) {
      Result<std::string> m = ws->ReadMessage();
      if (!m)
        break;
      echoed.push_back(std::move(*m));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(ws->WriteText(WriterText(t, i)).has_value());
      }
    });
  }
  for (std::thread& w : writers)
    w.join();
  reader.join();
  ASSERT_EQ(echoed.size(), static_cast<size_t>(kWriters * kEach));
  std::vector<int> next(kWriters, 0);
  for (const std::string& m : echoed) {
    ASSERT_GE(m.size(), 4u);
    const int t = m[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kWriters) << m.substr(0, 20);
    EXPECT_EQ(m, WriterText(t, next[t]++));
  }
}

TEST(WebSocketTest, OnlyWsAndWssOpen) {
  const std::string port = Env("STELVIK_WS_PORT");
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + port + "/channel/acme/x",
      "https://127.0.0.1:" + port + "/channel/acme/x",
      "ftp://127.0.0.1/",
      "127.0.0.1:" + port,
      "ws://",
  };
  for (const std::string& url : urls) {
    Result<std::unique_ptr<WebSocket>> ws =
        OpenWebSocket(url, AgentNetworkSettings());
    ASSERT_FALSE(ws.has_value()) << url;
    EXPECT_TRUE(ws.error().Is(ErrorKind::kParse))
        << url << ": " << ws.error().Text();
  }
}

TEST(WebSocketTest, RefusedUpgradeFails) {
  // A channel token that the service does not know: it answers 403.
  Result<std::unique_ptr<WebSocket>> ws =
      OpenWebSocket("ws://127.0.0.1:" + Env("STELVIK_WS_PORT") +
                        "/channel/acme/no-such-token",
                    AgentNetworkSettings());
  ASSERT_FALSE(ws.has_value());
  EXPECT_NE(ws.error().Text().find("403"), std::string::npos)
      << ws.error().Text();
}

TEST(WebSocketTest, ClosedPortFailsWithTheSystemCode) {
  Result<std::unique_ptr<WebSocket>> ws =
      OpenWebSocket("ws://127.0.0.1:" + Env("STELVIK_WS_CLOSED_PORT") + "/",
                    AgentNetworkSettings());
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(ws.error().OsCode(), kConnRefused) << ws.error().Text();
}

TEST(WebSocketTest, SilentServerRunsIntoTheHandshakeTimeout) {
  // The port accepts connections and never answers.
  Result<std::unique_ptr<WebSocket>> ws =
      OpenWebSocket("ws://127.0.0.1:" + Env("STELVIK_WS_SILENT_PORT") + "/",
                    AgentNetworkSettings(), std::chrono::milliseconds(1500));
  ASSERT_FALSE(ws.has_value());
  EXPECT_TRUE(ws.error().Is(ErrorKind::kTimeout)) << ws.error().Text();
}

TEST(WebSocketTest, ThroughTheProxyOfTheEnvironment) {
  // A host name that only the proxy (HTTP_PROXY, set by the runner) knows.
  std::unique_ptr<WebSocket> ws = MustOpen(TakeUrl("STELVIK_WS_PROXIED_URLS"));
  ASSERT_TRUE(ws);
  ASSERT_TRUE(ws->WriteText("through the tunnel").has_value());
  EXPECT_EQ(MustRead(*ws), "through the tunnel");
}

// The test service's certificate among the machine's trusted roots (of the
// test's private Wine prefix) while the object lives. Wine's chain engine
// reads the store once per process, from the registry: the certificate is
// written there before the first TLS connection, and its key is deleted
// directly at the end, since the store's own delete does not reach the
// registry under Wine.
class TrustedCertificate {
 public:
  explicit TrustedCertificate(const std::string& der) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store == nullptr)
      return;
    PCCERT_CONTEXT cert = nullptr;
    if (CertAddEncodedCertificateToStore(
            store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
            static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
            &cert)) {
      BYTE hash[20];
      DWORD size = sizeof(hash);
      if (CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash,
                                            &size)) {
        key_ = L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
        for (DWORD i = 0; i < size; ++i) {
          key_ += L"0123456789ABCDEF"[hash[i] >> 4];
          key_ += L"0123456789ABCDEF"[hash[i] & 0xF];
        }
      }
      CertFreeCertificateContext(cert);
    }
    CertCloseStore(store, 0);  // writes the registry
  }
  ~TrustedCertificate() {
    if (!key_.empty())
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_.c_str());
  }
  bool ok() const { return !key_.empty(); }

 private:
  std::wstring key_;
};

TEST(WebSocketTest, WssChecksTheCertificateAndCarriesData) {
  std::ifstream in(Env("STELVIK_WSS_CERT"), std::ios::binary);
  const std::string der{std::istreambuf_iterator<char>(in),
                        std::istreambuf_iterator<char>()};
  ASSERT_FALSE(der.empty());
  TrustedCertificate trusted(der);
  ASSERT_TRUE(trusted.ok());

  // A server whose certificate no trusted root vouches for.
  Result<std::unique_ptr<WebSocket>> untrusted = OpenWebSocket(
      "wss://127.0.0.1:" + Env("STELVIK_WSS_UNTRUSTED_PORT") + "/",
      AgentNetworkSettings());
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().OsCode(), kCertUntrustedRoot)
      << untrusted.error().Text();

  // The service's certificate names 127.0.0.1 only.
  std::string url = TakeUrl("STELVIK_WSS_URLS");
  std::string other_name = url;
  other_name.replace(other_name.find("127.0.0.1"), 9, "localhost");
  Result<std::unique_ptr<WebSocket>> mismatch =
      OpenWebSocket(other_name, AgentNetworkSettings());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().OsCode(), kCertNameMismatch)
      << mismatch.error().Text();

  // The refused attempt used up no token: it ended before the upgrade.
  std::unique_ptr<WebSocket> ws = MustOpen(url);
  ASSERT_TRUE(ws);
  std::string big(1 << 20, 's');
  big += "end";
  ASSERT_TRUE(ws->WriteText(big).has_value());
  EXPECT_TRUE(MustRead(*ws) == big);
  Ask(*ws, {{"do", "fragments_with_pings"}, {"fragment_size", 9}});
  const std::string fragmented = MustRead(*ws);
  EXPECT_EQ(MustRead(*ws), fragmented);
  EXPECT_TRUE(MustRead(*ws).starts_with("pongs: between"));
}

}  // namespace
}  // namespace stelvik::platform
