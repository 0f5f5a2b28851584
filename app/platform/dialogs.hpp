#pragma once
// Native dialogs the commands ask the user through: pick a file to open, a name to
// save under, a folder, or answer a message. Tests replace them with ScriptedDialogs.
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace nivra::app::platform {

class Shell;

struct FileFilter {
  std::string name;                   // shown to the user, e.g. "엑셀 파일"
  std::vector<std::string> patterns;  // e.g. "*.xlsx"
};

struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  std::filesystem::path start_dir;  // empty: the dialog's own choice
  std::string suggested_name;       // save dialogs only
};

enum class MessageKind { info, warning, error, question };

struct DialogRequest {
  enum class Kind { open_file, save_file, pick_folder, message } kind;
  FileDialogOptions file;  // for the three file dialogs
  MessageKind message_kind = MessageKind::info;
  std::string title, text;  // for messages
};

// Every call blocks until the user answers. Call from a worker thread while the
// shell's loop runs (the dialog is run there, modal over the window); a call on the
// main thread runs the dialog in place. Nothing
// chosen (cancel, close) is std::nullopt / false. A save dialog asks before a
// chosen existing file is named, but the caller still never overwrites.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::filesystem::path> open_file(const FileDialogOptions& options) = 0;
  virtual std::optional<std::filesystem::path> save_file(const FileDialogOptions& options) = 0;
  virtual std::optional<std::filesystem::path> pick_folder(const FileDialogOptions& options) = 0;
  // True when the user chose OK (or Yes for a question).
  virtual bool message(MessageKind kind, const std::string& title, const std::string& text) = 0;
};

// GtkFileChooserNative / GtkMessageDialog over the shell's window. `shell` must
// outlive the dialogs.
std::unique_ptr<Dialogs> gtk_dialogs_create(Shell& shell);

// Answers from a script, for tests: each call takes the next queued answer (a path,
// or nothing for a cancel; for messages, a path's presence means OK) and records
// the request. With the queue empty every dialog is cancelled.
class ScriptedDialogs final : public Dialogs {
 public:
  void push_answer(std::optional<std::filesystem::path> answer);
  std::vector<DialogRequest> requests() const;

  std::optional<std::filesystem::path> open_file(const FileDialogOptions& options) override;
  std::optional<std::filesystem::path> save_file(const FileDialogOptions& options) override;
  std::optional<std::filesystem::path> pick_folder(const FileDialogOptions& options) override;
  bool message(MessageKind kind, const std::string& title, const std::string& text) override;

 private:
  std::optional<std::filesystem::path> next(DialogRequest request);
  mutable std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::vector<DialogRequest> requests_;
};

}  // namespace nivra::app::platform
