// Who could have made or changed a folder: what a process with more rights
// than the accounts around it (elevated, or LocalSystem) must know before
// it reads from or writes into one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvik::platform {

// True when this process runs as LocalSystem (S-1-5-18) or with
// Administrators (S-1-5-32-544) in force in its token: an elevated
// administrator. A filtered token (an administrator without elevation, or
// one restricted to hold the group for denying only) is not. A token that
// cannot be read counts as privileged, so the stricter rule applies.
bool IsPrivilegedProcess();

// Who owns an entry, told by its SID.
enum class EntryOwner {
  kSystem,          // S-1-5-18, or the servicing account TrustedInstaller
  kAdministrators,  // S-1-5-32-544
  kSelf,            // the account this process runs as
  kOther,
};

// What ExamineFolder found at a path: the entry itself, never what a link
// points at.
struct FolderFacts {
  bool exists = false;
  bool is_folder = false;
  // A reparse point (symbolic link, junction, mount point), or an entry
  // that the system reached through a link it followed all the same.
  bool is_link = false;
  EntryOwner owner = EntryOwner::kOther;
  std::string owner_sid;  // in text form, for messages
  // Its access list lets an account other than SYSTEM, Administrators,
  // TrustedInstaller and this process's own write, create or delete in it,
  // or change its list or owner. A missing list lets everyone.
  bool others_may_write = false;
  std::string writer_sid;  // the first such account; "" for a missing list
};

// Examines the entry at `path`, opened without following a link, and reads
// its owner and access list through that handle. A missing entry or parent
// gives `exists` false; other failures are errors.
Result<FolderFacts> ExamineFolder(std::string_view path);

// Creates the folder `path` (its parent must exist) with a private access
// list from its creation on: full control for SYSTEM, Administrators and
// this process's account, inherited inside, nothing from the parent.
// Returns false, changing nothing, when an entry already stands at `path`.
Result<bool> CreatePrivateFolder(std::string_view path);

}  // namespace stelvik::platform
