#include "platform/files/remove_tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace stelvik::platform {
namespace {

// A file system in memory that follows links the way Windows does: every
// link on the way to an entry, and the last one unless the open asks not
// to. Entries are full paths such as "C:\t\a".
class FakeFiles final : public TreeFileLayer {
 public:
  struct Node {
    enum Kind { kFile, kFolder, kLink } kind = kFile;
    bool read_only = false;
    std::string target;  // of a link
  };
  std::map<std::string, Node> nodes;
  // Runs once a folder has been listed: what another process does between
  // the listing and the opens that follow it.
  std::function<void(FakeFiles&, const std::string& listed)> after_list;

  // Another process's step: a folder moves away (refused while this
  // removal holds it) and a link pointing elsewhere takes its name.
  bool SwapForLink(const std::string& path,
                   const std::string& moved_to,
                   const std::string& target) {
    for (const auto& [handle, opened] : open_) {
      if (opened == path)
        return false;
    }
    std::map<std::string, Node> moved;
    for (auto it = nodes.begin(); it != nodes.end();) {
      if (it->first == path || it->first.starts_with(path + "\\")) {
        moved[moved_to + it->first.substr(path.size())] = it->second;
        it = nodes.erase(it);
      } else {
        ++it;
      }
    }
    nodes.merge(moved);
    nodes[path] = {Node::kLink, false, target};
    return true;
  }

  size_t open_handles() const { return open_.size(); }

  Result<Entry> Open(const std::string& path, uintptr_t) override {
    const std::string at = Resolve(path);
    auto it = nodes.find(at);
    if (it == nodes.end())
      return Fail("no such entry " + path, ErrorKind::kNotFound);
    Entry entry;
    entry.handle = next_handle_++;
    entry.is_folder = it->second.kind == Node::kFolder;
    entry.is_link = it->second.kind == Node::kLink;
    entry.read_only = it->second.read_only;
    open_[entry.handle] = at;
    return entry;
  }

  Result<std::vector<std::string>> List(uintptr_t handle,
                                        const std::string& path) override {
    const std::string& at = open_.at(handle);
    std::vector<std::string> names;
    for (const auto& [name, node] : nodes) {
      if (name.starts_with(at + "\\") &&
          name.find('\\', at.size() + 1) == std::string::npos) {
        names.push_back(name.substr(at.size() + 1));
      }
    }
    if (after_list)
      after_list(*this, path);
    return names;
  }

  Status ClearReadOnly(uintptr_t handle, const std::string&) override {
    nodes.at(open_.at(handle)).read_only = false;
    return {};
  }

  Status Delete(uintptr_t handle, const std::string& path) override {
    const std::string& at = open_.at(handle);
    const Node& node = nodes.at(at);
    if (node.read_only)
      return Fail("access denied: " + path);
    if (node.kind == Node::kFolder) {
      for (const auto& [name, other] : nodes) {
        if (name.starts_with(at + "\\"))
          return Fail("folder not empty: " + path);
      }
    }
    doomed_.insert(handle);
    return {};
  }

  void Close(uintptr_t handle) override {
    if (doomed_.erase(handle))
      nodes.erase(open_.at(handle));
    open_.erase(handle);
  }

 private:
  // Where `path` leads, every link on the way followed but not one at
  // its end.
  std::string Resolve(const std::string& path) const {
    std::string at;
    size_t start = 0;
    for (int hops = 0; hops < 64;) {
      const size_t cut = path.find('\\', start);
      const std::string part = path.substr(start, cut - start);
      at = at.empty() ? part : at + "\\" + part;
      const bool last = cut == std::string::npos;
      auto it = nodes.find(at);
      if (it != nodes.end() && it->second.kind == Node::kLink && !last) {
        at = it->second.target;
        ++hops;
      }
      if (last)
        break;
      start = cut + 1;
    }
    return at;
  }

  uintptr_t next_handle_ = 1;
  std::map<uintptr_t, std::string> open_;
  std::set<uintptr_t> doomed_;
};

using Node = FakeFiles::Node;

Node File(bool read_only = false) {
  return {Node::kFile, read_only, ""};
}
Node Folder(bool read_only = false) {
  return {Node::kFolder, read_only, ""};
}
Node Link(std::string target) {
  return {Node::kLink, false, std::move(target)};
}

// Outside the tree: what no removal of C:\t may touch.
const std::map<std::string, Node> kOutside = {
    {"C:", Folder()},
    {"C:\\Windows", Folder()},
    {"C:\\Windows\\system32", Folder()},
    {"C:\\Windows\\system32\\kernel32.dll", File()},
    {"C:\\Windows\\win.ini", File(true)},
};

std::set<std::string> Names(const std::map<std::string, Node>& nodes) {
  std::set<std::string> names;
  for (const auto& [name, node] : nodes)
    names.insert(name);
  return names;
}

TEST(RemoveTreeWithTest, RemovesTheTreeAndNothingOutsideIt) {
  struct Case {
    const char* name;
    std::map<std::string, Node> tree;
    std::function<void(FakeFiles&, const std::string&)> after_list;
    // Entries that end up outside the tree, kept besides kOutside.
    std::set<std::string> also_kept;
  };
  const std::map<std::string, Node> plain = {
      {"C:\\t", Folder()},
      {"C:\\t\\a.txt", File()},
      {"C:\\t\\sub", Folder()},
      {"C:\\t\\sub\\b.txt", File()},
      {"C:\\t\\sub\\deeper", Folder()},
      {"C:\\t\\sub\\deeper\\c.txt", File()},
      {"C:\\t\\empty", Folder()},
  };
  auto with = [&plain](std::map<std::string, Node> extra) {
    extra.insert(plain.begin(), plain.end());
    return extra;
  };
  const Case cases[] = {
      {"plain tree", plain, nullptr, {}},
      {"read-only entries",
       with({{"C:\\t\\ro.txt", File(true)},
             {"C:\\t\\rofolder", Folder(true)},
             {"C:\\t\\rofolder\\ro2.txt", File(true)}}),
       nullptr,
       {}},
      {"link at the top", {{"C:\\t", Link("C:\\Windows")}}, nullptr, {}},
      {"links inside",
       with({{"C:\\t\\junction", Link("C:\\Windows")},
             {"C:\\t\\sub\\file-link", Link("C:\\Windows\\win.ini")}}),
       nullptr,
       {}},
      {"subfolder swapped for a junction after its folder was listed",
       plain,
       [](FakeFiles& files, const std::string& listed) {
         if (listed == "C:\\t") {
           ASSERT_TRUE(files.SwapForLink("C:\\t\\sub", "C:\\moved",
                                         "C:\\Windows\\system32"));
         }
       },
       {"C:\\moved", "C:\\moved\\b.txt", "C:\\moved\\deeper",
        "C:\\moved\\deeper\\c.txt"}},
      {"entry gone after its folder was listed",
       plain,
       [](FakeFiles& files, const std::string& listed) {
         if (listed == "C:\\t\\sub")
           files.nodes.erase("C:\\t\\sub\\b.txt");
       },
       {}},
  };
  for (const Case& c : cases) {
    FakeFiles files;
    files.nodes = kOutside;
    files.nodes.insert(c.tree.begin(), c.tree.end());
    files.after_list = c.after_list;
    std::set<std::string> want = Names(kOutside);
    want.insert(c.also_kept.begin(), c.also_kept.end());

    Status s = RemoveTreeWith(files, "C:\\t");
    EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    EXPECT_EQ(Names(files.nodes), want) << c.name;
    for (const auto& [name, node] : kOutside) {
      auto kept = files.nodes.find(name);
      if (kept != files.nodes.end()) {
        EXPECT_EQ(kept->second.kind, node.kind) << c.name << ": " << name;
        EXPECT_EQ(kept->second.read_only, node.read_only)
            << c.name << ": " << name;
      }
    }
    EXPECT_EQ(files.open_handles(), 0u) << c.name;
  }
}

TEST(RemoveTreeWithTest, MissingTopIsNoFailure) {
  FakeFiles files;
  files.nodes = kOutside;
  EXPECT_TRUE(RemoveTreeWith(files, "C:\\t"));
  EXPECT_EQ(Names(files.nodes), Names(kOutside));
}

TEST(RemoveTreeWithTest, HeldFoldersCannotBeSwappedAndFailuresGoOn) {
  FakeFiles files;
  files.nodes = kOutside;
  files.nodes.insert({{"C:\\t", Folder()},
                      {"C:\\t\\sub", Folder()},
                      {"C:\\t\\sub\\a.txt", File()},
                      {"C:\\t\\z.txt", File()}});
  bool swapped = true;
  files.after_list = [&swapped](FakeFiles& f, const std::string& listed) {
    if (listed != "C:\\t\\sub")
      return;
    // While its contents are listed, the folder and the ones above it are
    // open, so they cannot move.
    swapped = f.SwapForLink("C:\\t\\sub", "C:\\moved", "C:\\Windows") ||
              f.SwapForLink("C:\\t", "C:\\moved", "C:\\Windows");
    // A file that arrives after the listing keeps its folder.
    f.nodes["C:\\t\\sub\\late.txt"] = File();
  };
  Status s = RemoveTreeWith(files, "C:\\t");
  EXPECT_FALSE(swapped);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "folder not empty: C:\\t\\sub");
  // The rest went on: what stays is the way to the late file.
  std::set<std::string> want = Names(kOutside);
  want.insert({"C:\\t", "C:\\t\\sub", "C:\\t\\sub\\late.txt"});
  EXPECT_EQ(Names(files.nodes), want);
  EXPECT_EQ(files.open_handles(), 0u);
}

}  // namespace
}  // namespace stelvik::platform
