#include "framework/web_data.hpp"

#include "support/files.hpp"
#include "support/unique_fd.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace korvane_desktop::framework::web_data {

namespace {

namespace fs = std::filesystem;
using common::Error;
using common::Result;
using common::UniqueFd;

// A folder is opened only as itself: a link in its place is not followed.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error failed(std::string_view what, const fs::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), common::files::error_text(err)));
}

using common::files::Step;
using common::files::TreeEntry;
using common::files::TreeVisitor;

// Whether the folder open at `folder` holds anything but folders; past
// `depth` folders or `budget` entries it counts as holding something.
Result<bool> holds_more_than_folders(int folder, const fs::path& path, int depth, std::size_t budget) {
  bool held = false;
  const auto found = [&held](const TreeEntry&) -> Result<Step> {
    held = true;
    return Step::Stop;
  };
  TreeVisitor visitor;
  visitor.other = found;
  visitor.folder = [&](const TreeEntry& e) -> Result<Step> {
    if (budget == 0 || e.depth >= depth) return found(e);
    --budget;
    return Step::Go;
  };
  KORVANE_TRY_VOID(common::files::walk_tree(folder, path, visitor));
  return held;
}

// Removes the folders below the folder open at `folder`, which holds nothing
// but folders (a folder that holds more is not removed: an error).
Result<void> remove_folders_below(int folder, const fs::path& path) {
  TreeVisitor visitor;
  visitor.left = [](const TreeEntry& e) -> Result<Step> {
    if (::unlinkat(e.dir, e.name.c_str(), AT_REMOVEDIR) != 0) return failed("removing", e.path, errno);
    return Step::Go;
  };
  visitor.other = [](const TreeEntry& e) -> Result<Step> { return failed("removing", e.path, ENOTDIR); };
  KORVANE_TRY_VOID(common::files::walk_tree(folder, path, visitor));
  return common::ok();
}

// Removes the folder `name` in `parent` with all it holds, when it is there.
Result<void> remove_if_there(const fs::path& parent, const fs::path& name) {
  UniqueFd holder(::open(parent.c_str(), kFolderFlags));
  if (!holder.valid()) return failed("opening", parent, errno);
  struct stat st {};
  if (::fstatat(holder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return common::ok();
    return failed("reading", parent / name, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(holder.get(), name.c_str(), 0) != 0) return failed("removing", parent / name, errno);
    return common::ok();
  }
  return common::files::remove_tree(holder.get(), name.string(), parent / name)
      .context(fmt::format("removing {}", (parent / name).string()));
}

// Copies one folder's tree into another within the limits, counting what
// it copies and what it leaves out.
class Copier {
 public:
  Copier(const CarryLimits& limits, Carried& carried) : limits_(limits), carried_(carried) {}

  Result<void> copy_folder(int from, int to, const fs::path& path) {
    std::vector<UniqueFd> targets;  // the copy's folders, innermost last
    const auto target = [&] { return targets.empty() ? to : targets.back().get(); };
    const auto count = [&]() -> Result<void> {
      if (++entries_ > limits_.entries) return Error(fmt::format("more than {} files and folders", limits_.entries));
      return common::ok();
    };
    TreeVisitor visitor;
    visitor.folder = [&](const TreeEntry& e) -> Result<Step> {
      KORVANE_TRY_VOID(count());
      if (e.depth >= limits_.depth) return Error(fmt::format("folders nested more than {} deep", limits_.depth));
      if (::mkdirat(target(), e.name.c_str(), 0700) != 0) return failed("creating the copy of", e.path, errno);
      UniqueFd made(::openat(target(), e.name.c_str(), kFolderFlags));
      if (!made.valid()) return failed("opening the copy of", e.path, errno);
      targets.push_back(std::move(made));
      return Step::Go;
    };
    visitor.left = [&](const TreeEntry&) -> Result<Step> {
      ::fsync(target());
      targets.pop_back();
      return Step::Go;
    };
    visitor.other = [&](const TreeEntry& e) -> Result<Step> {
      KORVANE_TRY_VOID(count());
      if (S_ISREG(e.st.st_mode)) {
        KORVANE_TRY_VOID(copy_file(e.dir, target(), e.name, e.path));
      } else {
        ++carried_.skipped;
      }
      return Step::Go;
    };
    KORVANE_TRY_VOID(common::files::walk_tree(from, path, visitor));
    ::fsync(to);
    return common::ok();
  }

 private:
  Result<void> copy_file(int from, int to, const std::string& name, const fs::path& path) {
    // Whatever has taken the file's place since it was looked at is opened
    // without waiting (a FIFO with no writer) and then left out.
    UniqueFd source(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source.valid()) {
      if (errno == ENOENT) return common::ok();
      if (errno == ELOOP) {
        ++carried_.skipped;
        return common::ok();
      }
      return failed("opening", path, errno);
    }
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return failed("reading", path, errno);
    if (!S_ISREG(st.st_mode)) {
      ++carried_.skipped;
      return common::ok();
    }
    UniqueFd target(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.valid()) return failed("creating the copy of", path, errno);
    buffer_.resize(64 * 1024);
    for (;;) {
      const ssize_t n = ::read(source.get(), buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("reading", path, errno);
      if (n == 0) break;
      carried_.bytes += static_cast<std::uint64_t>(n);
      if (carried_.bytes > limits_.bytes) return Error(fmt::format("more than {} bytes", limits_.bytes));
      if (const int err = common::files::write_all(target.get(), std::string_view(buffer_.data(), n)); err != 0)
        return failed("writing the copy of", path, err);
    }
    if (::fsync(target.get()) != 0) return failed("writing the copy of", path, errno);
    ++carried_.files;
    return common::ok();
  }

  const CarryLimits& limits_;
  Carried& carried_;
  std::size_t entries_ = 0;
  std::string buffer_;
};

// `path`, made lexically normal, with one "/" at its end.
std::string as_folder(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

}  // namespace

Result<Carried> carry_over(const fs::path& former, const fs::path& to, const CarryLimits& limits) {
  if (!former.is_absolute() || !to.is_absolute())
    return Error(fmt::format("{} and {} must both be absolute paths", former.string(), to.string()));
  const std::string former_text = as_folder(former), to_text = as_folder(to);
  if (former_text.starts_with(to_text) || to_text.starts_with(former_text))
    return Error(fmt::format("{} and {} lie one inside the other", former.string(), to.string()));
  Carried carried;

  // Whatever the new folder holds is newer than the former data.
  if (UniqueFd existing(::open(to.c_str(), kFolderFlags)); existing.valid()) {
    KORVANE_TRY(const bool held, holds_more_than_folders(existing.get(), to, limits.depth, limits.entries));
    if (held) {
      carried.outcome = Carried::Outcome::NewFolderInUse;
      return carried;
    }
  } else if (errno == ENOTDIR || errno == ELOOP) {  // something else stands in its place
    carried.outcome = Carried::Outcome::NewFolderInUse;
    return carried;
  } else if (errno != ENOENT) {
    return failed("opening", to, errno);
  }

  UniqueFd source(::open(former.c_str(), kFolderFlags));
  if (!source.valid()) {
    if (errno == ENOENT) return carried;
    if (errno == ELOOP || errno == ENOTDIR)
      return Error(fmt::format("{} is not a folder (a link is not followed)", former.string()));
    return failed("opening", former, errno);
  }
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return failed("reading", former, errno);
  if (st.st_uid != ::geteuid()) return Error(fmt::format("{} belongs to another user", former.string()));

  // The copy is made beside the new folder and takes its name once whole;
  // what an interrupted carry-over left there goes first.
  const fs::path parent = to.parent_path();
  const fs::path staging = parent / (to.filename().string() + ".carrying-over");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Error(fmt::format("creating {}: {}", parent.string(), ec.message()));
  KORVANE_TRY_VOID(remove_if_there(parent, staging.filename()));
  if (::mkdir(staging.c_str(), 0700) != 0) return failed("creating", staging, errno);
  const auto drop_staging = [&parent, &staging] { (void)remove_if_there(parent, staging.filename()); };
  const auto give_up = [&drop_staging](Error error) {
    drop_staging();
    return error;
  };
  UniqueFd target(::open(staging.c_str(), kFolderFlags));
  if (!target.valid()) return give_up(failed("opening", staging, errno));
  if (auto copied = Copier(limits, carried).copy_folder(source.get(), target.get(), former); !copied)
    return give_up(std::move(copied).error().context(fmt::format("copying {}", former.string())));
  if (carried.files == 0) {
    drop_staging();
    carried.outcome = Carried::Outcome::NoFormerData;
    return carried;
  }
  // A new folder of nothing but folders makes way.
  if (UniqueFd existing(::open(to.c_str(), kFolderFlags)); existing.valid()) {
    if (auto removed = remove_folders_below(existing.get(), to); !removed)
      return give_up(std::move(removed).error());
  }
  if (::rename(staging.c_str(), to.c_str()) != 0) return give_up(failed("naming the copy", to, errno));
  if (UniqueFd folder(::open(parent.c_str(), kFolderFlags)); folder.valid()) ::fsync(folder.get());
  carried.outcome = Carried::Outcome::Copied;
  return carried;
}

}  // namespace korvane_desktop::framework::web_data
