/*
 * Checks a release's files against the signer of the running agent. ReadPublisher reads that
 * signer, and CheckSignedBy verifies one file and hands its signature to JudgeReleaseSignature.
 * CheckReleaseSignature does both for a single file, while CheckReleaseFiles takes the executable
 * first and then each staged file whose first two bytes or name make it loadable. With no
 * publisher, every check passes without opening any file.
 */
#include "update/release_signature.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "platform/files/fs.h"
#include "runtime/identity.h"
#include "runtime/log.h"
#include "update/publisher_rule.h"
#include "update/release_files.h"

namespace stelvik {
namespace {

// The prefix of every refusal here; %w wraps the cause, so the caller sees both.
constexpr std::string_view kRefused = "release signature check failed: %w";

// The first bytes of `path`, enough to tell an executable image.
Result<std::string> ReadHead(const std::string& path) {
  ASSIGN_OR_RETURN(platform::File file,
                   platform::File::OpenForReadingNoLink(path));
  // Two bytes are enough for the "MZ" test. A shorter file yields fewer: an empty file gives "",
  // and CouldBeLoadedOrRun then judges it by its name alone.
  std::array<uint8_t, 2> head{};
  ASSIGN_OR_RETURN(const size_t read, file.Read(head));
  return std::string(reinterpret_cast<const char*>(head.data()), read);
}

}  // namespace

Result<std::optional<platform::Signer>> ReadPublisher(
    const std::string& running) {
  Result<std::optional<platform::Signer>> publisher =
      platform::ReadSigner(running);
  if (!publisher) {
    return Fail(
        Errorf(kRefused, Errorf("cannot read the running agent's signature: %w",
                                publisher.error())));
  }
  if (!*publisher) {
    Log(kWarn,
        "The running agent is not signed: releases are checked by their "
        "digest alone");
  }
  return publisher;
}

Status CheckSignedBy(const std::optional<platform::Signer>& publisher,
                     const std::string& path) {
  if (!publisher)
    return {};
  ASSIGN_OR_RETURN(const platform::FileSignature signature,
                   platform::VerifyFileSignature(path));
  return JudgeReleaseSignature(publisher, signature);
}

Status CheckReleaseSignature(const std::string& running,
                             const std::string& release) {
  ASSIGN_OR_RETURN(const std::optional<platform::Signer> publisher,
                   ReadPublisher(running));
  // An unsigned agent passes here without the INFO line, which needs a signer's subject.
  if (!publisher)
    return {};
  if (Status s = CheckSignedBy(publisher, release); !s)
    return Fail(Errorf(kRefused, s.error()));
  Log(kInfo, "Release signature verified: signed by \"%s\"",
      publisher->subject);
  return {};
}

Status CheckReleaseFiles(const std::optional<platform::Signer>& publisher,
                         const std::string& folder,
                         std::span<const std::string> files) {
  if (!publisher)
    return {};
  // The executable's refusal keeps the words it always had.
  if (Status s = CheckSignedBy(publisher, JoinPath(folder, kBinaryName)); !s)
    return Fail(Errorf(kRefused, s.error()));
  for (const std::string& relative : files) {
    // The executable was already judged before the loop, under its own refusal.
    if (IsBinaryName(relative))
      continue;
    const std::string path = JoinPath(folder, relative);
    Result<std::string> head = ReadHead(path);
    // A file that cannot be opened or read is refused like an unsigned one, and the refusal names
    // it.
    Status judged = head ? Status() : Status(Fail(head.error()));
    // Only loadable files need a signature check; any other readable file keeps the empty status
    // and passes.
    if (head && CouldBeLoadedOrRun(relative, *head))
      judged = CheckSignedBy(publisher, path);
    if (!judged) {
      // Wrapped, not formatted: a name from the archive is no format.
      return Fail(Errorf(kRefused, judged.error().Wrap(Format(
                                       "release file %s is not signed by the "
                                       "publisher",
                                       relative))));
    }
  }
  Log(kInfo, "Release signature verified: signed by \"%s\"",
      publisher->subject);
  return {};
}

}  // namespace stelvik
