// Package reconciliation: the periodic package check and the handling of
// package lists sent by the service, with the service's own check, install
// and uninstall commands run through the command interpreter.
#pragma once

#include <string>

#include "base/error.h"
#include "channel/reply_queue.h"
#include "json/json.h"
#include "platform/processes/process.h"

namespace stelvik {

struct AgentContext;

// Reconciles the machine with `packages` (package descriptors), reporting
// each outcome on `replyChan`. Runs in the calling message task, after any
// other run of `ctx` has ended, with ctx.packageProcessing true; every
// extraction folder of the run is removed before it returns.
void ProcessPackages(AgentContext& ctx,
                     const ReplyChan& replyChan,
                     const json::Array& packages);

// Sends {"cmd":10,"package_updated_at":...} on `replyChan`, unless a
// package run is under way. Called by the channel's package-check timer.
void CheckPackages(AgentContext& ctx, const ReplyChan& replyChan);

// cmd.exe running the command text exactly as written ("/S /C").
platform::ProcessOptions GetCommandShell(const std::string& checkCmd);

// Runs the descriptor's check command: installed when it exits with 0. A
// failing or unstartable command means not installed, and so does one that
// runs past its limit (2 hours; logged at WARN); errors are only for
// descriptors without a check command for this platform.
Result<bool> PackageCommandCheck(const json::Value& pkgMap);

// Runs the install command in `workingDirectory`, then the check. A
// command still running after 2 hours is ended, with what it started, and
// fails the install ("timed out: ...").
Status PackageCommandInstall(const std::string& workingDirectory,
                             const json::Value& pkgMap);

// Runs the uninstall command in the working folder, then the check; the
// command has the install command's limit.
Status PackageCommandUninstall(const json::Value& pkgMap);

}  // namespace stelvik
