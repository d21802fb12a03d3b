// Verified archive download and extraction under Wine. The file, digest and
// disk extraction tests run anywhere; the DownloadPackage tests need the
// development web service, which tests/e2e/test_download.py starts: it
// passes the service URL, an agent's access key and a port nobody listens
// on in STELVIK_DOWNLOAD_SERVICE, STELVIK_DOWNLOAD_ACCESS_KEY and
// STELVIK_DOWNLOAD_CLOSED_PORT.
#include "tools/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/network.h"
#include "base/format.h"
#include "base/path.h"
#include "config/config.h"
#include "crypto/sha512.h"
#include "json/json.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"
#include "platform/files/fs.h"
#include "platform/network/http.h"
#include "platform/trust/crypto.h"
#include "runtime/identity.h"
#include "runtime/layout.h"
#include "test_files.h"
#include "zip_builder.h"

namespace stelvik {
namespace {

namespace fs = std::filesystem;
using testing_zip::BuildZip;
using testing_zip::Crc;
using testing_zip::TestEntry;

using testing_support::MakeJunction;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

// The temporary folder is a sub-folder of the private one and holds nothing
// else, so its listing shows exactly what an operation left behind.
class DownloadEnvironment : public testing_support::TempFolderEnvironment {
 public:
  DownloadEnvironment()
      : TempFolderEnvironment("stelvik-download-test-", "temp") {}
  void SetUp() override {
    TempFolderEnvironment::SetUp();
    SetPlatform("windows");
  }
};

[[maybe_unused]] testing::Environment* const kTempFolder =
    testing::AddGlobalTestEnvironment(new DownloadEnvironment);

std::set<std::string> ListDir(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

std::string Hex(std::span<const uint8_t> bytes) {
  return Format("%x",
                std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                 bytes.size()));
}

std::string PortableSha512Hex(std::string_view data) {
  return Hex(crypto::Sha512Hash(
      std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool IsReadOnly(const fs::path& p) {
  const DWORD attrs = GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY);
}

std::string Sample(size_t n, char seed = 'a') {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    s += static_cast<char>(seed + i % 5);
    s += std::to_string(i);
  }
  s.resize(n);
  return s;
}

TEST(Sha512StreamTest, MatchesThePortableDigestInAnyPieces) {
  const std::string data = Sample(300000);
  for (size_t size : {size_t{0}, size_t{3}, size_t{111}, size_t{112},
                      size_t{128}, size_t{300000}}) {
    const std::string_view input(data.data(), size);
    for (size_t piece : {size_t{1}, size_t{127}, size_t{65536}}) {
      if (piece == 1 && size > 1000)
        continue;
      Result<platform::Sha512Stream> hash = platform::Sha512Stream::Start();
      ASSERT_TRUE(hash) << hash.error().Text();
      for (size_t at = 0; at < size; at += piece) {
        ASSERT_TRUE(
            hash->Update(Bytes(input.substr(at, std::min(piece, size - at)))));
      }
      auto digest = hash->Finish();
      ASSERT_TRUE(digest) << digest.error().Text();
      EXPECT_EQ(Hex(*digest), PortableSha512Hex(input)) << size << "/" << piece;
    }
  }
  // FIPS 180-4's example, against a fixed text.
  Result<platform::Sha512Stream> hash = platform::Sha512Stream::Start();
  ASSERT_TRUE(hash);
  ASSERT_TRUE(hash->Update(Bytes("abc")));
  EXPECT_EQ(Hex(*hash->Finish()),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(FileTest, CreateUniqueMakesNewFilesThatOnlyReadersShare) {
  const std::string dir = platform::TempDir();
  Result<platform::File> a = platform::File::CreateUnique(dir, "hs-t-", ".zip");
  Result<platform::File> b = platform::File::CreateUnique(dir, "hs-t-", ".zip");
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_NE(a->path(), b->path());
  for (const platform::File* f : {&*a, &*b}) {
    EXPECT_EQ(DirName(f->path()), dir);
    const std::string name = BaseName(f->path());
    ASSERT_TRUE(name.starts_with("hs-t-") && name.ends_with(".zip")) << name;
    const std::string digits = name.substr(5, name.size() - 9);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  }
  // Nobody else writes to it while it is open; readers may look.
  const std::wstring wide = platform::Wide(a->path());
  HANDLE writer = CreateFileW(wide.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE)
    CloseHandle(writer);

  const std::string data = Sample(200000);
  ASSERT_TRUE(a->Write(Bytes(data)));
  EXPECT_EQ(a->Size().value_or(0), data.size());
  ASSERT_TRUE(a->SeekStart());
  std::string back;
  std::vector<uint8_t> buf(70000);
  for (;;) {
    Result<size_t> n = a->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0)
      break;
    back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(back, data);
  Result<size_t> n = a->ReadAt(data.size() - 10, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n),
            data.substr(data.size() - 10));
  EXPECT_EQ(a->ReadAt(data.size() + 5, buf).value_or(99), 0u);

  for (platform::File* f : {&*a, &*b}) {
    ASSERT_TRUE(f->Close());
    ASSERT_TRUE(platform::RemoveFile(f->path()));
  }
}

TEST(FileTest, CreateUniqueDirMakesNewFolders) {
  const std::string dir = platform::TempDir();
  Result<std::string> a = platform::CreateUniqueDir(dir, "hs-d-");
  Result<std::string> b = platform::CreateUniqueDir(dir, "hs-d-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::is_directory(platform::Wide(*a)));
  EXPECT_TRUE(BaseName(*a).starts_with("hs-d-"));
  ASSERT_TRUE(platform::RemoveTree(*a));
  ASSERT_TRUE(platform::RemoveTree(*b));
  EXPECT_FALSE(fs::exists(platform::Wide(*a)));
}

TEST(FileTest, OpenForWritingTruncatesAndMakesReadOnlyFiles) {
  const fs::path dir = fs::path(platform::Wide(platform::TempDir())) / "ofw";
  fs::create_directories(dir);
  const std::string plain = (dir / "plain").string();
  {
    Result<platform::File> f = platform::File::OpenForWriting(plain, false);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE(f->Write(Bytes("a longer first text")));
  }
  {
    Result<platform::File> f = platform::File::OpenForWriting(plain, false);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(Bytes("short")));
  }
  EXPECT_EQ(ReadBytes(plain), "short");
  EXPECT_FALSE(IsReadOnly(plain));

  const std::string ro = (dir / "ro").string();
  {
    Result<platform::File> f = platform::File::OpenForWriting(ro, true);
    ASSERT_TRUE(f) << f.error().Text();
    ASSERT_TRUE(f->Write(Bytes("still written")));
    ASSERT_TRUE(f->Close());
  }
  EXPECT_EQ(ReadBytes(ro), "still written");
  EXPECT_TRUE(IsReadOnly(ro));
  ASSERT_TRUE(platform::RemoveTree(dir.string()));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(RemoveTreeTest, RemovesNestedFoldersAndReadOnlyFiles) {
  const fs::path dir = fs::path(platform::Wide(platform::TempDir())) / "tree";
  fs::create_directories(dir / "a" / "b" / "c");
  for (const fs::path& p :
       {dir / "f", dir / "a" / "g", dir / "a" / "b" / "c" / "h"}) {
    std::ofstream(p) << "x";
    SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY);
  }
  SetFileAttributesW((dir / "a").c_str(),
                     FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
  Status s = platform::RemoveTree(dir.string());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(platform::RemoveTree(dir.string()));  // missing: no failure
}

TEST(RemoveTreeTest, RemovesLinksWithoutFollowingThem) {
  const fs::path base = fs::path(platform::Wide(platform::TempDir()));
  const fs::path outside = base / "keep";
  WriteBytes(outside / "precious", "keep me");
  const struct {
    const char* kind;
    bool (*make)(const fs::path& link, const fs::path& target);
  } links[] = {
      {"symbolic link",
       [](const fs::path& link, const fs::path& target) -> bool {
         return CreateSymbolicLinkW(
             link.c_str(), target.c_str(),
             SYMBOLIC_LINK_FLAG_DIRECTORY |
                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
       }},
      {"junction", MakeJunction},
  };
  std::string missing;
  int tested = 0;
  for (const auto& link : links) {
    // Inside a tree, and at its top.
    const fs::path dir = base / "linked";
    fs::create_directories(dir);
    if (!link.make(dir / "link", outside) ||
        !link.make(base / "top-link", outside) ||
        !fs::exists(dir / "link" / "precious")) {
      missing += Format(" %s (error %d)", link.kind,
                        static_cast<uint64_t>(GetLastError()));
      (void)platform::RemoveTree(dir.string());
      (void)platform::RemoveTree((base / "top-link").string());
      continue;
    }
    ++tested;
    Status s = platform::RemoveTree(dir.string());
    EXPECT_TRUE(s) << link.kind << ": " << s.error().Text();
    EXPECT_FALSE(fs::exists(dir)) << link.kind;
    s = platform::RemoveTree((base / "top-link").string());
    EXPECT_TRUE(s) << link.kind << ": " << s.error().Text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "top-link")))
        << link.kind;
    EXPECT_EQ(ReadBytes(outside / "precious"), "keep me") << link.kind;
  }
  ASSERT_TRUE(platform::RemoveTree(outside.string()));
  // Wine 8 makes neither: its CreateSymbolicLinkW succeeds without making
  // anything, and it has no reparse points to set.
  if (tested == 0)
    GTEST_SKIP() << "no links to follow here:" << missing;
}

TEST(RemoveTreeTest, AFolderInUseStaysAndLosesWhatCanGo) {
  const fs::path dir = fs::path(platform::Wide(platform::TempDir())) / "used";
  WriteBytes(dir / "a.txt", "x");
  WriteBytes(dir / "sub" / "b.txt", "x");
  {
    // As another process's working folder would be.
    Result<platform::FolderHold> hold =
        platform::FolderHold::Take(dir.string());
    ASSERT_TRUE(hold) << hold.error().Text();
    Status s = platform::RemoveTree(dir.string());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().OsCode(),
              static_cast<uint32_t>(ERROR_SHARING_VIOLATION))
        << s.error().Text();
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
  }
  EXPECT_TRUE(platform::RemoveTree(dir.string()));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(RenameEntryTest, RenamesOnlyWhatNobodyHolds) {
  const fs::path base(platform::Wide(platform::TempDir()));
  const fs::path from = base / "ren-a";
  const fs::path to = base / "ren-b";
  WriteBytes(from / "f.txt", "x");
  WriteBytes(base / "ren-c" / "g.txt", "y");
  ASSERT_TRUE(platform::RenameEntry(from.string(), to.string()));
  EXPECT_EQ(ReadBytes(to / "f.txt"), "x");
  EXPECT_FALSE(fs::exists(from));
  // Never over an existing entry, never a held folder, never a missing one.
  EXPECT_FALSE(platform::RenameEntry(to.string(), (base / "ren-c").string()));
  {
    Result<platform::FolderHold> hold = platform::FolderHold::Take(to.string());
    ASSERT_TRUE(hold) << hold.error().Text();
    EXPECT_FALSE(platform::RenameEntry(to.string(), from.string()));
  }
  Status missing = platform::RenameEntry(from.string(), to.string() + "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound))
      << missing.error().Text();
  EXPECT_EQ(ReadBytes(base / "ren-c" / "g.txt"), "y");
  ASSERT_TRUE(platform::RemoveTree(to.string()));
  ASSERT_TRUE(platform::RemoveTree((base / "ren-c").string()));
}

TEST(ExtractionFolderTest, IsHeldAgainstCleanUpsUntilItGoes) {
  Result<std::string> temp = TempFilesDir();
  ASSERT_TRUE(temp) << temp.error().Text();
  const fs::path dir(platform::Wide(*temp));
  EXPECT_EQ(dir, fs::path(platform::Wide(platform::TempDir())) /
                     "Halvane-Stelvik" / "temp");
  Result<ExtractionFolder> held = ExtractionFolder::Create(*temp);
  ASSERT_TRUE(held) << held.error().Text();
  const fs::path path(platform::Wide(held->path()));
  EXPECT_TRUE(IsTempLeftoverName(BaseName(held->path()), true)) << held->path();
  // Unpacked, no command running in it yet: what another process's
  // start-up clean-up finds.
  WriteBytes(path / "setup" / "install.cmd", "x");
  const fs::path left = dir / "hs-package-extract-77";
  WriteBytes(left / "sub" / "a.txt", "x");
  RemoveTempLeftovers();
  EXPECT_EQ(ReadBytes(path / "setup" / "install.cmd"), "x");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(ListDir(dir), std::set<std::string>{path.filename().string()});

  // Moved, it is still one folder; then it goes with its owner.
  ExtractionFolder owner = std::move(*held);
  EXPECT_TRUE(held->path().empty());
  *held = ExtractionFolder();
  EXPECT_TRUE(fs::exists(path));
  owner = ExtractionFolder();
  EXPECT_FALSE(fs::exists(path));
}

// Unpacks `archive` from memory into a new folder under the temporary one.
Status ExtractToDisk(const std::string& archive, const fs::path& folder) {
  MemoryZipSource source(archive);
  ASSIGN_OR_RETURN(ZipReader reader, ZipReader::Open(source));
  return ExtractToFolder(reader, folder.string());
}

TEST(ExtractToFolderTest, UnpacksTheTreeWithModes) {
  const fs::path out = fs::path(platform::Wide(platform::TempDir())) / "x1";
  fs::create_directories(out);
  const std::string big = Sample(300000);
  Status s = ExtractToDisk(
      BuildZip({{.name = "setup/", .data = "", .external = 040755u << 16},
                {.name = "setup/install.cmd", .data = "@echo off\r\n"},
                {.name = "deep/er/big.bin", .data = big},
                {.name = "readme.txt",
                 .data = "read me",
                 .creator = testing_zip::kFat,
                 .external = 0x21},
                {.name = "locked.sh", .data = "#!", .external = 0100555u << 16},
                {.name = "empty/",
                 .data = "",
                 .creator = testing_zip::kNtfs,
                 .external = 0x10},
                {.name = "over.txt", .data = "first"},
                {.name = "over.txt", .data = "second"}}),
      out);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadBytes(out / "setup" / "install.cmd"), "@echo off\r\n");
  EXPECT_EQ(ReadBytes(out / "deep" / "er" / "big.bin"), big);
  EXPECT_EQ(ReadBytes(out / "readme.txt"), "read me");
  EXPECT_EQ(ReadBytes(out / "over.txt"), "second");
  EXPECT_TRUE(fs::is_directory(out / "empty"));
  EXPECT_TRUE(IsReadOnly(out / "readme.txt"));
  EXPECT_TRUE(IsReadOnly(out / "locked.sh"));
  EXPECT_FALSE(IsReadOnly(out / "setup" / "install.cmd"));
  EXPECT_EQ(ListDir(out),
            (std::set<std::string>{"deep", "empty", "locked.sh", "over.txt",
                                   "readme.txt", "setup"}));
  ASSERT_TRUE(platform::RemoveTree(out.string()));
}

// Entry names that must never be written, each behind a good entry.
const char* const kHostileNames[] = {
    "../stelvik-escape.txt",
    "sub/../../stelvik-escape.txt",
    "..\\stelvik-escape.txt",
    "/stelvik-absolute.txt",
    "\\stelvik-absolute.txt",
    "C:/stelvik-drive.txt",
    "C:stelvik-drive.txt",
    "\\\\127.0.0.1\\c$\\stelvik-unc.txt",
    "\\\\?\\C:\\stelvik-long.txt",
    "\\\\.\\COM1",
    "NUL",
    "aux.txt",
    "COM1",
    "sub/lpt1.log",
    "con",
    "file.txt:stream",
    "trailing-dot.",
    "trailing-space ",
};

TEST(ExtractToFolderTest, RefusesHostileNamesBeforeWritingThem) {
  const fs::path temp = fs::path(platform::Wide(platform::TempDir()));
  const fs::path out = temp / "x2" / "target";
  for (const char* name : kHostileNames) {
    fs::create_directories(out);
    const std::set<std::string> around = ListDir(temp / "x2");
    Status s = ExtractToDisk(BuildZip({{.name = "good.txt", .data = "fine"},
                                       {.name = name, .data = "hostile"}}),
                             out);
    ASSERT_FALSE(s) << name;
    EXPECT_TRUE(s.error().Text().starts_with(
        Format("failed to extract file: entry %q ", name)))
        << s.error().Text();
    EXPECT_EQ(ListDir(out), std::set<std::string>{"good.txt"}) << name;
    EXPECT_EQ(ListDir(temp / "x2"), around) << name;
    ASSERT_TRUE(platform::RemoveTree(out.string()));
  }
  EXPECT_FALSE(fs::exists(temp / "stelvik-escape.txt"));
  ASSERT_TRUE(platform::RemoveTree((temp / "x2").string()));
}

TEST(ExtractToFolderTest, DamagedContentFailsAndClosesTheFile) {
  const fs::path out = fs::path(platform::Wide(platform::TempDir())) / "x3";
  fs::create_directories(out);
  const std::string text = Sample(50000);
  Status s = ExtractToDisk(
      BuildZip({{.name = "d/damaged.bin", .data = text, .crc = Crc(text) ^ 4}}),
      out);
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().Text(),
      "failed to extract file: zip: checksum mismatch in \"d/damaged.bin\"");
  // Closed: the whole folder goes.
  EXPECT_TRUE(platform::RemoveTree(out.string()));
  EXPECT_FALSE(fs::exists(out));
}

TEST(RedactUrlTest, DropsCredentials) {
  const struct {
    std::string_view url, shown;
  } cases[] = {
      {"https://bucket.example/p/a.zip?X-Amz-Signature=abc&X-Amz-Credential=k",
       "https://bucket.example/p/a.zip"},
      {"http://user:pass@host:8080/a.zip#frag", "http://host:8080/a.zip"},
      {"http://host/a@b.zip", "http://host/a@b.zip"},
      {"http://host?x=1", "http://host"},
      {"http://u@host", "http://host"},
      {"not a url?secret", "not a url"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::RedactUrl(c.url), c.shown);
}

// ---- DownloadPackage against the development web service ----

std::string Env(const char* name) {
  return platform::GetEnv(name).value_or("");
}

class DownloadPackageTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = Env("STELVIK_DOWNLOAD_SERVICE");
    if (service_.empty())
      return;
    // The agent data folder, which start-up creates with the log.
    fs::create_directories(fs::path(platform::Wide(platform::TempDir())) /
                           "Halvane-Stelvik");
    auto config =
        configs_.CreateConfig("agent-1", "user", service_, "tenant",
                              Env("STELVIK_DOWNLOAD_ACCESS_KEY"), "", "stable");
    ASSERT_TRUE(config) << config.error().Text();
  }

  void SetUp() override {
    if (service_.empty())
      GTEST_SKIP() << "STELVIK_DOWNLOAD_SERVICE is not set";
    Result<std::string> temp = TempFilesDir();
    ASSERT_TRUE(temp) << temp.error().Text();
    temp_ = fs::path(platform::Wide(*temp));
    before_ = ListDir(temp_);
    system_before_ = ListDir(platform::Wide(platform::TempDir()));
  }

  // A request to the service's control API; its JSON answer.
  static json::Value Control(std::string_view method,
                             std::string_view path,
                             std::string body,
                             bool raw = false) {
    platform::HttpRequest request;
    request.method = method;
    request.url = service_ + "_dev" + std::string(path);
    request.body = std::move(body);
    request.has_body = true;
    request.headers.emplace_back(
        "Content-Type", raw ? "application/octet-stream" : "application/json");
    Result<platform::HttpResponse> r =
        platform::NewHttpClient(AgentNetworkSettings())->Send(request);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r)
      return nullptr;
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return json::Parse(r->body).value_or(nullptr);
  }

  static std::string Json(const json::Object& o) {
    return json::Write(o, json::Form::kWire).value_or("");
  }

  // Serves `archive` as package `id` and returns its digest. `query` is
  // added to the download address the service hands out.
  static std::string Publish(const std::string& id,
                             const std::string& archive,
                             std::string_view query = "") {
    const std::string file = id + ".zip";
    Control("PUT", "/files/" + file, archive, /*raw=*/true);
    json::Object package{{"id", id}, {"key", "k-" + id}, {"file", file}};
    if (!query.empty())
      package["source"] = service_ + "files/" + file + std::string(query);
    Control("POST", "/packages", Json(package));
    return PortableSha512Hex(archive);
  }

  // The next answer of the package location request for `id`.
  static void ScriptLocation(const std::string& id,
                             int status,
                             const json::Object& body) {
    Control("POST", "/script",
            Json({{"path",
                   "/agent/api/1.0/agent/package/windows/" + id + "/k-" + id},
                  {"answers", json::Array{json::Object{{"status", status},
                                                       {"json", body}}}}}));
  }

  static Result<ExtractionFolder> Download(const std::string& id,
                                           std::string_view hash) {
    return DownloadPackage(configs_, id, "k-" + id, hash);
  }

  // Nothing of a failed download is left in the temporary folder, and
  // nothing ever goes into the system's.
  void ExpectNothingLeft(std::string_view what) {
    EXPECT_EQ(ListDir(temp_), before_) << what;
    EXPECT_EQ(ListDir(platform::Wide(platform::TempDir())), system_before_)
        << what;
  }

  static inline std::string service_;
  static inline ConfigCache configs_;
  fs::path temp_;
  std::set<std::string> before_;
  std::set<std::string> system_before_;
};

TEST_F(DownloadPackageTest, GoodArchiveDownloadsVerifiesAndUnpacks) {
  const std::string big = Sample(2 << 20, 'k');
  const std::string hash = Publish(
      "good",
      BuildZip({{.name = "setup/", .data = "", .external = 040755u << 16},
                {.name = "setup/install.cmd", .data = "copy a b\r\n"},
                {.name = "payload/nested/big.bin", .data = big},
                {.name = "readme.txt",
                 .data = "r",
                 .creator = testing_zip::kFat,
                 .external = 0x01}}));
  Result<ExtractionFolder> folder = Download("good", hash);
  ASSERT_TRUE(folder) << folder.error().Text();

  EXPECT_EQ(DirName(folder->path()), *TempFilesDir());
  const std::string name = BaseName(folder->path());
  ASSERT_TRUE(name.starts_with("hs-package-extract-")) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789", 19), std::string::npos)
      << name;
  // The extraction folder is all that is new; the archive is gone.
  std::set<std::string> want = before_;
  want.insert(name);
  EXPECT_EQ(ListDir(temp_), want);
  EXPECT_EQ(ListDir(platform::Wide(platform::TempDir())), system_before_);

  const fs::path out(platform::Wide(folder->path()));
  EXPECT_EQ(ReadBytes(out / "setup" / "install.cmd"), "copy a b\r\n");
  EXPECT_EQ(ReadBytes(out / "payload" / "nested" / "big.bin"), big);
  EXPECT_EQ(ReadBytes(out / "readme.txt"), "r");
  EXPECT_TRUE(IsReadOnly(out / "readme.txt"));
  EXPECT_FALSE(IsReadOnly(out / "setup" / "install.cmd"));

  // Held while it lives: nobody moves or deletes it.
  EXPECT_FALSE(platform::RenameFile(folder->path(), folder->path() + "0"));
  EXPECT_FALSE(platform::RenameEntry(folder->path(), folder->path() + "0"));
  EXPECT_TRUE(fs::is_directory(out));

  // The caller owns the folder, which goes with it, read-only files and all.
  *folder = ExtractionFolder();
  ExpectNothingLeft("after removal");
}

TEST_F(DownloadPackageTest, PresignedLinkIsFetchedWithItsQuery) {
  const std::string hash =
      Publish("signed", BuildZip({{.name = "a.txt", .data = "signed"}}),
              "?X-Amz-Signature=topsecret-signature&X-Amz-Expires=60");
  Result<ExtractionFolder> folder = Download("signed", hash);
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(ReadBytes(fs::path(platform::Wide(folder->path())) / "a.txt"),
            "signed");
}

TEST_F(DownloadPackageTest, DigestMustMatchExactly) {
  const std::string archive = BuildZip({{.name = "a.txt", .data = "x"}});
  const std::string hash = Publish("digest", archive);
  std::string upper = hash;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
  ASSERT_NE(upper, hash);
  for (const std::string& given :
       {upper, hash + " ", hash + "\n", " " + hash, std::string(),
        hash.substr(0, 127), PortableSha512Hex("something else")}) {
    Result<ExtractionFolder> r = Download("digest", given);
    ASSERT_FALSE(r) << given;
    EXPECT_EQ(r.error().Text(),
              "hash mismatch: expected " + given + ", got " + hash);
    ExpectNothingLeft(given);
  }
}

TEST_F(DownloadPackageTest, HostileArchivesFailAndLeaveNothing) {
  int n = 0;
  for (const char* name : kHostileNames) {
    const std::string id = "hostile-" + std::to_string(n++);
    const std::string hash =
        Publish(id, BuildZip({{.name = "first.txt", .data = "fine"},
                              {.name = "folder/", .data = ""},
                              {.name = name, .data = "hostile"}}));
    Result<ExtractionFolder> r = Download(id, hash);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Text().starts_with(
        Format("failed to extract file: entry %q ", name)))
        << r.error().Text();
    ExpectNothingLeft(name);
  }
  EXPECT_FALSE(fs::exists(temp_.parent_path() / "stelvik-escape.txt"));
  EXPECT_FALSE(fs::exists(temp_ / "stelvik-escape.txt"));
}

TEST_F(DownloadPackageTest, DamagedArchivesFailAndLeaveNothing) {
  const std::string text = Sample(40000);
  std::string truncated = BuildZip({{.name = "a.txt", .data = text}});
  truncated.resize(truncated.size() - 30);
  const struct {
    const char* id;
    std::string archive;
    std::string error;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {"crc",
       BuildZip({{.name = "ok.txt", .data = "fine"},
                 {.name = "dir/bad.bin", .data = text, .crc = Crc(text) ^ 1}}),
       "failed to extract file: zip: checksum mismatch in \"dir/bad.bin\""},
      {"size",
       BuildZip({{.name = "bad.bin",
                  .data = text,
                  .method = kZipStored,
                  .size = text.size() + 1}}),
       "failed to extract file: zip: \"bad.bin\" holds 40000 bytes, its header "
       "says 40001"},
      {"method", BuildZip({{.name = "bad.bin", .data = text, .method = 12}}),
       "failed to open file in zip: zip: \"bad.bin\" uses unsupported "
       "compression method 12"},
      {"encrypted", BuildZip({{.name = "bad.bin", .data = text, .flags = 1}}),
       "failed to open file in zip: zip: \"bad.bin\" is encrypted"},
      {"truncated", truncated, "failed to open zip file: "},
      {"not-a-zip", Sample(1000), "failed to open zip file: "},
      {"empty", "", "failed to open zip file: "},
  };
  for (const auto& c : cases) {
    const std::string hash = Publish(c.id, c.archive);
    Result<ExtractionFolder> r = Download(c.id, hash);
    ASSERT_FALSE(r) << c.id;
    if (c.error.ends_with(": "))
      EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    else
      EXPECT_EQ(r.error().Text(), c.error);
    ExpectNothingLeft(c.id);
  }
}

TEST_F(DownloadPackageTest, LocationAndDownloadFailures) {
  Result<ExtractionFolder> r = Download("unknown", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to get package: request failed with status code 404");

  const std::string hash =
      Publish("loc", BuildZip({{.name = "a", .data = "b"}}));
  ScriptLocation("loc", 200, {{"source", 5}});
  r = Download("loc", hash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid response format: missing 'source' key");

  ScriptLocation("loc", 200, {{"other", "x"}});
  r = Download("loc", hash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid response format: missing 'source' key");

  ScriptLocation("loc", 202, {{"message", "not ready yet"}});
  r = Download("loc", hash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "package failed with status code 202: not ready yet");

  ScriptLocation("loc", 201, {{"message", 7}});
  r = Download("loc", hash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "package failed with status code 201: ");

  ScriptLocation("loc", 200, {{"source", service_ + "files/no-such-file.zip"}});
  r = Download("loc", hash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to download package: received status code 404");

  const std::string closed = Env("STELVIK_DOWNLOAD_CLOSED_PORT");
  ASSERT_FALSE(closed.empty());
  const std::string unreachable =
      "http://127.0.0.1:" + closed + "/a.zip?X-Amz-Signature=topsecret";
  ScriptLocation("loc", 200, {{"source", unreachable}});
  r = Download("loc", hash);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with(
      "failed to download package: Get \"http://127.0.0.1:" + closed +
      "/a.zip\": "))
      << r.error().Text();
  EXPECT_EQ(r.error().Text().find("topsecret"), std::string::npos);
  ExpectNothingLeft("failures");

  // The package itself is still fine.
  r = Download("loc", hash);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(fs::exists(platform::Wide(r->path()) + L"\\a"));
}

}  // namespace
}  // namespace stelvik
