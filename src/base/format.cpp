#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/hex.h"
#include "base/utf8.h"

namespace stelvik {
namespace {

void AppendHexBytes(std::string& out, std::string_view bytes) {
  for (unsigned char b : bytes)
    AppendHexByte(out, b);
}

template <class T>
void AppendInteger(std::string& out, T v, int base = 10) {
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
}

// Characters that "%q" shows as they are: printable by Unicode's rules.
// Escaped: controls, separators other than the space, format characters,
// private use. Unassigned code points are rare enough to print raw.
bool IsPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F)
    return false;
  if (c < 0x7F)
    return true;
  if (c <= 0xA0 || c == 0xAD)
    return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) ||
      (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) ||
      c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) {
    return false;
  }
  if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F ||
      c == 0x180E) {
    return false;
  }
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000)
    return false;
  return c != 0xFFFE && c != 0xFFFF;
}

void AppendVerb(std::string& out, char verb, const FormatArg* arg) {
  using Kind = FormatArg::Kind;
  if (arg == nullptr) {
    out += "%!";
    out += verb;
    out += "(MISSING)";
    return;
  }
  switch (arg->kind()) {
    case Kind::kText:
      if (verb == 's' || verb == 'v') {
        out += arg->text();
        return;
      }
      if (verb == 'q') {
        out += Quote(arg->text());
        return;
      }
      if (verb == 'x') {
        AppendHexBytes(out, arg->text());
        return;
      }
      break;
    case Kind::kSigned:
      if (verb == 'd' || verb == 'v') {
        AppendInteger(out, arg->signed_value());
        return;
      }
      if (verb == 'x') {
        const int64_t v = arg->signed_value();
        if (v < 0)
          out += '-';
        AppendInteger(
            out,
            v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v),
            16);
        return;
      }
      break;
    case Kind::kUnsigned:
      if (verb == 'd' || verb == 'v') {
        AppendInteger(out, arg->unsigned_value());
        return;
      }
      if (verb == 'x') {
        AppendInteger(out, arg->unsigned_value(), 16);
        return;
      }
      break;
    case Kind::kDouble:
      if (verb == 'v') {
        out += FormatDouble(arg->double_value());
        return;
      }
      break;
    case Kind::kBool:
      if (verb == 'v' || verb == 't') {
        out += arg->unsigned_value() ? "true" : "false";
        return;
      }
      break;
    case Kind::kError:
      if (verb == 'v' || verb == 'w' || verb == 's') {
        out += arg->error()->Text();
        return;
      }
      if (verb == 'q') {
        out += Quote(arg->error()->Text());
        return;
      }
      break;
  }
  out += "%!";
  out += verb;
  out += "(BADTYPE)";
}

}  // namespace

std::string FormatList(std::string_view format,
                       std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  const FormatArg* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    AppendVerb(out, verb, next != args.end() ? next++ : nullptr);
  }
  return out;
}

Error ErrorfList(std::string_view format,
                 std::initializer_list<FormatArg> args) {
  std::string text = FormatList(format, args);
  for (const FormatArg& a : args) {
    if (a.kind() == FormatArg::Kind::kError) {
      return Error::Wrapped(std::move(text), *a.error());
    }
  }
  return Error(std::move(text));
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    size_t n;
    const int32_t c = DecodeUtf8(text, &n);
    if (c < 0) {
      out += "\\x";
      AppendHexBytes(out, text.substr(0, 1));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrintable(static_cast<char32_t>(c))) {
      out.append(text.substr(0, n));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          char buf[16];
          if (c < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
          } else if (c < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
          }
          out += buf;
        }
      }
    }
    text.remove_prefix(n);
  }
  out += '"';
  return out;
}

std::string FormatDouble(double d) {
  if (std::isnan(d))
    return "NaN";
  if (std::isinf(d))
    return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific shortest form first, to learn the exponent.
  auto r =
      std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 21) {
    // Two exponent digits at least, as "%v" prints them: 1e+21, 1e-05.
    std::string mant = sci.substr(0, e);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return mant + eb;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {
// Appends v / 10^prec with the fraction's trailing zeros removed.
void AppendScaled(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i)
    scale *= 10;
  AppendInteger(out, v / scale);
  uint64_t frac = v % scale;
  if (frac == 0)
    return;
  std::string digits = std::to_string(frac);
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0')
    digits.pop_back();
  out += '.';
  out += digits;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string out;
  if (ns < 0)
    out += '-';
  const uint64_t u =
      ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u == 0)
    return "0s";
  if (u < 1000) {
    AppendInteger(out, u);
    return out + "ns";
  }
  if (u < 1000000) {
    AppendScaled(out, u, 3);
    return out + "\u00b5s";
  }
  if (u < 1000000000) {
    AppendScaled(out, u, 6);
    return out + "ms";
  }
  const uint64_t hours = u / 3600000000000ULL;
  const uint64_t minutes = u / 60000000000ULL % 60;
  const uint64_t rest = u % 60000000000ULL;  // seconds in nanoseconds
  if (hours > 0) {
    AppendInteger(out, hours);
    out += 'h';
  }
  if (hours > 0 || minutes > 0) {
    AppendInteger(out, minutes);
    out += 'm';
  }
  AppendScaled(out, rest, 9);
  return out + "s";
}

std::string FormatZonedTime(const ZonedTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year,
                t.month, t.day, t.hour, t.minute, t.second);
  std::string out = buf;
  if (t.nanosecond > 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanosecond);
    std::string fraction = buf;
    while (fraction.back() == '0')
      fraction.pop_back();
    out += fraction;
  }
  const int offset =
      t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
  std::snprintf(buf, sizeof buf, " %c%02d%02d ",
                t.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  out += buf;
  out += t.zone;
  return out;
}

}  // namespace stelvik
