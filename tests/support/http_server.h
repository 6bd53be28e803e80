// A small HTTP/1.1 server on loopback for tests: fixed routes, and every POST body recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct HttpReply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, sent as it is instead of a composed response (status line, headers and body).
  std::optional<std::string> raw;
  // Sent after the reply, one at a time with `piece_delay` before each: a slow but moving body.
  std::vector<std::string> pieces;
  std::chrono::milliseconds piece_delay{0};
  // Keeps the connection open, silent, after the reply until the server stops.
  bool hold_open = false;
  // Ends the connection after what the reply sends with a reset (RST), not an orderly close:
  // with an empty `raw`, at once.
  bool reset = false;
};

struct HttpRequest {
  std::string method;
  std::string path;
  std::string host;
  std::string head;  // the request line and headers as received
  std::string body;
};

class HttpServer {
 public:
  // Binds `address` ("127.0.0.1" or "::1") on `port` (0: any free port). Check ok().
  explicit HttpServer(std::string address = "127.0.0.1", std::uint16_t port = 0);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& host, const std::string& path = "/") const;

  // A route answers requests whose path (without query) equals `path`.
  void route(const std::string& path, std::function<HttpReply(const HttpRequest&)> handler);
  void route(const std::string& path, HttpReply reply);

  std::vector<HttpRequest> posts() const;
  std::vector<HttpRequest> requests() const;  // every request, in order

 private:
  void serve();
  void handle(int client);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::function<HttpReply(const HttpRequest&)>> routes_;
  std::vector<HttpRequest> posts_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
  std::vector<std::thread> workers_;  // serve() thread only
};

}  // namespace testing_support
