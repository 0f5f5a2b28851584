#include "market_read/read_reply_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "market_read/reply_shape.hpp"
#include "nivra-base/fs_atomic.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/sha256.hpp"

namespace nivra::app {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string_view path_part(std::string_view path) { return path.substr(0, path.find('?')); }

bool digits_only(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

bool query_has(std::string_view path, std::string_view item) {
  const auto q = path.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = path.substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    if (query.substr(0, amp) == item) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

bool is_count_name(std::string_view name) {
  for (std::string_view n : {"len", "keys_total", "rows_total", "first_total", "actions_len", "th_keys_total",
                             "sub_total", "parameter_total", "with_id", "with_oid", "with_ask_id", "with_ask_label",
                             "id_equals_label", "with_display_text", "display_live_word", "display_sold_word",
                             "status_sold"})
    if (name == n) return true;
  return false;
}

json fingerprint_form(const json& value) {
  if (value.is_array()) {
    json out = json::array();
    for (const json& element : value) out.push_back(fingerprint_form(element));
    return out;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (is_count_name(it.key()) && it->is_number()) {
      const bool zero = (it->is_number_unsigned() && it->get<std::uint64_t>() == 0) ||
                        (it->is_number_integer() && it->get<std::int64_t>() == 0);
      const bool one = (it->is_number_unsigned() && it->get<std::uint64_t>() == 1) ||
                       (it->is_number_integer() && it->get<std::int64_t>() == 1);
      out[it.key()] = zero ? "0" : one ? "1" : "n";
    } else {
      out[it.key()] = fingerprint_form(*it);
    }
  }
  return out;
}

std::optional<json> parse_reply(std::string_view body) {
  auto parsed = base::json_tree_parse(body, base::DuplicateKeys::kLastWins);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The stored records of the file, or none when it cannot be used as it is.
json load_records(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kReplyLogReadMost)
    return json::array();
  auto read = base::read_file_stable(file, kReplyLogReadMost);
  if (!read || read->state != base::StableReadState::read) return json::array();
  auto parsed = parse_reply(read->bytes);
  if (!parsed || !parsed->is_object()) return json::array();
  auto records = parsed->find("records");
  if (records == parsed->end() || !records->is_array()) return json::array();
  return *records;
}

std::string_view text_member(const json& record, const char* name) {
  if (!record.is_object()) return {};
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

std::string_view read_kind_class(std::string_view full_path) {
  const std::string_view path = path_part(full_path);
  if (path == "/api/users/me") return "me";
  if (path.size() < 12) return "other";
  if (path.starts_with("/api/m/asks/") && digits_only(path.substr(12))) return "detail";
  if (path.starts_with("/api/o/asks/")) return "list";
  if (path.size() < 28) return "other";
  if (path.starts_with("/api/seller/inventory/items/")) return "list";
  if (path.starts_with("/api/") && path.ends_with("/transaction-history-summary")) return "quote";
  return "other";
}

std::optional<std::string_view> read_reply_shape_action(std::string_view full_path) {
  const std::string_view path = path_part(full_path);
  if (path == "/api/users/me") return "users_me";
  if (path.starts_with("/api/m/asks/") && digits_only(path.substr(12))) return "ask_detail";
  if (path.starts_with("/api/") && path.size() >= 28 && path.ends_with("/transaction-history-summary"))
    return "transaction_history_summary";
  if (path == "/api/o/asks/" && query_has(full_path, "tab=bidding")) return "my_asks_list";
  if (path == "/api/seller/inventory/items/in_stock") {
    if (query_has(full_path, "status=live") || query_has(full_path, "status=all")) return "inventory_in_stock_list";
    if (query_has(full_path, "status=sold")) return "inventory_sold_list";
  }
  return std::nullopt;
}

std::string read_reply_fingerprint(const json& record) {
  const std::string text = base::json_tree_compact(fingerprint_form(record));
  return base::sha256_hex(text).substr(0, 16);
}

void ReadReplyLog::set_location(const fs::path& market_store) {
  std::lock_guard lock(location_mutex_);
  if (!file_) file_ = market_store.parent_path() / std::string(kReadReplyLogName);
}

std::optional<fs::path> ReadReplyLog::file() const {
  std::lock_guard lock(location_mutex_);
  return file_;
}

void ReadReplyLog::log_shape(std::string_view path, std::string_view body) {
  const auto action = read_reply_shape_action(path);
  if (!action || body.size() > kReplyLogBodyMost || !file()) return;
  const auto reply = parse_reply(body);
  if (!reply) return;
  auto record = read_reply_record_build(*action, *reply);
  if (!record) return;
  (void)append(std::move(*record), static_cast<std::uint64_t>(base::epoch_seconds_saturating(*clock_)));
}

void ReadReplyLog::log_me(const json& reply) {
  if (!file()) return;
  auto record = read_reply_record_build("users_me", reply);
  if (!record) return;
  (void)append(std::move(*record), static_cast<std::uint64_t>(base::epoch_seconds_saturating(*clock_)));
}

void ReadReplyLog::log_failure(std::string_view path, std::string_view http, std::uint16_t status,
                               std::optional<std::string_view> body) {
  const std::string_view kind = read_kind_class(path);
  if (!file()) return;
  json record{{"action", "read_failure_" + std::string(kind)}, {"request", kind}, {"http", http}, {"status", status}};
  if (!body) {
    record["body"] = "none";
  } else if (body->empty()) {
    record["body"] = "empty";
  } else if (body->size() > kReplyLogBodyMost) {
    record["body"] = "too_large";
  } else if (auto reply = parse_reply(*body); !reply) {
    record["body"] = "not_json";
  } else {
    reply_shape_tree(record, *reply);
    if (kind == "list" && reply->is_object()) record["item"] = read_reply_items_shape(*reply);
  }
  (void)append(std::move(record), static_cast<std::uint64_t>(base::epoch_seconds_saturating(*clock_)));
}

base::Result<ReplyLogOutcome> ReadReplyLog::append(json record, std::uint64_t at) {
  const auto target = file();
  if (!target) return ReplyLogOutcome::kKnownShape;
  std::string action(text_member(record, "action"));
  if (!record.is_object() || !record.contains("action") || !record["action"].is_string()) action = "?";
  const std::string fp = read_reply_fingerprint(record);
  {
    std::lock_guard lock(memo_mutex_);
    auto& seen = memo_[{target->string(), action}];
    if (std::find(seen.begin(), seen.end(), fp) != seen.end()) return ReplyLogOutcome::kKnownShape;
    seen.push_back(fp);
    if (seen.size() > kReplyLogMemoMost) seen.erase(seen.begin());
  }
  std::lock_guard lock(file_mutex_);
  json records = load_records(*target);
  for (const json& stored : records)
    if (text_member(stored, "action") == action && text_member(stored, "fp") == fp) return ReplyLogOutcome::kKnownShape;
  record["at"] = at;
  record["fp"] = fp;
  records.insert(records.begin(), std::move(record));
  const std::size_t keep = action.starts_with("read_failure_") ? 2 : 4;
  std::size_t same = 0;
  for (auto it = records.begin(); it != records.end();) {
    if (text_member(*it, "action") == action && ++same > keep) it = records.erase(it);
    else ++it;
  }
  if (records.size() > kReplyLogRecordsMost) records.erase(records.begin() + kReplyLogRecordsMost, records.end());
  for (;;) {
    const std::string text = base::json_tree_compact(json{{"records", records}, {"version", 1}});
    if (text.empty()) return std::unexpected(base::Error{"INVALID_DATA", "the reply log cannot be written"});
    if (text.size() <= kReplyLogFileMost) {
      auto written = reply_log_file_write(*target, text);
      if (!written) return std::unexpected(written.error());
      return ReplyLogOutcome::kWritten;
    }
    if (records.size() < 2)
      return std::unexpected(base::Error{"INVALID_DATA", "one record is larger than the file limit"});
    records.erase(records.end() - 1);
  }
}

ReadReplyLog& read_reply_log() {
  static ReadReplyLog log;
  return log;
}

base::Status reply_log_file_write(const fs::path& target, std::string_view bytes) {
  auto replaced = base::atomic_replace(target, bytes);
  if (!replaced) return std::unexpected(base::Error{"STORAGE_ERROR", base::fs_error_text(replaced.error())});
  return {};
}

}  // namespace nivra::app
