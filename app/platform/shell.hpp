#pragma once
// The desktop shell: one window holding one web view that shows the program's own
// pages. The rest of the program talks to this interface only; the GTK/WebKitGTK
// implementation lives in platform/linux/.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command/call.hpp"
#include "nivra-base/error.hpp"
#include "platform/web_response.hpp"

namespace nivra::app::platform {

// Every call of the page reaches the program as the command road's Call record
// (call.hpp): the command name, the label of the web view it came from, and the
// argument record the page passed as JSON text (`{"payload": ...}` for the
// program's own commands; "{}" when it passed none). Its responder answers
// exactly once, from any thread: a reply is the JSON value the page's promise
// resolves with, a rejection the JSON error value it rejects with, unchanged
// (an object {code, message}, or a JSON string for the road's argument errors).
// The handler runs on the main thread and may keep the call to answer later.
using InvokeHandler = std::function<void(Call call)>;

// The marketplace hosts the page checks product and image addresses against
// (authority form: a host, and a port in tests), as the origin table names them.
struct MarketHosts {
  std::string web_host;
  std::string image_host;
};

struct ShellOptions {
  // The window.
  std::string label = "main";
  std::string title;
  int width = 800;  // size when not maximized
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool maximized = false;
  bool visible = true;  // false: created and loaded but never shown
  // What the window and the view show before the page's first paint ("#rrggbb"; empty:
  // the toolkit's default, white).
  std::string background;

  // The program's own origin, served by `serve` (called on the main thread with the
  // URL path). The view stays on this origin; start_uri must be on it.
  std::string scheme = "nivra";
  std::string origin = "nivra://app";
  std::string start_uri = "nivra://app/index.html";
  std::function<WebResponse(std::string_view path)> serve;

  InvokeHandler invoke;
  // Scripts run at document start in the top frame only, in this order, after the
  // shell's own bridge script.
  std::vector<std::string> user_scripts;
  // Handed to the page as window.__NIVRA__.market.
  MarketHosts market;

  // The web view's profile (storage, caches). Must be absolute.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // Hidden self-check windows need timers at full speed.
  bool throttle_hidden_page_timers = true;

  // A close of the window (its close button, or request_close) is held and this is
  // called on the main thread; the program decides when to exit. Without it a close
  // exits with code 0.
  std::function<void()> on_close_requested;
  // Called on the main thread each time a page finished loading, with its address.
  std::function<void(const std::string& uri)> on_page_loaded;
  // Opens an http(s) or mailto link the page tried to leave to; defaults to
  // /usr/bin/open, else xdg-open.
  std::function<void(const std::string& uri)> open_external;
  // Where the page's downloads land. A download never replaces a file there: the
  // name gets " (n)" before its extension until it is new.
  std::filesystem::path download_dir;
};

// The visible part of the view, as 32-bit ARGB pixels, row after row.
struct Snapshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop on the calling (main) thread until exit() and returns the
  // code given to exit(). The start page is loaded when run() begins.
  virtual int run() = 0;

  // These may be called from any thread; the work happens on the main thread.
  virtual void exit(int code) = 0;
  virtual void post(std::function<void()> task) = 0;
  // Delivers `event` with its JSON payload to the page's listeners.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  virtual void evaluate(std::string script) = 0;
  // Shows the window if hidden and brings it to the front.
  virtual void present() = 0;
  // Closes the window as its close button does (held when on_close_requested is set).
  virtual void request_close() = 0;

  // Main thread only.
  virtual std::string uri() const = 0;
  virtual bool visible() const = 0;
  virtual bool focused() const = 0;
  // Takes a picture of the view's visible part; `done` runs on the main thread.
  virtual void snapshot(std::function<void(const base::Result<Snapshot>&)> done) = 0;
};

// Opens the window and its view (shown unless options.visible is false). Call on
// the thread that will run the loop. Fails with "DISPLAY_UNAVAILABLE" when no
// display can be opened, "SHELL_OPTIONS_INVALID" on unusable options. Only one
// shell per process.
base::Result<std::unique_ptr<Shell>> shell_open(ShellOptions options);

// The page-side bridge the shell injects before any page script: a frozen
// window.__NIVRA__ with native (true), invoke(name, args) returning a promise of
// the reply or a rejection with the native error value as sent (the bridge's own
// failures are plain {code, message} objects), listen(event, handler) returning
// its unlisten function, and dispatch(event, payload) through which the shell
// delivers events, and market {webHost, imageHost} (`market`, frozen). `post` is the JavaScript expression of a function that sends
// one message {cmd, body} (body: the JSON text of args) and returns a promise of
// the reply envelope text, {"ok":true,"value":V} or {"ok":false,"error":E};
// transports other than the window (a test host) pass theirs.
std::string bridge_script(std::string_view post, const MarketHosts& market = {});

}  // namespace nivra::app::platform
