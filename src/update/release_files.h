// Which files of a release the publisher must have signed, and which names
// reach the files the agent keeps. Portable: the names are compared as
// Windows resolves them, the contents by their first bytes.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "runtime/identity.h"

namespace stelvik {

// The identity beside the executables, which a release never replaces.
inline constexpr std::string_view kConfigName = "agent.json";

// The files a release never replaces: the service executable is made from
// the verified Stelvik.exe alone, the identity is this machine's, and the
// updater copy is the previous release that a rollback puts back.
inline constexpr std::array<std::string_view, 3> kKeptNames = {
    kDaemonName, kConfigName, kUpdaterName};

// The extensions that Windows runs or loads by name (compared without
// regard to case).
inline constexpr std::array<std::string_view, 13> kRunnableExtensions = {
    ".exe", ".dll", ".com", ".bat", ".cmd", ".ps1", ".vbs",
    ".js",  ".msi", ".cpl", ".scr", ".sys", ".ocx"};

// `relative` (components separated by "\" or "/") as Windows resolves it:
// trailing dots and spaces of each component dropped, as the Win32 name
// functions do, and ASCII letters lower-cased, as the file system compares
// them. "Agent.JSON. " is "agent.json"; "tools.\x.exe" is "tools\x.exe".
std::string NormalizeWindowsName(std::string_view relative);

// Whether a staged file could be loaded or run: its content begins with
// "MZ" (`head` holds its first bytes), whatever its name, or its name
// (NormalizeWindowsName) ends in one of kRunnableExtensions.
bool CouldBeLoadedOrRun(std::string_view relative, std::string_view head);

// Whether `relative` names, by its spelling as Windows resolves it, one of
// the files a release never replaces: the service executable, the
// identity and the updater copy. A short (8.3) name is not caught here:
// the updater compares files on disk for those.
bool IsProtectedName(std::string_view relative);

// Whether `relative` names the release's executable (Stelvik.exe) as
// Windows resolves it.
bool IsBinaryName(std::string_view relative);

}  // namespace stelvik
