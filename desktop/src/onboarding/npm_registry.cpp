#include "onboarding/npm_registry.hpp"

#include "onboarding/package_spec.hpp"
#include "runtime/spawn_blocking.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace korvane_desktop::onboarding {
namespace {

// A registry document larger than this is refused rather than held in memory.
constexpr std::size_t kMaxDocumentBytes = 64u << 20;
constexpr long kMaxRedirects = 10;

void ensure_curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A peer that closes the connection while TLS writes must not end the
    // process; child processes get their default disposition back.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

struct Transfer {
  const common::runtime::Caller* caller = nullptr;
  CURL* curl = nullptr;
  std::string body;
  bool too_large = false;
  long block_status = 0;       // status of the header block being read
  bool block_has_location = false;
  bool final_headers = false;  // the headers of the answer itself (not a redirect) are in
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > kMaxDocumentBytes) {
    t->too_large = true;
    return 0;  // stops the transfer
  }
  if (t->body.empty()) {
    // A body of announced length is held once, not grown by doubling.
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::size_t>(length) <= kMaxDocumentBytes) {
      t->body.reserve(static_cast<std::size_t>(length));
    }
  }
  t->body.append(data, n);
  return n;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Tells redirects (which libcurl follows) from the answer itself.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (starts_with_ci(line, "http/")) {
    t->block_has_location = false;
    const auto space = line.find(' ');
    t->block_status = space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
  } else if (starts_with_ci(line, "location:")) {
    t->block_has_location = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool informational = t->block_status >= 100 && t->block_status < 200;
    const bool followed = t->block_status >= 300 && t->block_status < 400 && t->block_has_location;
    if (!informational && !followed) t->final_headers = true;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  return t->caller->gone() ? 1 : 0;
}

// Follows the SAX events of a registry document and keeps only "latest" of
// "dist-tags", with the same outcome as reading the whole tree: a repeated
// key's later value replaces the earlier one.
class LatestTagReader {
 public:
  using json = nlohmann::json;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t& s) {
    if (depth_ == 2 && in_tags_ && latest_key_) latest_ = std::move(s);
    return true;
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (depth_ == 1 && tags_key_) in_tags_ = true;
    return open();
  }
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      tags_key_ = k == "dist-tags";
      if (tags_key_) latest_.reset();
    } else if (depth_ == 2 && in_tags_) {
      latest_key_ = k == "latest";
      if (latest_key_) latest_.reset();
    }
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool too_deep() const { return too_deep_; }
  std::optional<std::string> take_latest() { return std::move(latest_); }

 private:
  bool open() {
    if (depth_ >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) in_tags_ = false;
    return true;
  }

  static constexpr std::size_t kMaxDepth = 128;
  std::size_t depth_ = 0;   // containers open
  bool tags_key_ = false;   // the root's member being read is "dist-tags"
  bool in_tags_ = false;    // inside the object of that member
  bool latest_key_ = false; // the member of "dist-tags" being read is "latest"
  bool too_deep_ = false;
  std::optional<std::string> latest_;
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

common::Result<std::optional<std::string>> fetch_latest(const std::string& url, std::chrono::milliseconds limit,
                                                        const common::runtime::Caller& caller) {
  ensure_curl_ready();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return common::Error("cannot create an HTTP client").context("build npm metadata client");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "accept: application/vnd.npm.install-v1+json"));
  if (!headers) return common::Error("cannot build the request headers").context("build npm metadata client");

  Transfer transfer;
  transfer.caller = &caller;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  transfer.curl = c;
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(c, option, value);
  };
  opt(CURLOPT_ERRORBUFFER, error_text);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_HTTPGET, 1L);
  opt(CURLOPT_HTTPHEADER, headers.get());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, kMaxRedirects);
  opt(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &transfer);
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &transfer);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
  opt(CURLOPT_XFERINFODATA, &transfer);
  if (set != CURLE_OK) return common::Error(curl_easy_strerror(set)).context("build npm metadata client");
  // An address that does not parse is a failed fetch, as with any client.
  if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    return common::Error("invalid address").context("fetch npm package metadata");
  }

  const CURLcode done = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const std::string reason = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(done));

  if (done != CURLE_OK && !transfer.final_headers) {
    return common::Error(reason).context("fetch npm package metadata");
  }
  if (status >= 400 && status <= 599) {
    return common::Error("status " + std::to_string(status)).context("npm package metadata status");
  }
  if (done != CURLE_OK) {
    const std::string why = transfer.too_large ? "document larger than 64 MiB" : reason;
    return common::Error(why).context("parse npm package metadata");
  }

  return latest_from_npm_document(transfer.body);
}

}  // namespace

common::Result<std::optional<std::string>> latest_from_npm_document(std::string_view body) {
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") {
    return common::Error("byte order mark before the document").context("parse npm package metadata");
  }
  // JSON has no place for a NUL byte, but the JSON lexer would take one for
  // the end of the text and ignore what follows.
  if (body.find('\0') != std::string_view::npos) {
    return common::Error("not JSON").context("parse npm package metadata");
  }
  LatestTagReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (reader.too_deep()) {
    return common::Error("nested more than 128 levels deep").context("parse npm package metadata");
  }
  if (!parsed) return common::Error("not JSON").context("parse npm package metadata");
  return reader.take_latest();
}

std::string npm_registry_base(std::string_view source_key, const NpmRegistries& registries) {
  std::string base = source_key == "cn" ? registries.mirror_base : registries.public_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string npm_metadata_url(std::string_view package_spec, std::string_view source_key,
                             const NpmRegistries& registries) {
  std::string encoded;
  for (char ch : npm_package_name(package_spec)) {
    if (ch == '@') {
      encoded += "%40";
    } else if (ch == '/') {
      encoded += "%2F";
    } else {
      encoded += ch;
    }
  }
  return npm_registry_base(source_key, registries) + "/" + encoded;
}

common::runtime::Task<common::Result<std::optional<std::string>>> npm_latest_version(std::string package_spec,
                                                                                     std::string source_key,
                                                                                     NpmRegistries registries) {
  if (auto pinned = requested_package_version(package_spec)) co_return pinned;
  std::string url = npm_metadata_url(package_spec, source_key, registries);
  const auto limit = registries.request_limit;
  auto work = [url = std::move(url), limit](common::runtime::Caller& caller) {
    return fetch_latest(url, limit, caller);
  };
  auto answer = co_await common::runtime::spawn_blocking(std::move(work));
  co_return answer;
}

}  // namespace korvane_desktop::onboarding
