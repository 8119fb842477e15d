#include "framework/assets.hpp"

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace korvane_desktop::framework::assets {

namespace {

constexpr std::string_view kMagic = "KORVANE-ASSETS-1\n";

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_bytes(std::string& out, std::string_view bytes) {
  put_u64(out, bytes.size());
  out.append(bytes);
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool u64(std::uint64_t& v) {
    if (in_.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
    in_.remove_prefix(8);
    return true;
  }
  bool bytes(std::string_view& out) {
    std::uint64_t n = 0;
    if (!u64(n) || n > in_.size()) return false;
    out = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const Entry* Table::find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  return it != entries.end() && it->path == path ? &*it : nullptr;
}

std::string encode_pack(const std::vector<PackedFile>& files, const std::vector<std::string>& script_hashes) {
  std::string out(kMagic);
  put_u64(out, files.size());
  for (const auto& f : files) {
    put_bytes(out, f.path);
    put_u64(out, f.size);
    put_bytes(out, f.compressed);
  }
  put_u64(out, script_hashes.size());
  for (const auto& h : script_hashes) put_bytes(out, h);
  return out;
}

common::Result<Table> parse_pack(std::string_view blob) {
  if (!blob.starts_with(kMagic)) return common::Error("not an asset pack");
  Reader r(blob.substr(kMagic.size()));
  Table table;
  std::uint64_t count = 0;
  if (!r.u64(count)) return common::Error("truncated asset pack");
  for (std::uint64_t i = 0; i < count; ++i) {
    Entry e;
    if (!r.bytes(e.path) || !r.u64(e.size) || !r.bytes(e.compressed)) return common::Error("truncated asset pack");
    if (!e.path.starts_with("/")) return common::Error(fmt::format("asset path without leading slash: {}", e.path));
    table.entries.push_back(e);
  }
  std::uint64_t hashes = 0;
  if (!r.u64(hashes)) return common::Error("truncated asset pack");
  for (std::uint64_t i = 0; i < hashes; ++i) {
    std::string_view h;
    if (!r.bytes(h)) return common::Error("truncated asset pack");
    table.script_hashes.emplace_back(h);
  }
  if (!r.done()) return common::Error("trailing bytes after asset pack");
  std::sort(table.entries.begin(), table.entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  auto dup = std::adjacent_find(table.entries.begin(), table.entries.end(),
                                [](const Entry& a, const Entry& b) { return a.path == b.path; });
  if (dup != table.entries.end()) return common::Error(fmt::format("duplicate asset path: {}", dup->path));
  return table;
}

std::string percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex(path[i + 1]);
      int lo = hex(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

const Entry* resolve(const Table& table, std::string_view request_path) {
  if (request_path.ends_with("/")) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) path = "/index.html";
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (const Entry* e = table.find(candidate)) return e;
  }
  return nullptr;
}

std::string_view content_type(std::string_view path, std::string_view bytes) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  std::string_view head = bytes.substr(0, 512);
  auto first = head.find_first_not_of(" \t\r\n");
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (first != std::string_view::npos && head[first] == '<') {
    return head.find("<svg") != std::string_view::npos ? "image/svg+xml" : "text/html";
  }
  return "application/octet-stream";
}

common::Result<std::string> decompress(const Entry& entry) {
  std::string out(entry.size, '\0');
  std::size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(entry.compressed.size(), reinterpret_cast<const std::uint8_t*>(entry.compressed.data()),
                                    &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size)
    return common::Error(fmt::format("corrupt embedded asset {}", entry.path));
  return out;
}

std::string sha256_hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

}  // namespace korvane_desktop::framework::assets
