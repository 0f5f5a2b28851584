#pragma once
// One marketplace row (a list row or a detail reply body): its status reading and its
// identity — the ask id and its aliases, references, product, model code, option, ask
// creation time, listed ask and shipping deadline — read through the field layer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-market/kream_fields.hpp"
#include "nivra-market/kream_read.hpp"

namespace nivra::market {

// The marketplace hosts the readers compare texts with. The web host names the
// marketplace's own links ("https://<web host>/my/selling/..."); the image origin is
// "https://" and the image host, without a final "/". Set once at start-up; the
// defaults are the production hosts.
struct KreamHosts {
  std::string web_host = "kream.co.kr";
  std::string image_origin = "https://kream-phinf.pstatic.net";
};
void kream_hosts_set(KreamHosts hosts);
KreamHosts kream_hosts();

// ---- status ----

struct KreamStatusReading {
  std::optional<std::string> status;  // one of the seventeen canonical words
  std::optional<std::string> text;    // the text the reading was taken from
  bool from_label = false;            // the text came from the row's label
  friend bool operator==(const KreamStatusReading&, const KreamStatusReading&) = default;
};

// The canonical word of a status text in a category, or none.
std::optional<std::string> kream_status_word(std::string_view text, MarketCategory category);
// A string's trimmed text; for any other value a NUL character and its description.
std::string kream_status_text(const Json& value);
Normalized<KreamStatusReading> kream_status_read(const Json& row, MarketCategory category);

// ---- identity ----

struct KreamRowIdentity {
  std::vector<Reference> references;
  std::optional<std::string> ask_id;
  std::optional<std::string> oid;
  std::optional<std::string> receipt_number;
  std::optional<std::string> storage_id;
  std::optional<std::string> inventory_id;
  std::optional<std::string> product_id;
  std::optional<std::string> model_code;
  std::optional<std::string> option;
  std::optional<KreamStatusReading> status;
  std::optional<Cycle> ask_created_at;
  std::optional<std::string> listed_ask;
  std::optional<std::string> ship_deadline;
  bool status_member_unread = false;
  friend bool operator==(const KreamRowIdentity&, const KreamRowIdentity&) = default;
};

inline constexpr std::string_view kModelCodePaths[] = {
    "product.release.style_code", "product.release.model_no", "product_info.release.style_code",
    "product.model_no", "product.model_number", "product.style_code", "product_info.model_no",
    "model_no", "model_number"};
inline constexpr std::string_view kProductIdPaths[] = {"product.id", "product.product_id", "product_info.id",
                                                       "product_info.product_id", "product_id"};

Normalized<KreamRowIdentity> kream_row_identity(const Json& row, MarketCategory category,
                                                const std::optional<std::string>& fallback_ask_id);

// The label item objects of "label_item.items" (pointers into `row`).
Normalized<std::vector<const Json*>> kream_label_items(const Json& row);
// The row's "actions" list, then those of its label items; each at most 64 objects.
Normalized<std::vector<const Json*>> kream_action_lists(const Json& row);
// The single element of "parameters.<name>" of every action, in order.
Normalized<std::vector<Json>> kream_action_parameter_values(const Json& row, std::string_view name);
// The ask id the actions name (parameters and "/my/selling/<id>" links), agreed.
Normalized<std::optional<std::string>> kream_actions_ask_id(const Json& row);
Normalized<std::optional<std::string>> kream_row_option(const Json& row);
std::optional<std::string> kream_listed_ask_id(const Json& row, MarketCategory category,
                                               const std::vector<Reference>& references);
Normalized<std::vector<Reference>> kream_row_references(const Json& row);
NormalizeStatus kream_layout_check(const Json& row);
bool kream_layout_is_product_list_action(const Json& row);

}  // namespace nivra::market
