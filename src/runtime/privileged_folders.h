// Which folders a privileged process (elevated, or LocalSystem) reads from
// and writes into: only one that no other account could have made or
// changed. Ordinary accounts keep the plain installed-mode rule.
#pragma once

#include <string>

#include "platform/files/folder_trust.h"

namespace stelvik {

enum class Account {
  kOrdinary,
  kPrivileged,  // elevated, or LocalSystem
};

// What a process does with its data folder outside installed mode.
enum class FolderUse {
  kUse,            // as it stands (or created at need, for ordinary runs)
  kCreatePrivate,  // missing: made afresh with a private list
  kRefuse,         // another account could have made or changed it
};

// Empty when only SYSTEM, Administrators and this process's own account
// could have made or changed the folder described by `folder`: a folder,
// no link, owned by one of them, and no one else may change it. Otherwise
// why not, in a few words ("owned by S-1-5-21-...").
std::string WhyUntrusted(const platform::FolderFacts& folder);

// The data folder rule: an ordinary run uses whatever is there; a
// privileged one creates a missing folder afresh and refuses one that is
// not trusted (WhyUntrusted).
FolderUse DecideDataFolder(Account account,
                           const platform::FolderFacts& folder);

// Installed mode: the service executable stands beside this one
// (`daemonPresent`) and, for a privileged process, the executable's folder
// `exeFolder` is trusted, so that no one else planted the name, the
// configuration or a link for the logs there.
bool DecideInstalledMode(Account account,
                         bool daemonPresent,
                         const platform::FolderFacts& exeFolder);

}  // namespace stelvik
