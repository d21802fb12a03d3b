#include "base/cmdline.h"

namespace stelvik {

std::string QuoteArgument(std::string_view arg) {
  if (arg.empty())
    return "\"\"";
  const bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  if (!enclose && arg.find_first_of("\"\\") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out;
  out.reserve(arg.size() + 8);
  if (enclose)
    out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes + 1, '\\');  // double the run, then escape the quote
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (enclose) {
    out.append(slashes, '\\');  // the closing quote must stay a quote
    out += '"';
  }
  return out;
}

std::string BuildCommandLine(std::string_view program,
                             const std::vector<std::string>& args) {
  std::string out = QuoteArgument(program);
  for (const std::string& a : args) {
    out += ' ';
    out += QuoteArgument(a);
  }
  return out;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t'))
      ++i;
    if (i >= n)
      break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\')
          ++slashes, ++i;
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
      } else if (line[i] == '"') {
        // "" inside a quoted run stands for one quote.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace stelvik
