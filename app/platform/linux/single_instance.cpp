#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace nivra::app::platform {

namespace {

constexpr char kRaise[] = "raise\n";

base::Result<void> fail_errno(const std::string& what) {
  return base::fail("SINGLE_INSTANCE_FAILED", what + ": " + std::strerror(errno));
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return true;
}

class LinuxInstanceGuard final : public InstanceGuard {
 public:
  LinuxInstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path, std::function<void()> on_raise)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {
    if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    listener_ = std::thread([this, on_raise = std::move(on_raise)] { listen_loop(on_raise); });
  }

  ~LinuxInstanceGuard() override {
    if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
    if (listener_.joinable()) listener_.join();
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    ::close(lock_fd_);  // releases the lock
    for (int fd : stop_)
      if (fd >= 0) ::close(fd);
  }

 private:
  void listen_loop(const std::function<void()>& on_raise) {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, stop_[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int peer = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      char buf[sizeof kRaise] = {};
      // Only this user's processes may ask; the message is read with a short bound.
      timeval timeout{1, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid() &&
          ::recv(peer, buf, sizeof kRaise - 1, MSG_WAITALL) == static_cast<ssize_t>(sizeof kRaise - 1) &&
          std::memcmp(buf, kRaise, sizeof kRaise - 1) == 0 && on_raise)
        on_raise();
      ::close(peer);
    }
  }

  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
  int stop_[2] = {-1, -1};
  std::thread listener_;
};

}  // namespace

std::filesystem::path runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  return std::filesystem::path("/tmp") / ("nivra-" + std::to_string(::getuid()));
}

base::Result<InstanceClaim> single_instance_claim(const std::filesystem::path& dir, std::string_view name,
                                                  std::function<void()> on_raise) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(fail_errno("mkdir").error());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return base::fail("SINGLE_INSTANCE_FAILED", "runtime folder is not a private folder of this user");

  const auto lock_path = dir / (std::string(name) + ".lock");
  const auto socket_path = dir / (std::string(name) + ".sock");
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return base::fail("SINGLE_INSTANCE_FAILED", "socket path too long");

  // A whole-file flock is enough here: the slot is held exactly as long as this fd lives.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(fail_errno("open lock").error());
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return std::unexpected(fail_errno("lock").error());
    }
    // Another instance holds the slot: ask it to come forward.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        (void)!::send(fd, kRaise, sizeof kRaise - 1, MSG_NOSIGNAL);
      ::close(fd);
    }
    return InstanceClaim{};
  }

  ::unlink(socket_path.c_str());  // left by a run that ended without cleaning up
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 8) != 0) {
    auto error = fail_errno("listen");
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return std::unexpected(error.error());
  }
  InstanceClaim claim;
  claim.guard = std::make_unique<LinuxInstanceGuard>(lock_fd, listen_fd, socket_path, std::move(on_raise));
  return claim;
}

}  // namespace nivra::app::platform
