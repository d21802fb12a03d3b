#include "platform/files/folder_trust.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"
#include "platform/files/access.h"
#include "platform/files/fs.h"
#include "test_files.h"

#include <aclapi.h>
#include <sddl.h>

namespace stelvik::platform {
namespace {

// A fresh folder for one test in the account's temporary folder, removed
// afterwards.
class FolderTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> dir = CreateUniqueDir(TempDir(), "folder-trust-");
    ASSERT_TRUE(dir) << dir.error().Text();
    base_ = *dir;
  }
  void TearDown() override { (void)RemoveTree(base_); }

  std::string base_;
};

bool OwnedByATrustedAccount(const FolderFacts& f) {
  return f.owner == EntryOwner::kSystem ||
         f.owner == EntryOwner::kAdministrators || f.owner == EntryOwner::kSelf;
}

// Replaces the list of `path` with the one `sddl` gives (owner unchanged).
void SetList(const std::string& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      sddl, SDDL_REVISION_1, &sd, nullptr));
  UniqueLocalMemory owned(sd);
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_EQ(SetNamedSecurityInfoW(
                const_cast<wchar_t*>(Wide(path).c_str()), SE_FILE_OBJECT,
                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(FolderTrustTest, AFolderMadePrivateReadsAsOwnAndPrivate) {
  const std::string dir = JoinPath(base_, "private");
  Result<bool> created = CreatePrivateFolder(dir);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_TRUE(*created);
  Result<FolderFacts> f = ExamineFolder(dir);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->exists);
  EXPECT_TRUE(f->is_folder);
  EXPECT_FALSE(f->is_link);
  EXPECT_TRUE(OwnedByATrustedAccount(*f)) << f->owner_sid;
  EXPECT_FALSE(f->others_may_write) << f->writer_sid << "\n"
                                    << SecurityText(dir).value_or("?");

  // Made once: a second creation changes nothing and says so.
  created = CreatePrivateFolder(dir);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_FALSE(*created);
}

TEST_F(FolderTrustTest, AFolderWhoseListLetsEveryoneWriteReadsAsSuch) {
  const std::string dir = JoinPath(base_, "open");
  ASSERT_TRUE(CreatePrivateFolder(dir));
  // Everyone (S-1-1-0) may add files and folders, besides the usual three.
  SetList(dir,
          L"D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)"
          L"(A;OICI;0x1301bf;;;S-1-1-0)");
  Result<FolderFacts> f = ExamineFolder(dir);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->others_may_write);
  EXPECT_EQ(f->writer_sid, "S-1-1-0");

  // Reading alone is no change: Users may read and list.
  SetList(dir,
          L"D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)"
          L"(A;OICI;0x1200a9;;;S-1-5-32-545)");
  f = ExamineFolder(dir);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_FALSE(f->others_may_write) << f->writer_sid;

  // Users may add a folder only (append data, as C:\ grants): a change.
  // Wine projects the list onto the Unix mode, which has no such right, and
  // drops the entry; a real system keeps it.
  SetList(dir,
          L"D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)"
          L"(A;;0x100004;;;S-1-5-32-545)");
  const std::string kept = SecurityText(dir).value_or("");
  if (kept.find(";BU)") != std::string::npos) {
    f = ExamineFolder(dir);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_TRUE(f->others_may_write) << kept;
    EXPECT_EQ(f->writer_sid, "S-1-5-32-545");
  }
}

TEST_F(FolderTrustTest, MissingEntriesExistNot) {
  for (const std::string& path :
       {JoinPath(base_, "none"), JoinPath(JoinPath(base_, "none"), "deeper")}) {
    Result<FolderFacts> f = ExamineFolder(path);
    ASSERT_TRUE(f) << path << ": " << f.error().Text();
    EXPECT_FALSE(f->exists) << path;
  }
}

TEST_F(FolderTrustTest, AFileIsNoFolder) {
  const std::string file = JoinPath(base_, "file");
  {
    Result<File> f = File::OpenForWriting(file, false);
    ASSERT_TRUE(f) << f.error().Text();
  }
  Result<FolderFacts> f = ExamineFolder(file);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->exists);
  EXPECT_FALSE(f->is_folder);
  // A file in the way of a private folder is reported as an entry there.
  Result<bool> created = CreatePrivateFolder(file);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_FALSE(*created);
}

// The folders the account makes for itself in its own temporary folder
// with no list of their own (as the test harness and the agent's earlier
// runs do): what they inherit there is the account's, so they are trusted.
TEST_F(FolderTrustTest, AFolderMadePlainlyInTheOwnTemporaryFolderIsOwn) {
  const std::string dir = JoinPath(base_, "plain");
  ASSERT_TRUE(CreateDirectoryW(Wide(dir).c_str(), nullptr));
  Result<FolderFacts> f = ExamineFolder(dir);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE(f->exists);
  EXPECT_FALSE(f->is_link);
  EXPECT_TRUE(OwnedByATrustedAccount(*f)) << f->owner_sid;
  EXPECT_FALSE(f->others_may_write) << f->writer_sid << "\n"
                                    << SecurityText(dir).value_or("?");
}

TEST(PrivilegedProcessTest, AgreesWithTheAdministratorTest) {
  // This account is not LocalSystem in a test run, so it is privileged
  // exactly when its token holds Administrators in force.
  EXPECT_EQ(IsPrivilegedProcess(), static_cast<bool>(CheckAdministrator()));
}

TEST_F(FolderTrustTest, ALinkReadsAsALinkToAPrivateFolderToo) {
  const std::string target = JoinPath(base_, "target");
  ASSERT_TRUE(CreatePrivateFolder(target));
  const struct {
    const char* kind;
    bool (*make)(const std::filesystem::path& link,
                 const std::filesystem::path& target);
  } links[] = {
      {"symbolic link",
       [](const std::filesystem::path& link,
          const std::filesystem::path& to) -> bool {
         return CreateSymbolicLinkW(
                    link.c_str(), to.c_str(),
                    SYMBOLIC_LINK_FLAG_DIRECTORY |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
                GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
       }},
      {"junction", testing_support::MakeJunction},
  };
  std::string missing;
  int tested = 0;
  for (const auto& link : links) {
    const std::string path = JoinPath(base_, link.kind);
    if (!link.make(Wide(path), Wide(target))) {
      missing += Format(" %s (error %d)", link.kind,
                        static_cast<uint64_t>(GetLastError()));
      (void)RemoveTree(path);
      continue;
    }
    ++tested;
    Result<FolderFacts> f = ExamineFolder(path);
    ASSERT_TRUE(f) << link.kind << ": " << f.error().Text();
    EXPECT_TRUE(f->exists) << link.kind;
    EXPECT_TRUE(f->is_link) << link.kind;
  }
  // Wine 8 makes neither (see RemoveTreeTest); a real system must show it.
  if (tested == 0)
    GTEST_SKIP() << "no links to make here:" << missing;
}

}  // namespace
}  // namespace stelvik::platform
