// A loopback TCP proxy whose connections a test can break while the server behind it stays up.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_peer {

// Forwards bytes between clients on a loopback port chosen by the kernel and a server on
// target_port. The constructor sets up the listening socket and a pipe, then starts one thread,
// which polls the pipe, the listener and both ends of each pair. Break() and the destructor only
// write a command byte to the pipe, so Break() can return before the connections are closed.
class TcpProxy {
 public:
  explicit TcpProxy(int target_port) : target_port_(target_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 4);
    if (::pipe(wake_) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~TcpProxy() {
    command('q');
    // The thread must have ended before the descriptors it polls are closed.
    thread_.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
  // Closes every connection through the proxy, as a network outage would; new ones are accepted.
  void Break() { command('b'); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  void command(char c) { (void)::write(wake_[1], &c, 1); }
  void closeAll() {
    for (auto [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    pairs_.clear();
  }

  void run() {
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (auto [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
      // Commands come before traffic. Skipping the other results loses nothing, because poll
      // reports descriptors that are still ready again.
      if (fds[0].revents & POLLIN) {
        char c;
        (void)::read(wake_[0], &c, 1);
        closeAll();
        if (c == 'q') return;
        continue;
      }
      if (fds[1].revents & POLLIN) {
        int in = ::accept(listen_, nullptr, nullptr);
        int out = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in t = loopback(target_port_);
        if (::connect(out, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
          pairs_.emplace_back(in, out);
        } else {
          ::close(in);
          ::close(out);
        }
      }
      // Only the pairs polled above: one accepted just now has no entry in fds yet.
      size_t polled = (fds.size() - 2) / 2;
      for (size_t i = 0; i < polled; ++i) {
        for (int side = 0; side < 2; ++side) {
          // Pair i sits at fds[2 + 2i] and fds[3 + 2i], after the pipe and the listener; pair 1,
          // side 1 is fds[5].
          const pollfd& p = fds[2 + 2 * i + static_cast<size_t>(side)];
          if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          int from = side == 0 ? pairs_[i].first : pairs_[i].second;
          int to = side == 0 ? pairs_[i].second : pairs_[i].first;
          char buf[65536];
          ssize_t n = ::recv(from, buf, sizeof buf, 0);
          // End of stream, an error or a short send on either side ends the whole pair, so a
          // half-close is not passed on. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in
          // the test.
          if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
            ::close(pairs_[i].first);
            ::close(pairs_[i].second);
            // Erasing pair 0 moves pair 1 to index 0, while fds[2] still describes the old pair.
            pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
            goto next;  // the fd list is stale now
          }
        }
      }
    next:;
    }
  }

  int target_port_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  // Accepted client first, connection to the target second. Only the proxy thread touches it, so
  // it needs no lock.
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

}  // namespace testing_peer
