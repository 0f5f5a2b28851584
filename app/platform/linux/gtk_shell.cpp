// The desktop shell on GTK 3 + WebKitGTK 4.1.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "nivra-base/json_escape.hpp"
#include "platform/shell.hpp"

namespace nivra::app::platform {

namespace {

constexpr const char* kHandlerName = "nivra";

// Runs `task` on the default main context (the GTK loop), from any thread.
void run_on_main(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string quote_or_empty(std::string_view text) {
  std::string q = base::json_quote(text);
  return q.empty() ? std::string("\"\"") : q;
}

// The envelope the bridge script unpacks: a reply value or an error value, each
// JSON text as the program produced it.
std::string reply_envelope(bool ok, const std::string& json) {
  const std::string value = json.empty() ? std::string("null") : json;
  return ok ? "{\"ok\":true,\"value\":" + value + "}" : "{\"ok\":false,\"error\":" + value + "}";
}

std::string bridge_failure(std::string_view code, std::string_view message) {
  return reply_envelope(false, "{\"code\":" + quote_or_empty(code) + ",\"message\":" + quote_or_empty(message) + "}");
}

// One page message waiting for its answer. Released on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  void answer(const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A GPU the web view could draw with shows as a DRM render node.
bool render_node_present() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

void default_open_external(const std::string& uri) {
  const char* opener = access("/usr/bin/open", X_OK) == 0 ? "/usr/bin/open" : "xdg-open";
  const gchar* argv[] = {opener, uri.c_str(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, nullptr, &error))
    g_clear_error(&error);
}

bool external_link(std::string_view uri) {
  return starts_with(uri, "https://") || starts_with(uri, "http://") || starts_with(uri, "mailto:");
}

// Places a finished download under its final name without replacing anything:
// "name.ext", then "name (1).ext", "name (2).ext", ...
// The finished temp file is renamed with RENAME_NOREPLACE, so an existing file is never touched.
std::filesystem::path publish_download(const std::filesystem::path& temp, const std::filesystem::path& dir,
                                       const std::string& suggested) {
  std::filesystem::path name = std::filesystem::path(suggested).filename();
  if (name.empty() || name == "." || name == "..") name = "download";
  const std::string stem = name.stem().string();
  const std::string ext = name.extension().string();
  for (int n = 0; n < 1000; ++n) {
    const auto target = dir / (n == 0 ? name.string() : stem + " (" + std::to_string(n) + ")" + ext);
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) break;
  }
  std::filesystem::remove(temp);
  return {};
}

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellOptions options) : options_(std::move(options)) {
    if (!options_.open_external) options_.open_external = default_open_external;
  }

  ~GtkShell() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (context_ != nullptr) g_object_unref(context_);
  }

  base::Status open() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", options_.data_dir.c_str(), "base-cache-directory", options_.cache_dir.c_str(),
        nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, options_.scheme.c_str(), &GtkShell::on_scheme_request, this,
                                           nullptr);
    g_signal_connect(context_, "download-started", G_CALLBACK(&GtkShell::on_download_started), this);

    // The view's own content manager is how a call is known to come from this view.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(&GtkShell::on_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr))
      return base::fail("SHELL_OPTIONS_INVALID", "script message handler cannot be registered");
    add_script(content, bridge_script(std::string("(m) => window.webkit.messageHandlers.") + kHandlerName +
                                      ".postMessage(m)",
                                  options_.market));
    for (const auto& script : options_.user_scripts) add_script(content, script);

    WebKitSettings* settings = webkit_settings_new();
    // Without a GPU, WebKit's accelerated compositing runs on a software GL that first
    // compiles shaders for every effect of the page, which holds the first paint for
    // seconds; drawing without it is quicker there and looks the same.
    if (!render_node_present())
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!options_.throttle_hidden_page_timers) {
      WebKitFeatureList* features = webkit_settings_get_all_features();
      for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (std::strcmp(webkit_feature_get_identifier(feature), "HiddenPageDOMTimerThrottling") == 0)
          webkit_settings_set_feature_enabled(settings, feature, FALSE);
      }
      webkit_feature_list_unref(features);
    }

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkShell::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    if (options_.min_width > 0 || options_.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = options_.min_width;
      hints.min_height = options_.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (options_.maximized) gtk_window_maximize(GTK_WINDOW(window_));
    if (!options_.visible) gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    apply_background();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
    gtk_widget_show(GTK_WIDGET(view_));
    // The page gets the keyboard from the start, so its first field can take the focus.
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    if (options_.visible) gtk_widget_show(window_);
    else gtk_widget_realize(window_);
    return {};
  }

  // The window and the view are painted in the page's own colour until the page has
  // drawn, so the start shows no white frame.
  void apply_background() {
    GdkRGBA colour{};
    if (options_.background.size() != 7 || options_.background[0] != '#' ||
        !gdk_rgba_parse(&colour, options_.background.c_str()))
      return;
    webkit_web_view_set_background_color(view_, &colour);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + options_.background + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
      gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  int run() override {
    webkit_web_view_load_uri(view_, options_.start_uri.c_str());
    if (!exit_requested_.load()) gtk_main();
    return exit_code_.load();
  }

  void exit(int code) override {
    bool expected = false;
    if (!exit_requested_.compare_exchange_strong(expected, true)) return;  // the first code wins
    exit_code_.store(code);
    run_on_main([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void post(std::function<void()> task) override { run_on_main(std::move(task)); }

  void emit(std::string_view event, std::string_view payload_json) override {
    evaluate("window.__NIVRA__ && window.__NIVRA__.dispatch(" + quote_or_empty(event) + "," +
             (payload_json.empty() ? std::string("null") : std::string(payload_json)) + ");");
  }

  void evaluate(std::string script) override {
    run_on_main([this, script = std::move(script)] {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  void present() override {
    run_on_main([this] {
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }

  void request_close() override {
    run_on_main([this] { gtk_window_close(GTK_WINDOW(window_)); });
  }

  std::string uri() const override {
    const gchar* u = webkit_web_view_get_uri(view_);
    return u != nullptr ? u : "";
  }

  bool visible() const override { return gtk_widget_is_visible(window_); }

  bool focused() const override {
    return gtk_window_is_active(GTK_WINDOW(window_)) && gtk_widget_has_focus(GTK_WIDGET(view_));
  }

  void snapshot(std::function<void(const base::Result<Snapshot>&)> done) override {
    auto* boxed = new std::function<void(const base::Result<Snapshot>&)>(std::move(done));
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(const base::Result<Snapshot>&)>> callback(
              static_cast<std::function<void(const base::Result<Snapshot>&)>*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (surface == nullptr) {
            std::string message = error != nullptr ? error->message : "snapshot failed";
            g_clear_error(&error);
            (*callback)(base::fail("SNAPSHOT_FAILED", message));
            return;
          }
          Snapshot shot;
          cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
          if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
            cairo_surface_destroy(image);
            image = cairo_surface_reference(surface);
          } else {
            // Copy whatever the surface is into plain pixels.
            double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
            cairo_t* probe = cairo_create(surface);
            cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
            cairo_destroy(probe);
            cairo_surface_destroy(image);
            image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(x2 - x1),
                                               static_cast<int>(y2 - y1));
            cairo_t* cr = cairo_create(image);
            cairo_set_source_surface(cr, surface, -x1, -y1);
            cairo_paint(cr);
            cairo_destroy(cr);
          }
          cairo_surface_flush(image);
          shot.width = cairo_image_surface_get_width(image);
          shot.height = cairo_image_surface_get_height(image);
          const int stride = cairo_image_surface_get_stride(image);
          const unsigned char* bytes = cairo_image_surface_get_data(image);
          shot.argb.reserve(static_cast<std::size_t>(shot.width) * shot.height);
          for (int y = 0; y < shot.height && bytes != nullptr; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(bytes + static_cast<std::ptrdiff_t>(y) * stride);
            shot.argb.insert(shot.argb.end(), row, row + shot.width);
          }
          cairo_surface_destroy(image);
          cairo_surface_destroy(surface);
          (*callback)(std::move(shot));
        },
        boxed);
  }

 private:
  static void add_script(WebKitUserContentManager* content, const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    WebResponse answer;
    if (!starts_with(uri, self->options_.origin + "/") || !self->options_.serve) {
      answer.status = 404;
      answer.content_type = "text/plain";
      answer.body = "not found";
    } else {
      const gchar* path = webkit_uri_scheme_request_get_path(request);
      answer = self->options_.serve(path != nullptr && path[0] != '\0' ? path : "/");
    }
    auto* body = new std::string(std::move(answer.body));
    GInputStream* stream = g_memory_input_stream_new_from_data(
        body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
    // The bytes live as long as the stream: free them with it.
    g_object_set_data_full(G_OBJECT(stream), "nivra-body", body,
                           [](gpointer data) { delete static_cast<std::string*>(data); });
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    auto text_member = [&](const char* name, std::string& out) {
      if (!jsc_value_is_object(message)) return false;
      JSCValue* member = jsc_value_object_get_property(message, name);
      const bool ok = jsc_value_is_string(member);
      if (ok) {
        gchar* s = jsc_value_to_string(member);
        out = s;
        g_free(s);
      }
      g_object_unref(member);
      return ok;
    };
    Call call;
    call.label = self->options_.label;
    if (!text_member("cmd", call.command) || !text_member("body", call.body)) {
      pending->answer(bridge_failure("BRIDGE_MESSAGE_INVALID", "malformed bridge message"));
      return TRUE;
    }
    if (!self->options_.invoke) {
      pending->answer(bridge_failure("BRIDGE_UNAVAILABLE", "no command handler"));
      return TRUE;
    }
    // The answer may come from any thread; it is handed to the page on the main
    // thread, and the pending reply is released there too.
    call.responder = Responder([pending](bool ok, std::string json) mutable {
      std::string envelope = reply_envelope(ok, json);
      run_on_main([pending = std::move(pending), envelope = std::move(envelope)]() mutable {
        pending->answer(envelope);
        pending.reset();
      });
    });
    self->options_.invoke(std::move(call));
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const std::string own = self->options_.origin + "/";
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string uri = raw != nullptr ? raw : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(uri, own)) {
          webkit_policy_decision_use(decision);
        } else if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with(uri, "blob:" + own)) {
          webkit_policy_decision_download(decision);  // the page's own object URLs are saved, never shown
        } else {
          webkit_policy_decision_ignore(decision);
          if (external_link(uri) && webkit_navigation_action_is_user_gesture(action)) self->options_.open_external(uri);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // Only the top frame shows a document; a subframe's document is refused.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        return FALSE;
      }
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (event != WEBKIT_LOAD_FINISHED || !self->options_.on_page_loaded) return;
    const gchar* u = webkit_web_view_get_uri(view);
    self->options_.on_page_loaded(u != nullptr ? u : "");
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    if (self->options_.on_close_requested) self->options_.on_close_requested();
    else self->exit(0);
    return TRUE;  // the window stays until the program exits
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    g_signal_connect(download, "decide-destination", G_CALLBACK(&GtkShell::on_decide_destination), self);
    g_signal_connect(download, "finished", G_CALLBACK(&GtkShell::on_download_finished), self);
    g_signal_connect(download, "failed", G_CALLBACK(&GtkShell::on_download_failed), self);
  }

  static gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const auto& dir = self->options_.download_dir;
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    if (dir.empty() || ec) {
      webkit_download_cancel(download);
      return TRUE;
    }
    // WebKit writes into a fresh temporary name; the finished file is then moved to
    // its own name without replacing anything.
    std::string temp = (dir / ".nivra-download-XXXXXX").string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
      webkit_download_cancel(download);
      return TRUE;
    }
    close(fd);
    g_object_set_data_full(G_OBJECT(download), "nivra-temp", g_strdup(temp.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(download), "nivra-name", g_strdup(suggested != nullptr ? suggested : ""), g_free);
    gchar* uri = g_filename_to_uri(temp.c_str(), nullptr, nullptr);
    webkit_download_set_allow_overwrite(download, TRUE);  // only our own empty temporary file
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
  }

  static void on_download_finished(WebKitDownload* download, gpointer self_ptr) {
    auto* self = static_cast<GtkShell*>(self_ptr);
    const auto* temp = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "nivra-temp"));
    const auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "nivra-name"));
    if (temp == nullptr || g_object_get_data(G_OBJECT(download), "nivra-failed") != nullptr) return;
    publish_download(temp, self->options_.download_dir, name != nullptr ? name : "");
  }

  static void on_download_failed(WebKitDownload* download, GError*, gpointer) {
    g_object_set_data(G_OBJECT(download), "nivra-failed", GINT_TO_POINTER(1));
    const auto* temp = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "nivra-temp"));
    if (temp != nullptr) unlink(temp);
  }

  ShellOptions options_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::atomic<bool> exit_requested_{false};
  std::atomic<int> exit_code_{0};
};

std::atomic<bool> g_shell_opened{false};

}  // namespace

base::Result<std::unique_ptr<Shell>> shell_open(ShellOptions options) {
  if (!options.data_dir.is_absolute() || !options.cache_dir.is_absolute() ||
      !starts_with(options.start_uri, options.origin + "/") ||
      !starts_with(options.origin, options.scheme + "://"))
    return base::fail("SHELL_OPTIONS_INVALID", "shell options are not usable");
  if (g_shell_opened.exchange(true)) return base::fail("SHELL_OPTIONS_INVALID", "a shell is already open");
  if (!gtk_init_check(nullptr, nullptr)) {
    g_shell_opened = false;
    return base::fail("DISPLAY_UNAVAILABLE", "no display to open the window on");
  }
  auto shell = std::make_unique<GtkShell>(std::move(options));
  if (auto opened = shell->open(); !opened) return std::unexpected(opened.error());
  return shell;
}

}  // namespace nivra::app::platform
