// Dialogs on GTK 3: GtkFileChooserNative (portal-aware) and GtkMessageDialog,
// run on the main loop while the asking thread waits.
#include <gtk/gtk.h>

#include <future>

#include "platform/dialogs.hpp"
#include "platform/shell.hpp"

namespace nivra::app::platform {

namespace {

GtkWindow* active_parent() {
  // The program has one top-level window; the dialog is modal over it.
  GList* list = gtk_window_list_toplevels();
  GtkWindow* parent = nullptr;
  for (GList* it = list; it != nullptr; it = it->next)
    if (gtk_widget_get_realized(GTK_WIDGET(it->data))) parent = GTK_WINDOW(it->data);
  g_list_free(list);
  return parent;
}

std::optional<std::filesystem::path> run_chooser(GtkFileChooserAction action, const FileDialogOptions& options) {
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "저장" : "선택";
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.title.c_str(), active_parent(), action, accept, "취소");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  for (const auto& f : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the filter
  }
  if (!options.start_dir.empty()) gtk_file_chooser_set_current_folder(fc, options.start_dir.c_str());
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!options.suggested_name.empty()) gtk_file_chooser_set_current_name(fc, options.suggested_name.c_str());
  }
  std::optional<std::filesystem::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    gchar* name = gtk_file_chooser_get_filename(fc);
    if (name != nullptr) chosen = std::filesystem::path(name);
    g_free(name);
  }
  g_object_unref(chooser);
  return chosen;
}

bool run_message(MessageKind kind, const std::string& title, const std::string& text) {
  const GtkMessageType type = kind == MessageKind::warning  ? GTK_MESSAGE_WARNING
                              : kind == MessageKind::error  ? GTK_MESSAGE_ERROR
                              : kind == MessageKind::question ? GTK_MESSAGE_QUESTION
                                                              : GTK_MESSAGE_INFO;
  GtkWidget* dialog =
      gtk_message_dialog_new(active_parent(), GTK_DIALOG_MODAL, type,
                             kind == MessageKind::question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(Shell& shell) : shell_(shell) {}

  std::optional<std::filesystem::path> open_file(const FileDialogOptions& o) override {
    return on_main([o] { return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, o); });
  }
  std::optional<std::filesystem::path> save_file(const FileDialogOptions& o) override {
    return on_main([o] { return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, o); });
  }
  std::optional<std::filesystem::path> pick_folder(const FileDialogOptions& o) override {
    return on_main([o] { return run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, o); });
  }
  bool message(MessageKind kind, const std::string& title, const std::string& text) override {
    return on_main([=] { return run_message(kind, title, text); });
  }

 private:
  template <class F>
  auto on_main(F work) -> decltype(work()) {
    if (g_main_context_is_owner(g_main_context_default())) return work();  // already on the loop
    auto promise = std::make_shared<std::promise<decltype(work())>>();
    auto result = promise->get_future();
    shell_.post([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
    return result.get();
  }

  Shell& shell_;
};

}  // namespace

std::unique_ptr<Dialogs> gtk_dialogs_create(Shell& shell) { return std::make_unique<GtkDialogs>(shell); }

}  // namespace nivra::app::platform
