#include "onboarding/npm_registry.hpp"

#include "onboarding/detached_call.hpp"
#include "onboarding/package_spec.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>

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
  const std::atomic<bool>* abort = nullptr;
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
  return t->abort->load() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

common::Result<std::optional<std::string>> fetch_latest(const std::string& url, std::chrono::milliseconds limit,
                                                        const std::atomic<bool>& abort) {
  ensure_curl_ready();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return common::Error("cannot create an HTTP client").context("build npm metadata client");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "accept: application/vnd.npm.install-v1+json"));
  if (!headers) return common::Error("cannot build the request headers").context("build npm metadata client");

  Transfer transfer;
  transfer.abort = &abort;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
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

  const std::string& body = transfer.body;
  if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    return common::Error("byte order mark before the document").context("parse npm package metadata");
  }
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return common::Error("not JSON").context("parse npm package metadata");
  if (!doc.is_object()) return std::optional<std::string>{};
  const auto tags = doc.find("dist-tags");
  if (tags == doc.end() || !tags->is_object()) return std::optional<std::string>{};
  const auto latest = tags->find("latest");
  if (latest == tags->end() || !latest->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>(latest->get<std::string>());
}

}  // namespace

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
  // Named first: a temporary in the same expression as co_await is not safe
  // with every compiler.
  std::function<common::Result<std::optional<std::string>>(const std::atomic<bool>&)> work =
      [url = std::move(url), limit](const std::atomic<bool>& abort) { return fetch_latest(url, limit, abort); };
  auto answer = co_await run_detached_blocking<std::optional<std::string>>(std::move(work));
  co_return answer;
}

}  // namespace korvane_desktop::onboarding
