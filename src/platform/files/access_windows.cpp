#include "platform/files/access.h"

#include <string>

#include "base/format.h"
#include "base/path.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"
#include "platform/files/access_windows.h"
#include "platform/files/fs.h"

#include <aclapi.h>
#include <sddl.h>

namespace stelvik::platform {
namespace {

// The well-known SIDs: S-1-5-18 SYSTEM, S-1-5-32-544 Administrators,
// S-1-5-32-545 Users. FA is full control; 0x1200a9 is read and execute
// (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE).
constexpr wchar_t kFolderSecurity[] =
    L"O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)"
    L"(A;OICI;0x1200a9;;;S-1-5-32-545)";
// What an entry inside that folder inherits from it. The inherited entries
// are spelled out (rather than left for the system to fill in) so that the
// result does not depend on how the system propagates them.
constexpr wchar_t kInsideFileSecurity[] =
    L"O:S-1-5-32-544D:AI(A;ID;FA;;;S-1-5-18)(A;ID;FA;;;S-1-5-32-544)"
    L"(A;ID;0x1200a9;;;S-1-5-32-545)";
constexpr wchar_t kInsideFolderSecurity[] =
    L"O:S-1-5-32-544D:AI(A;OICIID;FA;;;S-1-5-18)(A;OICIID;FA;;;S-1-5-32-544)"
    L"(A;OICIID;0x1200a9;;;S-1-5-32-545)";
constexpr wchar_t kAdministratorsFileSecurity[] =
    L"D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)";

// Sets owner and access list of `path` from `sd`; `protect` says whether
// the list stops inheritance from the parent.
Status ApplySecurity(const std::wstring& path,
                     PSECURITY_DESCRIPTOR sd,
                     bool protect) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  BOOL present = FALSE;
  if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return Fail(LastError("security descriptor"));
  }
  const SECURITY_INFORMATION info =
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
      (protect ? PROTECTED_DACL_SECURITY_INFORMATION
               : UNPROTECTED_DACL_SECURITY_INFORMATION);
  const DWORD code =
      SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                            info, owner, nullptr, dacl, nullptr);
  if (code != ERROR_SUCCESS)
    return Fail(
        SystemError(Format("set access list of %s", Narrow(path)), code));
  return {};
}

// Resets every entry inside `folder` to inherit its list; links are left
// as they are and not followed. Returns the first failure.
Status ResetInside(const std::wstring& folder,
                   PSECURITY_DESCRIPTOR fileSd,
                   PSECURITY_DESCRIPTOR folderSd) {
  Status first;
  WIN32_FIND_DATAW data;
  UniqueFind find(FindFirstFileW((folder + L"\\*").c_str(), &data));
  if (!find)
    return Fail(LastError(Format("read folder %s", Narrow(folder))));
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L".." ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    const std::wstring path = folder + L"\\" + data.cFileName;
    const bool isFolder = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    Status s = ApplySecurity(path, isFolder ? folderSd : fileSd, false);
    if (s && isFolder)
      s = ResetInside(path, fileSd, folderSd);
    if (!s && first)
      first = s;
  } while (FindNextFileW(find.get(), &data));
  return first;
}

}  // namespace

Result<UniqueLocalMemory> SecurityFromText(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(LastError("security descriptor"));
  }
  return UniqueLocalMemory(sd);
}

Result<std::wstring> CurrentUserSid() {
  UniqueKernelHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
    return Fail(LastError("open process token"));
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 ||
      !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return Fail(LastError("token user"));
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(
          reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return Fail(LastError("token user"));
  }
  UniqueLocalMemory owned(text);
  return std::wstring(text);
}

Status CheckAdministrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size))
    return Fail(LastError("administrators SID"));
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, sid, &member))
    return Fail(LastError("check token membership"));
  if (!member) {
    return Fail(
        "the process token is not an elevated member of Administrators "
        "(S-1-5-32-544)");
  }
  return {};
}

Result<bool> CreateProtectedFolder(std::string_view path) {
  const std::wstring w = Wide(path);
  ASSIGN_OR_RETURN(UniqueLocalMemory folderSd,
                   SecurityFromText(kFolderSecurity));
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const std::string parent = DirName(std::string(path));
    if (!parent.empty() && parent != path)
      RETURN_IF_ERROR(CreateDirs(parent));
    SECURITY_ATTRIBUTES sa{sizeof sa, folderSd.get(), FALSE};
    if (CreateDirectoryW(w.c_str(), &sa))
      return true;
    const DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS)
      return Fail(SystemError(Format("mkdir %s", path), code));
    // Made by someone else meanwhile: treated as one that existed.
    attrs = GetFileAttributesW(w.c_str());
  }
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // A link would hand the list to whatever it points at.
    return Fail(SystemError(Format("mkdir %s", path), ERROR_ALREADY_EXISTS));
  }
  RETURN_IF_ERROR(ApplySecurity(w, folderSd.get(), true));
  ASSIGN_OR_RETURN(UniqueLocalMemory fileSd,
                   SecurityFromText(kInsideFileSecurity));
  ASSIGN_OR_RETURN(UniqueLocalMemory insideFolderSd,
                   SecurityFromText(kInsideFolderSecurity));
  RETURN_IF_ERROR(ResetInside(w, fileSd.get(), insideFolderSd.get()));
  return false;
}

Result<std::string> SecurityText(std::string_view path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const SECURITY_INFORMATION info =
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  const DWORD code =
      GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, info, nullptr,
                            nullptr, nullptr, nullptr, &sd);
  if (code != ERROR_SUCCESS)
    return Fail(SystemError(Format("read access list of %s", path), code));
  UniqueLocalMemory owned(sd);
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, info, &text, nullptr)) {
    return Fail(LastError(Format("read access list of %s", path)));
  }
  UniqueLocalMemory ownedText(text);
  return Narrow(text);
}

Result<NewSecurity> NewFileSecurity(const std::wstring& replacing,
                                    NewFileAccess access) {
  NewSecurity out;
  if (GetFileAttributesW(replacing.c_str()) != INVALID_FILE_ATTRIBUTES) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(replacing.c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              nullptr, nullptr, &sd) == ERROR_SUCCESS) {
      out.sd.reset(sd);
      // The owner is left to the creator. Protected, the list is the
      // replaced file's exactly, not merged with what the folder passes on
      // (an inherited list is kept as it was at this moment).
      if (SetSecurityDescriptorControl(sd, SE_DACL_PROTECTED,
                                       SE_DACL_PROTECTED)) {
        out.carried = true;
        return out;
      }
      out.sd.reset();
    }
  }
  switch (access) {
    case NewFileAccess::kInherit:
      break;
    case NewFileAccess::kAdministrators: {
      ASSIGN_OR_RETURN(out.sd, SecurityFromText(kAdministratorsFileSecurity));
      break;
    }
    case NewFileAccess::kPrivate: {
      ASSIGN_OR_RETURN(std::wstring user, CurrentUserSid());
      ASSIGN_OR_RETURN(
          out.sd, SecurityFromText(std::wstring(kAdministratorsFileSecurity) +
                                   L"(A;;FA;;;" + user + L")"));
      break;
    }
  }
  return out;
}

}  // namespace stelvik::platform
