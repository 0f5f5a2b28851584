#include "nivra-market/kream_photo.hpp"

#include "nivra-market/kream_json.hpp"
#include "nivra-market/kream_material.hpp"
#include "nivra-market/kream_row.hpp"

namespace nivra::market {

namespace {

bool url_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 33 && b <= 126 && c != '"' && c != '#' && c != '\'' && c != '<' && c != '>' && c != '\\';
}

Normalized<const Json*> container(const Json& item, std::string_view name) {
  auto v = kream_field_lookup(item, name);
  if (!v) return std::unexpected(v.error());
  if (*v && !(*v)->is_object()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
  return *v;
}

Normalized<std::optional<PhotoHit>> hit(const std::optional<std::string>& product_id, std::string url) {
  if (!product_id) return normalize_fail(NormalizeFailure::kIdInvalid);
  return std::optional<PhotoHit>(PhotoHit{*product_id, std::move(url)});
}

}  // namespace

Normalized<std::string> kream_photo_url_check(const Json& value) {
  if (!value.is_string()) return normalize_fail(NormalizeFailure::kPhotoInvalid);
  const auto& url = value.get_ref<const std::string&>();
  const std::string prefix = kream_hosts().image_origin + "/";
  if (url.size() > 2048 || url.size() <= prefix.size() || !url.starts_with(prefix) || url[prefix.size()] == '?')
    return normalize_fail(NormalizeFailure::kPhotoInvalid);
  for (char c : url)
    if (!url_byte(c)) return normalize_fail(NormalizeFailure::kPhotoInvalid);
  return url;
}

Normalized<std::optional<std::string>> kream_agreed_id_at_paths(const Json& object,
                                                                std::span<const std::string_view> paths) {
  std::vector<Normalized<std::string>> read;
  for (std::string_view path : paths) {
    const Json* holder = &object;
    std::string_view name = path;
    if (auto dot = path.find('.'); dot != std::string_view::npos) {
      auto head = kream_field_lookup(object, path.substr(0, dot));
      if (!head) return std::unexpected(head.error());
      if (!*head) continue;
      if (!(*head)->is_object()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
      holder = *head;
      name = path.substr(dot + 1);
    } else if (!object.is_object()) {
      return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
    }
    auto it = holder->find(name);
    if (it == holder->end() || it->is_null()) continue;
    read.push_back(name == "order_id" || name == "order_no" ? kream_id_value_prefixed(*it) : kream_id_value(*it));
  }
  std::optional<std::string> common;
  for (const auto& value : read) {
    if (!value) return std::unexpected(value.error());
    if (common && *common != *value) return normalize_fail(NormalizeFailure::kAliasesConflict);
    common = *value;
  }
  return common;
}

Normalized<std::optional<PhotoHit>> kream_product_image_url(const Json& item) {
  auto product_id = kream_agreed_id_at_paths(item, kProductIdPaths);
  if (!product_id) return std::unexpected(product_id.error());
  for (std::string_view name : {"product", "product_info"}) {
    auto holder = container(item, name);
    if (!holder) return std::unexpected(holder.error());
    if (!*holder) continue;
    std::optional<std::string> url;
    if (auto it = (*holder)->find("image_urls"); it != (*holder)->end() && !it->is_null()) {
      if (!it->is_array() || it->size() > 64) return normalize_fail(NormalizeFailure::kPhotoInvalid);
      if (!it->empty()) {
        auto checked = kream_photo_url_check((*it)[0]);
        if (!checked) return std::unexpected(checked.error());
        url = std::move(*checked);
      }
    }
    if (!url)
      for (const char* member : {"image_url", "image"}) {
        auto it = (*holder)->find(member);
        if (it == (*holder)->end() || it->is_null()) continue;
        auto checked = kream_photo_url_check(*it);
        if (!checked) return std::unexpected(checked.error());
        url = std::move(*checked);
        break;
      }
    if (url) return hit(*product_id, std::move(*url));
  }
  if (kream_layout_is_product_list_action(item)) {
    if (auto ok = kream_layout_check(item); !ok) return std::unexpected(ok.error());
    auto variation = kream_field_lookup(item, "image_item.image_item.image_element.default_variation");
    if (!variation) return std::unexpected(variation.error());
    if (*variation) {
      if (!(*variation)->is_object()) return normalize_fail(NormalizeFailure::kPhotoInvalid);
      if (auto it = (*variation)->find("url"); it != (*variation)->end()) {
        auto checked = kream_photo_url_check(*it);
        if (!checked) return std::unexpected(checked.error());
        return hit(*product_id, std::move(*checked));
      }
    }
  }
  if (!*product_id) return std::optional<PhotoHit>();
  if (item.is_object())
    if (auto it = item.find("image_url"); it != item.end() && !it->is_null())
      if (auto checked = kream_photo_url_check(*it)) return std::optional<PhotoHit>(PhotoHit{**product_id, *checked});
  return std::optional<PhotoHit>();
}

Normalized<std::optional<PhotoHit>> product_photo_from_detail(std::string_view ask_id,
                                                              const std::optional<std::string>& product_id,
                                                              std::string_view reply) {
  auto ask = kream_id_value(Json(std::string(ask_id)));
  if (!ask) return std::unexpected(ask.error());
  if (product_id)
    if (auto p = kream_id_value(Json(*product_id)); !p) return std::unexpected(p.error());
  auto parsed = kream_reply_json_parse(reply);
  if (!parsed) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
  auto flat = kream_envelope_flatten(*parsed);
  if (!flat) return std::unexpected(flat.error());
  static constexpr std::string_view kIdPaths[] = {"id", "ask_id"};
  auto reply_id = kream_agreed_id_at_paths(*flat, kIdPaths);
  if (!reply_id) return std::unexpected(reply_id.error());
  if (!*reply_id || **reply_id != *ask) return normalize_fail(NormalizeFailure::kDetailIdUnproven);
  auto reply_product = kream_agreed_id_at_paths(*flat, kProductIdPaths);
  if (!reply_product) return std::unexpected(reply_product.error());
  if (product_id && (!*reply_product || **reply_product != *product_id))
    return normalize_fail(NormalizeFailure::kMaterialConflict);
  for (std::string_view path : {"product.release.image_urls", "product.image_urls", "product.release.image", "product.image"}) {
    auto v = kream_field_lookup(*flat, path);
    if (!v) return std::unexpected(v.error());
    if (!*v) continue;
    const Json* candidate = *v;
    if (path.ends_with("image_urls")) {
      if (!candidate->is_array() || candidate->size() > 64) return normalize_fail(NormalizeFailure::kPhotoInvalid);
      if (candidate->empty()) continue;
      candidate = &(*candidate)[0];
    }
    if (candidate->is_object()) {
      auto it = candidate->find("url");
      if (it == candidate->end()) return normalize_fail(NormalizeFailure::kPhotoInvalid);
      candidate = &*it;
    }
    if (!*reply_product) return normalize_fail(NormalizeFailure::kIdInvalid);
    auto checked = kream_photo_url_check(*candidate);
    if (!checked) return std::unexpected(checked.error());
    return std::optional<PhotoHit>(PhotoHit{**reply_product, std::move(*checked)});
  }
  return std::optional<PhotoHit>();
}

Normalized<std::vector<SellingPageItem>> kream_selling_page_items(MarketCategory category, const KreamListPage& page) {
  std::uint64_t accounted = 0;
  if (!market_category_is_selling(category) || page.rows.size() > 50 || page.raw_count > kReplyMaxElements ||
      __builtin_add_overflow(static_cast<std::uint64_t>(page.rows.size()), page.skipped_rows, &accounted) ||
      accounted != page.raw_count)
    return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
  static constexpr std::string_view kOrderPaths[] = {"order_id", "order_no", "ask_id"};
  std::vector<SellingPageItem> items;
  for (std::size_t i = 0; i < page.rows.size(); ++i) {
    const Json row = kream_list_page_row(page, i);
    if (!row.is_object()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
    auto ask = kream_actions_ask_id(row);
    if (!ask) return std::unexpected(ask.error());
    if (!*ask) return normalize_fail(NormalizeFailure::kDetailIdUnproven);
    auto order = kream_agreed_id_at_paths(row, kOrderPaths);
    if (!order) return std::unexpected(order.error());
    if (*order && **order != **ask) return normalize_fail(NormalizeFailure::kAliasesConflict);
    auto product = kream_agreed_id_at_paths(row, kProductIdPaths);
    if (!product) return std::unexpected(product.error());
    items.push_back(SellingPageItem{**ask, *product});
  }
  return items;
}

}  // namespace nivra::market
