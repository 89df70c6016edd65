#pragma once
// A one-thread HTTP/1.1 server on 127.0.0.1 for tests. Each connection's request head
// is recorded and handed to the test's responder, which writes whatever bytes it
// likes to the socket (a well-formed answer, a cut body, nothing at all).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindlex::update_notice::testing {

class HttpServer {
 public:
  using Responder = std::function<void(int fd, const std::string& request_head)>;

  // `concurrent`: each connection is answered on its own thread, so one that the
  // responder holds open does not keep the next from being answered.
  explicit HttpServer(Responder responder, bool concurrent = false)
      : responder_(std::move(responder)), concurrent_(concurrent) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : answering_) t.join();
    ::close(listen_fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Helpers for responders.
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client went away: fine, it may have stopped reading
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  static void answer(int fd, int status, std::string_view body, std::string_view extra_headers = "") {
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n");
    send_all(fd, body);
  }
  // Waits until the client closes its side, at most `limit`.
  static void wait_for_close(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[256];
    while (std::chrono::steady_clock::now() < end) {
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string head;
      char buf[4096];
      for (int rounds = 0; rounds < 100 && head.find("\r\n\r\n") == std::string::npos; ++rounds) {
        pollfd c{fd, POLLIN, 0};
        if (::poll(&c, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      auto respond = [this, fd, head] {
        responder_(fd, head);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
      };
      if (concurrent_) {
        answering_.emplace_back(respond);
      } else {
        respond();
      }
    }
  }

  Responder responder_;
  bool concurrent_ = false;
  std::vector<std::thread> answering_;  // serve()'s own
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace brindlex::update_notice::testing
