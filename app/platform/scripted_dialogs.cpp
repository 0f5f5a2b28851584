#include "platform/dialogs.hpp"

namespace nivra::app::platform {

void ScriptedDialogs::push_answer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<DialogRequest> ScriptedDialogs::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<std::filesystem::path> ScriptedDialogs::next(DialogRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
  if (answers_.empty()) return std::nullopt;
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

std::optional<std::filesystem::path> ScriptedDialogs::open_file(const FileDialogOptions& options) {
  return next({DialogRequest::Kind::open_file, options, MessageKind::info, {}, {}});
}

std::optional<std::filesystem::path> ScriptedDialogs::save_file(const FileDialogOptions& options) {
  return next({DialogRequest::Kind::save_file, options, MessageKind::info, {}, {}});
}

std::optional<std::filesystem::path> ScriptedDialogs::pick_folder(const FileDialogOptions& options) {
  return next({DialogRequest::Kind::pick_folder, options, MessageKind::info, {}, {}});
}

bool ScriptedDialogs::message(MessageKind kind, const std::string& title, const std::string& text) {
  return next({DialogRequest::Kind::message, {}, kind, title, text}).has_value();
}

}  // namespace nivra::app::platform
