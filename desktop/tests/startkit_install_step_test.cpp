// The install every item kind shares can only be given functions that are
// there: a step is made from lambdas or other function objects, never from
// something that may hold nothing. Checked when this file is compiled.
#include "startkit/install_step.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace {

namespace sk = korvane_desktop::startkit;
using common::Result;
using common::runtime::Task;

using AnswerInstall = decltype([](sk::NpmProgress) -> Task<Result<sk::StartkitItemReport>> {
  co_return sk::StartkitItemReport{};
});
using PlainInstall = decltype([](sk::NpmProgress) -> Task<Result<void>> { co_return common::ok(); });
using Rescan = decltype([]() -> Task<sk::StartkitItemReport> { co_return sk::StartkitItemReport{}; });
using NotReady = decltype([](const sk::StartkitItemReport&) { return std::string("not ready"); });

template <class Install>
concept MakesAnswering = requires(Install install) {
  sk::InstallStep::answering(sk::InstallFailure::ItemFails, install);
};

template <class Install, class Scan, class Message>
concept MakesThenRescan = requires(Install install, Scan scan, Message message) {
  sk::InstallStep::then_rescan(sk::InstallFailure::ItemFails, install, scan, message);
};

// Each shape from lambdas of the right kinds.
static_assert(MakesAnswering<AnswerInstall>);
static_assert(MakesThenRescan<PlainInstall, Rescan, NotReady>);

// Nothing that may be empty, in any place.
using EmptyRescan = std::function<Task<sk::StartkitItemReport>()>;
using EmptyNotReady = std::function<std::string(const sk::StartkitItemReport&)>;
using RescanPointer = Task<sk::StartkitItemReport> (*)();
static_assert(!MakesAnswering<std::nullptr_t>);
static_assert(!MakesAnswering<std::function<Task<Result<sk::StartkitItemReport>>(sk::NpmProgress)>>);
static_assert(!MakesThenRescan<std::nullptr_t, Rescan, NotReady>);
static_assert(!MakesThenRescan<std::function<Task<Result<void>>(sk::NpmProgress)>, Rescan, NotReady>);
static_assert(!MakesThenRescan<PlainInstall, std::nullptr_t, NotReady>);
static_assert(!MakesThenRescan<PlainInstall, EmptyRescan, NotReady>);
static_assert(!MakesThenRescan<PlainInstall, RescanPointer, NotReady>);
static_assert(!MakesThenRescan<PlainInstall, Rescan, std::nullptr_t>);
static_assert(!MakesThenRescan<PlainInstall, Rescan, EmptyNotReady>);

// An install of one shape is not taken for the other: a script's answer
// is not followed by a rescan, and an npm install has no answer to give.
static_assert(!MakesAnswering<PlainInstall>);
static_assert(!MakesThenRescan<AnswerInstall, Rescan, NotReady>);

}  // namespace
