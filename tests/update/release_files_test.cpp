#include "update/release_files.h"

#include <gtest/gtest.h>

#include <string>

namespace stelvik {
namespace {

TEST(ReleaseFilesTest, NamesResolveAsWindowsResolvesThem) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"agent.json", "agent.json"},
      {"Agent.JSON", "agent.json"},
      {"agent.json.", "agent.json"},
      {"agent.json...", "agent.json"},
      {"agent.json ", "agent.json"},
      {"agent.json. . ", "agent.json"},
      // Only trailing dots and spaces go; inner and leading ones stay.
      {" agent.json", " agent.json"},
      {".agent.json", ".agent.json"},
      {"agent .json", "agent .json"},
      // Each component on its own, with either separator.
      {"Tools.\\Helper.EXE ", "tools\\helper.exe"},
      {"tools /helper.exe", "tools\\helper.exe"},
      {"a..\\b", "a\\b"},
      // Bytes outside ASCII are not folded.
      {"\xC3\x84gent.json", "\xC3\x84gent.json"},
      {"", ""},
      {"...", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeWindowsName(c.name), c.want);
  }
}

TEST(ReleaseFilesTest, KeptFilesAreCaughtUnderAnySpelling) {
  struct Case {
    std::string name;
    bool kept;
    bool binary;
  } cases[] = {
      {"agent.json", true, false},
      {"AGENT.JSON", true, false},
      {"agent.json.", true, false},
      {"agent.json ", true, false},
      {"Stelvikd.exe", true, false},
      {"stelvikd.EXE..", true, false},
      {"Stelvik-update.exe", true, false},
      {"STELVIK-UPDATE.EXE .", true, false},
      {"Stelvik.exe", false, true},
      {"stelvik.exe.", false, true},
      {"STELVIK.EXE ", false, true},
      // In a subfolder it is another file.
      {"notes\\agent.json", false, false},
      {"notes\\Stelvik.exe", false, false},
      {"agent.json.bak", false, false},
      {"agent.jso", false, false},
      // A short name is caught on disk, not by its spelling.
      {"AGENT~1.JSO", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsProtectedName(c.name), c.kept);
    EXPECT_EQ(IsBinaryName(c.name), c.binary);
  }
}

TEST(ReleaseFilesTest, FilesThatCouldBeLoadedOrRun) {
  struct Case {
    std::string name;
    std::string head;
    bool runnable;
  } cases[] = {
      // By content, whatever the name.
      {"notes\\readme.txt", "MZ", true},
      {"data.bin", std::string("MZ\x90\0", 4), true},
      {"noextension", "MZ", true},
      {"notes\\readme.txt", "mz", false},
      {"notes\\readme.txt", "M", false},
      {"notes\\readme.txt", "", false},
      {"notes\\readme.txt", "ZM", false},
      // By name, whatever the content.
      {"VERSION.dll", "", true},
      {"run.bat", "@echo off", true},
      {"tools\\helper.exe", "#!", true},
      {"a.com", "x", true},
      {"a.cmd", "x", true},
      {"a.ps1", "x", true},
      {"a.vbs", "x", true},
      {"a.js", "x", true},
      {"a.msi", "x", true},
      {"a.cpl", "x", true},
      {"a.scr", "x", true},
      {"a.sys", "x", true},
      {"a.ocx", "x", true},
      // As Windows resolves the name: case and trailing dots and spaces.
      {"RUN.BAT", "x", true},
      {"run.bat.", "x", true},
      {"run.bat . ", "x", true},
      {"tools\\Helper.Exe", "x", true},
      {".exe", "x", true},
      // Not these.
      {"notes\\release.txt", "release notes", false},
      {"run.bat.txt", "x", false},
      {"run.batx", "x", false},
      {"runbat", "x", false},
      {"exe", "x", false},
      {"tools.exe\\readme.txt", "x", false},
      {"a.json", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.head);
    EXPECT_EQ(CouldBeLoadedOrRun(c.name, c.head), c.runnable);
  }
}

}  // namespace
}  // namespace stelvik
