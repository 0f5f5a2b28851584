#include "nivra-market/kream_row.hpp"

#include <mutex>

#include "nivra-base/text.hpp"
#include "nivra-market/kream_json.hpp"

namespace nivra::market {

namespace {

std::mutex& hosts_mutex() {
  static std::mutex m;
  return m;
}
KreamHosts& hosts_value() {
  static KreamHosts hosts;
  return hosts;
}

struct WordRow {
  std::string_view word;
  std::initializer_list<std::string_view> every;
  std::initializer_list<std::string_view> inventory_only;
};

const WordRow kWords[] = {
    {"bid", {"bid", "bidding", "입찰중", "입찰_중"}, {"live"}},
    {"sale", {"sold", "sale_completed", "판매됨", "판매완료", "판매_완료", "거래완료", "거래_완료", "정산_대기"}, {}},
    {"canceled", {"cancel", "canceled", "cancelled", "취소", "취소완료", "판매취소", "판매_취소"}, {}},
    {"in_stock", {"stored", "in_stock", "보관중", "보관_중"}, {}},
    {"receiving", {"receiving", "입고대기", "입고_대기"}, {}},
    {"received", {"received", "입고완료", "입고_완료"}, {}},
    {"inspecting", {"inspecting", "inspection_in_progress", "검수중", "검수_중"}, {}},
    {"inspection_passed", {"inspection_passed", "authenticated", "검수합격"}, {}},
    {"inspection_failed",
     {"inspection_failed", "failed_inspection", "inspection_rejected", "검수불합격", "검수_불합격"}, {}},
    {"warehouse_moving", {"warehouse_moving", "창고이동"}, {"moved", "in_transit"}},
    {"storage_waiting", {"storage_waiting", "판매대기"}, {"in_storage"}},
    {"shipping_requested", {"shipping_requested", "shipment_required", "발송요청", "발송_요청"}, {}},
    {"shipping_completed", {"shipping_completed", "shipment_complete", "shipped", "발송완료", "발송_완료"}, {}},
    {"return_requested",
     {"return_requested", "return_in_progress", "반품접수", "반품_접수", "반품진행", "반품_진행"}, {}},
    {"settled", {"settled", "payout_completed", "정산완료", "정산_완료", "판매자_지급완료", "판매자_지급_완료"}, {}},
};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const Json* direct_member(const Json& row, std::string_view name) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(name);
  return it == row.end() ? nullptr : &*it;
}

bool present_value(const Json* v) { return v && !v->is_null(); }

bool not_blank_value(const Json& v) { return !v.is_string() || base::non_blank(v.get_ref<const std::string&>()); }

// A failure of a wrapped step becomes a note named `name` (note mode) or stays a failure.
template <class T>
Normalized<std::optional<T>> valid_optional(std::string_view name, Normalized<std::optional<T>> outcome) {
  if (outcome) return outcome;
  if (auto ok = kream_valid_failure(name, outcome.error()); !ok) return std::unexpected(ok.error());
  return std::optional<T>();
}

// The label text: the first string at the two text-element paths that passes the text rule.
Normalized<std::optional<std::string>> label_text_of(const Json& label) {
  static constexpr std::string_view kPaths[] = {"text_element.default_variation.text",
                                                "text_element_pc.default_variation.text"};
  for (std::string_view path : kPaths) {
    auto v = kream_field_lookup(label, path);
    if (!v) return std::unexpected(v.error());
    if (!*v) continue;
    if (!(*v)->is_string()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
    if (auto text = kream_text_value(**v)) return std::optional<std::string>(std::move(*text));
  }
  return std::optional<std::string>();
}

Normalized<const Json*> action_list_at(const Json& holder) {
  auto v = kream_field_lookup(holder, "actions");
  if (!v) return std::unexpected(v.error());
  if (!*v) return nullptr;
  if (!(*v)->is_array()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
  return *v;
}

// The id segment of a "/my/selling/<id>" link of the marketplace, or none.
std::optional<std::string> selling_link_id(std::string_view text) {
  const std::string prefix = "https://" + kream_hosts().web_host;
  if (text.size() > prefix.size() && text.starts_with(prefix)) text.remove_prefix(prefix.size());
  constexpr std::string_view kSelling = "/my/selling/";
  if (!text.starts_with(kSelling)) return std::nullopt;
  text.remove_prefix(kSelling.size());
  return std::string(text.substr(0, text.find_first_of("/?")));
}

}  // namespace

void kream_hosts_set(KreamHosts hosts) {
  std::lock_guard lock(hosts_mutex());
  hosts_value() = std::move(hosts);
}

KreamHosts kream_hosts() {
  std::lock_guard lock(hosts_mutex());
  return hosts_value();
}

std::optional<std::string> kream_status_word(std::string_view text, MarketCategory category) {
  std::string normalized = base::lower_each_char(base::trim_white_space(text));
  for (char& c : normalized)
    if (c == ' ') c = '_';
  const bool selling = market_category_is_selling(category);
  if (category == MarketCategory::kInventoryInStock) {
    if (normalized == "expired") return "storage_expired";
    if (normalized == "retrieving") return "storage_retrieving";
  }
  if (normalized == "판매_입찰중") return selling ? std::optional<std::string>("bid") : std::nullopt;
  for (const auto& row : kWords) {
    for (std::string_view t : row.every)
      if (t == normalized) return std::string(row.word);
    if (!selling)
      for (std::string_view t : row.inventory_only)
        if (t == normalized) return std::string(row.word);
  }
  return std::nullopt;
}

std::string kream_status_text(const Json& value) {
  if (value.is_string()) return std::string(base::trim_white_space(value.get_ref<const std::string&>()));
  std::string text(1, '\0');
  text += kream_value_describe(value);
  return text;
}

Normalized<KreamStatusReading> kream_status_read(const Json& row, MarketCategory category) {
  std::optional<std::string> primary;
  for (std::string_view path : {"status", "status_code", "status_name"}) {
    auto v = kream_field_lookup(row, path);
    if (!v) return std::unexpected(v.error());
    if (!*v || !not_blank_value(**v)) continue;
    const Json* found = *v;
    if (found->is_object()) {
      found = nullptr;
      for (const char* name : {"code", "value", "text", "name"}) {
        auto it = (*v)->find(name);
        if (it != (*v)->end() && !it->is_null() && not_blank_value(*it)) {
          found = &*it;
          break;
        }
      }
    }
    if (found) primary = kream_status_text(*found);
    break;
  }

  std::optional<std::string> label_text;
  {
    auto items = kream_field_lookup(row, "label_item.items");
    if (!items) return std::unexpected(items.error());
    const Json* label = nullptr;
    if (*items && (*items)->is_object()) {
      auto it = (*items)->find("labels");
      if (it != (*items)->end() && !it->is_null()) {
        if (!it->is_array()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
        if (!it->empty()) label = &(*it)[0];
      }
    } else {
      auto list = kream_label_items(row);
      if (!list) return std::unexpected(list.error());
      if (!list->empty()) label = list->front();
    }
    if (label) {
      auto text = label_text_of(*label);
      if (!text) return std::unexpected(text.error());
      label_text = std::move(*text);
    }
  }

  KreamStatusReading reading;
  std::optional<std::string> status_text = primary ? primary : label_text;
  reading.from_label = !primary && label_text;
  if (status_text) {
    reading.text = status_text;
    if (auto word = kream_status_word(*status_text, category)) {
      bool accepted = true;
      if (*word == "storage_retrieving" || *word == "storage_expired") {
        accepted = false;
        if (!reading.from_label) {
          const Json* status = direct_member(row, "status");
          const std::string_view wanted = *word == "storage_retrieving" ? "retrieving" : "expired";
          accepted = status && status->is_string() &&
                     ascii_iequals(base::trim_white_space(status->get_ref<const std::string&>()), wanted);
        }
      }
      if (accepted) reading.status = std::move(*word);
    }
  }

  for (const char* name : {"status_display_item", "status_display"}) {
    const Json* v = direct_member(row, name);
    if (v && (v->is_boolean() || v->is_number() || v->is_string()))
      kream_field_note_push({std::string(name) + ".text", kream_value_describe(*v), "object", "PARENT_NOT_OBJECT_IGNORED"});
  }

  if (!reading.status) {
    const Json* item = direct_member(row, "status_display_item");
    const Json* display = direct_member(row, "status_display");
    const Json* sources[] = {item && item->is_object() ? direct_member(*item, "text") : nullptr,
                             display && display->is_object() ? direct_member(*display, "text") : nullptr,
                             display};
    for (const Json* source : sources) {
      if (!source || !source->is_string() || !base::non_blank(source->get_ref<const std::string&>())) continue;
      const std::string trimmed(base::trim_white_space(source->get_ref<const std::string&>()));
      auto word = kream_status_word(trimmed, category);
      if (!word || *word == "storage_retrieving" || *word == "storage_expired") continue;
      reading.status = std::move(*word);
      reading.text = trimmed;
      reading.from_label = false;
      break;
    }
  }
  return reading;
}

Normalized<std::vector<const Json*>> kream_label_items(const Json& row) {
  std::vector<const Json*> out;
  auto v = kream_field_lookup(row, "label_item.items");
  if (!v) return std::unexpected(v.error());
  if (!*v) return out;
  if ((*v)->is_object()) {
    out.push_back(*v);
    return out;
  }
  if (!(*v)->is_array() || (*v)->size() > 64) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
  for (const auto& item : **v) {
    if (!item.is_object()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
    out.push_back(&item);
  }
  return out;
}

Normalized<std::vector<const Json*>> kream_action_lists(const Json& row) {
  std::vector<const Json*> lists;
  auto own = action_list_at(row);
  if (!own) return std::unexpected(own.error());
  if (*own) lists.push_back(*own);
  auto labels = kream_label_items(row);
  if (!labels) return std::unexpected(labels.error());
  for (const Json* label : *labels) {
    auto list = action_list_at(*label);
    if (!list) return std::unexpected(list.error());
    if (*list) lists.push_back(*list);
  }
  for (const Json* list : lists) {
    if (list->size() > 64) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
    for (const auto& action : *list)
      if (!action.is_object()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
  }
  return lists;
}

Normalized<std::vector<Json>> kream_action_parameter_values(const Json& row, std::string_view name) {
  auto lists = kream_action_lists(row);
  if (!lists) return std::unexpected(lists.error());
  const std::string path = "parameters." + std::string(name);
  std::vector<Json> values;
  for (const Json* list : *lists)
    for (const auto& action : *list) {
      auto v = kream_field_lookup(action, path);
      if (!v) return std::unexpected(v.error());
      if (!*v) continue;
      if (!(*v)->is_array()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
      if ((*v)->size() != 1) return normalize_fail(NormalizeFailure::kAliasesConflict);
      values.push_back((**v)[0]);
    }
  return values;
}

Normalized<std::optional<std::string>> kream_actions_ask_id(const Json& row) {
  auto values = kream_action_parameter_values(row, "ask_id");
  if (!values) return std::unexpected(values.error());
  auto lists = kream_action_lists(row);
  if (!lists) return std::unexpected(lists.error());
  for (const Json* list : *lists)
    for (const auto& action : *list)
      for (std::string_view member : {"value", "url"}) {
        auto v = kream_field_lookup(action, member);
        if (!v) return std::unexpected(v.error());
        if (!*v || !(*v)->is_string()) continue;
        if (auto id = selling_link_id((*v)->get_ref<const std::string&>())) values->push_back(Json(std::move(*id)));
      }
  return kream_agreed_id_values(*values);
}

Normalized<std::optional<std::string>> kream_row_option(const Json& row) {
  const Json* option = direct_member(row, "option");
  if (option && !option->is_null()) {
    if (option->is_string()) {
      if (base::non_blank(option->get_ref<const std::string&>())) {
        auto valid = kream_valid_text_at("option", *option, kream_text_value(*option));
        if (!valid) return std::unexpected(valid.error());
        if (*valid) return std::move(*valid);
      }
    } else if (option->is_object()) {
      static constexpr std::string_view kMembers[] = {"name_display", "size", "name", "value"};
      auto text = kream_first_text(*option, kMembers);
      if (!text) return std::unexpected(text.error());
      if (*text) return std::move(*text);
    } else {
      if (!kream_field_notes_open()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
      kream_field_note_push({"option", kream_value_describe(*option), "object",
                             std::string(normalize_failure_code(NormalizeFailure::kEnvelopeInvalid))});
    }
  }
  static constexpr std::string_view kPaths[] = {"product_option.name_display", "product_option.size",
                                                "product_option.name", "product_option.value", "size",
                                                "option_name"};
  auto text = kream_first_text(row, kPaths);
  if (!text) return std::unexpected(text.error());
  if (*text) return std::move(*text);
  auto item = kream_field_lookup(row, "option_item.option1_item");
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::optional<std::string>();
  return kream_agreed_text_element(**item);
}

std::optional<std::string> kream_listed_ask_id(const Json& row, MarketCategory category,
                                               const std::vector<Reference>& references) {
  if (category != MarketCategory::kInventoryInStock) return std::nullopt;
  for (const auto& r : references)
    if (r.role == 0) return std::nullopt;
  if (present_value(direct_member(row, "ask_id"))) return std::nullopt;
  const Json* id_member = direct_member(row, "id");
  if (!id_member) return std::nullopt;
  auto id = kream_id_value(*id_member);
  if (!id) return std::nullopt;
  bool any = false;
  for (const char* name : {"order_id", "order_no"}) {
    const Json* v = direct_member(row, name);
    if (!present_value(v)) continue;
    if (!v->is_string() || v->get_ref<const std::string&>() != "ask-" + *id) return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  return id.value();
}

Normalized<std::vector<Reference>> kream_row_references(const Json& row) {
  struct Key {
    std::string_view key;
    std::uint8_t role;
    Normalized<std::string> (*rule)(const Json&);
  };
  static constexpr Key kKeys[] = {
      {"ask_id", 0, kream_id_value},           {"order_id", 1, kream_id_value_prefixed},
      {"order_no", 1, kream_id_value_prefixed}, {"oid", 2, kream_reference_value},
      {"receipt_number", 3, kream_reference_value}, {"storage_number", 3, kream_reference_value},
      {"storage_id", 4, kream_reference_value}, {"inventory_id", 5, kream_reference_value}};
  std::vector<Reference> out;
  for (const auto& k : kKeys) {
    auto raw = kream_field_lookup(row, k.key);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) continue;
    auto valid = kream_valid_text_at(k.key, **raw, k.rule(**raw));
    if (!valid) return std::unexpected(valid.error());
    if (!*valid) continue;
    out.push_back(Reference{std::move(**valid), std::string(k.key), k.role, 0});
  }
  auto action_id = kream_actions_ask_id(row);
  if (!action_id) return std::unexpected(action_id.error());
  if (*action_id) out.push_back(Reference{std::move(**action_id), "action_order", 0, 0});
  auto oids = kream_action_parameter_values(row, "ask_oid");
  if (!oids) return std::unexpected(oids.error());
  std::optional<std::string> common;
  for (const Json& v : *oids) {
    auto text = kream_reference_value(v);
    if (!text) return std::unexpected(text.error());
    if (common && *common != *text) return normalize_fail(NormalizeFailure::kAliasesConflict);
    common = std::move(*text);
  }
  if (common) out.push_back(Reference{std::move(*common), "action.ask_oid", 2, 0});
  return out;
}

NormalizeStatus kream_layout_check(const Json& row) {
  for (std::string_view path : {"display_type", "type"}) {
    auto v = kream_field_lookup(row, path);
    if (!v) return std::unexpected(v.error());
    if (!*v) continue;
    const bool ok = (*v)->is_string() && ((*v)->get_ref<const std::string&>() == "product_list_info_action" ||
                                          (*v)->get_ref<const std::string&>() == "ProductListInfoActionSDItem");
    if (!ok) return normalize_fail(NormalizeFailure::kLayoutUnsupported);
  }
  return {};
}

bool kream_layout_is_product_list_action(const Json& row) {
  const Json* display = direct_member(row, "display_type");
  const Json* type = direct_member(row, "type");
  return (display && display->is_string() && display->get_ref<const std::string&>() == "product_list_info_action") ||
         (type && type->is_string() && type->get_ref<const std::string&>() == "ProductListInfoActionSDItem");
}

Normalized<KreamRowIdentity> kream_row_identity(const Json& row, MarketCategory category,
                                                const std::optional<std::string>& fallback_ask_id) {
  if (!row.is_object()) return normalize_fail(NormalizeFailure::kEnvelopeInvalid);
  KreamRowIdentity id;

  std::optional<std::string> order_alias;
  for (std::string_view path : {"order_id", "order_no"}) {
    auto raw = kream_field_lookup(row, path);
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) continue;
    auto valid = kream_valid_text_at(path, **raw, kream_id_value_prefixed(**raw));
    if (!valid) return std::unexpected(valid.error());
    if (!*valid) continue;
    if (!order_alias) {
      order_alias = std::move(**valid);
    } else if (**valid != *order_alias) {
      if (auto ok = kream_field_conflict_note(path, NormalizeFailure::kAliasesConflict); !ok)
        return std::unexpected(ok.error());
    }
  }
  static constexpr std::string_view kAskId[] = {"ask_id"};
  auto ask = kream_agreed_id(row, kAskId);
  if (!ask) return std::unexpected(ask.error());
  if (order_alias && *ask && *order_alias != **ask) return normalize_fail(NormalizeFailure::kAliasesConflict);
  std::optional<std::string> row_id = order_alias ? order_alias : *ask;

  auto actions_id = valid_optional("actions", kream_actions_ask_id(row));
  if (!actions_id) return std::unexpected(actions_id.error());
  auto merged = valid_optional("order_id/order_no/ask_id/actions", kream_merge_agreed(row_id, *actions_id));
  if (!merged) return std::unexpected(merged.error());
  id.ask_id = std::move(*merged);
  if (!id.ask_id && fallback_ask_id) id.ask_id = fallback_ask_id;

  static constexpr std::string_view kOid[] = {"oid"};
  auto oid = kream_agreed_reference(row, kOid);
  if (!oid) return std::unexpected(oid.error());
  auto oid_values = kream_action_parameter_values(row, "ask_oid");
  std::vector<Json> values;
  if (oid_values) {
    values = std::move(*oid_values);
  } else if (auto ok = kream_valid_failure("actions.parameters.ask_oid", oid_values.error()); !ok) {
    return std::unexpected(ok.error());
  }
  auto action_oid = valid_optional("actions.parameters.ask_oid", kream_agreed_reference_values(values));
  if (!action_oid) return std::unexpected(action_oid.error());
  auto merged_oid = valid_optional("oid/actions.parameters.ask_oid", kream_merge_agreed(*oid, *action_oid));
  if (!merged_oid) return std::unexpected(merged_oid.error());
  id.oid = std::move(*merged_oid);

  static constexpr std::string_view kReceipt[] = {"receipt_number", "storage_number"};
  static constexpr std::string_view kStorage[] = {"storage_id"};
  static constexpr std::string_view kInventory[] = {"inventory_id"};
  auto receipt = kream_agreed_reference(row, kReceipt);
  if (!receipt) return std::unexpected(receipt.error());
  auto storage = kream_agreed_reference(row, kStorage);
  if (!storage) return std::unexpected(storage.error());
  auto inventory = kream_agreed_reference(row, kInventory);
  if (!inventory) return std::unexpected(inventory.error());
  id.receipt_number = std::move(*receipt);
  id.storage_id = std::move(*storage);
  id.inventory_id = std::move(*inventory);

  const bool ask_valid = id.ask_id && kream_id_value(Json(*id.ask_id)).has_value();
  for (const auto* value : {&id.oid, &id.receipt_number, &id.storage_id, &id.inventory_id}) {
    if (!*value || !(*value)->starts_with("A-SW")) continue;
    if (ask_valid && **value == "A-SW" + *id.ask_id) continue;
    if (auto ok = kream_field_conflict_note("oid/receipt_number/storage_id/inventory_id",
                                            NormalizeFailure::kReferenceInvalid);
        !ok)
      return std::unexpected(ok.error());
  }

  auto model = kream_first_text(row, kModelCodePaths);
  if (!model) return std::unexpected(model.error());
  id.model_code = std::move(*model);

  auto option = valid_optional("option", kream_row_option(row));
  if (!option) return std::unexpected(option.error());
  id.option = std::move(*option);

  auto status = kream_status_read(row, category);
  if (status) {
    id.status = std::move(*status);
  } else if (auto ok = kream_valid_failure("status", status.error()); !ok) {
    return std::unexpected(ok.error());
  }
  id.status_member_unread = (!id.status || !id.status->text) && present_value(direct_member(row, "status"));

  auto product = kream_agreed_id(row, kProductIdPaths);
  if (!product) return std::unexpected(product.error());
  id.product_id = std::move(*product);

  auto references = kream_row_references(row);
  if (references) {
    id.references = std::move(*references);
  } else if (auto ok = kream_valid_failure("references", references.error()); !ok) {
    return std::unexpected(ok.error());
  }
  id.listed_ask = kream_listed_ask_id(row, category, id.references);

  auto cycle = kream_valid_ask_created_at(row, kream_ask_created_at(row));
  if (!cycle) return std::unexpected(cycle.error());
  id.ask_created_at = std::move(*cycle);
  id.ship_deadline = kream_ship_deadline(row);
  return id;
}

}  // namespace nivra::market
