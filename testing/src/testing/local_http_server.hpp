// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests. It
// records every request and answers it through a handler; a response marked
// `silent` keeps the connection open and never answers; one with a `chunk`
// size writes its body that many bytes at a time, with `pause` between them
// (a slow link).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvane_testing {

// Holds only the request line and headers; a request body is never read.
struct HttpRequest {
  std::string method;
  std::string target;
  // Duplicates are kept in the order they arrived, and no name is merged with another.
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  // Every value of a header, in the order sent.
  std::vector<std::string> values(std::string_view name) const {
    // Names match exactly, and stored names are lower-case, so values("content-type") finds a
    // header sent as Content-Type but values("Content-Type") finds nothing.
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
};

// The answer a handler returns; the server always adds Content-Length and Connection: close after
// the handler's headers.
struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, nothing is written; the session reads and throws away input until the client closes
  // the connection.
  bool silent = false;
  std::size_t chunk = 0;  // 0: the body at once
  // Waited after every chunk, the last one included.
  std::chrono::milliseconds pause{0};

  static HttpResponse json(std::string body) {
    // Aggregate initialisation leaves chunk at 0 and pause at 0, so the body goes out in one
    // write.
    return {200, {{"Content-Type", "application/json"}}, std::move(body), false};
  }
  static HttpResponse redirect(std::string location, int status = 302) {
    return {status, {{"Location", std::move(location)}}, "", false};
  }
  // The status 0 is never sent, because silent suppresses any response.
  static HttpResponse never() { return {0, {}, "", true}; }
};

class LocalHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Port 0 lets the system pick a free port. The acceptor is bound here, so port() is valid as
  // soon as the constructor returns.
  explicit LocalHttpServer(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // The accept loop is queued before run starts; it always has an accept pending, so run keeps
    // going until stop is called.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    // Every session and every handler call run on this one thread, while requests() is called from
    // the test's thread; hence the mutex.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalHttpServer() {
    // stop makes run return even with connections still open; join then waits for the thread, so
    // no handler runs after destruction starts.
    io_.stop();
    thread_.join();
  }
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // Returns a copy taken under the lock, so later requests do not change it.
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      // Each connection gets its own coroutine, so a silent or slow response does not hold up the
      // next accept.
      tcp::socket socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, session(std::move(socket)), boost::asio::detached);
    }
  }

  // ASCII letters only; other bytes pass through unchanged.
  static std::string lower(std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  }

  // The request line is split at its first two spaces: "GET /a?b HTTP/1.1" gives method "GET" and
  // target "/a?b".
  static HttpRequest parse(const std::string& head) {
    HttpRequest req;
    std::size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Walks the lines that follow the request line. The head ends in "\r\n\r\n", so the trailing
    // empty lines, like any line without a colon, are skipped.
    while (pos != std::string::npos) {
      const std::size_t start = pos + 2;
      pos = head.find("\r\n", start);
      const std::string h = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
      const auto colon = h.find(':');
      if (h.empty() || colon == std::string::npos) continue;
      // Leading spaces of the value are stripped and trailing ones kept; the name is lower-cased
      // but not trimmed.
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(lower(h.substr(0, colon)), value);
    }
    return req;
  }

  boost::asio::awaitable<void> session(tcp::socket socket) {
    try {
      std::string buffer;
      // async_read_until may read past the blank line, and n is the offset just after "\r\n\r\n";
      // the parse takes only the head, and any body bytes are dropped.
      const std::size_t n =
          co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                 boost::asio::use_awaitable);
      HttpRequest req = parse(buffer.substr(0, n));
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a request answered with never() is still listed.
        requests_.push_back(req);
      }
      HttpResponse res = handler_(req);
      if (res.silent) {
        char sink[256];
        // Only an error, such as the client closing, leaves this loop; the catch below then ends
        // the session without any answer.
        for (;;) co_await socket.async_read_some(boost::asio::buffer(sink), boost::asio::use_awaitable);
      }
      // The reason phrase is always "Test", whatever the status.
      std::string out = "HTTP/1.1 " + std::to_string(res.status) + " Test\r\n";
      for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
      if (res.chunk == 0) {
        out += res.body;
        co_await boost::asio::async_write(socket, boost::asio::buffer(out), boost::asio::use_awaitable);
      } else {
        // Headers go first, then the body in pieces. For a 10-byte body with chunk 4, the writes
        // are 4, 4 and 2 bytes, each followed by pause.
        co_await boost::asio::async_write(socket, boost::asio::buffer(out), boost::asio::use_awaitable);
        boost::asio::steady_timer timer(socket.get_executor());
        for (std::size_t at = 0; at < res.body.size(); at += res.chunk) {
          const std::size_t n = std::min(res.chunk, res.body.size() - at);
          co_await boost::asio::async_write(socket, boost::asio::buffer(res.body.data() + at, n),
                                            boost::asio::use_awaitable);
          timer.expires_after(res.pause);
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
      }
      boost::system::error_code ignored;
      // Sending FIN marks the end of the response; the socket closes when the coroutine returns,
      // and an error here is ignored.
      socket.shutdown(tcp::socket::shutdown_send, ignored);
    } catch (const std::exception&) {
      // The client went away; nothing to record.
    }
  }

  Handler handler_;
  // mutable so the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  // io_ is declared before acceptor_ because members are built in declaration order and the
  // acceptor is constructed from io_.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  // Declared last and started in the constructor body, after the acceptor exists and the accept
  // loop is queued.
  std::thread thread_;
};

}  // namespace korvane_testing
