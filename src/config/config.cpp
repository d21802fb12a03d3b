#include "config/config.h"

#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/path.h"
#include "json/json.h"
#include "platform/files/fs.h"
#include "platform/files/replace.h"
#include "platform/system/registry.h"
#include "platform/trust/crypto.h"
#include "runtime/layout.h"

namespace stelvik {
namespace {

constexpr std::string_view kCryptographyKey =
    "SOFTWARE\\Microsoft\\Cryptography";
constexpr std::string_view kMachineGuid = "MachineGuid";

// The record's members in file order.
struct Member {
  std::string_view name;
  std::string Config::*field;
};
constexpr Member kMembers[] = {
    {"id", &Config::id},
    {"username", &Config::username},
    {"service_url", &Config::serviceUrl},
    {"tenant", &Config::tenant},
    {"access_key", &Config::accessKey},
    {"signing_public_key", &Config::signingPublicKey},
    {"tag", &Config::tag},
};

void AppendJsonString(std::string& out, std::string_view s) {
  // Writing a string cannot fail; only NaN and infinities do.
  out += *json::Write(json::Value(s), json::Form::kWire);
}

}  // namespace

std::string ConfigJsonText(const Config& config) {
  std::string out = "{\n";
  for (size_t i = 0; i < std::size(kMembers); ++i) {
    if (i > 0)
      out += ",\n";
    out += "  ";
    AppendJsonString(out, kMembers[i].name);
    out += ": ";
    AppendJsonString(out, config.*kMembers[i].field);
  }
  out += "\n}";
  return out;
}

Result<Config> ParseConfigJson(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value root, json::Parse(text));
  const json::Object* object = root.AsObject();
  if (object == nullptr) {
    return Fail(Format("cannot read a JSON %s as the configuration object",
                       json::KindName(root.kind())),
                ErrorKind::kParse);
  }
  Config config;
  for (const Member& m : kMembers) {
    // A member of the exact name wins; otherwise the first (in byte order)
    // whose name differs only in ASCII letter case. Every member that
    // matches must be a string or null, whichever is taken.
    const json::String* chosen = nullptr;
    for (const auto& [name, value] : *object) {
      if (!EqualsIgnoreCaseAscii(name, m.name))
        continue;
      if (value.IsNull())
        continue;
      const json::String* s = value.AsString();
      if (s == nullptr) {
        return Fail(Format("cannot read a JSON %s into configuration member %q",
                           json::KindName(value.kind()), name),
                    ErrorKind::kParse);
      }
      if (name == m.name || chosen == nullptr)
        chosen = s;
    }
    if (chosen != nullptr)
      config.*m.field = chosen->str();
  }
  return config;
}

Result<std::string> ReadMachineGuid() {
  return platform::ReadRegistryString(platform::RegistryRoot::kLocalMachine,
                                      kCryptographyKey, kMachineGuid);
}

Result<std::vector<uint8_t>> GetSystemKey() {
  ASSIGN_OR_RETURN(std::string guid, ReadMachineGuid());
  ASSIGN_OR_RETURN(auto digest, platform::Sha256(guid));
  return std::vector<uint8_t>(digest.begin(), digest.end());
}

Result<std::string> EncryptData(const std::vector<uint8_t>& key,
                                std::string_view plaintext) {
  uint8_t nonce[platform::kGcmNonceSize];
  RETURN_IF_ERROR(platform::RandomBytes(nonce));
  ASSIGN_OR_RETURN(std::string sealed,
                   platform::AesGcmSeal(key, nonce, plaintext));
  std::string out(reinterpret_cast<const char*>(nonce), sizeof(nonce));
  out += sealed;
  return out;
}

Result<std::string> DecryptData(const std::vector<uint8_t>& key,
                                std::string_view ciphertext) {
  if (ciphertext.size() < platform::kGcmNonceSize)
    return Fail("ciphertext too short");
  const auto* nonce = reinterpret_cast<const uint8_t*>(ciphertext.data());
  auto opened = platform::AesGcmOpen(
      key, std::span<const uint8_t>(nonce, platform::kGcmNonceSize),
      ciphertext.substr(platform::kGcmNonceSize));
  if (!opened && opened.error().Is(ErrorKind::kAuthFailed)) {
    return Fail(Error::Wrapped("cipher: message authentication failed",
                               opened.error()));
  }
  return opened;
}

Result<Config> ReadConfigFile() {
  return ReadConfigFile(GetConfigFile());
}

Result<Config> ReadConfigFile(const std::string& path) {
  ASSIGN_OR_RETURN(std::vector<uint8_t> key, GetSystemKey());
  ASSIGN_OR_RETURN(std::string sealed, platform::ReadWholeFile(path));
  ASSIGN_OR_RETURN(std::string text, DecryptData(key, sealed));
  return ParseConfigJson(text);
}

Status Config::Update() const {
  return WriteTo(GetConfigFile());
}

Status Config::WriteTo(const std::string& path,
                       platform::NewFileAccess access) const {
  ASSIGN_OR_RETURN(std::vector<uint8_t> key, GetSystemKey());
  ASSIGN_OR_RETURN(std::string sealed, EncryptData(key, ConfigJsonText(*this)));
  // The key comes from MachineGuid, which every account may read: the
  // access list is what keeps the identity from other accounts.
  return platform::WriteFileReplacing(path, sealed, access);
}

Result<std::shared_ptr<const Config>> ConfigCache::LoadConfig() {
  std::lock_guard<std::mutex> lock(mu);
  if (cachedConfig != nullptr)
    return cachedConfig;
  ASSIGN_OR_RETURN(Config config,
                   ReadConfigFile(file_.empty() ? GetConfigFile() : file_));
  cachedConfig = std::make_shared<const Config>(std::move(config));
  return cachedConfig;
}

std::shared_ptr<const Config> ConfigCache::PublishConfig(Config record) {
  auto published = std::make_shared<const Config>(std::move(record));
  {
    std::lock_guard<std::mutex> lock(mu);
    cachedConfig = published;
  }
  if (published_)
    published_();
  return published;
}

Result<std::shared_ptr<const Config>> ConfigCache::CreateConfig(
    std::string id,
    std::string username,
    std::string serviceUrl,
    std::string tenant,
    std::string accessKey,
    std::string signingPublicKey,
    std::string tag) {
  std::shared_ptr<const Config> record = PublishConfig(
      Config{std::move(id), std::move(username), std::move(serviceUrl),
             std::move(tenant), std::move(accessKey),
             std::move(signingPublicKey), std::move(tag)});
  // The record stays cached either way, for the rest of this run.
  RETURN_IF_ERROR(
      record->WriteTo(file_.empty() ? GetConfigFile() : file_, access_),
      "failed to write config");
  return record;
}

std::string GetConfigFile() {
  auto dir = AgentDataDir();
  if (!dir)
    return "";
  return JoinPath(*dir, "agent.json");
}

bool DoesConfigExist() {
  const std::string path = GetConfigFile();
  if (path.empty())
    return false;
  auto status = platform::StatPath(path);
  return status || !status.error().Is(ErrorKind::kNotFound);
}

}  // namespace stelvik
