// Linux implementation of the SOCKS5 relay: one accepting thread and one thread
// per relayed connection, blocking sockets, shut down from the destructor.
#include "platform/socks_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nivra-base/worker.hpp"

namespace nivra::app::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr auto kConnectLimit = std::chrono::seconds(15);

// SOCKS5 reply codes.
constexpr std::uint8_t kSucceeded = 0;
constexpr std::uint8_t kGeneralFailure = 1;
constexpr std::uint8_t kHostUnreachable = 4;
constexpr std::uint8_t kRefused = 5;
constexpr std::uint8_t kCommandUnsupported = 7;
constexpr std::uint8_t kAddressUnsupported = 8;

bool read_exact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_receive_limit(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct Target {
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
  void add(const sockaddr* a, socklen_t len) {
    sockaddr_storage s{};
    std::memcpy(&s, a, len);
    addresses.push_back(s);
    lengths.push_back(len);
  }
};

void add_ipv4(Target& t, const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, ip.data(), 4);
  a.sin_port = htons(port);
  t.add(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Where a name points: the loopback address for "localhost" and its subdomains,
// otherwise what the system resolver says.
Target resolve(std::string name, std::uint16_t port) {
  Target t;
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost" || lower.ends_with(".localhost")) {
    add_ipv4(t, {127, 0, 0, 1}, port);
    return t;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0) return t;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) t.add(a->ai_addr, a->ai_addrlen);
  ::freeaddrinfo(found);
  return t;
}

}  // namespace

SocksRelay::SocksRelay(int listening) : listening_(listening) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listening_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET)
    port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

SocksRelay::~SocksRelay() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the accepting thread out of accept().
  ::shutdown(listening_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return serving_ == 0; });
  lock.unlock();
  ::close(listening_);
}

bool SocksRelay::track(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  live_.insert(fd);
  return true;
}

void SocksRelay::untrack(int fd) {
  std::lock_guard lock(mutex_);
  live_.erase(fd);
}

void SocksRelay::accept_loop() {
  base::set_current_thread_name("socks-relay");
  for (;;) {
    int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
      }
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Out of descriptors or memory: wait a little rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(client);
        return;
      }
      live_.insert(client);
      ++serving_;
    }
    std::thread([this, client] {
      serve(client);
      untrack(client);
      ::close(client);
      // Notified under the lock: the destructor cannot finish before this returns.
      std::lock_guard lock(mutex_);
      --serving_;
      idle_.notify_all();
    }).detach();
  }
}

void SocksRelay::serve(int client) {
  base::set_current_thread_name("socks-conn");
  set_receive_limit(client, kHandshakeLimit);
  // Greeting: version 5 and the offered methods; only "no authentication" is taken.
  std::uint8_t head[2];
  if (!read_exact(client, head, 2) || head[0] != 5) return;
  std::array<std::uint8_t, 255> methods{};
  if (!read_exact(client, methods.data(), head[1])) return;
  bool plain = false;
  for (std::size_t i = 0; i < head[1]; ++i) plain = plain || methods[i] == 0;
  std::uint8_t choice[2] = {5, static_cast<std::uint8_t>(plain ? 0 : 0xFF)};
  if (!write_all(client, choice, 2) || !plain) return;

  auto answer = [client](std::uint8_t code) {
    std::uint8_t reply[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    return write_all(client, reply, sizeof reply);
  };
  std::uint8_t request[4];
  if (!read_exact(client, request, 4) || request[0] != 5) return;
  if (request[1] != 1) {
    answer(kCommandUnsupported);
    return;
  }
  Target target;
  std::uint8_t port_bytes[2];
  if (request[3] == 1) {
    std::array<std::uint8_t, 4> ip{};
    if (!read_exact(client, ip.data(), 4) || !read_exact(client, port_bytes, 2)) return;
    add_ipv4(target, ip, static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]));
  } else if (request[3] == 4) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (!read_exact(client, &a.sin6_addr, 16) || !read_exact(client, port_bytes, 2)) return;
    a.sin6_port = htons(static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]));
    target.add(reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else if (request[3] == 3) {
    std::uint8_t length = 0;
    if (!read_exact(client, &length, 1) || length == 0) return;
    std::string name(length, '\0');
    if (!read_exact(client, name.data(), length) || !read_exact(client, port_bytes, 2)) return;
    if (name.find('\0') != std::string::npos) {
      answer(kHostUnreachable);
      return;
    }
    target = resolve(name, static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]));
    if (target.addresses.empty()) {
      answer(kHostUnreachable);
      return;
    }
  } else {
    answer(kAddressUnsupported);
    return;
  }

  // Connect to the first address that answers, each try within the limit.
  int upstream = -1;
  std::uint8_t failure = kGeneralFailure;
  for (std::size_t i = 0; i < target.addresses.size() && upstream < 0; ++i) {
    const auto* address = reinterpret_cast<const sockaddr*>(&target.addresses[i]);
    int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (!track(fd)) {
      ::close(fd);
      return;
    }
    bool connected = ::connect(fd, address, target.lengths[i]) == 0;
    if (!connected && errno == EINPROGRESS) {
      auto deadline = Clock::now() + kConnectLimit;
      while (Clock::now() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, 100);
        {
          std::lock_guard lock(mutex_);
          if (stopping_) break;
        }
        if (ready == 1) {
          int error = 0;
          socklen_t len = sizeof error;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
          connected = error == 0;
          if (error == ECONNREFUSED) failure = kRefused;
          else if (error == ENETUNREACH || error == EHOSTUNREACH) failure = kHostUnreachable;
          break;
        }
      }
    } else if (!connected && errno == ECONNREFUSED) {
      failure = kRefused;
    }
    if (connected) {
      upstream = fd;
    } else {
      untrack(fd);
      ::close(fd);
    }
  }
  if (upstream < 0) {
    answer(failure);
    return;
  }
  int flags = ::fcntl(upstream, F_GETFL);
  ::fcntl(upstream, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_receive_limit(client, std::chrono::seconds(0));
  if (answer(kSucceeded)) {
    // Both ways until both have ended; an end in one way is passed on as a half close.
    std::array<char, 16384> buffer{};
    bool client_open = true, upstream_open = true;
    while (client_open || upstream_open) {
      // A side that has ended is left out (a negative descriptor), so its hang-up does not wake the wait.
      pollfd p[2] = {{client_open ? client : -1, POLLIN, 0}, {upstream_open ? upstream : -1, POLLIN, 0}};
      int ready = ::poll(p, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      bool broken = false;
      for (int side = 0; side < 2 && !broken; ++side) {
        if (p[side].revents == 0) continue;
        int from = side == 0 ? client : upstream, to = side == 0 ? upstream : client;
        ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) broken = true;
          continue;
        }
        if (n < 0) {
          broken = true;
          continue;
        }
        ::shutdown(to, SHUT_WR);
        (side == 0 ? client_open : upstream_open) = false;
      }
      if (broken) break;
    }
  }
  untrack(upstream);
  ::close(upstream);
}

}  // namespace nivra::app::platform
