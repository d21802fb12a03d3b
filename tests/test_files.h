// File helpers for the Windows tests: a private system temporary folder for
// the whole test program, and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/core/win.h"
#include "platform/files/fs.h"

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

}  // namespace stelvik::testing_support
