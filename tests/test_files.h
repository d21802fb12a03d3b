// File helpers for the Windows tests: a private system temporary folder for
// the whole test program, whole-file reads and writes, and junctions.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/unique_handle.h"
#include "platform/core/win.h"
#include "platform/files/fs.h"

#include <winioctl.h>

namespace stelvik::testing_support {

namespace fs = std::filesystem;

// The agent's data, tool and package folders follow the system temporary
// folder, which GetTempPathW takes from TMP and TEMP. This environment points
// both at a fresh folder of this process for the whole run and removes it at
// the end, so a test sees exactly what an operation left behind.
class TempFolderEnvironment : public testing::Environment {
 public:
  // `name` starts the folder's name (the process id follows); TMP and TEMP
  // point at its sub-folder `temp`, or at the folder itself when empty.
  explicit TempFolderEnvironment(std::string name, std::string temp = "")
      : name_(std::move(name)), temp_(std::move(temp)) {}

  void SetUp() override {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    ASSERT_GT(n, 0u);
    root_ = fs::path(std::wstring(buf, n)) /
            (name_ + std::to_string(GetCurrentProcessId()));
    const fs::path temp = temp_.empty() ? root_ : root_ / temp_;
    fs::create_directories(temp);
    ASSERT_TRUE(SetEnvironmentVariableW(L"TEMP", temp.c_str()));
    ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", temp.c_str()));
  }
  // Extracted archives hold read-only files, which the platform's own
  // removal handles.
  void TearDown() override {
    const std::u8string utf8 = root_.u8string();
    (void)platform::RemoveTree(std::string(utf8.begin(), utf8.end()));
  }
  static const fs::path& root() { return root_; }

 private:
  std::string name_;
  std::string temp_;
  static inline fs::path root_;
};

inline std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the file's folders as needed.
inline void WriteBytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << p;
}

// A junction at `link` (a new folder) to the folder `target`, made the way
// mklink /J makes one; false where the system cannot.
inline bool MakeJunction(const fs::path& link, const fs::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr))
    return false;
  platform::UniqueFile h(CreateFileW(
      link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h)
    return false;
  // The mount point layout: tag, data length, reserved, then the offsets
  // and lengths of the two names and the names themselves, each ended by a
  // NUL.
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const std::wstring print = target.wstring();
  std::vector<WORD> data = {0, static_cast<WORD>(substitute.size() * 2),
                            static_cast<WORD>((substitute.size() + 1) * 2),
                            static_cast<WORD>(print.size() * 2)};
  data.insert(data.end(), substitute.begin(), substitute.end());
  data.push_back(0);
  data.insert(data.end(), print.begin(), print.end());
  data.push_back(0);
  std::vector<WORD> buffer = {LOWORD(IO_REPARSE_TAG_MOUNT_POINT),
                              HIWORD(IO_REPARSE_TAG_MOUNT_POINT),
                              static_cast<WORD>(data.size() * 2), 0};
  buffer.insert(buffer.end(), data.begin(), data.end());
  DWORD n = 0;
  return DeviceIoControl(h.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                         static_cast<DWORD>(buffer.size() * 2), nullptr, 0, &n,
                         nullptr);
}

}  // namespace stelvik::testing_support
