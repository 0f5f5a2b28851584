#pragma once
// A small HTTP/1.1 client over libcurl for the program's own requests: the local
// driver, the marketplace API, the vendor service, downloads. It hands back the
// raw status and headers as soon as they arrive and lets the caller pull the body
// piece by piece, so each caller applies its own byte cap, time budget and gate.
// Redirects are never followed unless a client asks; no proxy is ever used.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/clock.hpp"
#include "nivra-base/error.hpp"

namespace nivra::base {

// Codes of the transport's own failures. Callers map them to the codes their
// feature names; the messages are English diagnostics for logs, never shown.
inline constexpr std::string_view kHttpSetupFailed = "HTTP_SETUP";        // request refused before sending (bad header, bad URL, no handle)
inline constexpr std::string_view kHttpConnectFailed = "HTTP_CONNECT";    // no connection: refused, unresolved, TLS or certificate failure
inline constexpr std::string_view kHttpTimedOut = "HTTP_TIMEOUT";         // connect timeout, or no status and headers within the request timeout
inline constexpr std::string_view kHttpTransportFailed = "HTTP_TRANSPORT";  // the exchange broke after the connection was made
inline constexpr std::string_view kHttpStopped = "HTTP_STOPPED";          // the request's keep_waiting test said stop

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // A cookie store of this client's own, shared by its requests and kept in
  // memory only; off: no cookies are stored or sent.
  bool cookies = false;
  // Sent as User-Agent on every request; empty sends none.
  std::string user_agent;
  // 0: a redirect reply is handed back as it is. N > 0: follow up to N redirects,
  // to https addresses only; one more is kHttpTransportFailed.
  int max_redirects = 0;
  // PEM file of the certificate authorities to trust; empty: the system's store.
  std::string ca_file;
  // Optional; makes the socket of each IPv4 TCP connection instead of the
  // client, which then connects it as usual (a peer that only sockets made
  // elsewhere, such as in another network namespace, can reach). Returns a new
  // descriptor the client owns, or -1, which fails the request with
  // kHttpConnectFailed. Other address families fail the same way.
  std::function<int()> open_socket;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Names must be header tokens and values may hold no
  // control character but tab; anything else fails with kHttpSetupFailed.
  // A body is sent with the Content-Type the caller puts here (none by default).
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // From the start of sending until the status and headers have arrived. The body
  // has no deadline here: the reader sets its own.
  std::chrono::milliseconds timeout{15000};
  // Sends "Connection: close" and never reuses the connection.
  bool connection_close = false;
  // Overrides the client's CA file for this request (tests trust a made-up CA).
  std::string ca_file;
  // Optional; asked between waits of at most 100 ms while waiting for the reply.
  // false (or an exception) ends the request with kHttpStopped.
  std::function<bool()> keep_waiting;
};

// A reply whose status and headers have arrived; the body is pulled with
// read_some. Owns the transfer: dropping it closes a connection with unread body.
// Used by one thread at a time.
class HttpResponse {
 public:
  struct Transfer;
  explicit HttpResponse(std::unique_ptr<Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  // Headers of the final reply in the order received, names as sent by the server,
  // values without surrounding blanks.
  const std::vector<HttpHeader>& headers() const;
  // The first header of that name (ASCII case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // The Content-Length the reply declares, when it is a plain decimal that fits.
  std::optional<std::uint64_t> declared_length() const;

  // The next piece of the body, at most `max` bytes (max > 0); an empty string
  // means the body is complete. Waits no later than `deadline` (real time):
  // kHttpTimedOut then; kHttpTransportFailed when the exchange breaks.
  Result<std::string> read_some(std::size_t max, std::chrono::steady_clock::time_point deadline);

 private:
  std::unique_ptr<Transfer> transfer_;
};

// One client: options plus the cookie store its requests share. Safe to use from
// several threads at once; each request has its own transfer.
class HttpClient {
 public:
  // Fails with kHttpSetupFailed when libcurl cannot be set up.
  static Result<HttpClient> create(HttpClientOptions options = {});
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends the request and waits until the reply's status and headers are in.
  // Failures: kHttpSetupFailed (nothing sent), kHttpConnectFailed, kHttpTimedOut,
  // kHttpTransportFailed, kHttpStopped.
  Result<HttpResponse> send(const HttpRequest& request) const;

  struct Shared;  // the state its requests share; defined in the .cpp

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// How a caller takes a whole body into memory.
struct BodyReadPolicy {
  std::uint64_t cap = 0;        // most bytes accepted; cap + 1 fails
  std::size_t piece = 8192;     // largest piece asked for in one read
  std::chrono::milliseconds budget{25000};  // more than this since `started` fails
  // Start of the budget; none: when reading begins.
  std::optional<MonotonicClock::time_point> started;
  const MonotonicClock* clock = nullptr;  // none: the system's monotonic clock
  // Optional; asked before reading, before every read and after every read (the
  // final empty one included). false or an exception fails with `cancelled`.
  std::function<bool()> gate;
  Error too_large;   // declared length over the cap (nothing read), or body over it
  Error transport;   // read failure or budget spent
  Error cancelled;   // the gate said no
};

// Reads the rest of the body under the policy and returns all of it, or one of the
// policy's errors; on failure nothing read is returned. Steps: gate; declared
// length over the cap; then per piece: gate, budget, read at most
// min(piece, cap + 1 - read so far), gate, stop at the empty piece, cap check.
Result<std::string> read_body_capped(HttpResponse& response, const BodyReadPolicy& policy);

}  // namespace nivra::base
