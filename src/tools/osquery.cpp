#include "tools/osquery.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/files/fs.h"
#include "runtime/child_limit.h"
#include "runtime/log.h"

namespace stelvik {
namespace {

// A query holds one of the few query workers while it runs; real ones end
// in seconds, a table stuck on a device that never answers never does.
constexpr std::chrono::minutes kOsqueryTimeLimit{5};

// A line logger adds its own line end.
std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

Result<json::Array> ParseRows(std::string_view output) {
  Result<json::Value> parsed = json::Parse(output);
  if (!parsed)
    return Fail(std::move(parsed).error());
  json::Value& value = *parsed;
  if (value.IsNull())
    return json::Array{};
  json::Array* rows = value.AsArray();
  if (rows == nullptr) {
    return Fail(Format("json: cannot unmarshal %s into a list of rows",
                       json::KindName(value.kind())),
                ErrorKind::kParse);
  }
  for (const json::Value& row : *rows) {
    if (!row.IsObject()) {
      return Fail(Format("json: cannot unmarshal %s into a row",
                         json::KindName(row.kind())),
                  ErrorKind::kParse);
    }
  }
  return std::move(*rows);
}

Result<json::Array> Osquery(EmbeddedBinaryManager& tools,
                            std::string_view query) {
  // Rows come from standard output alone: a query tool warns on standard
  // error (about its configuration, a slow table) and still answers.
  std::string warnings;
  Result<std::string> output =
      tools.Run("osqueryi", {"--json", std::string(query)}, &warnings,
                ChildTimeLimit(kOsqueryTimeLimit, platform::GetEnv));
  if (!output) {
    if (output.error().Is(ErrorKind::kTimeout))
      return Fail(output.error().Wrap("timed out"));
    return Fail(std::move(output).error());
  }
  ASSIGN_OR_RETURN(json::Array rows, ParseRows(*output));
  if (!warnings.empty())
    Log(kWarn, "osqueryi: %s", TrimLineEnd(warnings));
  return rows;
}

}  // namespace stelvik
