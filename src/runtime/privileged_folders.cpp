#include "runtime/privileged_folders.h"

namespace stelvik {

std::string WhyUntrusted(const platform::FolderFacts& folder) {
  if (!folder.exists)
    return "it does not exist";
  if (folder.is_link)
    return "it is a link";
  if (!folder.is_folder)
    return "it is not a folder";
  if (folder.owner == platform::EntryOwner::kOther) {
    return "it is owned by " + (folder.owner_sid.empty() ? std::string("no one")
                                                         : folder.owner_sid);
  }
  if (folder.others_may_write) {
    return folder.writer_sid.empty()
               ? std::string("it has no access list: everyone may change it")
               : folder.writer_sid + " may change it";
  }
  return "";
}

FolderUse DecideDataFolder(Account account,
                           const platform::FolderFacts& folder) {
  if (account == Account::kOrdinary)
    return FolderUse::kUse;
  if (!folder.exists)
    return FolderUse::kCreatePrivate;
  return WhyUntrusted(folder).empty() ? FolderUse::kUse : FolderUse::kRefuse;
}

bool DecideInstalledMode(Account account,
                         bool daemonPresent,
                         const platform::FolderFacts& exeFolder) {
  if (!daemonPresent)
    return false;
  return account == Account::kOrdinary || WhyUntrusted(exeFolder).empty();
}

}  // namespace stelvik
