#include "collection/bracketed_read_port.hpp"

#include "browser/chrome_failure.hpp"

namespace nivra::app {

base::Status BracketedReadPort::failed(const ReadFailure& failure) {
  const std::string_view code = chrome_failure_code(failure.code);
  last_failure_ = ReadFailureFacts{std::string(read_stage_text(failure.stage)), std::string(code),
                                   std::string(read_class_text(failure.read_class)), failure.status};
  if (judge_) return collection_fail(judge_(failure));
  if (failure.code == ChromeFailureKind::kCancelled) return collection_fail(collection_code::kCancelled);
  return collection_fail(code);
}

base::Result<market::KreamListPage> BracketedReadPort::list(std::uint8_t category,
                                                            const std::optional<std::string>& cursor) {
  auto c = market::market_category_from_value(category);
  if (!c) return collection_fail(collection_code::kInternal);
  std::optional<std::string_view> view;
  if (cursor) view = *cursor;
  auto page = kream_read_engine_list(read_, identity_, counts_, *c, view, CredentialMode::kCollection);
  if (!page) return std::unexpected(failed(page.error()).error());
  return std::move(*page);
}

base::Result<DetailReply> BracketedReadPort::detail(std::string_view row_id) {
  auto reply = kream_read_engine_detail(read_, identity_, counts_, row_id, CredentialMode::kCollection);
  if (!reply) return std::unexpected(failed(reply.error()).error());
  return DetailReply{std::move(reply->ask_id), std::move(reply->body)};
}

}  // namespace nivra::app
