#include "nivra-base/http_client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "fake_peers_process.hpp"

namespace nb = nivra::base;
using namespace std::chrono_literals;

namespace {

nivra::fakes::FakePeers& fake() { return nivra::fakes::shared_fake_peers(); }

class HttpClientTest : public ::testing::Test {
 protected:
  void TearDown() override { fake().release(); }

  static nb::HttpClient client(nb::HttpClientOptions options = {}) {
    if (options.ca_file.empty()) options.ca_file = fake().ca_file();
    auto c = nb::HttpClient::create(std::move(options));
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  static nb::HttpRequest get(const std::string& path) {
    nb::HttpRequest r;
    r.url = fake().probe() + path;
    r.timeout = 10s;
    return r;
  }
  static nb::BodyReadPolicy policy(std::uint64_t cap) {
    nb::BodyReadPolicy p;
    p.cap = cap;
    p.too_large = {"TOO_LARGE", ""};
    p.transport = {"TRANSPORT", ""};
    p.cancelled = {"CANCELLED", ""};
    return p;
  }
  static nlohmann::json last_logged() { return fake().log().back(); }
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsRawReply) {
  auto c = client();
  nb::HttpRequest r = get("/echo?a=1");
  r.method = "POST";
  r.headers = {{"X-Kream-Api-Version", "27"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
  r.body = R"({"url":"about:blank"})";
  r.connection_close = true;
  auto reply = c.send(r);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status(), 200);
  auto body = nb::read_body_capped(*reply, policy(65536));
  ASSERT_TRUE(body);
  auto echo = nlohmann::json::parse(*body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["target"], "/echo?a=1");
  EXPECT_EQ(echo["body"], R"({"url":"about:blank"})");
  std::map<std::string, std::string> seen;
  for (const auto& h : echo["headers"]) seen[h[0]] = h[1];
  EXPECT_EQ(seen["X-Kream-Api-Version"], "27");
  EXPECT_EQ(seen["X-Empty"], "");
  EXPECT_EQ(seen["Connection"], "close");
  EXPECT_EQ(seen.count("Expect"), 0u);
  EXPECT_EQ(seen.count("User-Agent"), 0u);
}

TEST_F(HttpClientTest, RedirectsAreHandedBackUnlessAsked) {
  auto plain = client();
  auto reply = plain.send(get("/status/302?location=/echo"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status(), 302);
  EXPECT_EQ(reply->header("location"), "/echo");
  // Repeated names stay, in order and spelled as sent.
  std::vector<nb::HttpHeader> probes;
  for (const auto& h : reply->headers())
    if (h.name == "X-Probe" || h.name == "x-probe") probes.push_back(h);
  EXPECT_EQ(probes, (std::vector<nb::HttpHeader>{{"X-Probe", "first"}, {"x-probe", "second"}}));

  auto following = client({.max_redirects = 1});
  auto followed = following.send(get("/status/302?location=/echo"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status(), 200);
  auto too_many = following.send(get("/status/302?location=/status/302%3Flocation%3D/echo"));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().code, nb::kHttpTransportFailed);
}

TEST_F(HttpClientTest, CapIsCheckedOnDeclaredAndStreamedLengths) {
  auto c = client();
  struct Case {
    std::string path;
    std::uint64_t cap;
    std::optional<std::size_t> size;  // none: TOO_LARGE
  };
  const std::vector<Case> cases = {
      {"/bytes/65536", 65536, 65536}, {"/bytes/65537", 65536, std::nullopt},
      {"/chunked/65536", 65536, 65536}, {"/chunked/65537", 65536, std::nullopt},
      {"/bytes/0", 0, 0}, {"/chunked/1", 0, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto reply = c.send(get(k.path));
    ASSERT_TRUE(reply);
    auto body = nb::read_body_capped(*reply, policy(k.cap));
    if (k.size) {
      ASSERT_TRUE(body) << body.error().code;
      EXPECT_EQ(body->size(), *k.size);
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().code, "TOO_LARGE");
    }
  }
}

TEST_F(HttpClientTest, DeclaredLengthOverCapFailsWithoutReadingOrAskingGateAgain) {
  auto c = client();
  auto reply = c.send(get("/bytes/65537"));
  ASSERT_TRUE(reply);
  int gate_calls = 0;
  auto p = policy(65536);
  p.gate = [&] { return ++gate_calls, true; };
  auto body = nb::read_body_capped(*reply, p);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code, "TOO_LARGE");
  EXPECT_EQ(gate_calls, 1);
  // The body is still there, unread.
  auto piece = reply->read_some(8192, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(piece);
  EXPECT_FALSE(piece->empty());
}

TEST_F(HttpClientTest, PiecesNeverExceedTheAskedSize) {
  auto c = client();
  auto reply = c.send(get("/bytes/20000"));
  ASSERT_TRUE(reply);
  std::size_t total = 0;
  for (;;) {
    auto piece = reply->read_some(3000, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(piece);
    ASSERT_LE(piece->size(), 3000u);
    if (piece->empty()) break;
    total += piece->size();
  }
  EXPECT_EQ(total, 20000u);
}

TEST_F(HttpClientTest, GateSaysNoAtEachCheckpoint) {
  auto c = client();
  // Calls for a 1-byte body: before reading, before the read, after it, before the
  // final read, after the final empty read (the last one).
  for (int refuse_at : {1, 2, 3, 5}) {
    SCOPED_TRACE(refuse_at);
    auto reply = c.send(get("/bytes/1"));
    ASSERT_TRUE(reply);
    int calls = 0;
    auto p = policy(10);
    p.gate = [&] { return ++calls != refuse_at; };
    auto body = nb::read_body_capped(*reply, p);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().code, "CANCELLED");
    EXPECT_EQ(calls, refuse_at);
  }
  auto reply = c.send(get("/bytes/1"));
  ASSERT_TRUE(reply);
  int calls = 0;
  auto p = policy(10);
  p.gate = [&]() -> bool {
    if (++calls == 4) throw std::runtime_error("binding check failed");
    return true;
  };
  auto body = nb::read_body_capped(*reply, p);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code, "CANCELLED");
}

TEST_F(HttpClientTest, BudgetCountsFromItsStartAndExactBudgetPasses) {
  auto c = client();
  for (auto [advance, ok] : {std::pair{25000ms, true}, std::pair{25001ms, false}}) {
    auto reply = c.send(get("/chunked/3000"));
    ASSERT_TRUE(reply);
    nb::FakeMonotonicClock clock;
    auto p = policy(65536);
    p.clock = &clock;
    p.piece = 1000;
    int calls = 0;
    // Time moves while the reader works: the whole advance lands before the second piece.
    p.gate = [&] {
      if (++calls == 3) clock.advance(advance);
      return true;
    };
    auto body = nb::read_body_capped(*reply, p);
    EXPECT_EQ(body.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(body.error().code, "TRANSPORT");
    }
  }
}

TEST_F(HttpClientTest, StalledPeerEndsWithTimeouts) {
  auto c = client();
  auto r = get("/stall-headers");
  r.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto reply = c.send(r);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, nb::kHttpTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto stalled_body = c.send(get("/stall-body"));
  ASSERT_TRUE(stalled_body);
  auto p = policy(65536);
  p.budget = 300ms;
  auto body = nb::read_body_capped(*stalled_body, p);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code, "TRANSPORT");
}

TEST_F(HttpClientTest, KeepWaitingStopsAWait) {
  auto c = client();
  auto r = get("/stall-headers");
  int asked = 0;
  r.keep_waiting = [&] { return ++asked < 3; };
  auto reply = c.send(r);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, nb::kHttpStopped);
}

TEST_F(HttpClientTest, TrustComesOnlyFromTheGivenCaFile) {
  auto untrusting = nb::HttpClient::create({.ca_file = "/dev/null"});
  ASSERT_TRUE(untrusting);
  auto refused = untrusting->send(get("/echo"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, nb::kHttpConnectFailed);
  // The request's own CA file overrides the client's.
  auto r = get("/echo");
  r.ca_file = fake().ca_file();
  auto reply = untrusting->send(r);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status(), 200);
}

TEST_F(HttpClientTest, ConnectionRefusedAndBadRequestsFailBeforeAnyReply) {
  // A port that was just free: bind, read it back, close.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  auto c = client();
  nb::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/status";
  auto refused = c.send(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, nb::kHttpConnectFailed);

  fake().clear_log();
  for (auto header : {nb::HttpHeader{"X-Bad", "a\r\nInjected: 1"}, nb::HttpHeader{"X-Bad", "caf\x01"},
                      nb::HttpHeader{"Bad Name", "v"}, nb::HttpHeader{"", "v"}}) {
    auto bad = get("/echo");
    bad.headers = {header};
    auto sent = c.send(bad);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, nb::kHttpSetupFailed);
  }
  EXPECT_TRUE(fake().log().empty());
}

TEST_F(HttpClientTest, GivenSocketOpenerMakesEveryConnectionsSocket) {
  int opened = 0;
  auto c = client({.open_socket = [&opened] {
    ++opened;
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }});
  for (int i = 0; i < 2; ++i) {
    auto reply = c.send(get("/echo"));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status(), 200);
  }
  EXPECT_EQ(opened, 2);

  // An opener that has no socket to give fails the request before anything is sent.
  fake().clear_log();
  auto none = client({.open_socket = [] { return -1; }});
  auto refused = none.send(get("/echo"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, nb::kHttpConnectFailed);
  EXPECT_TRUE(fake().log().empty());
}

TEST_F(HttpClientTest, CookiesStayWithinTheirClient) {
  auto with = client({.cookies = true});
  auto without = client();
  for (auto* c : {&with, &without}) {
    auto set = c->send(get("/cookie/set?sid=abc"));
    ASSERT_TRUE(set);
    ASSERT_TRUE(nb::read_body_capped(*set, policy(100)));
  }
  auto echo = [&](const nb::HttpClient& c) {
    auto reply = c.send(get("/cookie/echo"));
    EXPECT_TRUE(reply);
    return *nb::read_body_capped(*reply, policy(100));
  };
  EXPECT_EQ(echo(with), "sid=abc");
  EXPECT_EQ(echo(without), "");
  EXPECT_EQ(echo(client({.cookies = true})), "");
}

}  // namespace
