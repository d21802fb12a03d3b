// Stand-in for the osquery interactive shell, embedded in the agent when no
// real osqueryi.exe is given to the build (STELVIK_OSQUERYI). It speaks the
// one form the agent uses:
//
//   osqueryi.exe --json "<query>"
//
// and prints the result rows as one JSON array of objects, every value a
// string, then exits 0. A query it cannot answer gets a message on standard
// error and exit code 1. When OSQUERYI_STANDIN_WARNING is set, its text is
// printed on standard error first, as a warning.
//
// The SQL it understands is deliberately small:
//
//   SELECT <items> [FROM <table>] [WHERE <operand> = <operand>] [LIMIT <n>] [;]
//
// <items> is "*" (with FROM) or a list of columns and literals (integers,
// decimals, 'text' with '' for a quote), each with an optional AS <name>.
// An operand is a column or a literal; numbers compare by value, anything
// else as text. Names may be written in double quotes ("one", "" for a
// quote), which makes them names even when they spell a keyword.
// Tables, read from the running system:
//   system_info (hostname, cpu_brand, physical_memory)
//   os_version  (name, version, build, platform)
//   processes   (pid, name, path)
//   endless     (reading it never ends, as a table stuck on a device that
//                never answers: for the agent's time limit on queries)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <tlhelp32.h>

#include <cpuid.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// A query it cannot answer; the text goes to standard error.
struct QueryError {
  std::string message;
};

struct Table {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

std::string Utf8(std::wstring_view w) {
  if (w.empty())
    return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                          nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                      out.data(), n, nullptr, nullptr);
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n))
    return {};
  return Utf8(std::wstring_view(buf, n));
}

std::string CpuBrand() {
  unsigned regs[12] = {};
  for (unsigned i = 0; i < 3; ++i) {
    if (!__get_cpuid(0x80000002 + i, &regs[i * 4], &regs[i * 4 + 1],
                     &regs[i * 4 + 2], &regs[i * 4 + 3])) {
      return {};
    }
  }
  char text[sizeof regs + 1] = {};
  std::memcpy(text, regs, sizeof regs);
  std::string brand(text);
  brand.erase(0, brand.find_first_not_of(' '));
  brand.erase(brand.find_last_not_of(' ') + 1);
  return brand;
}

Table SystemInfo() {
  MEMORYSTATUSEX mem{};
  mem.dwLength = sizeof mem;
  const uint64_t total = GlobalMemoryStatusEx(&mem) ? mem.ullTotalPhys : 0;
  return {{"hostname", "cpu_brand", "physical_memory"},
          {{HostName(), CpuBrand(), std::to_string(total)}}};
}

Table OsVersion() {
  // GetVersionEx reports what the manifest allows; ntdll tells the truth.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  if (fn != nullptr)
    fn(&v);
  std::string name = "Microsoft Windows";
  wchar_t product[256];
  DWORD size = sizeof product;
  if (RegGetValueW(HKEY_LOCAL_MACHINE,
                   L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                   L"ProductName", RRF_RT_REG_SZ, nullptr, product,
                   &size) == ERROR_SUCCESS) {
    name = Utf8(product);
  }
  const std::string build = std::to_string(v.dwBuildNumber);
  return {{"name", "version", "build", "platform"},
          {{name,
            std::to_string(v.dwMajorVersion) + "." +
                std::to_string(v.dwMinorVersion) + "." + build,
            build, "windows"}}};
}

Table Processes() {
  Table t{{"pid", "name", "path"}, {}};
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE)
    throw QueryError{"Error: cannot list processes"};
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    std::string path;
    if (HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               e.th32ProcessID)) {
      wchar_t buf[MAX_PATH * 4];
      DWORD n = MAX_PATH * 4;
      if (QueryFullProcessImageNameW(p, 0, buf, &n))
        path = Utf8(std::wstring_view(buf, n));
      CloseHandle(p);
    }
    t.rows.push_back(
        {std::to_string(e.th32ProcessID), Utf8(e.szExeFile), path});
  }
  CloseHandle(snap);
  return t;
}

std::optional<Table> ReadTable(std::string_view name) {
  if (name == "system_info")
    return SystemInfo();
  if (name == "os_version")
    return OsVersion();
  if (name == "processes")
    return Processes();
  if (name == "endless") {
    for (;;)
      Sleep(INFINITE);
  }
  return std::nullopt;
}

enum class Tok { kWord, kNumber, kText, kSymbol, kEnd };

struct Token {
  Tok kind;
  std::string text;   // as written
  std::string value;  // a literal's value, or a word's name without quotes
};

// Reads a quoted token that starts at q[i] and ends with the same quote,
// the quote doubled inside it; returns its content and moves i past it.
std::string Quoted(std::string_view q, size_t& i) {
  const char quote = q[i];
  std::string value;
  size_t j = i + 1;
  for (;; ++j) {
    if (j >= q.size())
      throw QueryError{"Error: unrecognized token: \"" +
                       std::string(q.substr(i)) + "\""};
    if (q[j] == quote) {
      if (j + 1 < q.size() && q[j + 1] == quote) {
        value += quote;
        ++j;
        continue;
      }
      break;
    }
    value += q[j];
  }
  i = j + 1;
  return value;
}

std::vector<Token> Tokenize(std::string_view q) {
  std::vector<Token> out;
  size_t i = 0;
  auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           (c >= '0' && c <= '9');
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < q.size()) {
    const char c = q[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '\'' || c == '"') {
      const size_t begin = i;
      std::string value = Quoted(q, i);
      out.push_back({c == '"' ? Tok::kWord : Tok::kText,
                     std::string(q.substr(begin, i - begin)),
                     std::move(value)});
    } else if (is_digit(c) ||
               (c == '-' && i + 1 < q.size() && is_digit(q[i + 1]))) {
      size_t j = i + 1;
      while (j < q.size() && is_digit(q[j]))
        ++j;
      if (j + 1 < q.size() && q[j] == '.' && is_digit(q[j + 1])) {
        j += 2;
        while (j < q.size() && is_digit(q[j]))
          ++j;
      }
      std::string text(q.substr(i, j - i));
      std::string value = text;
      if (text.find('.') == std::string::npos) {
        // Integers print without leading zeros, as SQLite prints them.
        try {
          value = std::to_string(std::stoll(text));
        } catch (...) {
        }
      }
      out.push_back({Tok::kNumber, text, value});
      i = j;
    } else if (is_word(c)) {
      size_t j = i;
      while (j < q.size() && is_word(q[j]))
        ++j;
      std::string word(q.substr(i, j - i));
      out.push_back({Tok::kWord, word, word});
      i = j;
    } else if (c == ',' || c == '*' || c == '=' || c == ';') {
      out.push_back({Tok::kSymbol, std::string(1, c), {}});
      ++i;
    } else {
      throw QueryError{"Error: unrecognized token: \"" + std::string(1, c) +
                       "\""};
    }
  }
  out.push_back({Tok::kEnd, "", {}});
  return out;
}

struct Item {
  bool star = false;
  bool literal = false;
  std::string value;  // the literal's value, or the column's name
  std::string name;   // the output column
};

// One side of a WHERE comparison: a column or a literal.
struct Operand {
  Tok kind = Tok::kWord;  // kWord for a column
  std::string value;      // the literal's value, or the column's name
};

struct Query {
  std::vector<Item> items;
  std::string table;
  std::optional<std::pair<Operand, Operand>> where;
  std::optional<size_t> limit;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  Query Parse() {
    Query q;
    Expect("select");
    do {
      q.items.push_back(ParseItem());
    } while (Accept(","));
    if (Accept("from"))
      q.table = Lower(Word());
    if (Accept("where")) {
      Operand left = ParseOperand();
      Expect("=");
      q.where.emplace(std::move(left), ParseOperand());
    }
    if (Accept("limit")) {
      if (t_[i_].kind != Tok::kNumber ||
          t_[i_].text.find_first_of("-.") != std::string::npos) {
        SyntaxError();
      }
      q.limit = std::stoull(t_[i_++].value);
    }
    Accept(";");
    if (t_[i_].kind != Tok::kEnd)
      SyntaxError();
    return q;
  }

 private:
  Operand ParseOperand() {
    const Token& tok = t_[i_];
    if (tok.kind == Tok::kNumber || tok.kind == Tok::kText) {
      ++i_;
      return {tok.kind, tok.value};
    }
    return {Tok::kWord, Lower(Word())};
  }

  Item ParseItem() {
    Item item;
    const Token& tok = t_[i_];
    if (tok.kind == Tok::kSymbol && tok.text == "*") {
      ++i_;
      item.star = true;
      return item;
    }
    if (tok.kind == Tok::kNumber || tok.kind == Tok::kText) {
      item.literal = true;
      item.value = tok.value;
      item.name = tok.text;
    } else if (tok.kind == Tok::kWord && !IsKeyword(tok.text)) {
      item.value = Lower(tok.value);
      item.name = tok.value;
    } else {
      SyntaxError();
    }
    ++i_;
    if (Accept("as"))
      item.name = Word();
    return item;
  }

  static bool IsKeyword(std::string_view w) {
    const std::string l = Lower(w);
    return l == "select" || l == "from" || l == "where" || l == "limit" ||
           l == "as";
  }

  std::string Word() {
    if (t_[i_].kind != Tok::kWord || IsKeyword(t_[i_].text))
      SyntaxError();
    return t_[i_++].value;
  }

  bool Accept(std::string_view what) {
    const Token& tok = t_[i_];
    if ((tok.kind == Tok::kWord || tok.kind == Tok::kSymbol) &&
        Lower(tok.text) == what) {
      ++i_;
      return true;
    }
    return false;
  }

  void Expect(std::string_view what) {
    if (!Accept(what))
      SyntaxError();
  }

  [[noreturn]] void SyntaxError() {
    const Token& tok = t_[i_];
    if (tok.kind == Tok::kEnd)
      throw QueryError{"Error: incomplete input"};
    throw QueryError{"Error: near \"" + tok.text + "\": syntax error"};
  }

  std::vector<Token> t_;
  size_t i_ = 0;
};

size_t ColumnIndex(const Table& t, const std::string& column) {
  auto it = std::find(t.columns.begin(), t.columns.end(), column);
  if (it == t.columns.end())
    throw QueryError{"Error: no such column: " + column};
  return static_cast<size_t>(it - t.columns.begin());
}

// The result: column names and rows of values, in the query's order.
Table Run(const Query& q) {
  Table source{{}, {{}}};  // without FROM: one row of no columns
  if (!q.table.empty()) {
    std::optional<Table> t = ReadTable(q.table);
    if (!t)
      throw QueryError{"Error: no such table: " + q.table};
    source = std::move(*t);
  }
  Table out;
  // Each output column: a column of the source, or a literal's value.
  struct From {
    std::optional<size_t> column;
    std::string literal;
  };
  std::vector<From> from;
  for (const Item& item : q.items) {
    if (item.star) {
      if (q.table.empty())
        throw QueryError{"Error: no tables specified"};
      for (size_t c = 0; c < source.columns.size(); ++c) {
        out.columns.push_back(source.columns[c]);
        from.push_back({c, {}});
      }
    } else if (item.literal) {
      out.columns.push_back(item.name);
      from.push_back({std::nullopt, item.value});
    } else {
      from.push_back({ColumnIndex(source, item.value), {}});
      out.columns.push_back(item.name);
    }
  }
  // A column operand's index in the source; literals have none.
  auto index_of = [&](const Operand& o) -> std::optional<size_t> {
    if (o.kind != Tok::kWord)
      return std::nullopt;
    return ColumnIndex(source, o.value);
  };
  std::optional<size_t> left_column, right_column;
  if (q.where) {
    left_column = index_of(q.where->first);
    right_column = index_of(q.where->second);
  }
  auto matches = [&](const std::vector<std::string>& row) {
    if (!q.where)
      return true;
    const Operand& l = q.where->first;
    const Operand& r = q.where->second;
    if (l.kind == Tok::kNumber && r.kind == Tok::kNumber)
      return std::stod(l.value) == std::stod(r.value);
    return (left_column ? row[*left_column] : l.value) ==
           (right_column ? row[*right_column] : r.value);
  };
  for (const std::vector<std::string>& row : source.rows) {
    if (q.limit && out.rows.size() >= *q.limit)
      break;
    if (!matches(row))
      continue;
    std::vector<std::string> values;
    for (const From& f : from)
      values.push_back(f.column ? row[*f.column] : f.literal);
    out.rows.push_back(std::move(values));
  }
  return out;
}

void AppendJsonText(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

std::string ToJson(const Table& t) {
  if (t.rows.empty())
    return "[]\n";
  std::string out = "[\n";
  for (size_t r = 0; r < t.rows.size(); ++r) {
    out += "  {";
    for (size_t c = 0; c < t.columns.size(); ++c) {
      if (c > 0)
        out += ',';
      AppendJsonText(out, t.columns[c]);
      out += ':';
      AppendJsonText(out, t.rows[r][c]);
    }
    out += r + 1 < t.rows.size() ? "},\n" : "}\n";
  }
  out += "]\n";
  return out;
}

void Write(DWORD which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n,
                   nullptr) ||
        n == 0) {
      return;
    }
    bytes.remove_prefix(n);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 || std::wstring_view(argv[1]) != L"--json") {
    Write(STD_ERROR_HANDLE, "usage: osqueryi --json \"<query>\"\n");
    return 1;
  }
  // As a real query tool warns about its configuration, on standard
  // error, and answers all the same.
  if (const wchar_t* warning = _wgetenv(L"OSQUERYI_STANDIN_WARNING");
      warning && *warning) {
    Write(STD_ERROR_HANDLE, Utf8(warning) + "\n");
  }
  try {
    Write(STD_OUTPUT_HANDLE,
          ToJson(Run(Parser(Tokenize(Utf8(argv[2]))).Parse())));
    return 0;
  } catch (const QueryError& e) {
    Write(STD_ERROR_HANDLE, e.message + "\n");
    return 1;
  } catch (const std::exception& e) {  // a LIMIT beyond 64 bits, say
    Write(STD_ERROR_HANDLE, std::string("Error: ") + e.what() + "\n");
    return 1;
  }
}
