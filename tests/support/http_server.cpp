#include "tests/support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testing_support {

HttpServer::HttpServer(std::string address, std::uint16_t port) {
  bool v6 = address.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 64) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string HttpServer::url(const std::string& host, const std::string& path) const {
  return "http://" + host + ":" + std::to_string(port_) + path;
}

void HttpServer::route(const std::string& path,
                       std::function<HttpReply(const HttpRequest&)> handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void HttpServer::route(const std::string& path, HttpReply reply) {
  route(path, [reply](const HttpRequest&) { return reply; });
}

std::vector<HttpRequest> HttpServer::posts() const {
  std::lock_guard lock(mutex_);
  return posts_;
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // One thread per connection: an idle preconnect must not hold up the next request.
    workers_.emplace_back([this, client] {
      handle(client);
      ::close(client);
    });
  }
  for (auto& w : workers_) w.join();
}

void HttpServer::handle(int client) {
  std::string data;
  char buf[65536];
  std::size_t header_end = std::string::npos;
  std::size_t content_length = 0;
  for (;;) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string lower = data.substr(0, header_end);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("content-length:"); at != std::string::npos)
          content_length = std::stoul(lower.substr(at + 15));
      }
    }
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
  }
  HttpRequest req;
  std::size_t sp1 = data.find(' '), sp2 = data.find(' ', sp1 + 1);
  req.method = data.substr(0, sp1);
  req.path = data.substr(sp1 + 1, sp2 - sp1 - 1);
  if (auto q = req.path.find('?'); q != std::string::npos) req.path.resize(q);
  if (auto h = data.find("\r\nHost: "); h != std::string::npos && h < header_end)
    req.host = data.substr(h + 8, data.find("\r\n", h + 8) - h - 8);
  req.head = data.substr(0, header_end);
  req.body = data.substr(header_end + 4, content_length);

  HttpReply reply{404, "text/plain", "not found", {}};
  {
    std::unique_lock lock(mutex_);
    if (req.method == "POST") posts_.push_back(req);
    requests_.push_back(req);
    auto it = routes_.find(req.path);
    if (it != routes_.end()) {
      auto handler = it->second;
      lock.unlock();
      reply = handler(req);
    } else if (req.method == "POST") {
      reply = {200, "text/plain", "ok", {}};
    }
  }
  std::string out;
  if (reply.raw) {
    out = *reply.raw;
  } else {
    out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " + reply.content_type +
          "\r\nContent-Length: " + std::to_string(reply.body.size()) +
          "\r\nConnection: close\r\nCache-Control: no-store\r\n";
    for (auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + reply.body;
  }
  std::size_t sent = 0;
  while (sent < out.size()) {
    ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  for (const std::string& piece : reply.pieces) {
    std::this_thread::sleep_for(reply.piece_delay);
    if (::send(client, piece.data(), piece.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(piece.size()))
      return;
  }
  if (reply.reset) {
    // A zero linger time makes the close that follows send a reset.
    linger now{1, 0};
    (void)::setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    return;
  }
  while (reply.hold_open && !stop_) ::poll(nullptr, 0, 20);
}

}  // namespace testing_support
