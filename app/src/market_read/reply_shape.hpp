#pragma once
// Shape summaries of parsed marketplace replies for the reply logs: which members
// a reply has and of which types, how many rows, which status words, but never a
// value it carries (ids, prices, names). Every list is capped, every walk is
// bounded, and every object written has its members in byte order of their names
// (nlohmann::json's std::map does that).
//
// Its key sanitiser differs from the collection failure record's on purpose:
// names stay only when they plainly are field names (see reply_log_key_sanitize).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace nivra::app {

// "null", "bool", "number", "string", "array" or "object".
std::string_view reply_type_name(const nlohmann::json& value);

// A member name as it is when it is 1 to 32 bytes of ASCII letters, digits and
// "_", not digits alone and with at most 2 digits; otherwise "?".
std::string reply_log_key_sanitize(std::string_view name);
// A status text as it is when it is 1 to 32 bytes of ASCII letters, digits, "-",
// ".", ":" and "_" with at most 2 digits; otherwise "?".
std::string reply_log_status_sanitize(std::string_view text);

// Adds "body" "json", "top" and the type-dependent members ("len", "first",
// "first_total", or "keys" and "keys_total" with nested "sub"/"first" lists under
// a shared budget of 200) to `record`. Returns the isValid descriptor of the reply
// (the write log uses it; the read log drops it).
nlohmann::json reply_shape_tree(nlohmann::json& record, const nlohmann::json& reply);

// The items summary ("item") of a reply object.
nlohmann::json read_reply_items_shape(const nlohmann::json& reply);
// The state fields of an object: {"p": path, "v": sanitised text}, sorted, at most 20.
nlohmann::json read_reply_field_walk(const nlohmann::json& object);
// The rows summary of an inventory list reply; `sold` adds the two sold tallies.
nlohmann::json read_reply_rows_shape(const nlohmann::json& reply, bool sold);
// The part summary of `parent`'s member `name` (the asks and bids of a transaction
// history); `parent` may be any value.
nlohmann::json read_reply_fields_shape(const nlohmann::json& parent, std::string_view name);

// The live and sold status words (exact, case-sensitive, untrimmed).
bool kream_bid_status_live(std::string_view text);
bool kream_bid_status_text(std::string_view text);

// The compact shape summary: type names in place of values, objects by shown name
// (1 to 64 bytes of letters, digits, "-", "." and "_", else "<key>"), arrays by
// their first element, cut at depth 8; `budget` is shared by the whole call and
// counted down one per value ("..." once it is spent).
nlohmann::json json_shape_summary(const nlohmann::json& value, unsigned depth, std::size_t& budget);

// The record of a shape action for a reply: none when the reply is not an object.
std::optional<nlohmann::json> read_reply_record_build(std::string_view action, const nlohmann::json& reply);

}  // namespace nivra::app
