// npm's staging folder left in the way of an install: which failures name
// one, and which folders are removed.
#include "agent/npm_staging.hpp"
#include "testing/fixtures.hpp"
#include "testing/namespaces.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace common::agent::install;
using korvane_testing::TempDir;
using korvane_testing::write_file;

// npm's failure as newer npm writes it ("npm error"), or older ("npm ERR!").
std::string enotempty(const std::string& from, const std::string& to, const std::string& prefix = "npm error") {
  // Every line carries the prefix. path names the package folder and dest the staging folder, and
  // the message line repeats both in quotes, which the parser compares with them.
  return prefix + " code ENOTEMPTY\n" + prefix + " syscall rename\n" + prefix + " path " + from + "\n" + prefix +
         " dest " + to + "\n" + prefix + " errno -39\n" + prefix + " ENOTEMPTY: directory not empty, rename '" + from +
         "' -> '" + to + "'\n" + prefix + " A complete log of this run can be found in: /h/.npm/_logs/x-debug-0.log\n";
}

// A failing install script's output that npm passes on as error lines,
// after npm's own block ("code 1", the script's command): here the script
// prints npm's ENOTEMPTY lines naming a project's folder.
std::string script_failure(const std::string& package_dir, const std::string& from, const std::string& to) {
  // npm's own block comes first with code 1, so the ENOTEMPTY lines that follow are the script's
  // output, not npm's failure.
  return "npm error code 1\nnpm error path " + package_dir + "\nnpm error command failed\n"
         "npm error command sh -c node install.js\n" + enotempty(from, to);
}

// A staging folder is reported only when npm's first error block is an ENOTEMPTY rename whose path
// is the run's package folder. Its dest must sit beside that folder, named a dot, the base name, a
// dash and a suffix of letters or digits; eight pass, seven do not. Both folders must be absolute
// without .., the message line must name the same two, and the lines must carry npm's prefix.
// Later blocks neither add a match nor spoil one.
TEST(NpmStaging, FindsTheStagingFolderOfThePackageOnlyInNpmsOwnFailure) {
  // g stands for a global module folder and project for a project's; the run's package folder
  // decides which one can match.
  const std::string g = "/p/lib/node_modules";
  const std::string project = "/home/u/projects/app/node_modules";
  struct Case {
    const char* name;
    std::string stderr_text;
    std::string package_dir;  // the run's own
    std::optional<std::string> staging;
  } cases[] = {
      {"scoped", enotempty(g + "/@a/claude-code", g + "/@a/.claude-code-2DTsDk1V"), g + "/@a/claude-code",
       g + "/@a/.claude-code-2DTsDk1V"},
      {"plain", enotempty(g + "/left-pad", g + "/.left-pad-Ab3dEf9Z"), g + "/left-pad", g + "/.left-pad-Ab3dEf9Z"},
      {"older npm", enotempty(g + "/left-pad", g + "/.left-pad-Ab3dEf9Z", "npm ERR!"), g + "/left-pad",
       g + "/.left-pad-Ab3dEf9Z"},
      {"a local install", enotempty("/w/node_modules/x", "/w/node_modules/.x-00000000"), "/w/node_modules/x",
       "/w/node_modules/.x-00000000"},
      {"another package", enotempty(g + "/other", g + "/.other-Ab3dEf9Z"), g + "/left-pad", std::nullopt},
      {"another scope", enotempty(g + "/@b/claude-code", g + "/@b/.claude-code-2DTsDk1V"), g + "/@a/claude-code",
       std::nullopt},
      {"another prefix", enotempty(project + "/left-pad", project + "/.left-pad-Ab3dEf9Z"), g + "/left-pad",
       std::nullopt},
      {"a script's lines naming a project outside the prefix",
       script_failure(g + "/left-pad", project + "/left-pad", project + "/.left-pad-Ab3dEf9Z"), g + "/left-pad",
       std::nullopt},
      {"a script's lines naming the package's own folder",
       script_failure(g + "/left-pad", g + "/left-pad", g + "/.left-pad-Ab3dEf9Z"), g + "/left-pad", std::nullopt},
      {"npm's block, then a script's lines naming a project",
       enotempty(g + "/left-pad", g + "/.left-pad-Ab3dEf9Z") +
           enotempty(project + "/left-pad", project + "/.left-pad-Ab3dEf9Z"),
       g + "/left-pad", g + "/.left-pad-Ab3dEf9Z"},
      {"not beside it", enotempty(g + "/left-pad", "/tmp/.left-pad-Ab3dEf9Z"), g + "/left-pad", std::nullopt},
      {"not the staging name", enotempty(g + "/left-pad", g + "/left-pad-old"), g + "/left-pad", std::nullopt},
      {"seven characters", enotempty(g + "/left-pad", g + "/.left-pad-Ab3dEf9"), g + "/left-pad", std::nullopt},
      {"not letters or digits", enotempty(g + "/left-pad", g + "/.left-pad-Ab3dE/.."), g + "/left-pad",
       std::nullopt},
      {"a relative folder", enotempty("lib/node_modules/left-pad", "lib/node_modules/.left-pad-Ab3dEf9Z"),
       "lib/node_modules/left-pad", std::nullopt},
      {"a folder going up", enotempty(g + "/../node_modules/left-pad", g + "/../node_modules/.left-pad-Ab3dEf9Z"),
       g + "/../node_modules/left-pad", std::nullopt},
      {"the message names other folders",
       "npm error code ENOTEMPTY\nnpm error syscall rename\nnpm error path " + g + "/left-pad\nnpm error dest " + g +
           "/.left-pad-Ab3dEf9Z\nnpm error ENOTEMPTY: directory not empty, rename '/etc' -> '/x'\n",
       g + "/left-pad", std::nullopt},
      {"another error", "npm error code EACCES\nnpm error syscall rename\nnpm error path " + g +
                            "/left-pad\nnpm error dest " + g + "/.left-pad-Ab3dEf9Z\n",
       g + "/left-pad", std::nullopt},
      {"another system call", "npm error code ENOTEMPTY\nnpm error syscall rmdir\nnpm error path " + g +
                                  "/left-pad\nnpm error dest " + g + "/.left-pad-Ab3dEf9Z\n",
       g + "/left-pad", std::nullopt},
      {"no destination", "npm error code ENOTEMPTY\nnpm error syscall rename\nnpm error path " + g + "/left-pad\n",
       g + "/left-pad", std::nullopt},
      {"lines that are not npm's", "code ENOTEMPTY\nsyscall rename\npath " + g + "/left-pad\ndest " + g +
                                       "/.left-pad-Ab3dEf9Z\n",
       g + "/left-pad", std::nullopt},
      {"nothing", "", g + "/left-pad", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = staging_leftover_in(c.stderr_text, c.package_dir);
    ASSERT_EQ(found.has_value(), c.staging.has_value()) << c.name;
    if (found) EXPECT_EQ(found->staging_dir, fs::path(*c.staging)) << c.name;
  }
}

// The leftover's folder holds the staging folder; everything else the test
// made is outside, where a link inside the staging folder points.
struct Leftover {
  TempDir dir{"korvane-npm-staging"};
  fs::path modules = dir / "lib/node_modules/@a";
  fs::path outside = dir / "outside";
  // The leftover is built directly from the two folders rather than parsed. The constructor makes
  // only the package folder, so each case decides what stands at the staging folder.
  StagingLeftover leftover{modules / "claude-code", modules / ".claude-code-2DTsDk1V"};

  Leftover() {
    fs::create_directories(modules / "claude-code");
    write_file(outside / "keep.txt", "keep");
  }
  // A staging folder as a killed npm leaves it: nested folders, files, a
  // link to a file and one to a folder outside it.
  void plant_folder() const {
    const fs::path& s = leftover.staging_dir;
    for (int i = 0; i < 20; ++i) write_file(s / ("files/f" + std::to_string(i) + ".txt"), "x");
    write_file(s / "node_modules/dep/lib/deep/index.js", "x");
    write_file(s / "package.json", "{}");
    // Both links point at outside, so a removal that followed either would take keep.txt with it.
    fs::create_symlink(outside, s / "node_modules/.bin-dir");
    fs::create_symlink(outside / "keep.txt", s / "link.txt");
  }
};

// A plain folder owned by the caller is removed with everything it holds, links included but not
// followed. A link, a non-folder or another user's folder is refused and left in place, and a
// missing one fails with the system's text. Every refusal message begins with the staging folder's
// quoted path.
TEST(NpmStaging, RemovesOnlyAFolderOfTheUsersOwnNeverThroughALink) {
  // In the rerun as the second user, the folder root planted is owned by uid 0, so the refusal
  // must name that owner and the folder's file must stay.
  if (korvane_testing::in_second_user_rerun()) {
    // As an ordinary user: the folder root planted for it is another user's.
    const char* planted = std::getenv("KORVANE_PLANTED_STAGING");
    ASSERT_NE(planted, nullptr);
    const fs::path staging(planted);
    // The package folder is taken beside the planted staging folder, where npm places them.
    auto removed = remove_staging_leftover({staging.parent_path() / "claude-code", staging});
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().full().find("belongs to another user (uid 0)"), std::string::npos)
        << removed.error().full();
    EXPECT_TRUE(fs::exists(staging / "package.json"));
    return;
  }
  struct Case {
    const char* name;
    std::function<void(const Leftover&)> plant;
    std::optional<std::string> refused;  // the reason, when it is left
  } cases[] = {
      {"npm's leftover", [](const Leftover& l) { l.plant_folder(); }, std::nullopt},
      {"an empty folder", [](const Leftover& l) { fs::create_directories(l.leftover.staging_dir); }, std::nullopt},
      {"a link to a folder",
       [](const Leftover& l) { fs::create_directory_symlink(l.outside, l.leftover.staging_dir); },
       "it is a link, not a folder"},
      {"a file", [](const Leftover& l) { write_file(l.leftover.staging_dir, "x"); }, "it is not a folder"},
      {"another user's",
       [](const Leftover& l) {
         l.plant_folder();
         ASSERT_EQ(::lchown(l.leftover.staging_dir.c_str(), korvane_testing::kSecondUser,
                            korvane_testing::kSecondUser),
                   0);
       },
       "it belongs to another user (uid 65534)"},
      {"nothing there", [](const Leftover&) {}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    // Changing the owner needs root, so this case is skipped for any other user. lchown changes
    // the folder itself without following a link.
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;
    Leftover l;
    c.plant(l);
    const auto removed = remove_staging_leftover(l.leftover);
    // keep.txt and the package folder survive every case, so nothing was reached through a link or
    // beside the staging folder.
    EXPECT_TRUE(fs::exists(l.outside / "keep.txt")) << c.name << ": removed through a link";
    EXPECT_TRUE(fs::exists(l.leftover.package_dir)) << c.name;
    if (!c.refused) {
      EXPECT_TRUE(removed) << c.name << ": " << removed.error().full();
      // symlink_status makes a leftover link count as present instead of following it.
      EXPECT_FALSE(fs::exists(fs::symlink_status(l.leftover.staging_dir))) << c.name;
      continue;
    }
    ASSERT_FALSE(removed) << c.name;
    EXPECT_EQ(removed.error().full(),
              "removing npm's staging folder \"" + l.leftover.staging_dir.string() + "\": " + *c.refused)
        << c.name;
    // With nothing planted, there is nothing that could have stayed.
    if (std::string(c.name) != "nothing there") {
      EXPECT_TRUE(fs::exists(fs::symlink_status(l.leftover.staging_dir))) << c.name << ": it was removed";
    }
  }

  // The same as an ordinary user, for whom a folder root left is another
  // user's.
  if (::geteuid() != 0) return;
  TempDir shared("korvane-npm-staging-shared");
  const fs::path modules = shared / "lib/node_modules/@a";
  fs::create_directories(modules / ".claude-code-2DTsDk1V");
  write_file(modules / ".claude-code-2DTsDk1V/package.json", "{}");
  // The second user gets the staging folder's parents up to the temporary root, while the staging
  // folder and its file stay root's. The refusal the rerun expects therefore names the folder's
  // owner.
  for (fs::path p = modules; p != shared.path().parent_path(); p = p.parent_path()) {
    ASSERT_EQ(::chown(p.c_str(), korvane_testing::kSecondUser, korvane_testing::kSecondUser), 0) << p;
  }
  // The test runs itself again as the second user, passing the staging folder's path through the
  // environment to the branch at the top.
  auto rerun = korvane_testing::rerun_as_second_user(
      "NpmStaging.RemovesOnlyAFolderOfTheUsersOwnNeverThroughALink",
      {{"KORVANE_PLANTED_STAGING", (modules / ".claude-code-2DTsDk1V").string()}});
  ASSERT_TRUE(rerun);
  EXPECT_TRUE(rerun->passed) << rerun->output;
}

// A folder bind-mounted inside what is removed (a bind mount shares the
// device of the file system it shows) is never entered, neither by the
// healer's removal nor by the put-back after npm was killed: the removal
// fails there and the mounted folder keeps its files.
TEST(NpmStaging, NeverReachesAcrossABindMount) {
  // Outside a rerun, the test starts itself again in a new mount namespace and reports that run's
  // result, skipping when no such namespace can be made.
  if (!korvane_testing::in_rerun()) {
    auto ns = korvane_testing::rerun_in_namespaces("NpmStaging.NeverReachesAcrossABindMount", {"--mount"});
    if (!ns) GTEST_SKIP() << "no mount namespace here";
    EXPECT_TRUE(ns->passed) << ns->output;
    return;
  }
  // The rerun first confirms its mount namespace is new, so the bind mounts stay out of the host's
  // view.
  ASSERT_TRUE(korvane_testing::namespace_is_new("mnt"));
  struct Case {
    const char* name;
    fs::path (*folder)(const Leftover&);  // the folder removed, holding the mount
    std::function<std::optional<std::string>(const Leftover&)> remove;  // the failure, if any
  } cases[] = {
      {"the healer's removal", [](const Leftover& l) { return l.leftover.staging_dir; },
       [](const Leftover& l) -> std::optional<std::string> {
         auto removed = remove_staging_leftover(l.leftover);
         if (removed) return std::nullopt;
         return removed.error().full();
       }},
      {"the put-back of a first install", [](const Leftover& l) { return l.leftover.package_dir; },
       [](const Leftover& l) -> std::optional<std::string> {
         // install_place computes where the scoped package and its bin go. Marking the package as
         // absent before npm ran makes put_back_after_kill remove the package folder, which holds
         // the mount in this case.
         auto place = install_place(l.dir / "lib/node_modules", l.dir / "bin", "@a/claude-code");
         if (!place) return "no place";
         place->package_was_there = false;  // npm made the partial copy
         auto put_back = put_back_after_kill(*place);
         if (put_back) return std::nullopt;
         return put_back.error().full();
       }},
  };
  for (const auto& c : cases) {
    Leftover l;
    const fs::path victim = l.dir / "victim";
    // victim lies outside the folder under test and is bind-mounted onto node_modules/dep inside
    // it, so a removal that crossed the mount would delete keep.txt.
    write_file(victim / "keep.txt", "keep");
    const fs::path folder = c.folder(l);
    write_file(folder / "package.json", "{}");
    const fs::path mount_point = folder / "node_modules/dep";
    fs::create_directories(mount_point);
    ASSERT_EQ(::mount(victim.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr), 0) << c.name;
    const auto failure = c.remove(l);
    EXPECT_TRUE(fs::exists(victim / "keep.txt")) << c.name << ": the mounted folder was emptied";
    ASSERT_TRUE(failure.has_value()) << c.name;
    // Both removals must fail and name the mount point they stopped at.
    EXPECT_NE(failure->find("another file system is mounted at " + mount_point.string()), std::string::npos)
        << c.name << ": " << *failure;
    ::umount2(mount_point.c_str(), MNT_DETACH);
  }
}

}  // namespace
