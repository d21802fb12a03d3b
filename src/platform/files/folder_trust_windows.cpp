#include "platform/files/folder_trust.h"

#include <string>

#include "base/format.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"
#include "platform/files/access_windows.h"
#include "platform/files/fs_windows.h"

#include <aclapi.h>
#include <sddl.h>

namespace stelvik::platform {
namespace {

constexpr std::wstring_view kSystemSid = L"S-1-5-18";
constexpr std::wstring_view kAdministratorsSid = L"S-1-5-32-544";
// The system's servicing account (NT SERVICE\TrustedInstaller), which holds
// full control of what is made under Program Files, the install folder of an
// installation from before its list was protected included.
constexpr std::wstring_view kTrustedInstallerSid =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// An inherit-only entry for CREATOR OWNER grants only the account that
// creates an entry inside: one that could write there already.
constexpr std::wstring_view kCreatorOwnerSid = L"S-1-3-0";

// Rights that let an account put something into a folder, take something
// out, or make the folder its own: write data (add a file), append data
// (add a folder), write extended attributes and attributes, delete a child
// or the folder, change the list or the owner, and the generic forms that
// an inherited entry may still hold.
constexpr ACCESS_MASK kChangeRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
    FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
    GENERIC_ALL | MAXIMUM_ALLOWED;

Result<std::wstring> SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text))
    return Fail(LastError("SID text"));
  UniqueLocalMemory owned(text);
  return std::wstring(text);
}

// Whether `dacl` grants a change right to an account but SYSTEM,
// Administrators, TrustedInstaller and `self`; the first such account in
// `writer`.
Result<bool> OthersMayChange(PACL dacl,
                             const std::wstring& self,
                             std::string& writer) {
  if (dacl == nullptr)
    return true;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw))
      return Fail(LastError("read access list entry"));
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE ||
        header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
        header->AceType == SYSTEM_AUDIT_ACE_TYPE ||
        header->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      continue;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      // A kind of grant read no further here: assumed to let others in.
      writer = Format("an entry of type %d", int64_t{header->AceType});
      return true;
    }
    // Both kinds keep the mask and then the SID.
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    if ((ace->Mask & kChangeRights) == 0)
      continue;
    ASSIGN_OR_RETURN(const std::wstring sid,
                     SidText(const_cast<DWORD*>(&ace->SidStart)));
    if (sid == kSystemSid || sid == kAdministratorsSid ||
        sid == kTrustedInstallerSid || sid == self) {
      continue;
    }
    if (sid == kCreatorOwnerSid && (header->AceFlags & INHERIT_ONLY_ACE))
      continue;
    writer = Narrow(sid);
    return true;
  }
  return false;
}

}  // namespace

bool IsPrivilegedProcess() {
  Result<std::wstring> user = CurrentUserSid();
  if (!user || *user == kSystemSid)
    return true;
  // Administrators in force: an elevated administrator. The flag of
  // elevation alone is not asked: a token restricted from an elevated one
  // keeps it, with Administrators for denying only.
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  BOOL member = FALSE;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size) ||
      !CheckTokenMembership(nullptr, sid, &member)) {
    return true;
  }
  return member != FALSE;
}

Result<FolderFacts> ExamineFolder(std::string_view path) {
  FolderFacts facts;
  const std::string p(path);
  ASSIGN_OR_RETURN(UniqueFile h,
                   OpenEntryNoFollow(p, READ_CONTROL | FILE_READ_ATTRIBUTES));
  if (!h)
    return facts;
  facts.exists = true;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return Fail(LastError(Format("stat %s", p)));
  facts.is_folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.is_link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                  !CheckLanded(h.get(), p, 0);

  // Read through the same handle: what was judged a folder and not a link
  // is the entry whose list this is.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD code =
      GetSecurityInfo(h.get(), SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &sd);
  if (code != ERROR_SUCCESS)
    return Fail(SystemError(Format("read access list of %s", p), code));
  UniqueLocalMemory owned(sd);
  ASSIGN_OR_RETURN(const std::wstring self, CurrentUserSid());
  if (owner != nullptr) {
    ASSIGN_OR_RETURN(const std::wstring ownerSid, SidText(owner));
    facts.owner_sid = Narrow(ownerSid);
    facts.owner = ownerSid == kSystemSid || ownerSid == kTrustedInstallerSid
                      ? EntryOwner::kSystem
                  : ownerSid == kAdministratorsSid ? EntryOwner::kAdministrators
                  : ownerSid == self               ? EntryOwner::kSelf
                                                   : EntryOwner::kOther;
  }
  ASSIGN_OR_RETURN(facts.others_may_write,
                   OthersMayChange(dacl, self, facts.writer_sid));
  return facts;
}

Result<bool> CreatePrivateFolder(std::string_view path) {
  ASSIGN_OR_RETURN(const std::wstring user, CurrentUserSid());
  ASSIGN_OR_RETURN(
      UniqueLocalMemory sd,
      SecurityFromText(L"D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)"
                       L"(A;OICI;FA;;;" +
                       user + L")"));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  if (CreateDirectoryW(Wide(path).c_str(), &sa))
    return true;
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS)
    return false;
  return Fail(SystemError(Format("mkdir %s", path), code));
}

}  // namespace stelvik::platform
