#include "runtime/privileged_folders.h"

#include <string>

#include <gtest/gtest.h>

namespace stelvik {
namespace {

using platform::EntryOwner;
using platform::FolderFacts;

FolderFacts Missing() {
  return FolderFacts{};
}

FolderFacts Folder(EntryOwner owner,
                   std::string ownerSid,
                   bool othersMayWrite = false,
                   std::string writer = "") {
  FolderFacts f;
  f.exists = true;
  f.is_folder = true;
  f.owner = owner;
  f.owner_sid = std::move(ownerSid);
  f.others_may_write = othersMayWrite;
  f.writer_sid = std::move(writer);
  return f;
}

constexpr char kUserSid[] = "S-1-5-21-1-2-3-1001";

FolderFacts OwnPrivate() {
  return Folder(EntryOwner::kSelf, "S-1-5-21-1-2-3-500");
}
FolderFacts OfAdministrators() {
  return Folder(EntryOwner::kAdministrators, "S-1-5-32-544");
}
FolderFacts AnotherAccounts() {
  return Folder(EntryOwner::kOther, kUserSid);
}
FolderFacts WritableByEveryone() {
  return Folder(EntryOwner::kSystem, "S-1-5-18", true, "S-1-1-0");
}
FolderFacts WithoutAList() {
  return Folder(EntryOwner::kSelf, "S-1-5-21-1-2-3-500", true, "");
}
FolderFacts Link() {
  FolderFacts f = OwnPrivate();
  f.is_link = true;
  return f;
}
FolderFacts AFile() {
  FolderFacts f = OwnPrivate();
  f.is_folder = false;
  return f;
}

struct Case {
  const char* name;
  FolderFacts folder;
  FolderUse ordinary;
  FolderUse privileged;
  bool installedOrdinary;    // with the service executable beside
  bool installedPrivileged;  // the same
  const char* why;           // part of WhyUntrusted; "" when trusted
};

const Case kCases[] = {
    {"missing", Missing(), FolderUse::kUse, FolderUse::kCreatePrivate, true,
     false, "it does not exist"},
    {"own, private", OwnPrivate(), FolderUse::kUse, FolderUse::kUse, true, true,
     ""},
    {"Administrators', private", OfAdministrators(), FolderUse::kUse,
     FolderUse::kUse, true, true, ""},
    {"made by another account", AnotherAccounts(), FolderUse::kUse,
     FolderUse::kRefuse, true, false, "it is owned by S-1-5-21-1-2-3-1001"},
    {"writable by others", WritableByEveryone(), FolderUse::kUse,
     FolderUse::kRefuse, true, false, "S-1-1-0 may change it"},
    {"no access list", WithoutAList(), FolderUse::kUse, FolderUse::kRefuse,
     true, false, "no access list: everyone may change it"},
    {"a link or junction", Link(), FolderUse::kUse, FolderUse::kRefuse, true,
     false, "it is a link"},
    {"a file", AFile(), FolderUse::kUse, FolderUse::kRefuse, true, false,
     "not a folder"},
};

TEST(PrivilegedFoldersTest, DecisionTable) {
  for (const Case& c : kCases) {
    EXPECT_EQ(DecideDataFolder(Account::kOrdinary, c.folder), c.ordinary)
        << c.name;
    EXPECT_EQ(DecideDataFolder(Account::kPrivileged, c.folder), c.privileged)
        << c.name;
    EXPECT_EQ(DecideInstalledMode(Account::kOrdinary, true, c.folder),
              c.installedOrdinary)
        << c.name;
    EXPECT_EQ(DecideInstalledMode(Account::kPrivileged, true, c.folder),
              c.installedPrivileged)
        << c.name;
    // Without the service executable beside, no folder is installed mode.
    EXPECT_FALSE(DecideInstalledMode(Account::kOrdinary, false, c.folder))
        << c.name;
    EXPECT_FALSE(DecideInstalledMode(Account::kPrivileged, false, c.folder))
        << c.name;
    const std::string why = WhyUntrusted(c.folder);
    if (std::string(c.why).empty()) {
      EXPECT_EQ(why, "") << c.name;
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
  }
}

// The order of the reasons: a link is refused for being one, whoever owns
// what it points at.
TEST(PrivilegedFoldersTest, ALinkIsALinkWhateverElseItShows) {
  FolderFacts f = AnotherAccounts();
  f.is_link = true;
  f.others_may_write = true;
  EXPECT_EQ(WhyUntrusted(f), "it is a link");
  EXPECT_EQ(DecideDataFolder(Account::kPrivileged, f), FolderUse::kRefuse);
}

}  // namespace
}  // namespace stelvik
