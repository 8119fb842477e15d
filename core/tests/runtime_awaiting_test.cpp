// The compiler faults behind the rule "Awaiting: what a statement that awaits
// may build" (core/src/runtime/README.md), shown with objects that count their
// constructions and destructions. The forms the rule allows destroy each
// object once on every compiler; each form it forbids destroys one object
// twice when GCC 12 compiled it. The counting type's destructor touches
// nothing but the counts, so its second run frees nothing twice, and the
// sanitized build runs the forbidden forms as well.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

namespace {

using common::runtime::Task;

std::atomic<int> made{0};
std::atomic<int> destroyed{0};

struct Counted {
  Counted() { ++made; }
  Counted(const Counted&) { ++made; }
  Counted(Counted&&) noexcept { ++made; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) = default;
  ~Counted() { ++destroyed; }
};

// An aggregate: a struct without constructors of its own.
struct Parts {
  Counted part;
};

// Not a constant, so that no branch is decided at compile time.
std::atomic<bool> first_branch{true};

Task<int> take(Parts) { co_return 1; }
Task<int> take_with_default(Parts = {}) { co_return 1; }
Task<int> take_counted(Counted) { co_return 1; }
Task<int> take_text(std::string text) { co_return static_cast<int>(text.size()); }
template <class F>
Task<int> call(F f) {
  co_return f();
}
Task<Counted> give() { co_return Counted{}; }

// How the compiler of this build handles the forbidden forms: GCC 12
// destroys one object twice, clang none. Other compilers are not pinned
// here; their figures are printed.
#if defined(__clang__)
constexpr std::optional<int> kForbiddenFormsExtra = 0;
#elif defined(__GNUC__) && __GNUC__ == 12
constexpr std::optional<int> kForbiddenFormsExtra = 1;
#else
constexpr std::optional<int> kForbiddenFormsExtra = std::nullopt;
#endif

struct Form {
  const char* what;
  bool allowed;
  Task<int> (*run)();
};

const Form kForms[] = {
    {"a task built from an aggregate in a statement of its own, then awaited by name", true,
     []() -> Task<int> {
       auto task = take(Parts{Counted{}});
       co_return co_await std::move(task);
     }},
    {"a task built from a capturing lambda in a statement of its own, then awaited by name", true,
     []() -> Task<int> {
       Counted kept;
       auto task = call([kept] { return 1; });
       co_return co_await std::move(task);
     }},
    {"a named capturing lambda handed on by move in the statement that awaits", true,
     []() -> Task<int> {
       Counted kept;
       auto job = [kept] { return 1; };
       co_return co_await call(std::move(job));
     }},
    {"a named aggregate handed on by copy in the statement that awaits", true,
     []() -> Task<int> {
       Parts parts;
       co_return co_await take(parts);
     }},
    {"temporaries of classes with constructors in the statement that awaits", true,
     []() -> Task<int> { co_return co_await take_counted(Counted{}) + co_await take_text(std::string(64, 'x')); }},
    {"a lambda capturing only a reference in the statement that awaits", true,
     []() -> Task<int> {
       Counted kept;
       co_return co_await call([&kept] { return 1; });
     }},
    {"a choice made with if and else around the awaits", true,
     []() -> Task<int> {
       std::optional<Counted> got;
       if (first_branch) {
         got.emplace(co_await give());
       } else {
         got.emplace(co_await give());
       }
       co_return 1;
     }},
    {"a choice made in a statement of its own, then handed on by move", true,
     []() -> Task<int> {
       Counted chosen = first_branch ? Counted{} : Counted{};
       co_return co_await take_counted(std::move(chosen));
     }},

    {"an aggregate built in the statement that awaits", false,
     []() -> Task<int> { co_return co_await take(Parts{Counted{}}); }},
    {"a lambda capturing by value built in the statement that awaits", false,
     []() -> Task<int> {
       Counted kept;
       co_return co_await call([kept] { return 1; });
     }},
    {"an aggregate default argument of the call awaited", false,
     []() -> Task<int> { co_return co_await take_with_default(); }},
    {"a conditional expression of class type in the statement that awaits", false,
     []() -> Task<int> { co_return co_await take_counted(first_branch ? Counted{} : Counted{}); }},
    {"a conditional expression of class type with an await in a branch", false,
     []() -> Task<int> {
       Counted got = first_branch ? co_await give() : Counted{};
       (void)got;
       co_return 1;
     }},
};

TEST(AwaitingStatement, OnlyTheFormsTheRuleForbidsDestroyAnObjectTwice) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.what);
    made = 0;
    destroyed = 0;
    common::runtime::block_on(form.run());
    const int extra = destroyed - made;
    if (form.allowed) {
      EXPECT_EQ(extra, 0) << "a form the rule allows";
    } else if (kForbiddenFormsExtra) {
      EXPECT_EQ(extra, *kForbiddenFormsExtra)
          << "a form the rule forbids: if this compiler no longer destroys an object twice, the rule can be "
             "relaxed for it";
    } else {
      std::printf("%s: %d destruction(s) more than constructions\n", form.what, extra);
    }
  }
}

}  // namespace
