#include "runtime/status_file.h"

#include <chrono>
#include <cstdio>

#include "base/ascii.h"
#include "json/json.h"

namespace stelvik {
namespace {

constexpr std::string_view kCutMark = "...";
constexpr std::string_view kRedacted = "[redacted]";

bool IsSchemeChar(char c) {
  const char lower = ToLowerAscii(c);
  return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where an address written in free text ends: at white space, a quote or a
// bracket, which no address of the agent's holds unescaped.
bool EndsAddress(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' ||
         c == '\'' || c == '<' || c == '>' || c == '(' || c == ')';
}

void ReplaceAll(std::string& text,
                std::string_view what,
                std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

int64_t IntMember(const json::Object& o, std::string_view key) {
  const json::Value* v = json::Find(o, key);
  return v ? v->AsInteger().value_or(0) : 0;
}

std::string TextMember(const json::Object& o, std::string_view key) {
  const json::Value* v = json::Find(o, key);
  const json::String* s = v ? v->AsString() : nullptr;
  return s ? CutText(s->str(), kMaxStatusText) : std::string();
}

}  // namespace

std::string CutText(std::string_view text, size_t max) {
  if (text.size() <= max)
    return std::string(text);
  if (max < kCutMark.size())
    return std::string(kCutMark.substr(0, max));
  size_t end = max - kCutMark.size();
  // Back to the first byte of a character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  std::string out(text.substr(0, end));
  out += kCutMark;
  return out;
}

std::string RedactAddress(std::string_view address, bool keep_path) {
  const size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return std::string(address);
  for (size_t i = 0; i < sep; ++i) {
    if (!IsSchemeChar(address[i]))
      return std::string(address);
  }
  const std::string_view rest = address.substr(sep + 3);
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string out(address.substr(0, sep + 3));
  out += authority;
  if (keep_path && authority_end != std::string_view::npos &&
      rest[authority_end] == '/') {
    const std::string_view path = rest.substr(authority_end);
    out += path.substr(0, path.find_first_of("?#"));
  }
  return out;
}

std::string RedactText(std::string_view text,
                       std::span<const std::string> secrets) {
  std::string s(text);
  for (const std::string& secret : secrets) {
    if (!secret.empty())
      ReplaceAll(s, secret, kRedacted);
  }
  std::string out;
  size_t done = 0;
  for (size_t sep = s.find("://"); sep != std::string::npos;
       sep = s.find("://", sep + 3)) {
    size_t start = sep;
    while (start > done && IsSchemeChar(s[start - 1]))
      --start;
    if (start == sep)
      continue;  // no scheme before it
    size_t end = sep + 3;
    while (end < s.size() && !EndsAddress(s[end]))
      ++end;
    out.append(s, done, start - done);
    out += RedactAddress(std::string_view(s).substr(start, end - start),
                         /*keep_path=*/false);
    done = end;
    sep = end - 3;  // the next search starts at the address's end
  }
  out.append(s, done, std::string::npos);
  return CutText(out, kMaxStatusText);
}

std::string FormatStatusFile(const ServiceStatus& st) {
  const auto text = [](std::string_view t) {
    return json::Value(CutText(t, kMaxStatusText));
  };
  const json::Value value = json::Object{
      {"version", text(st.version)},
      {"process_id", int64_t{st.processId}},
      {"started_at", st.startedAt},
      {"agent_id", text(st.agentId)},
      {"service_url", text(st.serviceUrl)},
      {"proxy", text(st.proxy)},
      {"channel_open", st.channelOpen},
      {"channel_opened_at", st.channelOpenedAt},
      {"channel_failed_at", st.channelFailedAt},
      {"channel_error", text(st.channelError)},
      {"key_renewed_at", st.keyRenewedAt},
      {"update_checked_at", st.updateCheckedAt},
      {"update_outcome", text(st.updateOutcome)},
      {"written_at", st.writtenAt},
  };
  // Only a NaN or an infinity fails, and the record holds neither.
  return json::Write(value, json::Form::kWire).value_or("{}");
}

Result<ServiceStatus> ParseStatusFile(std::string_view text) {
  if (text.size() > kMaxStatusFileSize)
    return Fail("status file larger than its bound");
  ASSIGN_OR_RETURN(const json::Value value, json::Parse(text));
  const json::Object* o = value.AsObject();
  if (o == nullptr)
    return Fail("status file is not a JSON object", ErrorKind::kParse);
  ServiceStatus st;
  st.version = TextMember(*o, "version");
  const int64_t pid = IntMember(*o, "process_id");
  st.processId = pid > 0 && pid <= UINT32_MAX ? static_cast<uint32_t>(pid) : 0;
  st.startedAt = IntMember(*o, "started_at");
  st.agentId = TextMember(*o, "agent_id");
  st.serviceUrl = TextMember(*o, "service_url");
  st.proxy = TextMember(*o, "proxy");
  const json::Value* open = json::Find(*o, "channel_open");
  st.channelOpen = open && open->AsBool().value_or(false);
  st.channelOpenedAt = IntMember(*o, "channel_opened_at");
  st.channelFailedAt = IntMember(*o, "channel_failed_at");
  st.channelError = TextMember(*o, "channel_error");
  st.keyRenewedAt = IntMember(*o, "key_renewed_at");
  st.updateCheckedAt = IntMember(*o, "update_checked_at");
  st.updateOutcome = TextMember(*o, "update_outcome");
  st.writtenAt = IntMember(*o, "written_at");
  return st;
}

std::string FormatUtcTime(int64_t at) {
  if (at == 0)
    return "";
  using namespace std::chrono;
  const sys_seconds t{seconds(at)};
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{t - day};
  char buf[32];
  std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ",
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
      static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace stelvik
