// nivra-fake-peers: the local stand-in for every outside service the program talks
// to, for tests only. One TLS server answers all fake host names (*.localhost,
// chosen by the Host header) with a certificate from a CA made at start; a plain
// control server on loopback picks scenarios and hands out the request log.
//
// Usage: nivra-fake-peers <state dir> [--driver <chromedriver path>]
// Each peer's handler lives in its own file (fake_kream_web, fake_kream_api,
// fake_images, fake_vendor, fake_downloads); this file holds the probe and
// webhook endpoints, the dispatch by host, the control port and start-up.
// The request log (GET /log) holds every request: host, method, path, the target
// as sent ("rawTarget") and rebuilt from its parameters ("target"), the headers
// by lower-case name ("headers", a repeat keeping its last value; "headerList",
// every line) and the body.
//
// Prints one line of JSON (ports, CA file, certificate pin, origins, test accounts)
// on stdout and writes it to <state dir>/settings.json. Runs until stdin closes, so
// it ends with the test that started it.
#include <cstdio>
#include <iostream>
#include <regex>
#include <thread>
#include <unistd.h>

#include "fake_peers_shared.hpp"
#include "test_ca.hpp"

namespace nivra::fakes::peers {

State g_state;

std::string host_of(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

std::string target_of(const httplib::Request& req) {
  std::string target = req.path;
  if (!req.params.empty()) {
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    target += "?" + query;
  }
  return target;
}

std::string cookie_value(const httplib::Request& req, const std::string& name) {
  std::string all = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < all.size()) {
    auto end = all.find(';', pos);
    std::string part = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    while (!part.empty() && part.front() == ' ') part.erase(0, 1);
    if (part.starts_with(name + "=")) return part.substr(name.size() + 1);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return {};
}

void html(httplib::Response& res, const std::string& title, const std::string& body) {
  res.set_content("<!doctype html><html lang=\"ko\"><head><meta charset=\"utf-8\"><title>" + title +
                      "</title></head><body>" + body + "</body></html>",
                  "text/html; charset=utf-8");
}

}  // namespace nivra::fakes::peers

namespace {

using namespace nivra::fakes::peers;

// ---- probe.localhost: generic endpoints for the HTTP client's own tests ----
void serve_probe(const httplib::Request& req, httplib::Response& res) {
  std::smatch m;
  const std::string& path = req.path;
  if (path == "/echo") {
    json headers = json::array();
    for (const auto& [k, v] : req.headers) headers.push_back({k, v});
    res.set_content(json{{"method", req.method}, {"target", target_of(req)}, {"headers", headers}, {"body", req.body}}.dump(),
                    "application/json");
  } else if (std::regex_match(path, m, std::regex("/status/([0-9]{3})"))) {
    res.status = std::stoi(m[1]);
    if (req.has_param("location")) res.set_header("Location", req.get_param_value("location"));
    res.set_header("X-Probe", "first");
    res.set_header("x-probe", "second");
    res.set_content("status " + m[1].str(), "text/plain");
  } else if (std::regex_match(path, m, std::regex("/bytes/([0-9]+)"))) {
    res.set_content(std::string(std::stoull(m[1]), 'a'), "application/octet-stream");
  } else if (std::regex_match(path, m, std::regex("/chunked/([0-9]+)"))) {
    auto total = std::stoull(m[1]);
    res.set_chunked_content_provider("application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      std::string piece(std::min<std::size_t>(1000, total - offset), 'b');
      return sink.write(piece.data(), piece.size());
    });
  } else if (path == "/stall-headers") {
    g_state.stall();
    res.status = 204;
  } else if (path == "/stall-body") {
    res.set_content_provider(100, "application/octet-stream", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("0123456789", 10);
      g_state.stall();
      return false;
    });
  } else if (path == "/cookie/set") {
    for (const auto& [k, v] : req.params) res.set_header("Set-Cookie", k + "=" + v + "; Path=/");
    res.set_content("set", "text/plain");
  } else if (path == "/cookie/echo") {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  } else {
    res.status = 404;
  }
}

void serve_discord(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST" && req.path.find("/webhooks/") != std::string::npos) {
    res.status = g_state.scenario("discord") == "default" ? 204 : std::stoi(g_state.scenario("discord"));
    return;
  }
  res.status = 404;
}

void dispatch(const httplib::Request& req, httplib::Response& res) {
  std::string host = host_of(req);
  {
    json headers = json::object();
    json header_list = json::array();
    for (const auto& [k, v] : req.headers) {
      // The server library adds the connection's addresses as headers; none was sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      std::string name = k;
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      headers[name] = v;  // a repeated name keeps its last value
      header_list.push_back({name, v});  // every header line, repeats included, by name
    }
    std::lock_guard lock(g_state.mutex);
    g_state.log.push_back({{"host", host}, {"method", req.method}, {"target", target_of(req)}, {"path", req.path},
                           {"rawTarget", req.target}, {"headers", headers}, {"headerList", header_list},
                           {"body", req.body}});
  }
  if (host == kProbeHost) return serve_probe(req, res);
  if (host == kWebHost) return serve_web(req, res);
  if (host == kNaverHost) return serve_naver(req, res);
  if (host == kApiHost) return serve_api(req, res);
  if (host == kVendorHost) return serve_vendor(req, res);
  if (host == kCftIndexHost) return serve_cft_index(req, res);
  if (host == kCftDownloadHost) return serve_cft_download(req, res);
  if (host == kImageHost) return serve_image(req, res);
  for (const auto& h : kDiscordHosts)
    if (host == h) return serve_discord(req, res);
  res.status = 421;  // a host this server does not serve
}

void route_all(httplib::Server& server) {
  auto handler = [](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
}

void route_control(httplib::Server& control) {
  control.Get("/log", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g_state.mutex);
    res.set_content(g_state.log.dump(), "application/json");
  });
  control.Delete("/log", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g_state.mutex);
    g_state.log = json::array();
    res.status = 204;
  });
  // PUT /scenario/<service> with the scenario name as the body; "default" resets.
  control.Put("/scenario/([a-z0-9-]+)", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(g_state.mutex);
    g_state.scenarios[req.matches[1]] = req.body;
    res.status = 204;
  });
  // The marketplace's current access token; DELETE puts the first one back.
  control.Get("/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kream_token(), "text/plain");
  });
  control.Delete("/token", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g_state.mutex);
    g_state.token_generation = 0;
    res.status = 204;
  });
  control.Post("/release", [](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(g_state.mutex);
      ++g_state.release_count;
    }
    g_state.released_cv.notify_all();
    res.status = 204;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: nivra-fake-peers <state dir> [--driver <path>]\n";
    return 2;
  }
  g_state.dir = argv[1];
  for (int i = 2; i + 1 < argc; i += 2)
    if (std::string_view(argv[i]) == "--driver") g_state.driver = argv[i + 1];
  std::error_code ec;
  fs::create_directories(g_state.dir, ec);

  std::vector<std::string> names = {kWebHost, kApiHost, kImageHost, kNaverHost, kVendorHost,
                                    kCftIndexHost, kCftDownloadHost, kProbeHost};
  names.insert(names.end(), kDiscordHosts.begin(), kDiscordHosts.end());
  nivra::fakes::TestCertificates certs;
  std::string error;
  if (!nivra::fakes::make_test_certificates(names, certs, error)) {
    std::cerr << "nivra-fake-peers: " << error << "\n";
    return 1;
  }
  fs::path ca_file = g_state.dir / "ca.pem";
  if (!nivra::fakes::write_pem(ca_file, certs.ca.get())) {
    std::cerr << "nivra-fake-peers: cannot write " << ca_file << "\n";
    return 1;
  }

  httplib::SSLServer tls(certs.server.get(), certs.server_key.get());
  httplib::Server control;
  if (!tls.is_valid()) {
    std::cerr << "nivra-fake-peers: TLS server setup failed\n";
    return 1;
  }
  route_all(tls);
  route_control(control);
  g_state.port = tls.bind_to_any_port("127.0.0.1");
  int control_port = control.bind_to_any_port("127.0.0.1");
  if (g_state.port <= 0 || control_port <= 0) {
    std::cerr << "nivra-fake-peers: cannot bind\n";
    return 1;
  }
  std::thread tls_thread([&] { tls.listen_after_bind(); });
  std::thread control_thread([&] { control.listen_after_bind(); });
  // stop() is a no-op until a server's accept loop runs, so a starter that closes
  // stdin at once would leave a loop that never ends: report only once both run.
  while (!tls.is_running() || !control.is_running()) std::this_thread::yield();

  json discord = json::array();
  for (const auto& h : kDiscordHosts) discord.push_back(g_state.origin(h));
  json settings{
      {"tlsPort", g_state.port},
      {"controlPort", control_port},
      {"caFile", fs::absolute(ca_file).string()},
      {"spkiPin", certs.spki_pin},
      {"origins",
       {{"web", g_state.origin(kWebHost)},
        {"api", g_state.origin(kApiHost)},
        {"image", g_state.origin(kImageHost)},
        {"naver", g_state.origin(kNaverHost)},
        {"vendor", g_state.origin(kVendorHost)},
        {"cftIndex", g_state.origin(kCftIndexHost) + kCftIndexPath},
        {"cftDownload", g_state.origin(kCftDownloadHost)},
        {"discord", discord}}},
      {"probe", g_state.origin(kProbeHost)},
      {"accounts",
       {{"kream", {{"email", kKreamEmail}, {"password", kKreamPassword}, {"userId", kKreamUserId},
                   {"token", kKreamToken}, {"deviceId", kKreamDeviceId}}},
        {"vendor", {{"username", kVendorUser}, {"password", kVendorPassword}, {"userId", kVendorUserId}}}}}};
  {
    std::ofstream out(g_state.dir / "settings.json");
    out << settings.dump() << "\n";
  }
  std::cout << settings.dump() << std::endl;

  // Live until the starter closes our stdin (or dies).
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  {
    std::lock_guard lock(g_state.mutex);
    g_state.stopping = true;
  }
  g_state.released_cv.notify_all();
  tls.stop();
  control.stop();
  tls_thread.join();
  control_thread.join();
  return 0;
}

