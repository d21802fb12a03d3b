// Tools carried inside the agent's executable: written out to the tool
// folder once per process (or reused when an earlier run left an identical
// copy) and run as child processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stelvik {

// One file of a resource tree, read front to back.
class EmbeddedFile {
 public:
  virtual ~EmbeddedFile() = default;
  virtual Result<uint64_t> Size() = 0;
  // Reads up to `n` bytes into `buf`; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A read-only tree of files addressed by paths with forward slashes.
class EmbeddedFS {
 public:
  virtual ~EmbeddedFS() = default;
  // Opens the file at `path`; fails with ErrorKind::kNotFound when the tree
  // has none.
  virtual Result<std::unique_ptr<EmbeddedFile>> Open(
      std::string_view path) const = 0;
};

// The tree compiled into the running executable; its files are read in
// place, never copied whole into memory.
const EmbeddedFS& ResourceFS();

// "embed/windows/" + name + ".exe".
std::string ResolveEmbeddedPath(std::string_view name);

// The embedded tool manager. One per run of the agent (AgentContext holds
// the channel's); tests make their own over a tree of their own.
class EmbeddedBinaryManager {
 public:
  explicit EmbeddedBinaryManager(const EmbeddedFS& fs = ResourceFS())
      : fs_(fs) {}

  // Returns the path of a file in the tool folder whose content equals the
  // resource at `embeddedPath`: the one recorded earlier in this process
  // (not looked at again), an identical file already there, or a fresh
  // copy. A failed copy leaves whatever file was there before untouched
  // and no partial one. Fails with the error of the folder, the resource or
  // the file operation; nothing is recorded then.
  Result<std::string> ExtractOnce(std::string_view embeddedPath);

  // Writes out the tool `binaryName` (see ResolveEmbeddedPath) and runs it
  // with `args`, in the agent's working folder and environment. Returns
  // everything it wrote to standard output and standard error, in the order
  // written; or, given `standardError`, standard output alone, with
  // standard error put there. Fails with the extraction error, the
  // system's error when it cannot be started, "exit status N" for a
  // non-zero exit code, or, when it runs past a non-zero `timeLimit` (it
  // and what it started are then ended), ErrorKind::kTimeout.
  Result<std::string> Run(std::string_view binaryName,
                          const std::vector<std::string>& args,
                          std::string* standardError = nullptr,
                          std::chrono::milliseconds timeLimit = {});

  // Deletes every file written or reused in this process (failures, such
  // as a tool that is still running, are ignored) and forgets them.
  void Cleanup();

 private:
  const EmbeddedFS& fs_;
  std::mutex mu;
  // Resource path to the file written for it; absent until first used.
  std::optional<std::map<std::string, std::string, std::less<>>> tmpPath;
};

}  // namespace stelvik
