// The WebDriver command transport against a scripted driver on loopback: each
// case picks what the driver answers and checks the command's result, what the
// driver saw, and how often the gate was asked.
#include "browser/connection_chrome.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "browser/chrome_failure.hpp"
#include "browser/kream_trace.hpp"

namespace na = nivra::app;
namespace nb = nivra::base;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A driver whose answer to the next requests the test scripts.
class ScriptedDriver {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  ScriptedDriver() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(req.method + " " + req.path);
        bodies_.push_back(req.body);
        answer = answer_;
      }
      if (answer) answer(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the listener runs would be lost; wait (bounded) until it runs.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  ~ScriptedDriver() {
    release();
    server_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string last_body() {
    std::lock_guard lock(mutex_);
    return bodies_.empty() ? "" : bodies_.back();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    seen_.clear();
    bodies_.clear();
  }
  // Blocks the calling handler until release() (bounded, so a broken test ends).
  void stall() {
    std::unique_lock lock(mutex_);
    stall_cv_.wait_for(lock, 30s, [&] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    stall_cv_.notify_all();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stall_cv_;
  bool released_ = false;
  Answer answer_;
  std::vector<std::string> seen_, bodies_;
};

std::unique_ptr<na::ChromeSession> session_on(const ScriptedDriver& driver) {
  auto client = nb::HttpClient::create();
  EXPECT_TRUE(client);
  na::ChromeSessionParts parts{.driver_base_url = driver.base_url(), .driver_client = std::move(*client), .session_id = "s1"};
  return std::make_unique<na::ChromeSession>(std::move(parts));
}

std::optional<na::ChromeFailureKind> kind_of(const nb::Result<json>& r) {
  return r ? std::nullopt : na::chrome_failure_kind(r.error());
}

void reply_json(httplib::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  res.set_content(body, "application/json");
}

TEST(WebDriverCommand, RepliesAndFailuresAgainstAScriptedDriver) {
  ScriptedDriver driver;
  auto session = session_on(driver);
  // A body of exactly the cap: {"value":"aaa..."} padded to 65,536 bytes.
  std::string exact = R"({"value":")" + std::string(65536 - 12, 'a') + R"("})";
  ASSERT_EQ(exact.size(), 65536u);
  struct Case {
    std::string name;
    ScriptedDriver::Answer answer;
    std::optional<na::ChromeFailureKind> kind;  // none: success
    json value;
  };
  std::vector<Case> cases = {
      {"2xx value", [](auto&, auto& res) { reply_json(res, R"({"value":"https://kream.localhost/"})"); }, {},
       "https://kream.localhost/"},
      {"null value", [](auto&, auto& res) { reply_json(res, R"({"value":null})"); }, {}, nullptr},
      {"500", [](auto&, auto& res) { reply_json(res, R"({"value":{"error":"unknown error"}})", 500); },
       na::ChromeFailureKind::kDriverProtocol, {}},
      {"404 stale element", [](auto&, auto& res) { reply_json(res, R"({"value":{"error":"stale element reference"}})", 404); },
       na::ChromeFailureKind::kDriverProtocol, {}},
      {"value.error in a 200", [](auto&, auto& res) { reply_json(res, R"({"value":{"error":"no such window","message":"x"}})"); },
       na::ChromeFailureKind::kDriverProtocol, {}},
      {"no value member", [](auto&, auto& res) { reply_json(res, R"({"sessionId":"s1"})"); },
       na::ChromeFailureKind::kDriverProtocol, {}},
      {"not JSON", [](auto&, auto& res) { reply_json(res, "<html>oops</html>"); }, na::ChromeFailureKind::kDriverProtocol, {}},
      {"exactly 65,536 bytes", [exact](auto&, auto& res) { reply_json(res, exact); }, {}, std::string(65536 - 12, 'a')},
      {"65,537 bytes", [exact](auto&, auto& res) { reply_json(res, exact + " "); }, na::ChromeFailureKind::kBodyTooLarge, {}},
      {"65,537 bytes chunked",
       [exact](auto&, auto& res) {
         res.set_chunked_content_provider("application/json", [exact](std::size_t offset, httplib::DataSink& sink) {
           std::string all = exact + " ";
           if (offset >= all.size()) return sink.done(), true;
           return sink.write(all.data() + offset, std::min<std::size_t>(5000, all.size() - offset));
         });
       },
       na::ChromeFailureKind::kBodyTooLarge, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver.answer(c.answer);
    auto r = na::webdriver_session_command(*session, "GET", "/url", nullptr, {});
    EXPECT_EQ(kind_of(r), c.kind) << (r ? r->dump() : r.error().code + " " + r.error().message);
    if (r && !c.kind) {
      EXPECT_EQ(*r, c.value);
    }
  }
}

TEST(WebDriverCommand, GateIsAskedBeforeSendingAndAfterTheLastPiece) {
  ScriptedDriver driver;
  auto session = session_on(driver);
  driver.answer([](auto&, auto& res) { reply_json(res, R"({"value":"about:blank"})"); });

  // A gate that says no at once: nothing reaches the driver.
  auto refused = na::webdriver_session_command(*session, "GET", "/url", nullptr, [] { return false; });
  EXPECT_EQ(kind_of(refused), na::ChromeFailureKind::kCancelled);
  EXPECT_TRUE(driver.seen().empty());
  // A gate that throws counts as no.
  auto thrown = na::webdriver_session_command(*session, "GET", "/url", nullptr, []() -> bool { throw std::runtime_error("x"); });
  EXPECT_EQ(kind_of(thrown), na::ChromeFailureKind::kCancelled);
  EXPECT_TRUE(driver.seen().empty());

  // Count the questions of a whole successful command, then say no only at the
  // last one, which follows the final empty read.
  auto asked = std::make_shared<int>(0);
  auto ok = na::webdriver_session_command(*session, "GET", "/url", nullptr, [asked] { return ++*asked, true; });
  ASSERT_TRUE(ok);
  int total = *asked;
  EXPECT_GE(total, 5);  // before sending, after the reply, reader start, around each read
  for (int no_at : {total, 2}) {
    SCOPED_TRACE(no_at);
    auto n = std::make_shared<int>(0);
    auto late = na::webdriver_session_command(*session, "GET", "/url", nullptr, [n, no_at] { return ++*n != no_at; });
    EXPECT_EQ(kind_of(late), na::ChromeFailureKind::kCancelled);
    EXPECT_EQ(*n, no_at);
  }

  // A declared length over the cap fails before any piece is read: the gate is
  // asked before sending, after the reply and at the reader's start, no more.
  driver.answer([](auto&, auto& res) { reply_json(res, std::string(65537, ' ')); });
  auto big_asked = std::make_shared<int>(0);
  auto big = na::webdriver_session_command(*session, "GET", "/url", nullptr, [big_asked] { return ++*big_asked, true; });
  EXPECT_EQ(kind_of(big), na::ChromeFailureKind::kBodyTooLarge);
  EXPECT_EQ(*big_asked, 3);
}

TEST(WebDriverCommand, NavigationsAreToldOnceSentWhateverTheDriverAnswers) {
  ScriptedDriver driver;
  auto session = session_on(driver);
  auto told = std::make_shared<std::vector<std::string>>();
  na::webdriver_navigation_observer_set([told](std::string_view url) { told->emplace_back(url); });
  const json page{{"url", "https://kream.localhost/my"}};
  driver.answer([](auto&, auto& res) { reply_json(res, R"({"value":null})"); });
  EXPECT_TRUE(na::webdriver_session_command(*session, "POST", "/url", &page, {}));
  driver.answer([](auto&, auto& res) { reply_json(res, R"({"value":{"error":"timeout"}})", 500); });
  EXPECT_FALSE(na::webdriver_session_command(*session, "POST", "/url", &page, {}));
  // Not navigations: reading the address, another command; nor a request never sent.
  (void)na::webdriver_session_command(*session, "GET", "/url", nullptr, {});
  const json script{{"script", "return 1"}, {"args", json::array()}};
  (void)na::webdriver_session_command(*session, "POST", "/execute/sync", &script, {});
  EXPECT_FALSE(na::webdriver_session_command(*session, "POST", "/url", &page, [] { return false; }));
  na::webdriver_navigation_observer_set({});
  (void)na::webdriver_session_command(*session, "POST", "/url", &page, {});
  EXPECT_EQ(*told, (std::vector<std::string>{"https://kream.localhost/my", "https://kream.localhost/my"}));
}

TEST(WebDriverCommand, ClosedSessionIsRevokedWithoutARequest) {
  ScriptedDriver driver;
  auto session = session_on(driver);
  driver.answer([](auto&, auto& res) { reply_json(res, R"({"value":null})"); });
  na::chrome_session_close(*session);
  na::chrome_session_close(*session);  // idempotent
  EXPECT_TRUE(session->closed());
  EXPECT_FALSE(session->session_id());
  EXPECT_EQ(kind_of(na::webdriver_session_command(*session, "GET", "/url", nullptr, {})),
            na::ChromeFailureKind::kSessionRevoked);
  EXPECT_EQ(kind_of(na::webdriver_command(*session, "GET", "/session/s1/url", nullptr, {})),
            na::ChromeFailureKind::kSessionRevoked);
  // A session without a driver of its own sends no DELETE either.
  EXPECT_TRUE(driver.seen().empty());
}

TEST(WebDriverCommand, StalledScriptEndsAsDriverUnavailableAfterItsTimeout) {
  ScriptedDriver driver;
  auto session = session_on(driver);
  driver.answer([&driver](auto&, auto& res) {
    driver.stall();
    reply_json(res, R"({"value":1})");
  });
  json body{{"script", "return 1;"}, {"args", json::array()}};
  auto start = std::chrono::steady_clock::now();
  auto r = na::webdriver_session_command(*session, "POST", "/execute/sync", &body, {});
  auto took = std::chrono::steady_clock::now() - start;
  driver.release();
  EXPECT_EQ(kind_of(r), na::ChromeFailureKind::kDriverUnavailable);
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(driver.seen(), std::vector<std::string>{"POST /session/s1/execute/sync"});
  EXPECT_EQ(json::parse(driver.last_body()), body);
}

TEST(WebDriverCommand, TimeoutsByEndpoint) {
  std::optional<std::string> id = "abc";
  struct Case {
    std::string method, path;
    std::optional<std::string> id;
    int seconds;
  };
  std::string long_id(256, 'e');
  for (const auto& c : std::vector<Case>{
           {"POST", "/session", id, 20},
           {"POST", "/session", std::nullopt, 20},
           {"POST", "/session/abc/url", id, 20},
           {"GET", "/session/abc/url", id, 3},
           {"POST", "/session/abc/execute/sync", id, 10},
           {"POST", "/session/abc/execute/async", id, 3},
           {"POST", "/session/abc/element/f.1_a-B/click", id, 20},
           {"POST", "/session/abc/element/" + long_id + "/click", id, 20},
           {"POST", "/session/abc/element/" + long_id + "e/click", id, 3},
           {"POST", "/session/abc/element//click", id, 3},
           {"POST", "/session/abc/element/a b/click", id, 3},
           {"POST", "/session/abc/element/e1/value", id, 3},
           {"POST", "/session/other/url", id, 3},
           {"POST", "/session/abc/url", std::nullopt, 3},
           {"DELETE", "/session/abc", id, 3},
       }) {
    EXPECT_EQ(na::webdriver_command_timeout(c.method, c.path, c.id), std::chrono::seconds(c.seconds)) << c.method << " " << c.path;
  }
}

TEST(KreamTrace, OneLinePerCommandWithPathAndSubject) {
  EXPECT_EQ(na::webdriver_trace_path("/session/abc/url"), "/url");
  EXPECT_EQ(na::webdriver_trace_path("/session/abc/element/e1/click"), "/element/e1/click");
  EXPECT_EQ(na::webdriver_trace_path("/session"), "/");
  EXPECT_EQ(na::webdriver_trace_path("//session//abc//cookie"), "/cookie");
  json script{{"script", "return\tdocument.title;\n  // a comment that runs past forty characters"}};
  EXPECT_EQ(na::webdriver_trace_subject_of(&script), "return document.title;   // a comment th");
  json korean{{"script", std::string("한\u3000글") + std::string(50, 'x')}};
  EXPECT_EQ(na::webdriver_trace_subject_of(&korean), "한 글" + std::string(37, 'x'));
  json url{{"url", "https://kream.localhost/login?next=/"}};
  EXPECT_EQ(na::webdriver_trace_subject_of(&url), "https://kream.localhost/login?next=/");
  json value{{"text", "secret password"}};
  EXPECT_EQ(na::webdriver_trace_subject_of(&value), "");
  EXPECT_EQ(na::kream_trace_line(1700000000123, "page", "GET", "/api/users/me?request_key=k", "200"),
            "1700000000123 page GET /api/users/me 200\n");

  ScriptedDriver driver;
  auto session = session_on(driver);
  driver.answer([](auto&, auto& res) { reply_json(res, R"({"value":null})"); });
  auto dir = std::filesystem::temp_directory_path() / ("nivra-trace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "trace.txt";
  ::unsetenv("NIVRA_KREAM_TRACE_FILE");
  ASSERT_TRUE(na::webdriver_session_command(*session, "POST", "/url", &url, {}));
  EXPECT_FALSE(std::filesystem::exists(file));
  ::setenv("NIVRA_KREAM_TRACE_FILE", file.c_str(), 1);
  ASSERT_TRUE(na::webdriver_session_command(*session, "POST", "/url", &url, {}));
  json typed{{"text", "correct horse 1"}};
  ASSERT_TRUE(na::webdriver_session_command(*session, "POST", "/element/e1/value", &typed, {}));
  EXPECT_EQ(kind_of(na::webdriver_session_command(*session, "GET", "/url", nullptr, [] { return false; })),
            na::ChromeFailureKind::kCancelled);
  ::unsetenv("NIVRA_KREAM_TRACE_FILE");
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(std::regex_match(all, std::regex("[0-9]{13} wd POST /url https://kream\\.localhost/login\\?next=/\n"
                                               "[0-9]{13} wd POST /element/e1/value \n")))
      << all;
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::filesystem::remove_all(dir);
}

}  // namespace
