/*
 * Tests carry_over, which copies a former web-data folder into a new one once and reports an
 * outcome (Copied, NewFolderInUse or NoFormerData) with counts of files, bytes and skipped
 * entries, or else an error. Each test builds folders inside a TempDir, takes a snapshot with
 * tree_of, runs carry_over and compares snapshots, so it checks both what was copied and what was
 * left alone. plant writes a map of files, tree_with_folders adds the folder entries that tree_of
 * would report for that map, and staging_left checks that the ".carrying-over" sibling of the new
 * folder is gone afterwards. The cases cover links, FIFOs, other users' folders, overlapping or
 * relative paths, size limits and a staging folder left by an interrupted run.
 */
#include "framework/web_data.hpp"
#include "testing/fixtures.hpp"
#include "testing/namespaces.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane_desktop::framework::web_data {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane_testing::TempDir;
using korvane_testing::write_file;
using Outcome = Carried::Outcome;

// Each file and folder below `root` ("folder/" for a folder) with its
// contents, a link as "-> target" and anything else as "other"; links are
// not followed.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  // A missing root and an empty folder both give an empty map, so tests can compare the two cases
  // directly.
  if (!fs::exists(fs::symlink_status(root, ec))) return tree;
  // Errors end the walk quietly through ec. The iterator does not descend through directory links,
  // so a link to a folder shows up as one "-> target" entry.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    // symlink_status classifies the entry itself, so a link is never reported as the kind of thing
    // it points to.
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st))
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st))
      tree[rel + "/"] = "";
    else if (fs::is_regular_file(st))
      tree[rel] = korvane_testing::read_file(it->path());
    else
      tree[rel] = "other";
  }
  return tree;
}

// What WebKit keeps for the page: local storage as SQLite with its
// write-ahead log (the stored values may be in the log alone), the salts of
// its storage folders, and an empty folder.
const std::map<std::string, std::string> kFormerFiles = {
    {"localstorage/korvane_localhost_0.localstorage", "SQLite format 3"},
    {"localstorage/korvane_localhost_0.localstorage-wal", "korvane.locale=zh-CN"},
    {"localstorage/korvane_localhost_0.localstorage-shm", "shm"},
    {"hsts-storage.sqlite", "hsts"},
    {"storage/salt", "12345678"},
    {"mediakeys/v1/salt", "abcdefgh"},
};

// Every file gets mode 0644, so the 0700 and 0600 modes checked later come from carry_over and are
// not carried over from the source.
void plant(const fs::path& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, contents] : files) write_file(root / rel, contents, 0644);
}

// Builds what tree_of would return after plant(files). For example {"b/c": "x"} gives {"b/": "",
// "b/c": "x"}. extra_folders must already carry the trailing "/", as in "databases/".
std::map<std::string, std::string> tree_with_folders(const std::map<std::string, std::string>& files,
                                                     std::initializer_list<std::string> extra_folders = {}) {
  std::map<std::string, std::string> tree(files);
  for (const auto& [rel, contents] : files)
    for (fs::path p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) tree[p.string() + "/"] = "";
  for (const auto& f : extra_folders) tree[f] = "";
  return tree;
}

// The staging folder is the new folder's path with ".carrying-over" appended. symlink_status makes
// a dangling link there count as left over too.
bool staging_left(const fs::path& to) { return fs::exists(fs::symlink_status(to.string() + ".carrying-over")); }

// A new folder that is missing, empty or made only of empty folders counts as unused, so the copy
// goes ahead in all three cases.
TEST(WebDataCarryOver, CopiesTheFormerDataOnceIntoANewFolderWithoutFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> new_folders;  // the new folder as it stands before; empty: missing
  };
  const std::vector<Case> cases = {
      {"missing", {}},
      {"an empty folder", {""}},
      {"nothing but empty folders", {"", "localstorage", "storage/a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path former = dir / "share/korvane-desktop", to = dir / "home/.korvane/webview/data";
    plant(former, kFormerFiles);
    // An empty folder in the former data must reach the new folder (see "databases/" below), but
    // it is not counted among the files.
    fs::create_directories(former / "databases");
    for (const auto& f : c.new_folders) fs::create_directories(to / f);
    const auto before = tree_of(former);

    auto carried = carry_over(former, to);
    ASSERT_TRUE(carried) << carried.error().full();
    EXPECT_EQ(carried->outcome, Outcome::Copied);
    // files counts only regular files, which is 6 here. bytes is the sum of their contents: 15 +
    // 20 + 3 + 4 + 8 + 8 = 58.
    EXPECT_EQ(carried->files, kFormerFiles.size());
    std::uint64_t bytes = 0;
    for (const auto& [rel, contents] : kFormerFiles) bytes += contents.size();
    EXPECT_EQ(carried->bytes, bytes);
    EXPECT_EQ(carried->skipped, 0u);
    // The comparison is exact. An empty folder that stood in the new folder beforehand, such as
    // storage/a/b, is not kept, so the result mirrors the former tree.
    EXPECT_EQ(tree_of(to), tree_with_folders(kFormerFiles, {"databases/"}));
    // Folders come out as 0700 and files as 0600, whatever modes the source has.
    EXPECT_EQ(korvane_testing::mode_of(to), 0700u);
    EXPECT_EQ(korvane_testing::mode_of(to / "localstorage"), 0700u);
    EXPECT_EQ(korvane_testing::mode_of(to / "localstorage/korvane_localhost_0.localstorage-wal"), 0600u);
    EXPECT_EQ(tree_of(former), before) << "the former folder is only read";
    EXPECT_FALSE(staging_left(to));

    // Once: the data the new folder now holds is never replaced again.
    write_file(to / "localstorage/korvane_localhost_0.localstorage-wal", "korvane.locale=en");
    write_file(former / "storage/salt", "changed");
    const auto carried_over = tree_of(to);
    auto again = carry_over(former, to);
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(again->outcome, Outcome::NewFolderInUse);
    EXPECT_EQ(tree_of(to), carried_over);
  }
}

// A file at any depth, a link, a FIFO, or a file or link standing in place of the new folder all
// mark it as in use. In every such case nothing under dir may change.
TEST(WebDataCarryOver, LeavesANewFolderThatHoldsAnythingButFolders) {
  struct Case {
    const char* name;
    // make receives elsewhere so that the link cases can point outside the new folder.
    void (*make)(const fs::path& to, const fs::path& elsewhere);
  };
  const std::vector<Case> cases = {
      {"a file", [](const fs::path& to, const fs::path&) { write_file(to / "hsts-storage.sqlite", "new"); }},
      {"a file deep down",
       [](const fs::path& to, const fs::path&) { write_file(to / "storage/a/b/c/salt", "new"); }},
      {"a link", [](const fs::path& to, const fs::path& elsewhere) {
         fs::create_directories(to);
         // A link inside the new folder counts as content even though it leads to a folder.
         fs::create_directory_symlink(elsewhere, to / "storage");
       }},
      {"a FIFO", [](const fs::path& to, const fs::path&) {
         fs::create_directories(to);
         ASSERT_EQ(::mkfifo((to / "fifo").c_str(), 0600), 0);
       }},
      {"a file in its place", [](const fs::path& to, const fs::path&) { write_file(to, "not a folder"); }},
      {"a link in its place", [](const fs::path& to, const fs::path& elsewhere) {
         fs::create_directories(to.parent_path());
         fs::create_directory_symlink(elsewhere, to);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path former = dir / "former", to = dir / "webview/data", elsewhere = dir / "elsewhere";
    plant(former, kFormerFiles);
    fs::create_directories(elsewhere);
    c.make(to, elsewhere);
    // The snapshot covers the whole of dir, so the former folder and elsewhere must also stay as
    // they were.
    const auto before = tree_of(dir.path());

    auto carried = carry_over(former, to);
    ASSERT_TRUE(carried) << carried.error().full();
    EXPECT_EQ(carried->outcome, Outcome::NewFolderInUse);
    EXPECT_EQ(tree_of(dir.path()), before);
  }
}

// A former folder that is missing, empty, or holds only folders, links and a FIFO has nothing to
// carry. The result is NoFormerData, and no new or staging folder is made.
TEST(WebDataCarryOver, CarriesNothingWhenTheFormerFolderHoldsNoFile) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& former, const fs::path& elsewhere);
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&, const fs::path&) {}},
      {"empty", [](const fs::path& former, const fs::path&) { fs::create_directories(former); }},
      {"folders, a link and a FIFO", [](const fs::path& former, const fs::path& elsewhere) {
         fs::create_directories(former / "localstorage");
         fs::create_directories(former / "storage/a");
         // A link to a real file does not count as a former file, and its target lies outside the
         // former folder.
         fs::create_symlink(elsewhere / "secret", former / "hsts-storage.sqlite");
         ASSERT_EQ(::mkfifo((former / "storage/fifo").c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path former = dir / "former", to = dir / "webview/data";
    write_file(dir / "elsewhere/secret", "secret");
    c.make(former, dir / "elsewhere");
    bool done = false;
    // The body must finish within 30 seconds. A carry-over that opened the FIFO to read would
    // block, since nothing writes to it.
    ASSERT_TRUE(korvane_testing::finishes_within(
        [&] {
          auto carried = carry_over(former, to);
          ASSERT_TRUE(carried) << carried.error().full();
          EXPECT_EQ(carried->outcome, Outcome::NoFormerData);
          done = true;
        },
        30s, [&] { korvane_testing::release_fifo(former / "storage/fifo"); }));
    EXPECT_TRUE(done);
    // When there is nothing to carry, the new folder is not created at all.
    EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
    EXPECT_FALSE(staging_left(to));
  }
}

// Only the one regular file is copied. The file link, the folder link, the dangling link and the
// FIFO make up the 4 skipped entries, and none of them is recreated or followed, so "inner secret"
// never appears.
TEST(WebDataCarryOver, FollowsNoLinkAndOpensNothingButFilesAndFolders) {
  TempDir dir;
  const fs::path former = dir / "former", to = dir / "webview/data", elsewhere = dir / "elsewhere";
  write_file(elsewhere / "secret", "secret");
  write_file(elsewhere / "folder/inner", "inner secret");
  write_file(former / "localstorage/korvane_localhost_0.localstorage", "db");
  fs::create_symlink(elsewhere / "secret", former / "hsts-storage.sqlite");
  fs::create_directory_symlink(elsewhere / "folder", former / "storage");
  fs::create_symlink(dir / "nowhere", former / "dangling");
  // A FIFO with no writer: opening it to read would wait for ever.
  ASSERT_EQ(::mkfifo((former / "localstorage/fifo").c_str(), 0600), 0);

  // The result is produced inside the timed lambda, so it is held in an optional and read only
  // after finishes_within succeeds.
  std::optional<common::Result<Carried>> carried;
  ASSERT_TRUE(korvane_testing::finishes_within([&] { carried.emplace(carry_over(former, to)); }, 30s,
                                               [&] { korvane_testing::release_fifo(former / "localstorage/fifo"); }))
      << "the carry-over waited on a FIFO";
  ASSERT_TRUE(*carried) << carried->error().full();
  EXPECT_EQ((*carried)->outcome, Outcome::Copied);
  EXPECT_EQ((*carried)->files, 1u);
  EXPECT_EQ((*carried)->skipped, 4u);
  EXPECT_EQ(tree_of(to), (std::map<std::string, std::string>{
                             {"localstorage/", ""}, {"localstorage/korvane_localhost_0.localstorage", "db"}}));
}

// The former folder must be the user's own, reached through no link: run as
// root and as the second user, each meeting a folder of the other's.
TEST(WebDataCarryOver, RefusesAFormerFolderThatIsALinkOrAnotherUsers) {
  // The test runs twice: normally, and again as the second user, with these variables naming
  // root's folder and a destination that user owns.
  const char* former_env = std::getenv("KORVANE_TEST_FORMER");
  const char* to_env = std::getenv("KORVANE_TEST_TO");
  // In the rerun, the former folder belongs to root, so it must be refused by ownership and
  // nothing may be created at the destination.
  if (korvane_testing::in_second_user_rerun()) {
    ASSERT_TRUE(former_env && to_env);
    auto carried = carry_over(former_env, to_env);
    ASSERT_FALSE(carried);
    EXPECT_EQ(carried.error().full(), std::string(former_env) + " belongs to another user");
    EXPECT_FALSE(fs::exists(fs::symlink_status(to_env)));
    return;
  }
  TempDir dir;
  plant(dir / "real", kFormerFiles);
  fs::create_directory_symlink(dir / "real", dir / "link");
  {
    SCOPED_TRACE("a link to a folder with data");
    auto carried = carry_over(dir / "link", dir / "webview/data");
    ASSERT_FALSE(carried);
    // A link is refused even when it leads to a folder of the user's own data.
    EXPECT_EQ(carried.error().full(), (dir / "link").string() + " is not a folder (a link is not followed)");
    EXPECT_FALSE(fs::exists(dir / "webview/data"));
  }
  // The remaining cases need chown and a rerun as another user, so they run only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to meet a folder of another user's";
  {
    SCOPED_TRACE("a folder of another user's, as root");
    plant(dir / "theirs", kFormerFiles);
    // Only the top folder is handed to the second user, and that alone must be enough for the
    // refusal.
    ASSERT_EQ(::chown((dir / "theirs").c_str(), korvane_testing::kSecondUser, korvane_testing::kSecondUser), 0);
    auto carried = carry_over(dir / "theirs", dir / "webview/data");
    ASSERT_FALSE(carried);
    EXPECT_EQ(carried.error().full(), (dir / "theirs").string() + " belongs to another user");
    EXPECT_FALSE(fs::exists(dir / "webview/data"));
  }
  {
    SCOPED_TRACE("root's folder, as the second user");
    // Others may pass through dir but not list it, so the second user can reach dir/real and
    // dir/second.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directories(dir / "second");
    // The second user owns the destination's parent, so the refusal in the rerun can only come
    // from who owns the former folder.
    ASSERT_EQ(::chown((dir / "second").c_str(), korvane_testing::kSecondUser, korvane_testing::kSecondUser), 0);
    const auto run = korvane_testing::rerun_as_second_user(
        "WebDataCarryOver.RefusesAFormerFolderThatIsALinkOrAnotherUsers",
        {{"KORVANE_TEST_FORMER", (dir / "real").string()}, {"KORVANE_TEST_TO", (dir / "second/data").string()}});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->passed) << run->output;
  }
}

// The three limits are positional: bytes, then files and folders, then nesting depth, as the
// expected errors show.
TEST(WebDataCarryOver, CarriesNothingPastItsLimits) {
  struct Case {
    const char* name;
    CarryLimits limits;
    std::map<std::string, std::string> files;
    std::string error;  // empty: carried
  };
  const std::string kb(1000, 'x');
  // Worked numbers: two 1000-byte files make 2000 bytes. a, b, c/ and c/d are 4 entries. a/b/file
  // sits 2 folders deep and a/b/c/file 3 deep.
  const std::vector<Case> cases = {
      {"bytes at the limit", {2000, 100, 8}, {{"a", kb}, {"b/c", kb}}, ""},
      {"a byte past the limit", {1999, 100, 8}, {{"a", kb}, {"b/c", kb}}, "more than 1999 bytes"},
      {"entries at the limit", {1 << 20, 4, 8}, {{"a", "1"}, {"b", "2"}, {"c/d", "3"}}, ""},
      {"an entry past the limit", {1 << 20, 3, 8}, {{"a", "1"}, {"b", "2"}, {"c/d", "3"}},
       "more than 3 files and folders"},
      {"folders at the limit", {1 << 20, 100, 2}, {{"a/b/file", "1"}}, ""},
      {"a folder past the limit", {1 << 20, 100, 2}, {{"a/b/c/file", "1"}}, "folders nested more than 2 deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path former = dir / "former", to = dir / "webview/data";
    plant(former, c.files);
    auto carried = carry_over(former, to, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(carried) << carried.error().full();
      EXPECT_EQ(carried->outcome, Outcome::Copied);
      EXPECT_EQ(tree_of(to), tree_with_folders(c.files));
    } else {
      ASSERT_FALSE(carried);
      // The error's root carries the limit that was hit, while its message names the folder being
      // copied.
      EXPECT_EQ(carried.error().root(), c.error);
      EXPECT_EQ(carried.error().message(), "copying " + former.string());
      // A refused copy leaves neither the new folder nor a staging folder behind.
      EXPECT_FALSE(fs::exists(fs::symlink_status(to)));
    }
    EXPECT_FALSE(staging_left(to));
    EXPECT_EQ(tree_of(former), tree_with_folders(c.files));
  }
}

TEST(WebDataCarryOver, ReplacesWhatAnInterruptedCarryOverLeft) {
  TempDir dir;
  const fs::path former = dir / "former", to = dir / "webview/data";
  plant(former, kFormerFiles);
  // These stand for a half-written staging folder: a truncated database and a stray file.
  write_file(to.string() + ".carrying-over/localstorage/korvane_localhost_0.localstorage", "half");
  write_file(to.string() + ".carrying-over/left-over", "x");
  auto carried = carry_over(former, to);
  ASSERT_TRUE(carried) << carried.error().full();
  EXPECT_EQ(carried->outcome, Outcome::Copied);
  // The stray "left-over" file does not appear, so the staging folder is replaced rather than
  // added to.
  EXPECT_EQ(tree_of(to), tree_with_folders(kFormerFiles));
  EXPECT_FALSE(staging_left(to));
}

// Each case is relative, names the same folder twice (also when spelled with a trailing "/" or
// "./x/.."), or puts one folder inside the other.
TEST(WebDataCarryOver, RefusesFoldersThatAreRelativeOrInsideOneAnother) {
  struct Case {
    fs::path former, to;
  };
  TempDir dir;
  plant(dir / "former", kFormerFiles);
  const auto before = tree_of(dir.path());
  const std::vector<Case> cases = {
      {"former", dir / "to"},
      {dir / "former", "to"},
      {dir / "former", dir / "former"},
      {dir / "former", dir / "former/webview/data"},
      {dir / "former/", dir / "former/./x/.."},
      {dir / "former/localstorage", dir / "former"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.former.string() + " -> " + c.to.string());
    auto carried = carry_over(c.former, c.to);
    EXPECT_FALSE(carried);
  }
  // Refused calls must not change anything under dir.
  EXPECT_EQ(tree_of(dir.path()), before);
}

}  // namespace
}  // namespace korvane_desktop::framework::web_data
