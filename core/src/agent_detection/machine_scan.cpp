#include "agent_detection/machine_scan.hpp"

#include "agent_detection/candidate.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/spawn_blocking.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace common::agent_detection {

namespace fs = std::filesystem;

// One query's answer, shared by every scan of the machine scan. `lines` is
// written once, before `ready` is closed; a closed channel answers every
// receive at once, so waiting for it is reading it afterwards.
struct MachineScan::Query {
  explicit Query(runtime::Executor ex) : ready(ex, 0) {}
  std::vector<std::string> lines;
  boost::asio::experimental::concurrent_channel<runtime::Executor, void(boost::system::error_code)> ready;
};

MachineScan::MachineScan(ScanOptions options) : options_(std::move(options)) {
  for (std::size_t i = 0; i < kPackageQueries.size(); ++i) {
    queries_.push_back(std::make_shared<Query>(runtime::executor()));
  }
}

std::shared_ptr<MachineScan> MachineScan::create(ScanOptions options) {
  return std::shared_ptr<MachineScan>(new MachineScan(std::move(options)));
}

void MachineScan::start_queries() {
  if (queries_started_.exchange(true)) return;
  for (const PackageQuery query : kPackageQueries) {
    boost::asio::co_spawn(runtime::executor(), run_query(shared_from_this(), query), boost::asio::detached);
  }
}

runtime::Task<void> MachineScan::run_query(std::shared_ptr<MachineScan> self, PackageQuery query) {
  Query& q = *self->queries_[static_cast<std::size_t>(query)];
  std::vector<std::string> lines;
  try {
    auto out = co_await self->run(package_query_command(query), self->options_.limits.package_manager);
    lines = stdout_lines(out);
  } catch (...) {
    // A query that cannot run adds nothing, as one that fails.
  }
  q.lines = std::move(lines);
  q.ready.close();
}

runtime::Task<std::vector<std::string>> MachineScan::query_lines(PackageQuery query) {
  start_queries();
  std::shared_ptr<Query> q = queries_[static_cast<std::size_t>(query)];
  auto [ec] = co_await q->ready.async_receive(boost::asio::as_tuple(runtime::use_task));
  // Only the close means the answer is written; anything else (a cancelled
  // wait completes with the channel's own "cancelled") is no answer.
  if (ec != boost::asio::experimental::error::channel_closed) throw boost::system::system_error(ec);
  co_return q->lines;
}

// A slot of the program's probe slots, counted for this scan for as long as
// it is held (until the probe's child has been reaped).
struct MachineScan::Slot {
  Slot(runtime::Semaphore::Permit p, std::shared_ptr<MachineScan> s) : permit(std::move(p)), scan(std::move(s)) {
    const std::size_t now = scan->running_.fetch_add(1) + 1;
    std::size_t most = scan->most_running_.load();
    while (now > most && !scan->most_running_.compare_exchange_weak(most, now)) {
    }
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { scan->running_.fetch_sub(1); }

  runtime::Semaphore::Permit permit;
  std::shared_ptr<MachineScan> scan;
};

runtime::Task<std::optional<process::Output>> MachineScan::run(ProbeCommand command, std::chrono::milliseconds limit,
                                                               runtime::CancelToken stop) {
  auto permit = co_await probe_slots().acquire();
  if (stop.requested()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  auto slot = std::make_shared<Slot>(std::move(permit), shared_from_this());
  co_return co_await run_probe_holding(std::move(command), limit, std::move(slot));
}

runtime::Task<std::vector<fs::path>> shell_path_hits(std::string program, std::shared_ptr<MachineScan> machine,
                                                     runtime::CancelToken stop) {
  const ScanOptions& options = machine->options();
  auto out = co_await machine->run(path_listing_command(program, options.platform), options.limits.path_listing,
                                   std::move(stop));
  co_return path_hits_from(out, program, options.platform);
}

runtime::Task<std::vector<fs::path>> package_manager_paths(std::string program, std::shared_ptr<MachineScan> machine) {
  std::vector<fs::path> dirs;
  for (const PackageQuery query : kPackageQueries) {
    const auto lines = co_await machine->query_lines(query);
    for (auto& dir : package_query_folders(query, lines, machine->options().platform)) dirs.push_back(std::move(dir));
  }
  // File-system work runs off the runtime's workers and owns what it uses.
  auto look = [dirs = std::move(dirs), program] { return programs_in_dirs(dirs, program); };
  co_return co_await runtime::spawn_blocking(std::move(look));
}

runtime::Task<std::optional<std::string>> probe_version(fs::path path, std::string version_arg,
                                                        std::shared_ptr<MachineScan> machine, runtime::CancelToken stop) {
  auto out = co_await machine->run(command_for_version_check(path, version_arg), machine->options().limits.version,
                                   std::move(stop));
  co_return version_from(out);
}

}  // namespace common::agent_detection
