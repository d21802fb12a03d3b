// The sealed configuration: the agent's identity and credentials in
// agent.json, sealed with AES-256-GCM under a key derived from the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/files/replace.h"

namespace stelvik {

// The configuration record. A record never changes once published: a
// renewed key comes in a new record (ConfigCache::PublishConfig), and
// whoever holds the previous one keeps it intact.
struct Config {
  std::string id;
  std::string username;
  std::string serviceUrl;
  std::string tenant;
  std::string accessKey;
  std::string signingPublicKey;
  std::string tag;

  // Seals the record and replaces agent.json with it. The file is written
  // beside agent.json and then moved over it, so an interrupted write never
  // leaves a file that does not open. Returns the key, encryption or file
  // error.
  Status Update() const;

  // Update, to the file at `path`. It has its final access list from its
  // first byte: that of the file it replaces, else the one `access` names
  // (SYSTEM, Administrators and the writing account only, unless told).
  Status WriteTo(
      const std::string& path,
      platform::NewFileAccess access = platform::NewFileAccess::kPrivate) const;
};

// The record that a run of the agent shares among its tasks: empty until
// the first successful load or create, then swapped whole under a lock, so
// that a reader always holds one consistent record.
class ConfigCache {
 public:
  // Reads and creates agent.json where GetConfigFile() says at each use.
  ConfigCache() = default;
  // Reads and creates the record at `file`, wherever the working folder is;
  // a new file gets the access list `access` names.
  explicit ConfigCache(
      std::string file,
      platform::NewFileAccess access = platform::NewFileAccess::kPrivate)
      : file_(std::move(file)), access_(access) {}
  ConfigCache(const ConfigCache&) = delete;
  ConfigCache& operator=(const ConfigCache&) = delete;

  // The cached record, loading and unsealing agent.json on first use (see
  // ReadConfigFile). On failure the cache stays empty and the next call
  // tries again.
  Result<std::shared_ptr<const Config>> LoadConfig();

  // Makes `record` the one that LoadConfig hands out from now on; the file
  // is not written (see Config::Update).
  std::shared_ptr<const Config> PublishConfig(Config record);

  // Called after each record that PublishConfig makes current (a renewed
  // access key, an enrolment), outside the cache's lock; the service notes
  // the renewal in its status file. Set before other tasks use the cache.
  void SetPublishedHook(std::function<void()> hook) {
    published_ = std::move(hook);
  }

  // Makes the record from the seven texts and writes it to agent.json. The
  // record is cached even when writing fails; the write's error is
  // returned so that callers can tell the identity was not kept.
  Result<std::shared_ptr<const Config>> CreateConfig(
      std::string id,
      std::string username,
      std::string serviceUrl,
      std::string tenant,
      std::string accessKey,
      std::string signingPublicKey,
      std::string tag);

 private:
  // Held across a first load, so that simultaneous first calls read the
  // file once and all get the same record.
  std::mutex mu;
  std::shared_ptr<const Config> cachedConfig;
  std::function<void()> published_;
  const std::string file_;
  const platform::NewFileAccess access_ = platform::NewFileAccess::kPrivate;
};

// Reads, unseals and parses agent.json, leaving every cache alone. Returns
// the key, file, unsealing or JSON error as it arises.
Result<Config> ReadConfigFile();
Result<Config> ReadConfigFile(const std::string& path);

// Full path of agent.json in the agent data folder; empty when that folder
// cannot be found.
std::string GetConfigFile();

// False only when agent.json (or a folder on its path) does not exist;
// true otherwise, including when it exists but cannot be read.
bool DoesConfigExist();

// The registry value MachineGuid (64-bit view), from which the sealing key
// is derived.
Result<std::string> ReadMachineGuid();

// SHA-256 of the registry value MachineGuid (64-bit view), taken as stored.
Result<std::vector<uint8_t>> GetSystemKey();

// nonce (12 random bytes) || AES-256-GCM ciphertext || tag (16 bytes).
Result<std::string> EncryptData(const std::vector<uint8_t>& key,
                                std::string_view plaintext);

// Opens what EncryptData sealed: "ciphertext too short" below 12 bytes,
// "cipher: message authentication failed" for any other mismatch.
Result<std::string> DecryptData(const std::vector<uint8_t>& key,
                                std::string_view ciphertext);

// The plaintext layout of agent.json: seven members, two-space indent.
std::string ConfigJsonText(const Config& config);

// Reads the plaintext, which must be one JSON object. Members fill fields
// by exact name, else by name ignoring ASCII letter case (the exact name
// wins; among several case variants the first in byte order); others are
// ignored. A missing or null member leaves its field empty; any other kind
// than a string fails with ErrorKind::kParse, as does a bad text.
Result<Config> ParseConfigJson(std::string_view text);

}  // namespace stelvik
