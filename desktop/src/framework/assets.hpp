// The embedded front end: a table of files keyed by path ("/index.html"),
// each stored Brotli-compressed, plus the page scripts' hashes. The build
// packs the front end's output folder into one blob; the program reads the
// table from it once and serves requests from it.
#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_desktop::framework::assets {

struct Entry {
  std::string_view path;        // "/assets/index.js"
  std::string_view compressed;  // Brotli stream
  std::uint64_t size = 0;       // bytes once decompressed
};

struct Table {
  std::vector<Entry> entries;              // sorted by path
  std::vector<std::string> script_hashes;  // "'sha256-...'" per script file

  const Entry* find(std::string_view path) const;
};

// One file for the packer: path, compressed bytes and original size.
struct PackedFile {
  std::string path;
  std::string compressed;
  std::uint64_t size = 0;
};

// The blob format shared by the build's packer and the program.
std::string encode_pack(const std::vector<PackedFile>& files, const std::vector<std::string>& script_hashes);
// Reads a blob; the table's views point into `blob`, which must outlive it.
common::Result<Table> parse_pack(std::string_view blob);

// Percent-decodes a request path; a "%" not followed by two hex digits is
// kept as it is.
std::string percent_decode(std::string_view path);

// The entry that answers a request path: one trailing "/" dropped, the path
// percent-decoded, "" read as "/index.html"; then the path, the path plus
// ".html", the path plus "/index.html", and "/index.html", the first found.
// Null only when not even "/index.html" exists.
const Entry* resolve(const Table& table, std::string_view request_path);

// The content type for a served entry, from its path's extension, else from
// its first bytes.
std::string_view content_type(std::string_view path, std::string_view bytes);

// The entry's bytes.
common::Result<std::string> decompress(const Entry& entry);

// The SHA-256 of `bytes` in the hash-source form "'sha256-<Base64>'".
std::string sha256_hash_source(std::string_view bytes);

}  // namespace korvane_desktop::framework::assets
