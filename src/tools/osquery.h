// Runs osquery queries with the written-out interactive shell.
#pragma once

#include <string_view>

#include "base/error.h"
#include "json/json.h"
#include "tools/embed.h"

namespace stelvik {

// Runs one SQL statement through osqueryi.exe ("--json" and the query as
// one argument), written out by `tools`, and returns its rows, an empty
// list when there are none. Fails with the error of writing out or running
// the tool, or when its output is not a JSON array of objects. A query that
// runs past its limit of 5 minutes is ended and fails with "timed out: "
// and the run's error (ErrorKind::kTimeout).
Result<json::Array> Osquery(EmbeddedBinaryManager& tools,
                            std::string_view query);

// The rows of the tool's whole output: a JSON array of objects, or null for
// none. Anything else (also empty output, or text before or after the
// array) fails.
Result<json::Array> ParseRows(std::string_view output);

}  // namespace stelvik
