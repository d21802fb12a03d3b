// Test driver for the HTTP client under Wine: one command per run, its
// outcome as one JSON line per request on standard output.
//
//   http_probe send METHOD URL [-H "Name: value"]... [-d BODY] [-n COUNT]
//                  [-o NAME]... [-t IDLE_MS]
//       COUNT requests, each on a new client (kept-alive connections are
//       shared by all clients of the process); -o marks a header as sent
//       only to the URL's origin, -t sets the idle limit
//   http_probe request SERVICE_URL KEY METHOD ENDPOINT [DATA_JSON]
//       one call of the service request layer
//   http_probe concurrent THREADS COUNT URL
//       THREADS threads, each sending COUNT GET requests
//   http_probe download URL FILE
//   http_probe hostname
//   http_probe trust-ca add|remove DER_FILE
//       adds or removes a certificate in the machine's trusted root store
//       (the private Wine prefix of the tests only)
//   http_probe machine-proxy set PROXY [BYPASS] | clear | show
//       sets or clears the machine's proxy setting for the system's HTTP
//       client, as "netsh winhttp set proxy" would (Wine's netsh does not),
//       or prints it as the agent reads it
//
// Failures print {"error": text, "code": os code, "kind": ...}.
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "api/network.h"
#include "api/request.h"
#include "base/error.h"
#include "base/format.h"
#include "json/json.h"
#include "platform/core/win.h"
#include "platform/network/http.h"
#include "platform/processes/process.h"

#include <wincrypt.h>
#include <winhttp.h>

namespace stelvik {
namespace {

using Clock = std::chrono::steady_clock;

// Writes one object as one line on standard output; if it cannot be written, a fixed error object
// takes its place, so each call still yields exactly one line.
void Print(json::Object object) {
  Result<std::string> text =
      json::Write(json::Value(std::move(object)), json::Form::kSignature);
  platform::WriteStdout(
      (text ? *text : std::string("{\"error\":\"unwritable\"}")) + "\n");
}

// Builds the failure shape shared by every command: the error's text, its OS code, and a kind of
// "timeout", "parse" or an empty string for any other error.
json::Object ErrorObject(const Error& e) {
  json::Object o;
  o["error"] = e.Text();
  o["code"] = static_cast<int64_t>(e.OsCode());
  o["kind"] = e.Is(ErrorKind::kTimeout) ? "timeout"
              : e.Is(ErrorKind::kParse) ? "parse"
                                        : "";
  return o;
}

// Whole milliseconds elapsed on the steady clock since start, so changes to the wall clock do not
// skew the figures.
int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               start)
      .count();
}

// Every malformed command line ends here with exit code 2, apart from the 1 that commands return
// when a request fails.
int Usage() {
  platform::WriteStderr(
      "usage: see the comment at the top of http_probe.cpp\n");
  return 2;
}

// Needs at least METHOD and URL after "send". Options follow as flag and value pairs, and the loop
// stops before a last flag that has no value, so such a flag is ignored.
int Send(const std::vector<std::string>& args) {
  if (args.size() < 4)
    return Usage();
  platform::HttpRequest request;
  request.method = args[2];
  request.url = args[3];
  int count = 1;
  for (size_t i = 4; i + 1 < args.size(); i += 2) {
    if (args[i] == "-H") {
      // A header without a colon keeps its whole text as the name with an empty value; otherwise
      // one space after the colon is dropped, so "X-A: 1" gives name "X-A" and value "1".
      const size_t colon = args[i + 1].find(':');
      std::string value =
          colon == std::string::npos ? "" : args[i + 1].substr(colon + 1);
      if (!value.empty() && value[0] == ' ')
        value.erase(0, 1);
      request.headers.emplace_back(args[i + 1].substr(0, colon), value);
    } else if (args[i] == "-d") {
      request.body = args[i + 1];
      request.has_body = true;
    } else if (args[i] == "-n") {
      count = std::stoi(args[i + 1]);
    } else if (args[i] == "-o") {
      request.origin_only.push_back(args[i + 1]);
    } else if (args[i] == "-t") {
      request.idle_timeout = std::chrono::milliseconds(std::stoi(args[i + 1]));
    } else {
      return Usage();
    }
  }
  int failures = 0;
  // Each request gets a fresh client from the agent's network settings, and elapsed_ms covers the
  // client's creation as well as the send. A failed request still prints its line and the loop
  // goes on.
  for (int i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    std::unique_ptr<platform::HttpClient> client =
        platform::NewHttpClient(AgentNetworkSettings());
    Result<platform::HttpResponse> r = client->Send(request);
    json::Object out;
    if (!r) {
      out = ErrorObject(r.error());
      ++failures;
    } else {
      out["status"] = static_cast<int64_t>(r->status);
      json::Array headers;
      // Headers are written as [name, value] pairs in the order the response holds them, so
      // repeated names stay as separate entries.
      for (const auto& [n, v] : r->headers)
        headers.push_back(json::Array{n, v});
      out["headers"] = std::move(headers);
      out["body"] = r->body;
    }
    out["elapsed_ms"] = MillisSince(start);
    Print(std::move(out));
  }
  // Only transport failures count, so a run whose responses are all 404 still exits 0.
  return failures == 0 ? 0 : 1;
}

// The arguments map in order to DoRequest: SERVICE_URL, KEY, METHOD, ENDPOINT. An optional seventh
// argument must parse as JSON, or the run ends as a usage error.
int Request(const std::vector<std::string>& args) {
  if (args.size() < 6)
    return Usage();
  std::optional<json::Value> data;
  if (args.size() > 6) {
    Result<json::Value> parsed = json::Parse(args[6]);
    if (!parsed)
      return Usage();
    data = std::move(*parsed);
  }
  const Clock::time_point start = Clock::now();
  Result<ServiceResponse> r =
      DoRequest(args[2], args[3], args[4], args[5], data ? &*data : nullptr);
  json::Object out;
  if (!r) {
    out = ErrorObject(r.error());
  } else {
    out["status"] = static_cast<int64_t>(r->status);
    out["object"] = std::move(r->object);
  }
  out["elapsed_ms"] = MillisSince(start);
  Print(std::move(out));
  return r ? 0 : 1;
}

// Each worker writes only its own slot in errors and ok, indexed by t, so the threads share no
// writable element and need no lock. The slots are read only after every join.
int Concurrent(const std::vector<std::string>& args) {
  if (args.size() != 5)
    return Usage();
  const int threads = std::stoi(args[2]);
  const int count = std::stoi(args[3]);
  std::vector<std::string> errors(static_cast<size_t>(threads));
  std::vector<int> ok(static_cast<size_t>(threads), 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < count; ++i) {
        platform::HttpRequest request;
        request.method = "GET";
        // The query makes each URL unique: thread 2's fourth request asks for URL?t=2&i=3.
        request.url =
            args[4] + "?t=" + std::to_string(t) + "&i=" + std::to_string(i);
        Result<platform::HttpResponse> r =
            platform::NewHttpClient(AgentNetworkSettings())->Send(request);
        // A slot keeps only the last error text of its thread, and a response with any status
        // other than 200 counts as neither ok nor error.
        if (!r) {
          errors[static_cast<size_t>(t)] = r.error().Text();
        } else if (r->status == 200) {
          ++ok[static_cast<size_t>(t)];
        }
      }
    });
  }
  for (std::thread& w : workers)
    w.join();
  int64_t total = 0;
  json::Array failures;
  for (int t = 0; t < threads; ++t) {
    total += ok[static_cast<size_t>(t)];
    if (!errors[static_cast<size_t>(t)].empty())
      failures.push_back(errors[static_cast<size_t>(t)]);
  }
  json::Object out;
  out["ok"] = total;
  out["errors"] = std::move(failures);
  Print(std::move(out));
  // The exit code is 0 whatever happened; the caller judges by "ok" and "errors".
  return 0;
}

int Download(const std::vector<std::string>& args) {
  if (args.size() != 4)
    return Usage();
  std::ofstream file(args[3], std::ios::binary);
  int64_t bytes = 0;
  int64_t pieces = 0;
  // Fetch passes the body through the second callback, which writes each piece to FILE as it
  // arrives and counts bytes and pieces.
  Result<int> status =
      platform::NewHttpClient(AgentNetworkSettings())
          ->Fetch(
              args[2], [] { return Status{}; },
              [&](std::string_view piece) -> Status {
                file.write(piece.data(),
                           static_cast<std::streamsize>(piece.size()));
                bytes += static_cast<int64_t>(piece.size());
                ++pieces;
                return {};
              });
  // A transport error or any status other than 200 becomes the reported failure. Bytes and pieces
  // are printed either way, so a partial download still shows how much arrived.
  Status s = !status          ? Status(Fail(status.error()))
             : *status != 200 ? Status(Fail(Format("bad status: %d", *status)))
                              : Status{};
  json::Object out = s ? json::Object{} : ErrorObject(s.error());
  out["bytes"] = bytes;
  out["pieces"] = pieces;
  Print(std::move(out));
  return s ? 0 : 1;
}

int HostName() {
  Result<std::string> name = platform::HostName();
  Print(name ? json::Object{{"hostname", *name}} : ErrorObject(name.error()));
  return name ? 0 : 1;
}

int TrustCa(const std::vector<std::string>& args) {
  if (args.size() != 4)
    return Usage();
  // The whole DER file is read into memory, then the machine's "Root" system store is opened.
  std::ifstream file(args[3], std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(file)),
                        std::istreambuf_iterator<char>());
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == nullptr) {
    Print(ErrorObject(platform::LastError("open root store")));
    return 1;
  }
  const auto* bytes = reinterpret_cast<const BYTE*>(der.data());
  const DWORD size = static_cast<DWORD>(der.size());
  bool ok = false;
  if (args[2] == "add") {
    // Replace-existing lets the same certificate be added twice without failing.
    ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes, size,
                                          CERT_STORE_ADD_REPLACE_EXISTING,
                                          nullptr);
  } else {
    // The store's own delete does not reach the registry under Wine, so
    // the certificate's key (named by its SHA-1 hash) is removed directly.
    BYTE hash[20];
    DWORD hash_size = sizeof hash;
    ok = CryptHashCertificate(0, CALG_SHA1, 0, bytes, size, hash, &hash_size);
    std::wstring key =
        L"Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
    // The 20-byte hash becomes 40 upper-case hex digits, high nibble first, so a byte 0x3A appends
    // "3A" to the key name.
    for (DWORD i = 0; i < hash_size; ++i) {
      key += L"0123456789ABCDEF"[hash[i] >> 4];
      key += L"0123456789ABCDEF"[hash[i] & 0xF];
    }
    if (ok) {
      const LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
      // A key that is already gone counts as removed. The registry status is put into the last
      // error so that LastError below reports it.
      ok = status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
      SetLastError(static_cast<DWORD>(status));
    }
  }
  // The error is captured before CertCloseStore, so the close cannot change the last error that is
  // read.
  const Error e = ok ? Error() : platform::LastError("update root store");
  CertCloseStore(store, 0);
  Print(ok ? json::Object{{"ok", true}} : ErrorObject(e));
  return ok ? 0 : 1;
}

int MachineProxyCommand(const std::vector<std::string>& args) {
  if (args.size() < 3)
    return Usage();
  if (args[2] == "show") {
    Result<std::optional<platform::MachineProxy>> machine =
        platform::ReadMachineProxy();
    if (!machine) {
      Print(ErrorObject(machine.error()));
      return 1;
    }
    json::Object out;
    // With no machine proxy set, both fields print as JSON null.
    out["proxy"] = *machine ? json::Value((*machine)->proxy) : json::Value();
    out["bypass"] = *machine ? json::Value((*machine)->bypass) : json::Value();
    Print(std::move(out));
    return 0;
  }
  // These strings live at function scope because info points into their buffers, which must last
  // until WinHttpSetDefaultProxyConfiguration has read them.
  std::wstring proxy;
  std::wstring bypass;
  WINHTTP_PROXY_INFO info{};
  info.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
  // "set" takes PROXY and an optional BYPASS. "clear" takes nothing and keeps the no-proxy access
  // type set above. Anything else is a usage error.
  if (args[2] == "set" && (args.size() == 4 || args.size() == 5)) {
    proxy = platform::Wide(args[3]);
    info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.lpszProxy = proxy.data();
    if (args.size() == 5) {
      bypass = platform::Wide(args[4]);
      info.lpszProxyBypass = bypass.data();
    }
  } else if (args[2] != "clear" || args.size() != 3) {
    return Usage();
  }
  if (!WinHttpSetDefaultProxyConfiguration(&info)) {
    Print(ErrorObject(platform::LastError("set the machine's proxy")));
    return 1;
  }
  Print(json::Object{{"ok", true}});
  return 0;
}

// Dispatches on the first argument; args[0] is the program itself, so each command reads its own
// arguments from index 2.
int Main() {
  const std::vector<std::string> args = platform::CommandLineArgs();
  if (args.size() < 2)
    return Usage();
  const std::string& command = args[1];
  if (command == "send")
    return Send(args);
  if (command == "request")
    return Request(args);
  if (command == "concurrent")
    return Concurrent(args);
  if (command == "download")
    return Download(args);
  if (command == "hostname")
    return HostName();
  if (command == "trust-ca")
    return TrustCa(args);
  if (command == "machine-proxy")
    return MachineProxyCommand(args);
  return Usage();
}

}  // namespace
}  // namespace stelvik

int main() {
  return stelvik::Main();
}
