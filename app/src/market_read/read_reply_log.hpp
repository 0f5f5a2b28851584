#pragma once
// The read reply log "kream-read-replies-v1.json" beside the market store: what
// the marketplace's read replies look like, and how reads fail, without any value
// a reply carries. Each record is one reply shape; a shape already recorded (by
// this process, or in the file) is not written again. At most 20 records, newest
// first, 4 per shape action and 2 per failure action, and at most 65,536 bytes;
// every object in the file has its members in byte order of their names.
//
// Logging never changes a read's outcome: the loggers return nothing and drop
// every error. While no location is set (the set-up sets it once), they do
// nothing at all.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nivra-base/clock.hpp"
#include "nivra-base/error.hpp"

namespace nivra::app {

inline constexpr std::string_view kReadReplyLogName = "kream-read-replies-v1.json";
inline constexpr std::size_t kReplyLogFileMost = 65'536;
inline constexpr std::size_t kReplyLogReadMost = 131'072;
inline constexpr std::size_t kReplyLogBodyMost = 1'048'576;
inline constexpr std::size_t kReplyLogRecordsMost = 20;
inline constexpr std::size_t kReplyLogMemoMost = 16;

// The read kind of a request path: "me", "detail", "list", "quote" or "other".
std::string_view read_kind_class(std::string_view path);
// The shape action a successful reply of this path is logged under, or none.
std::optional<std::string_view> read_reply_shape_action(std::string_view path);
// The record's fingerprint: 16 lowercase hex digits of SHA-256 over its sorted
// compact form, counts written as "0", "1" or "n" so row counts do not matter.
std::string read_reply_fingerprint(const nlohmann::json& record);

enum class ReplyLogOutcome : std::uint8_t { kWritten, kKnownShape };

// One reply log: its location, the fingerprint memo and the file lock. The
// process has one (read_reply_log()); tests make their own.
class ReadReplyLog {
 public:
  explicit ReadReplyLog(const base::WallClock& clock = base::system_wall_clock()) : clock_(&clock) {}

  // The market store's path; the log is its sibling. The first setting stays.
  void set_location(const std::filesystem::path& market_store);
  std::optional<std::filesystem::path> file() const;

  // A successful read's reply (raw body) under its path's shape action.
  void log_shape(std::string_view path, std::string_view body);
  // The parsed identity reply under "users_me".
  void log_me(const nlohmann::json& reply);
  // A failed read: the path, the failure text ("unparsable" or a status class),
  // the status and the body as far as it was captured (none: not captured).
  void log_failure(std::string_view path, std::string_view http, std::uint16_t status,
                   std::optional<std::string_view> body);

  // Merges one record into the file at `at` (epoch seconds): written, a known
  // shape, or an error (the record alone is over the file limit, or the file
  // write failed; the file is then unchanged).
  base::Result<ReplyLogOutcome> append(nlohmann::json record, std::uint64_t at);

 private:
  const base::WallClock* clock_;
  mutable std::mutex location_mutex_;
  std::optional<std::filesystem::path> file_;
  std::mutex memo_mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> memo_;
  std::mutex file_mutex_;
};

// The process's read reply log.
ReadReplyLog& read_reply_log();

// Replaces a reply log file: writes `bytes` to the sibling `temp_name` (created or
// truncated), flushes it, renames it over `target`; on failure the temporary file
// is removed and the target is unchanged.
base::Status reply_log_file_write(const std::filesystem::path& target, std::string_view bytes);

}  // namespace nivra::app
