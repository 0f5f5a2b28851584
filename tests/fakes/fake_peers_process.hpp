#pragma once
// Starts nivra-fake-peers for one test program and talks to its control port.
// The fake lives until this object closes its stdin; nothing here waits on a timer
// except the bounded wait for the fake's first line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include <httplib.h>

#ifndef NIVRA_FAKE_PEERS_EXE
#error "NIVRA_FAKE_PEERS_EXE must name the fake server program"
#endif

extern char** environ;

namespace nivra::fakes {

class FakePeers {
 public:
  // Starts the fake with a fresh state folder under the temp dir; throws when it
  // does not report its settings within 60 s.
  FakePeers() {
    char tmpl[] = "/tmp/nivra-fake-peers-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    std::string exe = NIVRA_FAKE_PEERS_EXE, dir = dir_.string();
    char* argv[] = {exe.data(), dir.data(), nullptr};
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
    std::string line;
    pollfd p{out_pipe[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
      if (poll(&p, 1, 60000) <= 0) break;
      char buf[4096];
      ssize_t n = read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out_pipe[0]);
    if (line.find('\n') == std::string::npos) throw std::runtime_error("fake peers gave no settings");
    settings_ = nlohmann::json::parse(line.substr(0, line.find('\n')));
    control_ = std::make_unique<httplib::Client>("127.0.0.1", settings_["controlPort"].get<int>());
  }
  FakePeers(const FakePeers&) = delete;
  FakePeers& operator=(const FakePeers&) = delete;
  // Closing stdin ends the fake and its stalls; no request is made here, since
  // this may run during exit, after the libraries' own clean-up.
  ~FakePeers() {
    close(stdin_fd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const nlohmann::json& settings() const { return settings_; }
  std::filesystem::path settings_file() const { return dir_ / "settings.json"; }
  std::string ca_file() const { return settings_["caFile"]; }
  std::string probe() const { return settings_["probe"]; }
  std::string origin(const std::string& name) const { return settings_["origins"][name]; }

  // Picks a service's scenario ("default" resets it).
  void scenario(const std::string& service, const std::string& name) {
    control_->Put(("/scenario/" + service).c_str(), name, "text/plain");
  }
  nlohmann::json log() {
    auto res = control_->Get("/log");
    return res ? nlohmann::json::parse(res->body) : nlohmann::json::array();
  }
  void clear_log() { control_->Delete("/log"); }
  // The marketplace's current access token (it changes when a reply rotates it),
  // and the way back to the first one.
  std::string token() {
    auto res = control_->Get("/token");
    return res ? res->body : std::string();
  }
  void reset_token() { control_->Delete("/token"); }
  // Lets every stalled handler finish.
  void release() {
    if (control_) control_->Post("/release");
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  nlohmann::json settings_;
  std::unique_ptr<httplib::Client> control_;
};

// One fake for the whole test program, started on first use (it makes a CA and
// certificates, so tests share it) and ended when the program exits.
inline FakePeers& shared_fake_peers() {
  static FakePeers peers;
  return peers;
}

}  // namespace nivra::fakes
