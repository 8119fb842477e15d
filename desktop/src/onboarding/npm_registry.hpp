// The newest published version of an npm package, asked of a registry over
// HTTP(S) with the registry's abbreviated package document.
#pragma once

#include "runtime/task.hpp"
#include "support/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvane_desktop::onboarding {

// Where the lookup asks and how long one request may take. The defaults are
// the program's own; tests point the bases at a local server.
struct NpmRegistries {
  std::string public_base = "https://registry.npmjs.org";
  std::string mirror_base = "https://registry.npmmirror.com";
  // From the start of connecting until the whole body has been read.
  std::chrono::milliseconds request_limit{std::chrono::seconds(30)};
};

// The mirror for the download-source key "cn" (exactly), the public registry
// for any other key; trailing "/" removed.
std::string npm_registry_base(std::string_view source_key, const NpmRegistries& registries);

// "{base}/{name}" with "@" and "/" of the package specification's name percent-encoded.
std::string npm_metadata_url(std::string_view package_spec, std::string_view source_key,
                             const NpmRegistries& registries);

// Reads a registry document: the member "latest" of its member "dist-tags",
// when that is a string (of a repeated key the later value counts); no newest
// version when the document or "dist-tags" is not an object or a member is
// missing. The text is read as it goes, without building the document in
// memory, and nesting deeper than 128 levels fails, as does a byte order mark,
// a NUL byte or text that is not JSON; errors carry the context "parse npm
// package metadata".
common::Result<std::optional<std::string>> latest_from_npm_document(std::string_view body);

// The version the package specification pins, without a request; otherwise `latest` of the
// document's "dist-tags", when it is a string. Errors carry the context
// "build npm metadata client", "fetch npm package metadata", "npm package
// metadata status" or "parse npm package metadata".
//
// Certificates are verified against the system's store; proxies come from the
// environment as libcurl reads it (http_proxy in lower case only, https_proxy,
// all_proxy, no_proxy in either case); at most 10 redirects are followed, and
// only to http or https.
common::runtime::Task<common::Result<std::optional<std::string>>> npm_latest_version(
    std::string package_spec, std::string source_key, NpmRegistries registries = {});

}  // namespace korvane_desktop::onboarding
