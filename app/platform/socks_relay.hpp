#pragma once
// A SOCKS5 relay (CONNECT only, no authentication) served on a listening socket
// the caller hands over. The controlled browser runs in a private network with
// only a loopback interface; its listening socket is made inside that network,
// so only the browser can reach the relay, and the relay's outgoing connections
// are made here, in the machine's network. Names ending in ".localhost" (and
// "localhost") mean the loopback address, as browsers treat them; other names
// are resolved here.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <thread>

namespace nivra::app::platform {

class SocksRelay {
 public:
  // Takes ownership of `listening` (a listening TCP socket) and serves it.
  explicit SocksRelay(int listening);
  SocksRelay(const SocksRelay&) = delete;
  SocksRelay& operator=(const SocksRelay&) = delete;
  // Stops: ends every relayed connection and waits for the relay's threads.
  ~SocksRelay();

  // The port the listening socket is bound to (in its own network); 0 if unknown.
  int port() const { return port_; }

 private:
  void accept_loop();
  void serve(int client);
  // Registers a descriptor so that stopping shuts it down; false once stopping.
  bool track(int fd);
  void untrack(int fd);

  int listening_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool stopping_ = false;
  std::size_t serving_ = 0;  // connection threads still running
  std::set<int> live_;       // descriptors in use by connection threads
  std::thread acceptor_;
};

}  // namespace nivra::app::platform
