// The places of the user's own that the program keeps outside the home: the
// Startkit's work directory and the single-instance socket. Both go to the
// user's runtime folder when XDG_RUNTIME_DIR names one that is the user's
// alone, and otherwise to names in the shared temporary directory that carry
// the user's id.
#include "framework/single_instance.hpp"
#include "startkit/paths.hpp"
#include "testing/fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace sk = korvane_desktop::startkit;
namespace si = korvane_desktop::framework::single_instance;
using korvane_testing::ScopedEnv;
using korvane_testing::TempDir;

TEST(UserPlaces, TheRuntimeFolderOnlyWhenItIsTheUsersAlone) {
  const std::string uid = std::to_string(::geteuid());
  const fs::path work_fallback = sk::system_temp_dir() / ("korvane-startkit-" + uid);
  const fs::path socket_fallback = "/tmp/dev_korvane_desktop_si-" + uid + ".sock";
  TempDir tmp;
  // A private folder whose path is too long for a socket address.
  fs::path deep = tmp.path();
  while (deep.native().size() < 120) deep /= "runtime-folder-of-some-length";

  struct Case {
    const char* name;
    // Makes the folder (or not) and gives XDG_RUNTIME_DIR's value.
    std::function<std::optional<std::string>(const fs::path& dir)> plant;
    bool work_in_runtime;
    bool socket_in_runtime;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"set, absolute and ours", [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         return d.string();
       }, true, true},
      {"ours, readable by others", [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0755);
         return d.string();
       }, true, true},
      {"ours, path too long for a socket", [&](const fs::path&) {
         fs::create_directories(deep);
         ::chmod(deep.c_str(), 0700);
         return deep.string();
       }, true, false},
      {"unset", [](const fs::path&) { return std::nullopt; }, false, false},
      {"empty", [](const fs::path&) { return std::string(); }, false, false},
      {"relative", [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         return d.filename().string();
       }, false, false},
      {"missing", [](const fs::path& d) { return d.string(); }, false, false},
      {"another user's", [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         return d.string();
       }, false, false, true},
      {"group-writable", [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0770);
         return d.string();
       }, false, false},
      {"world-writable", [](const fs::path& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 01777);
         return d.string();
       }, false, false},
      {"a link to a folder of ours", [](const fs::path& d) {
         fs::create_directory(d.string() + "-target");
         ::chmod((d.string() + "-target").c_str(), 0700);
         fs::create_directory_symlink(d.string() + "-target", d);
         return d.string();
       }, false, false},
      {"a file", [](const fs::path& d) {
         korvane_testing::write_file(d, "x");
         return d.string();
       }, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // needs chown
    const fs::path dir = tmp / ("runtime-" + std::to_string(n++));
    const auto value = c.plant(dir);
    ScopedEnv runtime("XDG_RUNTIME_DIR", value);
    const fs::path used = value ? fs::path(*value) : fs::path();
    EXPECT_EQ(sk::startkit_work_dir(), c.work_in_runtime ? used / "korvane-startkit" : work_fallback);
    EXPECT_EQ(sk::StartkitPaths::make("/res").home, sk::startkit_work_dir());
    EXPECT_EQ(si::socket_path("dev.korvane.desktop"),
              c.socket_in_runtime ? used / "dev_korvane_desktop_si.sock" : socket_fallback);
    EXPECT_EQ(si::socket_path("a-b.c-d").filename(),
              c.socket_in_runtime ? "a_b_c_d_si.sock" : "a_b_c_d_si-" + uid + ".sock");
  }
}

}  // namespace
