// Formats the message of every kind of the agent's events from the message
// table of a file, as the Event Viewer does, for test_service.py:
// event_probe FILE prints "<event ID> <text>" per kind, the text being
// "probe <event ID>" when the file holds the message.
#include <cstdio>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/processes/process.h"
#include "platform/system/event_log.h"
#include "runtime/event_log_sink.h"

int main() {
  using namespace stelvik;
  const std::vector<std::string> args = platform::CommandLineArgs();
  if (args.size() != 2) {
    std::fputs("usage: event_probe FILE\n", stderr);
    return 2;
  }
  int failed = 0;
  for (EventKind kind : kAllEventKinds) {
    const uint32_t id = EventMessageId(kind);
    const uint64_t shown = id & 0xFFFF;
    auto text =
        platform::FormatEventText(args[1], id, Format("probe %d", shown));
    if (!text) {
      std::fprintf(stderr, "%s\n", text.error().Text().c_str());
      ++failed;
      continue;
    }
    std::printf("%s\n", Format("%d %s", shown, *text).c_str());
  }
  return failed == 0 ? 0 : 1;
}
