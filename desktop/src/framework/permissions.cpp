/*
 * Reads the embedded capability JSON into a Permissions object and checks commands against it.
 * read_capability parses the text with the record reader into Capability and Grant, whose
 * read_value overloads validate each field. It then flattens each grant into "group|command"
 * names, kept both in a sorted set for lookup and in a vector in file order. check consults that
 * set and the window list, and builtin_permissions reads the embedded text, naming the file in any
 * error.
 */
#include "framework/permissions.hpp"

#include "support/record.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace korvane_embedded {
std::string_view window_capability();
}  // namespace korvane_embedded

namespace korvane_desktop::framework {

namespace {

namespace record = common::record;

constexpr std::string_view kPrefix = "plugin:";

struct Grant {
  std::string group;
  std::vector<std::string> commands;
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  std::vector<Grant> grants;
};

// Accepts only lower-case ASCII letters, digits and `_`; an empty name fails, so a bare "plugin:"
// is rejected as a group.
bool is_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A list of names, each checked by `valid`, given as `what` in the fault.
common::Result<void> read_names(const record::Value& v, std::vector<std::string>& out, std::string_view what,
                                bool (*valid)(std::string_view)) {
  // The whole list is read first, so the index can point the fault at the item that failed: for
  // ["listen", "Listen"] it is items[1].
  KORVANE_TRY_VOID(record::read_value(v, out));
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!valid(out[i])) return record::fault(v.items[i], fmt::format("invalid {}", what));
  return common::ok();
}

common::Result<void> read_value(const record::Value& v, Grant& out) {
  static const record::Shape shape{"Grant", {"group", "commands"}};
  return record::Fields(v, shape)
      .with("group", true,
            [&](const record::Value& g) -> common::Result<void> {
              KORVANE_TRY_VOID(record::read_value(g, out.group));
              // For "plugin:event", the part after the seven-character prefix ("event") must pass
              // is_name.
              if (!out.group.starts_with(kPrefix) || !is_name(std::string_view(out.group).substr(kPrefix.size())))
                return record::fault(g, "invalid group, expected `plugin:` and a lower-case name");
              return common::ok();
            })
      .with("commands", true,
            [&](const record::Value& c) {
              return read_names(c, out.commands, "command, expected lower-case letters, digits and `_`", &is_name);
            })
      .finish();
}

common::Result<void> read_value(const record::Value& v, Capability& out) {
  static const record::Shape shape{"Capability", {"identifier", "description", "windows", "grants"}};
  return record::Fields(v, shape)
      .with("identifier", true,
            [&](const record::Value& i) -> common::Result<void> {
              KORVANE_TRY_VOID(record::read_value(i, out.identifier));
              if (out.identifier.empty()) return record::fault(i, "invalid identifier, expected a name");
              return common::ok();
            })
      .optional("description", out.description)
      .with("windows", true,
            [&](const record::Value& w) -> common::Result<void> {
              // Window labels only need to be non-empty; any characters pass.
              KORVANE_TRY_VOID(read_names(w, out.windows, "window label", [](std::string_view label) {
                return !label.empty();
              }));
              if (out.windows.empty()) return record::fault(w, "invalid windows, expected at least one label");
              return common::ok();
            })
      .required("grants", out.grants)
      .finish();
}

}  // namespace

common::Result<void> Permissions::check(std::string_view command, std::string_view window_label) const {
  // Commands without the prefix are never checked against grants or windows.
  if (!command.starts_with(kPrefix)) return common::ok();
  // Both must hold: the full name is granted, and the label exactly matches one of the file's
  // windows. The set's transparent comparator looks up the string_view without building a string.
  if (granted_.contains(command) &&
      std::find(windows_.begin(), windows_.end(), window_label) != windows_.end())
    return common::ok();
  return common::Error(fmt::format("Command {} not allowed by ACL", command));
}

common::Result<Permissions> read_capability(std::string_view json) {
  auto capability = record::read_json<Capability>(json);
  if (!capability) return std::move(capability).error();
  Permissions out;
  out.identifier_ = std::move(capability->identifier);
  out.windows_ = std::move(capability->windows);
  for (const Grant& grant : capability->grants)
    for (const std::string& command : grant.commands) {
      // Group "plugin:event" with command "listen" gives "plugin:event|listen".
      std::string name = fmt::format("{}|{}", grant.group, command);
      // A duplicate, even one split across two grants of the same group, fails the whole read, and
      // no partial Permissions is returned.
      if (!out.granted_.insert(name).second) return common::Error(fmt::format("command {} is granted twice", name));
      out.commands_.push_back(std::move(name));
    }
  return out;
}

std::string_view builtin_capability_text() { return korvane_embedded::window_capability(); }

common::Result<Permissions> builtin_permissions() {
  auto permissions = read_capability(builtin_capability_text());
  // The file name is added as context only when the read fails.
  if (!permissions) return std::move(permissions).error().context("reading the capability file capabilities/default.json");
  return permissions;
}

}  // namespace korvane_desktop::framework
