/*
 * Lets an npm install recover from folders a killed npm leaves beside a package.
 * staging_leftover_in reads a failed run's standard error for npm's ENOTEMPTY rename block naming
 * a staging folder of the expected package folder. remove_staging_leftover deletes that folder
 * only when it is a real folder of the effective user and the given check (such as
 * running_npm_of_user, which scans /proc) finds no npm. install_place must run before npm starts,
 * recording the package folder and the staging folders already there by name, device and inode.
 * put_back_after_kill compares that record with the folder after a kill.
 */
#include "agent/npm_staging.hpp"

#include "logging/logging.hpp"
#include "support/files.hpp"
#include "support/record.hpp"
#include "support/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <string>
#include <vector>

namespace common::agent::install {

namespace fs = std::filesystem;

namespace {

// Count of letters and digits after the dash in a staging folder's name.
constexpr std::size_t kHashLength = 8;

// npm's error lines without their prefix, as npm writes them (newer npm
// "npm error ", older "npm ERR! ").
std::vector<std::string_view> npm_error_lines(std::string_view text) {
  std::vector<std::string_view> out;
  // Splits on line feeds, keeping a last line that has none, and cuts a trailing carriage return
  // so CRLF output matches too; lines with neither prefix are dropped.
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (std::string_view prefix : {"npm error ", "npm ERR! "}) {
      if (line.starts_with(prefix)) {
        out.push_back(line.substr(prefix.size()));
        break;
      }
    }
  }
  return out;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The name's parts: "name", or "@scope" and "name".
std::optional<std::vector<std::string>> name_parts(std::string_view name) {
  std::vector<std::string> parts;
  const auto slash = name.find('/');
  if (slash == std::string_view::npos) {
    parts.emplace_back(name);
  } else {
    // A slash is allowed only in a scoped name: "@scope/name" gives two parts, "a/b" gives
    // nothing.
    if (!name.starts_with('@')) return std::nullopt;
    parts.emplace_back(name.substr(0, slash));
    parts.emplace_back(name.substr(slash + 1));
  }
  for (const auto& p : parts) {
    // Refuses parts that would climb or split the path once joined under node_modules, such as
    // "@a/b/c" (second part "b/c") or "@/x".
    if (p.empty() || p == "." || p == ".." || p == "@" || p.find('/') != std::string::npos) return std::nullopt;
  }
  return parts;
}

// Whether `dir` is written plainly: absolute, no "." or ".." parts, no
// trailing separator.
bool is_plain(const fs::path& dir) {
  // Comparing with the normal form refuses "/a/./b", "/a/../b" and "/a//b"; has_filename refuses
  // "/a/b/" and the root itself.
  return dir.is_absolute() && dir == dir.lexically_normal() && dir.has_filename();
}

// Whether `name` is the shape of npm's staging folder of the folder named
// `package`: "." + that name + "-" + 8 letters and digits.
bool is_staging_name(std::string_view name, std::string_view package) {
  const std::string head = "." + std::string(package) + "-";
  // Example: package "codex" gives head ".codex-" (7 characters), so only 15-character names such
  // as ".codex-a1B2c3D4" match.
  if (name.size() != head.size() + kHashLength || !name.starts_with(head)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(head.size()), name.end(), is_alnum);
}

// Whether `staging` is npm's staging folder of `package_dir`: beside it,
// named by npm's rule.
bool is_staging_of(const fs::path& staging, const fs::path& package_dir) {
  // Both tests are lexical; nothing on disk is read.
  return staging.parent_path() == package_dir.parent_path() &&
         is_staging_name(staging.filename().string(), package_dir.filename().string());
}

Error removal_error(const fs::path& staging, std::string reason) {
  return Error(std::move(reason)).context("removing npm's staging folder " + logging::quoted(staging.string()));
}

// Why the entry `name` of the folder open at `dir` is not a folder of the
// user's own, or nothing when it is one.
std::optional<std::string> not_own_folder(int dir, const std::string& name) {
  struct stat st {};
  // The entry itself is examined, not what a link points to, so a link to a folder of one's own is
  // still refused; a failed stat gives errno's text.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return files::error_text(errno);
  if (S_ISLNK(st.st_mode)) return "it is a link, not a folder";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::geteuid()) return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  return std::nullopt;
}

// Appends to `found` the staging folders of the package folder named
// `package` in the folder open at `holder`, as they stand now. 0, or the
// errno of reading the folder.
int staging_folders_in(int holder, const std::string& package, std::vector<InstallPlace::Seen>& found) {
  std::vector<std::string> names;
  // Every name is read, with no cap; an entry that vanishes before fstatat is skipped rather than
  // failing the listing.
  if (const int err = files::list_names(holder, names, static_cast<std::size_t>(-1)); err != 0) return err;
  for (auto& n : names) {
    struct stat st {};
    if (is_staging_name(n, package) && ::fstatat(holder, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      found.push_back({std::move(n), st.st_dev, st.st_ino});
    }
  }
  return 0;
}

}  // namespace

std::optional<StagingLeftover> staging_leftover_in(std::string_view npm_stderr, const fs::path& package_dir) {
  // A package folder not written plainly can never equal the path npm reports, so nothing is
  // looked for.
  if (!is_plain(package_dir)) return std::nullopt;
  // npm's own block: its first "code" line and the field lines right after
  // it, each field as npm wrote it first.
  std::map<std::string, std::string, std::less<>> fields;
  std::optional<std::string> message;
  constexpr std::string_view kMessage = "ENOTEMPTY: directory not empty, rename ";
  bool in_block = false;
  for (std::string_view line : npm_error_lines(npm_stderr)) {
    // Lines before the first "code " line are skipped; from there the block ends at the message
    // line, at a key other than the five listed, at a line with no value, or at a repeated key, so
    // a later error block's fields are never mixed in.
    if (!in_block && !line.starts_with("code ")) continue;
    in_block = true;
    if (line.starts_with(kMessage)) {
      message = std::string(line);
      break;
    }
    const auto space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    if (key != "code" && key != "syscall" && key != "path" && key != "dest" && key != "errno") break;
    if (space == std::string_view::npos || fields.contains(key)) break;
    fields.emplace(std::string(key), std::string(line.substr(space + 1)));
  }
  auto field = [&](std::string_view key) -> std::string {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  // Example: "npm error code ENOTEMPTY", "npm error syscall rename", "npm error path
  // /p/lib/node_modules/codex", "npm error dest /p/lib/node_modules/.codex-a1B2c3D4" pass here,
  // giving the two paths checked below.
  if (field("code") != "ENOTEMPTY" || field("syscall") != "rename") return std::nullopt;
  const std::string from = field("path");
  const std::string to = field("dest");
  if (from.empty() || to.empty()) return std::nullopt;
  // The message line, when there is one, names the same two folders.
  if (message && *message != std::string(kMessage) + "'" + from + "' -> '" + to + "'") return std::nullopt;
  StagingLeftover leftover{fs::path(from), fs::path(to)};
  // The reported paths must be exactly the expected package folder and a plain staging folder
  // beside it, so a message about any other folder is never acted on.
  if (leftover.package_dir != package_dir || !is_plain(leftover.staging_dir) ||
      !is_staging_of(leftover.staging_dir, leftover.package_dir)) {
    return std::nullopt;
  }
  return leftover;
}

Result<void> remove_staging_leftover(const StagingLeftover& leftover,
                                     const std::function<std::optional<int>()>& npm_running) {
  const fs::path& staging = leftover.staging_dir;
  const fs::path holder = staging.parent_path();
  const std::string name = staging.filename().string();
  // The holder is opened once, and the ownership check and the removal both go through that
  // descriptor, so they look at the same folder even if its path changes in between.
  UniqueFd parent(::open(holder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return removal_error(staging, files::error_text(errno) + " opening " + holder.string());
  // Links, non-folders and folders of other users are refused before anything is deleted.
  if (auto why = not_own_folder(parent.get(), name)) return removal_error(staging, *why);
  // The npm check runs after the ownership check, just before removal; with no check given, none
  // is made. Whatever the check reports, the removal is refused when it names a pid.
  if (const auto npm = npm_running ? npm_running() : std::nullopt) {
    return removal_error(staging, "an npm of the user's is running (pid " + std::to_string(*npm) +
                                      ") and may be using it");
  }
  // The tree is removed relative to the opened holder; a failure is reported behind the staging
  // folder's name.
  if (auto removed = files::remove_tree(parent.get(), name, staging); !removed) {
    return removal_error(staging, removed.error().message());
  }
  return ok();
}

// Gives the first match in /proc's listing order; when /proc cannot be opened or listed it gives
// nothing.
std::optional<int> running_npm_of_user() {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return std::nullopt;
  std::vector<std::string> names;
  if (files::list_names(proc.get(), names, static_cast<std::size_t>(-1)) != 0) return std::nullopt;
  const int self = ::getpid();
  for (const std::string& name : names) {
    int pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are wholly a number are processes, so "self" or "12a" fail the parse; pid 1
    // and this process are skipped.
    if (ec != std::errc() || end != name.data() + name.size() || pid < 2 || pid == self) continue;
    struct stat st {};
    // /proc/<pid> belongs to the process's effective user.
    if (::fstatat(proc.get(), name.c_str(), &st, 0) != 0 || st.st_uid != ::geteuid()) continue;
    // cmdline holds the arguments separated by NUL bytes; at most 64 KiB is read and only the
    // first two arguments are looked at.
    const files::FileRead cmdline = files::read_file(fs::path("/proc") / name / "cmdline", 64 * 1024);
    if (!cmdline.ok()) continue;
    std::vector<std::string_view> args;
    for (std::string_view rest = cmdline.bytes; !rest.empty() && args.size() < 2;) {
      const auto nul = rest.find('\0');
      args.push_back(rest.substr(0, nul));
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    // npm names its process after its command ("npm install -g ...").
    if (!args.empty() && args[0].starts_with("npm ")) return pid;
    // Otherwise either argument's file name decides, e.g.
    // "node\0/usr/lib/node_modules/npm/bin/npm-cli.js\0install" matches through its second
    // argument.
    for (std::string_view arg : args) {
      const std::string base = fs::path(arg).filename().string();
      if (base == "npm" || base == "npm-cli.js") return pid;
    }
  }
  return std::nullopt;
}

// The record is what put_back_after_kill compares against, so it must be taken before npm starts;
// a name name_parts refuses gives nothing.
std::optional<InstallPlace> install_place(const fs::path& node_modules, const fs::path& bin_dir,
                                          std::string_view package_name) {
  const auto parts = name_parts(package_name);
  if (!parts) return std::nullopt;
  InstallPlace place;
  place.package_dir = node_modules;
  // Example: "/p/lib/node_modules" and "@scope/tool" give "/p/lib/node_modules/@scope/tool".
  for (const auto& p : *parts) place.package_dir /= p;
  place.bin_dir = bin_dir;
  struct stat st {};
  // lstat, so a link standing at the package's place also counts as there.
  place.package_was_there = ::lstat(place.package_dir.c_str(), &st) == 0;
  UniqueFd holder(::open(place.package_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // For a scoped package the holder is the scope folder; when it cannot be opened or read, no
  // earlier staging folders are recorded, so any found later count as this run's.
  if (holder.valid()) staging_folders_in(holder.get(), place.package_dir.filename().string(), place.staging_before);
  return place;
}

namespace {

// Removes the links in the bin folder that lead into `package_dir`.
std::size_t remove_links_into(const fs::path& bin_dir, const fs::path& package_dir) {
  UniqueFd bin(::open(bin_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string> names;
  // Gives 0 when the bin folder cannot be opened or listed.
  if (!bin.valid() || files::list_names(bin.get(), names, static_cast<std::size_t>(-1)) != 0) return 0;
  // The trailing slash keeps a sibling such as ".../codex-extra" from matching ".../codex".
  const std::string inside = package_dir.lexically_normal().string() + "/";
  std::size_t removed = 0;
  for (const auto& n : names) {
    char target[4096];
    const ssize_t len = ::readlinkat(bin.get(), n.c_str(), target, sizeof target);
    // readlinkat fails for entries that are not links; a target filling the whole buffer may be
    // cut short, so it is skipped.
    if (len <= 0 || static_cast<std::size_t>(len) >= sizeof target) continue;
    // A relative target is joined to the bin folder, an absolute one replaces it: bin "/p/bin" and
    // "../lib/node_modules/codex/cli.js" give "/p/lib/node_modules/codex/cli.js".
    const fs::path to = (bin_dir / std::string(target, static_cast<std::size_t>(len))).lexically_normal();
    if (to.string().starts_with(inside) && ::unlinkat(bin.get(), n.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

// The commands a package's package.json names ("bin": a path, named after
// the package, or a map of names to paths), each as a name and a path inside
// the package; names and paths that would lead out of it are left out.
std::vector<std::pair<std::string, fs::path>> commands_of(const fs::path& package_dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  const files::FileRead read = files::read_file(package_dir / "package.json");
  // Any failure to read or parse the file gives no commands.
  if (!read.ok()) return out;
  auto json = record::parse_json(read.bytes);
  if (!json || !json->is_object()) return out;
  const record::Value* bin = json->find("bin");
  const record::Value* name = json->find("name");
  if (bin == nullptr) return out;
  const auto add = [&](std::string command, const std::string& file) {
    // Example: "./bin/cli.js" normalises to "bin/cli.js" and is kept; "../x" and "/usr/bin/x" are
    // dropped, as are command names holding a slash.
    const fs::path inside = fs::path(file).lexically_normal();
    if (command.empty() || command.find('/') != std::string::npos || command == "." || command == ".." ||
        inside.empty() || inside.is_absolute() || *inside.begin() == "..") {
      return;
    }
    out.emplace_back(std::move(command), inside);
  };
  // A string "bin" takes the last part of "name" as its command ("@scope/tool" gives "tool");
  // without a string name nothing is linked, and non-string map values are skipped.
  if (bin->kind == record::Value::Kind::String && name != nullptr && name->kind == record::Value::Kind::String) {
    add(fs::path(name->text).filename().string(), bin->text);
  } else if (bin->is_object()) {
    for (const auto& m : bin->members) {
      if (m.value.kind == record::Value::Kind::String) add(m.key, m.value.text);
    }
  }
  return out;
}

// Links the commands of the package at `place` in its bin folder where
// nothing stands at their names (npm removed them when it moved the old copy
// aside); how many.
std::size_t link_commands(const InstallPlace& place) {
  UniqueFd bin(::open(place.bin_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!bin.valid()) return 0;
  std::size_t linked = 0;
  for (const auto& [command, file] : commands_of(place.package_dir)) {
    // Links are relative to the bin folder, e.g. "../lib/node_modules/tool/bin/cli.js" from
    // "/p/bin".
    const fs::path target = (place.package_dir / file).lexically_relative(place.bin_dir);
    // symlinkat does not replace an existing entry, so a name already taken stays as it is and is
    // not counted.
    if (::symlinkat(target.c_str(), bin.get(), command.c_str()) == 0) ++linked;
  }
  return linked;
}

}  // namespace

// Works from the InstallPlace recorded before npm started and gives, on success, a text for the
// log.
Result<std::string> put_back_after_kill(const InstallPlace& place) {
  const fs::path holder_path = place.package_dir.parent_path();
  const std::string package = place.package_dir.filename().string();
  const std::string where = logging::quoted(place.package_dir.string());
  UniqueFd holder(::open(holder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!holder.valid()) {
    // A holder folder that does not exist means npm made nothing there, which counts as success.
    if (errno == ENOENT) return std::string("nothing to put back");
    return Error(files::error_text(errno) + " opening " + holder_path.string());
  }
  struct stat held {};
  if (::fstat(holder.get(), &held) != 0) return Error(files::error_text(errno) + " reading " + holder_path.string());
  // Changes are made only in a holder folder owned by the effective user.
  if (held.st_uid != ::geteuid()) {
    return Error(holder_path.string() + " belongs to another user (uid " + std::to_string(held.st_uid) + ")");
  }

  // A staging folder this run made holds the old copy.
  std::vector<InstallPlace::Seen> staging_now;
  if (const int err = staging_folders_in(holder.get(), package, staging_now); err != 0) {
    return Error(files::error_text(err) + " reading " + holder_path.string());
  }
  std::optional<std::string> staging;
  for (auto& now : staging_now) {
    // A staging folder is this run's when no recorded one matches by name, device and inode, so
    // one deleted and made again under an old name is still caught; with several new ones, the
    // last in listing order is used.
    const bool seen = std::any_of(place.staging_before.begin(), place.staging_before.end(), [&](const auto& s) {
      return s.name == now.name && s.dev == now.dev && s.ino == now.ino;
    });
    if (!seen) staging = std::move(now.name);
  }
  struct stat now {};
  // Checked without following a link.
  const bool package_there = ::fstatat(holder.get(), package.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;

  // The old copy goes back: a copy at the package's place is deleted first, because rename cannot
  // replace a non-empty folder, then the staging folder is renamed back and its commands are
  // linked again.
  if (staging) {
    const fs::path staging_path = holder_path / *staging;
    if (auto why = not_own_folder(holder.get(), *staging)) {
      return Error(*why).context("putting back the old copy from " + logging::quoted(staging_path.string()));
    }
    if (package_there) {
      if (auto why = not_own_folder(holder.get(), package)) {
        return Error(*why).context("removing the partial copy " + where);
      }
      KORVANE_TRY_VOID(files::remove_tree(holder.get(), package, place.package_dir)
                           .context("removing the partial copy " + where));
    }
    if (::renameat(holder.get(), staging->c_str(), holder.get(), package.c_str()) != 0) {
      return Error(files::error_text(errno))
          .context("putting back the old copy from " + logging::quoted(staging_path.string()));
    }
    // Only names free in the bin folder are linked, so links already standing are kept.
    const std::size_t linked = link_commands(place);
    return "put the old copy back at " + where + " from npm's staging folder " +
           logging::quoted(staging_path.string()) + (package_there ? ", in place of the partial new one" : "") +
           (linked > 0 ? ", its " + std::to_string(linked) + " command(s) linked again in " + place.bin_dir.string()
                       : "");
  }
  // With no new staging folder and nothing there before, whatever stands at the package's place is
  // the killed run's partial first install, removed with the bin links into it.
  if (!place.package_was_there && package_there) {
    if (auto why = not_own_folder(holder.get(), package)) {
      return Error(*why).context("removing the partial copy " + where);
    }
    KORVANE_TRY_VOID(
        files::remove_tree(holder.get(), package, place.package_dir).context("removing the partial copy " + where));
    const std::size_t links = remove_links_into(place.bin_dir, place.package_dir);
    return "removed the partial first copy " + where +
           (links > 0 ? " and " + std::to_string(links) + " link(s) to it in " + place.bin_dir.string() : "");
  }
  // Any other state is left as it stands.
  return std::string("nothing to put back");
}

}  // namespace common::agent::install
