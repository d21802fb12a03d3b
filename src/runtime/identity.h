// The agent's built-in identity values and the enrolment token normaliser.
#pragma once

#include <string>
#include <string_view>

namespace stelvik {

// The release's version, four dot-separated numbers: the build setting
// STELVIK_VERSION (build_version.cpp), fixed when the executable is linked.
extern const std::string_view kVersion;

// The oldest release this agent takes, four dot-separated numbers: the
// build setting STELVIK_RELEASE_FLOOR (build_version.cpp). See
// IsBelowFloor.
extern const std::string_view kReleaseFloor;

// The version also stands in the executable's bytes right after this
// prefix, so that an installer can read an installed executable's version
// without running it (FindVersionStamp).
inline constexpr std::string_view kVersionStampPrefix = "stelvik-version=";
inline constexpr std::string_view kTag = "stable";
inline constexpr std::string_view kBinaryName = "Stelvik.exe";
inline constexpr std::string_view kDaemonName = "Stelvikd.exe";
inline constexpr std::string_view kUpdaterName = "Stelvik-update.exe";

// "windows" once start-up has checked the system; empty before.
const std::string& Platform();
void SetPlatform(std::string_view platform);

// The token normaliser: every "-" becomes "$$", nothing else changes.
std::string NormaliseToken(std::string_view token);

}  // namespace stelvik
