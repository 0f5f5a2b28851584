#include "nivra-base/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

namespace nivra::base {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_header(const HttpHeader& h) {
  if (h.name.empty() || !std::ranges::all_of(h.name, is_token_char)) return false;
  return std::ranges::none_of(h.value, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The cookie store and TLS session cache a client's requests share; libcurl asks
// for a lock around each use, since requests may run on several threads.
struct HttpClient::Shared {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[data].unlock();
  }
  static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    const auto& opener = static_cast<Shared*>(self)->options.open_socket;
    if (purpose != CURLSOCKTYPE_IPCXN || address->family != AF_INET || address->socktype != SOCK_STREAM)
      return CURL_SOCKET_BAD;
    try {
      int fd = opener();
      return fd < 0 ? CURL_SOCKET_BAD : fd;
    } catch (...) {
      return CURL_SOCKET_BAD;
    }
  }
};

// One exchange driven through its own multi handle, so the caller decides when
// to wait and for how long. Body bytes are taken only while a read asks for them;
// otherwise the transfer is paused and libcurl keeps them.
struct HttpResponse::Transfer {
  std::shared_ptr<HttpClient::Shared> shared;  // keeps the cookie store alive
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  bool follow_redirects = false;

  int status = 0;
  std::vector<HttpHeader> headers;
  bool headers_done = false;
  bool want_body = false;
  bool paused = false;
  std::string pending;
  std::size_t pending_pos = 0;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Transfer() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new reply begins (an interim 1xx, or the next hop of a redirect).
      t->headers.clear();
      t->headers_done = false;
      auto space = line.find(' ');
      int code = 0;
      if (space != std::string_view::npos && line.size() >= space + 4)
        std::from_chars(line.data() + space + 1, line.data() + space + 4, code);
      t->status = code;
    } else if (trim_blanks(line).empty()) {
      bool interim = t->status >= 100 && t->status < 200;
      bool hop = t->follow_redirects && t->status >= 300 && t->status < 400 &&
                 std::ranges::any_of(t->headers, [](const HttpHeader& h) { return ascii_iequal(h.name, "location"); });
      if (!interim && !hop) t->headers_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.push_back(
          {std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->headers_done = true;
    if (!t->want_body || t->pending_pos < t->pending.size()) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending.assign(data, size * count);
    t->pending_pos = 0;
    return size * count;
  }

  Error failure() const {
    std::string_view code = kHttpTransportFailed;
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM:
        code = kHttpConnectFailed;
        break;
      case CURLE_OPERATION_TIMEDOUT:
        code = kHttpTimedOut;
        break;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
        code = kHttpSetupFailed;
        break;
      default:
        break;
    }
    std::string_view detail = error_text.data();
    return Error{std::string(code), fmt::format("{}{}{}", curl_easy_strerror(result),
                                                detail.empty() ? "" : ": ", detail)};
  }

  // Drives the exchange until `ready()` holds, the transfer ends, or the deadline
  // passes. Returns false on the deadline or when keep_waiting says stop.
  enum class Wait { ready, ended, deadline, stopped };
  template <class Ready>
  Wait drive(Ready ready, SteadyClock::time_point deadline, const std::function<bool()>& keep_waiting) {
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (ready()) return Wait::ready;
      if (done) return Wait::ended;
      auto now = SteadyClock::now();
      if (now >= deadline) return Wait::deadline;
      if (keep_waiting) {
        bool go_on = false;
        try {
          go_on = keep_waiting();
        } catch (...) {
        }
        if (!go_on) return Wait::stopped;
      }
      auto slice = std::min<SteadyClock::duration>(deadline - now, kWaitSlice);
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
      curl_multi_poll(multi, nullptr, 0, std::max(ms, 1), nullptr);
    }
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return transfer_->status; }
const std::vector<HttpHeader>& HttpResponse::headers() const { return transfer_->headers; }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : transfer_->headers)
    if (ascii_iequal(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::uint64_t> HttpResponse::declared_length() const {
  auto text = header("content-length");
  if (!text || text->empty() || !std::ranges::all_of(*text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

Result<std::string> HttpResponse::read_some(std::size_t max, SteadyClock::time_point deadline) {
  Transfer& t = *transfer_;
  auto take = [&]() -> std::string {
    std::size_t n = std::min(max, t.pending.size() - t.pending_pos);
    std::string piece = t.pending.substr(t.pending_pos, n);
    t.pending_pos += n;
    return piece;
  };
  if (t.pending_pos < t.pending.size()) return take();
  if (t.done) {
    if (t.result != CURLE_OK) return std::unexpected(t.failure());
    return std::string();
  }
  t.want_body = true;
  if (t.paused) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may hand over kept bytes at once
  }
  auto wait = t.drive([&] { return t.pending_pos < t.pending.size(); }, deadline, {});
  t.want_body = false;
  switch (wait) {
    case Transfer::Wait::ready:
      return take();
    case Transfer::Wait::ended:
      if (t.result != CURLE_OK) return std::unexpected(t.failure());
      return std::string();
    case Transfer::Wait::deadline:
    case Transfer::Wait::stopped:
      break;
  }
  return fail(std::string(kHttpTimedOut), "no body bytes before the read deadline");
}

HttpClient::HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  global_init_once();
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->share = curl_share_init();
  if (!shared->share) return fail(std::string(kHttpSetupFailed), "curl_share_init failed");
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (shared->options.cookies) curl_share_setopt(shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  return HttpClient(std::move(shared));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  auto started = SteadyClock::now();
  const HttpClientOptions& options = shared_->options;
  for (const auto& h : request.headers)
    if (!valid_header(h)) return fail(std::string(kHttpSetupFailed), fmt::format("header {} refused", h.name));
  if (request.method.empty() || !std::ranges::all_of(request.method, is_token_char))
    return fail(std::string(kHttpSetupFailed), "method refused");

  auto t = std::make_unique<HttpResponse::Transfer>();
  t->shared = shared_;
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return fail(std::string(kHttpSetupFailed), "curl handles unavailable");
  CURL* e = t->easy;

  for (const auto& h : request.headers) {
    // libcurl drops "Name:" lines; "Name;" sends the header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (request.connection_close) t->header_list = curl_slist_append(t->header_list, "Connection: close");
  // Never wait for "100 Continue" and never add a form content type of libcurl's own.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  if (request.body && std::ranges::none_of(request.headers, [](const HttpHeader& h) {
        return ascii_iequal(h.name, "content-type");
      }))
    t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  if (!t->header_list) return fail(std::string(kHttpSetupFailed), "header list allocation failed");

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text.data());
  curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  if (options.open_socket) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpClient::Shared::open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, shared_.get());
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (options.cookies) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  if (!options.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.max_redirects > 0) {
    t->follow_redirects = true;
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  const std::string& ca_file = request.ca_file.empty() ? options.ca_file : request.ca_file;
  if (!ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (request.connection_close) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && !request.body) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body || request.method == "POST") {
      t->request_body = request.body.value_or(std::string());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    }
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK)
    return fail(std::string(kHttpSetupFailed), "curl_multi_add_handle failed");
  auto deadline = started + request.timeout;
  auto wait = t->drive([&] { return t->headers_done; }, deadline, request.keep_waiting);
  switch (wait) {
    case HttpResponse::Transfer::Wait::ready:
      break;
    case HttpResponse::Transfer::Wait::ended:
      if (t->result != CURLE_OK) return std::unexpected(t->failure());
      if (t->status == 0) {
        long code = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
        t->status = static_cast<int>(code);
      }
      break;
    case HttpResponse::Transfer::Wait::deadline:
      return fail(std::string(kHttpTimedOut), "no reply headers before the request timeout");
    case HttpResponse::Transfer::Wait::stopped:
      return fail(std::string(kHttpStopped), "stopped while waiting for the reply");
  }
  return HttpResponse(std::move(t));
}

Result<std::string> read_body_capped(HttpResponse& response, const BodyReadPolicy& policy) {
  auto gate_passes = [&] {
    if (!policy.gate) return true;
    try {
      return policy.gate();
    } catch (...) {
      return false;
    }
  };
  const MonotonicClock& clock = policy.clock ? *policy.clock : system_monotonic_clock();
  if (!gate_passes()) return std::unexpected(policy.cancelled);
  if (auto declared = response.declared_length(); declared && *declared > policy.cap)
    return std::unexpected(policy.too_large);
  auto started = policy.started.value_or(clock.now());
  std::string body;
  for (;;) {
    if (!gate_passes()) return std::unexpected(policy.cancelled);
    auto elapsed = clock.now() - started;
    if (elapsed > policy.budget) return std::unexpected(policy.transport);
    std::uint64_t left = policy.cap - body.size();  // body.size() <= cap here
    std::uint64_t room = left == UINT64_MAX ? left : left + 1;
    auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(policy.piece, room));
    // Wait in slices and measure the budget on the policy's clock only, so a
    // stalled peer ends the read once the budget is spent.
    Result<std::string> piece;
    for (;;) {
      piece = response.read_some(std::max<std::size_t>(ask, 1), SteadyClock::now() + kWaitSlice);
      if (piece || piece.error().code != kHttpTimedOut) break;
      if (clock.now() - started > policy.budget) break;
    }
    if (!piece) return std::unexpected(policy.transport);
    if (!gate_passes()) return std::unexpected(policy.cancelled);
    if (piece->empty()) return body;
    body += *piece;
    if (body.size() > policy.cap) return std::unexpected(policy.too_large);
  }
}

}  // namespace nivra::base
