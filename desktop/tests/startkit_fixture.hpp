// Shared pieces of the Startkit installer tests: a small manifest, a
// temporary resource folder with scripts, and a temporary directory standing
// in for the system temporary directory.
#pragma once

#include "process/command.hpp"
#include "runtime/runtime.hpp"
#include "startkit/manifest.hpp"
#include "startkit/paths.hpp"
#include "testing/fixtures.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane_desktop::testing {

// Runner settings and two sources; items are appended by the tests.
inline std::string test_manifest_head(unsigned timeout_secs = 30) {
  return R"([startkit]
id = "test.startkit"
name = "Test Startkit"
schema = 1
version = "0.0.1"

[runner]
default_timeout_secs = )" +
         std::to_string(timeout_secs) + R"(
log_redact_keys = ["token", "api_key", "secret", "password"]

[sources.global]
label = "Global"
node_index = "https://global.example/dist/index.json"
node_dist = "https://global.example/dist"
npm_registry = "https://registry.global.example"

[sources.cn]
label = "China mirror"
node_index = "https://cn.example/mirrors/node/index.json"
node_dist = "https://cn.example/mirrors/node"
npm_registry = "https://registry.cn.example"
)";
}

// A resource root (scripts under root/scripts) and a temporary base.
struct StartkitDirs {
  korvane_testing::TempDir root{"korvane-startkit-root"};
  korvane_testing::TempDir temp{"korvane-startkit-tmp"};

  startkit::StartkitPaths paths() const { return startkit::StartkitPaths::make(root.path(), temp.path()); }

  // Writes root/scripts/<name> ("#!/bin/sh" and the body); returns its
  // path relative to the root.
  std::string script(const std::string& name, std::string_view body) const {
    korvane_testing::write_script(root / "scripts", name, body);
    return "scripts/" + name;
  }
};

// block_on for tasks whose value has no default constructor (a Result).
template <class T>
T wait_for(common::runtime::Task<T> task) {
  auto boxed = [](common::runtime::Task<T> t) -> common::runtime::Task<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(t));
  };
  return std::move(*common::runtime::block_on(boxed(std::move(task))));
}

// The environment scripts start from in tests: the system's tool folders.
inline common::process::EnvMap test_script_env() {
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
}

}  // namespace korvane_desktop::testing
