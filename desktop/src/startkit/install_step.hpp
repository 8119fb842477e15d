// The install every item kind shares, once the kind's scan has found its
// item to need one and nothing stands in the way: "正在安装 <label>" as the
// item's running step, the kind's install (each text it reports running
// too), a stop by the run's cancel as the scan's report marked cancelled, a
// failure ended as the kind ends one, then the install's own report or the
// item scanned again.
//
//   InstallStep step = InstallStep::then_rescan(
//       InstallFailure::ItemFails, [&](NpmProgress on_text) { return npm_install(..., std::move(on_text)); },
//       [&] { return scan_after_install(item, scope); },
//       [&](const StartkitItemReport&) { return item.label + " 安装结束了，但现在还不能用"; });
//   co_return co_await install_step(item, scope, std::move(scanned), std::move(step));
//
// (The step is built in a statement of its own: a temporary built inside a
// statement that awaits is destroyed twice by GCC 12, see the runtime's
// README.)
#pragma once

#include "runtime/task.hpp"
#include "startkit/item_scope.hpp"
#include "startkit/manifest.hpp"
#include "startkit/report.hpp"
#include "startkit/services.hpp"
#include "support/result.hpp"

#include <functional>
#include <string>
#include <type_traits>
#include <variant>

namespace korvane_desktop::startkit {

// The install's npm or script was stopped by the run's cancel, not by a fault of its own.
bool stopped_by_cancel(const common::Error& error);

// How an install that failed on its own (the run's cancel did not stop it)
// ends for the item.
enum class InstallFailure {
  ErrorReportWithChain,  // an "error" report with the error's whole chain
  ErrorReportWithText,   // an "error" report with the error's outermost text
  ItemFails,             // the item's work fails with the error (the run reports it without a report)
};

// A callable that holds a function for certain: a lambda or another function
// object. A function pointer and a std::function may hold nothing, and are
// not taken.
template <class F>
inline constexpr bool kIsStdFunction = false;
template <class Signature>
inline constexpr bool kIsStdFunction<std::function<Signature>> = true;

template <class F, class R, class... Args>
concept FilledCallable = std::is_class_v<std::remove_cvref_t<F>> && !kIsStdFunction<std::remove_cvref_t<F>> &&
                         std::is_invocable_r_v<R, std::remove_cvref_t<F>&, Args...>;

// What a kind gives the shared install: how a failure of its own ends the
// item, and the install, in one of two shapes. Made only by the two
// functions below, from callables that hold a function for certain, so that
// the shared install never meets an empty one.
class InstallStep {
 public:
  using AnswerInstall = std::function<common::runtime::Task<common::Result<StartkitItemReport>>(NpmProgress)>;
  using PlainInstall = std::function<common::runtime::Task<common::Result<void>>(NpmProgress)>;
  using Rescan = std::function<common::runtime::Task<StartkitItemReport>()>;
  using NotReady = std::function<std::string(const StartkitItemReport& rescanned)>;

  // An install whose answer is the item's report (a script's answer). It
  // hands each text it reports to its argument.
  template <FilledCallable<common::runtime::Task<common::Result<StartkitItemReport>>, NpmProgress> Install>
  static InstallStep answering(InstallFailure on_failure, Install install) {
    return InstallStep(on_failure, Answering{AnswerInstall(std::move(install))});
  }

  // An install that answers nothing but its success (npm's): the item is
  // then scanned again with `rescan`, and `not_ready` gives the message of an
  // item that scan does not find "ok".
  template <FilledCallable<common::runtime::Task<common::Result<void>>, NpmProgress> Install,
            FilledCallable<common::runtime::Task<StartkitItemReport>> Scan,
            FilledCallable<std::string, const StartkitItemReport&> Message>
  static InstallStep then_rescan(InstallFailure on_failure, Install install, Scan rescan, Message not_ready) {
    return InstallStep(on_failure, ThenRescan{PlainInstall(std::move(install)), Rescan(std::move(rescan)),
                                              NotReady(std::move(not_ready))});
  }

 private:
  struct Answering {
    AnswerInstall install;
  };
  struct ThenRescan {
    PlainInstall install;
    Rescan rescan;
    NotReady not_ready;
  };

  InstallStep(InstallFailure on_failure, std::variant<Answering, ThenRescan> shape)
      : on_failure_(on_failure), shape_(std::move(shape)) {}

  friend common::runtime::Task<common::Result<StartkitItemReport>> install_step(const StartkitItem& item,
                                                                                const ItemScope& scope,
                                                                                StartkitItemReport scanned,
                                                                                InstallStep step);

  InstallFailure on_failure_;
  std::variant<Answering, ThenRescan> shape_;
};

// The install of an item whose scan (`scanned`) found it to need one. Fails
// only with the ItemFails style.
common::runtime::Task<common::Result<StartkitItemReport>> install_step(const StartkitItem& item,
                                                                       const ItemScope& scope,
                                                                       StartkitItemReport scanned, InstallStep step);

}  // namespace korvane_desktop::startkit
