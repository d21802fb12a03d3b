// Reading, freeing and writing two 10 MB documents, against RapidJSON (the
// peer, linked by this benchmark only) in alternating rounds: ours, peer,
// ours, peer... Prints the median of each side in MB/s of document text and
// the ratio ours / peer (above 1 is faster).
//
//   rows     an array of query rows: objects of six strings and four
//            integers, members in canonical order
//   numbers  an array of doubles with up to 17 significant digits, over
//            the whole exponent range; the peer reads it with its
//            full-precision flag, so that both sides round correctly
//
// Work measured per round:
//   parse       the text to a tree; the tree is freed outside the timing
//   free        freeing that tree
//   parse+free  both, as a reader that parses and drops a message does
//   write       the canonical text (wire form: members sorted, escapes,
//               shortest numbers) against the peer's plain writer
//
// Both sides run on a warm heap: memory freed stays in the process instead
// of going back to the system, so that neither side pays for page faults
// that the other side's frees caused (glibc trims and unmaps large blocks
// at once by default). With "cold" as the third argument glibc's defaults
// stay.
//
// Usage: json_bench [rounds [rows|numbers|both [cold]]]
//        (default 21 rounds, both documents, warm heap)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "json/json.h"

namespace {

using stelvik::json::Form;
using stelvik::json::Value;

constexpr size_t kTargetBytes = 10 * 1000 * 1000;

// Query rows as the agent sends them: sorted members, some text with
// escapes and non-ASCII letters.
std::string RowsText() {
  static const char* const kStrings[] = {
      "arch", "identifying_number", "install_location",
      "name", "publisher",          "uninstall_string"};
  static const char* const kIntegers[] = {"install_date", "language", "pid",
                                          "size"};
  std::string out = "[";
  std::mt19937_64 rng(12);
  for (uint64_t i = 0; out.size() < kTargetBytes; ++i) {
    if (i != 0)
      out += ',';
    // Members in ascending byte order, as the canonical writer gives them.
    std::vector<std::pair<std::string, std::string>> members;
    for (const char* key : kStrings) {
      std::string v = std::string(key) + " " + std::to_string(i * 7919);
      if (i % 3 == 0)
        v += " C:\\\\Program Files\\\\Vendor\\\\App\\\\bin";
      if (i % 11 == 0)
        v += " \xC3\xA9t\xC3\xA9 \\\"quoted\\\" \\u003ctag\\u003e";
      members.emplace_back(key, "\"" + v + "\"");
    }
    for (const char* key : kIntegers) {
      members.emplace_back(key, std::to_string(rng() % 4000000000ull));
    }
    std::sort(members.begin(), members.end());
    out += '{';
    for (size_t m = 0; m < members.size(); ++m) {
      if (m != 0)
        out += ',';
      out += '"' + members[m].first + "\":" + members[m].second;
    }
    out += '}';
  }
  out += ']';
  return out;
}

// Doubles of every magnitude with full precision, written shortest by our
// own writer (the peer reads the same text).
std::string NumbersText() {
  std::mt19937_64 rng(34);
  std::string out = "[";
  while (out.size() < kTargetBytes) {
    double d;
    do {
      const uint64_t bits = rng();
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    // Mostly everyday magnitudes, some from the whole range.
    if (rng() % 4 != 0) {
      int exponent;
      d = std::ldexp(std::frexp(d, &exponent),
                     static_cast<int>(rng() % 80) - 40);
    }
    if (out.size() > 1)
      out += ',';
    out += *stelvik::json::Write(Value(d), Form::kWire);
  }
  out += ']';
  return out;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Die(const char* what) {
  std::fprintf(stderr, "json_bench: %s\n", what);
  std::exit(1);
}

// One side's timings, one entry per round.
struct Times {
  std::vector<double> parse, free, parse_free, write;
};

void Ours(const std::string& text, Times& t) {
  // parse, then free apart
  auto a = Clock::now();
  auto v = std::make_unique<stelvik::Result<Value>>(stelvik::json::Parse(text));
  auto b = Clock::now();
  if (!*v)
    Die("our parse failed");
  v.reset();
  auto c = Clock::now();
  t.parse.push_back(Seconds(a, b));
  t.free.push_back(Seconds(b, c));

  // parse and free together
  a = Clock::now();
  {
    stelvik::Result<Value> w = stelvik::json::Parse(text);
    if (!w)
      Die("our parse failed");
  }
  b = Clock::now();
  t.parse_free.push_back(Seconds(a, b));

  // write
  const Value tree = *stelvik::json::Parse(text);
  a = Clock::now();
  stelvik::Result<std::string> out = stelvik::json::Write(tree, Form::kWire);
  b = Clock::now();
  if (!out || out->size() < text.size() / 2)
    Die("our write failed");
  t.write.push_back(Seconds(a, b));
}

template <unsigned kFlags>
void Peer(const std::string& text, Times& t) {
  auto a = Clock::now();
  auto d = std::make_unique<rapidjson::Document>();
  d->Parse<kFlags>(text.data(), text.size());
  auto b = Clock::now();
  if (d->HasParseError())
    Die("peer parse failed");
  d.reset();
  auto c = Clock::now();
  t.parse.push_back(Seconds(a, b));
  t.free.push_back(Seconds(b, c));

  a = Clock::now();
  {
    rapidjson::Document w;
    w.Parse<kFlags>(text.data(), text.size());
    if (w.HasParseError())
      Die("peer parse failed");
  }
  b = Clock::now();
  t.parse_free.push_back(Seconds(a, b));

  rapidjson::Document tree;
  tree.Parse<kFlags>(text.data(), text.size());
  a = Clock::now();
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  tree.Accept(writer);
  b = Clock::now();
  if (buffer.GetSize() < text.size() / 2)
    Die("peer write failed");
  t.write.push_back(Seconds(a, b));
}

void Row(const char* doc,
         const char* work,
         double megabytes,
         const std::vector<double>& ours,
         const std::vector<double>& peer) {
  const double o = megabytes / Median(ours);
  const double p = megabytes / Median(peer);
  std::printf("%-8s %-11s ours %7.1f MB/s   peer %7.1f MB/s   ratio %.2f\n",
              doc, work, o, p, o / p);
}

template <unsigned kFlags>
void Run(const char* doc, const std::string& text, int rounds) {
  const double megabytes = static_cast<double>(text.size()) / 1e6;
  Times ours, peer;
  for (int r = 0; r < rounds; ++r) {
    Ours(text, ours);
    Peer<kFlags>(text, peer);
  }
  Row(doc, "parse", megabytes, ours.parse, peer.parse);
  Row(doc, "free", megabytes, ours.free, peer.free);
  Row(doc, "parse+free", megabytes, ours.parse_free, peer.parse_free);
  Row(doc, "write", megabytes, ours.write, peer.write);
}

// Both sides read every number of the document to the same double.
void CheckNumbers(const std::string& text) {
  const Value ours = *stelvik::json::Parse(text);
  rapidjson::Document peer;
  peer.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  const auto& elements = *ours.AsArray();
  if (peer.HasParseError() || peer.Size() != elements.size())
    Die("the numbers document reads apart");
  size_t differ = 0;
  for (rapidjson::SizeType i = 0; i < peer.Size(); ++i) {
    if (*elements[i].AsNumber() != peer[i].GetDouble())
      ++differ;
  }
  std::printf("numbers: %zu doubles, %zu read differently by the peer\n",
              elements.size(), differ);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const std::string only = argc > 2 ? argv[2] : "both";
  const bool cold = argc > 3 && std::string(argv[3]) == "cold";
  if (!cold) {
    // The largest blocks here (an array of 470,000 values) stay below this.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  const std::string rows = RowsText();
  const std::string numbers = NumbersText();
  std::printf(
      "rows %.1f MB, numbers %.1f MB, %d alternating rounds, "
      "medians, %s heap\n",
      static_cast<double>(rows.size()) / 1e6,
      static_cast<double>(numbers.size()) / 1e6, rounds,
      cold ? "cold" : "warm");
  CheckNumbers(numbers);
  if (only == "both" || only == "rows")
    Run<rapidjson::kParseDefaultFlags>("rows", rows, rounds);
  if (only == "both" || only == "numbers")
    Run<rapidjson::kParseFullPrecisionFlag>("numbers", numbers, rounds);
  return 0;
}
