// A tiny HTTP peer on 127.0.0.1 for tests that need the raw bytes of a request or a misbehaving server.
// One thread accepts connections one after the other and hands each to the test's handler.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloudtest {

class RawServer {
 public:
  // `handler` runs on the server thread with the accepted socket, which is closed when it returns.
  explicit RawServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  int connections() const { return connections_; }

  // Reads one request (head and Content-Length body) from `fd`; empty when the peer closed first.
  static std::string ReadRequest(int fd) {
    return ReadRequestFrom([fd](char* buf, std::size_t size) -> long {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return 0;
      return ::read(fd, buf, size);
    });
  }

  // The same over any byte source (a TLS session): `read` returns the bytes read, or 0 or less at the end.
  static std::string ReadRequestFrom(const std::function<long(char* buf, std::size_t size)>& read) {
    std::string data;
    char buf[4096];
    std::size_t want = std::string::npos;
    for (;;) {
      std::size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos && want == std::string::npos) {
        std::size_t length = 0;
        std::size_t at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
        want = head_end + 4 + length;
      }
      if (want != std::string::npos && data.size() >= want) return data;
      long n = read(buf, sizeof buf);
      if (n <= 0) return data;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  static void Write(int fd, const std::string& text) {
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // Holds the connection open without answering until the peer goes away or the server stops.
  void Hang(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char c;
        if (::read(fd, &c, 1) <= 0) return;
      }
    }
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_++;
      handler_(fd);
      ::close(fd);
    }
  }

  std::function<void(int)> handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace cloudtest
