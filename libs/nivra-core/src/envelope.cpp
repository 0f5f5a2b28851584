#include "nivra-core/envelope.hpp"

#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "nivra-base/json_escape.hpp"
#include "nivra-core/kst.hpp"
#include "sale_tables.hpp"

namespace nivra::core {

using namespace detail;

Status export_checksum_input(base::ByteSink& s, std::uint32_t version, const std::vector<InventoryItem>& items,
                             const SaleSnapshot* sale) {
  bool v3 = version == 3 && sale;
  if (!v3 && !((version == 1 || version == 2) && !sale)) return std::unexpected(errors::invalid_export());
  bool ok = s.put(v3 ? "[[" : "[");
  for (std::size_t i = 0; ok && i < items.size(); ++i) ok = (i == 0 || s.put(",")) && write_item(s, items[i]);
  ok = ok && s.put("]");
  if (v3) ok = ok && s.put(",") && write_sale_snapshot(s, *sale) && s.put("]");
  if (!ok) return storage_fail();
  return {};
}

Result<std::string> export_checksum(std::uint32_t version, const std::vector<InventoryItem>& items,
                                    const SaleSnapshot* sale) {
  standin::Sha256Sink sha;
  if (auto r = export_checksum_input(sha, version, items, sale); !r) return std::unexpected(r.error());
  return sha.hex();
}

std::string export_envelope_serialize(const ExportEnvelope& e) {
  std::string out;
  out.reserve(e.items.size() * 360 + 256);
  base::StringSink s(out);
  s.put("{\"schemaVersion\":" + std::to_string(e.schema_version) + ",\"workspace\":");
  base::json_write_string(s, e.workspace);
  s.put(",\"exportedAt\":");
  base::json_write_string(s, e.exported_at);
  s.put(",\"items\":[");
  for (std::size_t i = 0; i < e.items.size(); ++i) {
    if (i) s.put(",");
    write_item(s, e.items[i]);
  }
  s.put("]");
  if (e.sale) {
    s.put(",\"sale\":");
    write_sale_snapshot(s, *e.sale);
  }
  if (e.origin) {
    s.put(",\"origin\":");
    base::json_write_string(s, *e.origin);
  }
  s.put(",\"checksum\":");
  base::json_write_string(s, e.checksum);
  s.put("}");
  return out;
}

namespace {

// Fills an ExportEnvelope straight from parse events, so a 64 MB text never becomes a
// tree. Every record is an object (strict member names, no repeats, required members)
// or a positional array of exactly its members.
class EnvelopeReader {
 public:
  using json = nlohmann::json;
  ExportEnvelope env;
  std::size_t item_count = 0;  // items seen, including those past the cap (not kept)

  bool null() { return scalar(Value{Value::kNull}); }
  bool boolean(bool v) {
    Value x{Value::kBool};
    x.b = v;
    return scalar(x);
  }
  bool number_integer(json::number_integer_t v) {
    Value x{Value::kInt};
    x.i = v;
    return scalar(x);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    Value x{Value::kInt};
    x.i = static_cast<std::int64_t>(v);
    return scalar(x);
  }
  bool number_float(json::number_float_t, const std::string&) { return false; }
  bool string(std::string& v) {
    Value x{Value::kStr};
    x.s = &v;
    return scalar(x);
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    Frame& f = stack_.back();
    auto names = member_names(f.kind);
    std::size_t i = 0;
    while (i < names.size() && names[i] != k) ++i;
    if (i == names.size() || (f.seen >> i) & 1u) return false;
    f.current = i;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum Kind { kRoot, kEnvelope, kItems, kItem, kSale, kSoldoutList, kMark, kDealsList, kDeal, kDone };
  struct Value {
    enum Type { kNull, kBool, kInt, kStr } type;
    bool b = false;
    std::int64_t i = 0;
    std::string* s = nullptr;
  };
  struct Frame {
    Kind kind;
    bool array = false;
    std::size_t pos = 0, current = 0;
    std::uint32_t seen = 0;
  };

  static std::vector<std::string_view> member_names(Kind k) {
    switch (k) {
      case kEnvelope: return {"schemaVersion", "workspace", "exportedAt", "items", "sale", "origin", "checksum"};
      case kItem:
        return {"id",     "workspace", "name",      "sku",       "size",     "quantity", "buyPrice", "buyDate",
                "store",  "memo",      "status",    "revision",  "createdAt", "updatedAt", "productId"};
      case kSale: return {"soldout", "deals"};
      case kMark: return {"inventoryId", "revision", "unlocked"};
      case kDeal:
        return {"account", "tradeKey", "state", "inventoryId", "modelCode", "size", "soldDay", "firstSeenAt",
                "updatedAt"};
      default: return {};
    }
  }
  // Members that may be missing from the object form.
  static std::uint32_t optional_mask(Kind k) {
    switch (k) {
      case kEnvelope: return (1u << 4) | (1u << 5);
      case kItem: return (1u << 6) | (1u << 14);
      case kDeal: return 1u << 3;
      default: return 0;
    }
  }

  // Which member a value in the top record frame fills; npos when none fits.
  std::size_t slot() {
    Frame& f = stack_.back();
    std::size_t n = member_names(f.kind).size();
    std::size_t i = f.array ? f.pos++ : f.current;
    if (i >= n) return std::string::npos;
    f.seen |= 1u << i;
    return i;
  }

  bool open(bool array) {
    Kind parent = stack_.empty() ? kRoot : stack_.back().kind;
    Kind child;
    switch (parent) {
      case kRoot: child = kEnvelope; break;
      case kItems: child = kItem; break;
      case kSoldoutList: child = kMark; break;
      case kDealsList: child = kDeal; break;
      case kEnvelope: {
        auto i = slot();
        if (i == 3 && array) child = kItems;
        else if (i == 4) child = kSale;
        else return false;
        break;
      }
      case kSale: {
        auto i = slot();
        if (!array || i == std::string::npos) return false;
        child = i == 0 ? kSoldoutList : kDealsList;
        if (i == 0) sale().soldout.clear(); else sale().deals.clear();
        break;
      }
      default: return false;
    }
    if ((child == kItems || child == kSoldoutList || child == kDealsList) && !array) return false;
    if (child == kSale) env.sale.emplace();
    if (child == kItem) {
      ++item_count;
      if (env.items.size() < kMaxEnvelopeItems) env.items.emplace_back();
      else skipping_ = true;
    }
    if (child == kMark) sale().soldout.emplace_back();
    if (child == kDeal) sale().deals.emplace_back();
    stack_.push_back({child, array});
    return true;
  }

  bool close() {
    Frame f = stack_.back();
    stack_.pop_back();
    std::size_t n = member_names(f.kind).size();
    if (n) {
      if (f.array ? f.pos != n : ((f.seen | optional_mask(f.kind)) & ((1u << n) - 1)) != ((1u << n) - 1))
        return false;
    }
    if (f.kind == kItem) skipping_ = false;
    return true;
  }

  SaleSnapshot& sale() { return *env.sale; }

  static bool text(const Value& v, std::string& out) {
    if (v.type != Value::kStr) return false;
    out = std::move(*v.s);
    return true;
  }
  static bool opt_text(const Value& v, std::optional<std::string>& out) {
    if (v.type == Value::kNull) return true;
    if (v.type != Value::kStr) return false;
    out = std::move(*v.s);
    return true;
  }
  static bool integer(const Value& v, std::int64_t& out) {
    if (v.type != Value::kInt) return false;
    out = v.i;
    return true;
  }

  bool scalar(const Value& v) {
    if (stack_.empty()) return false;
    Kind k = stack_.back().kind;
    if (k == kItems || k == kSoldoutList || k == kDealsList) return false;
    std::size_t i = slot();
    if (i == std::string::npos) return false;
    switch (k) {
      case kEnvelope:
        switch (i) {
          case 0:
            if (v.type != Value::kInt || v.i < 0 || v.i > 0xFFFFFFFFLL) return false;
            env.schema_version = static_cast<std::uint32_t>(v.i);
            return true;
          case 1: return text(v, env.workspace);
          case 2: return text(v, env.exported_at);
          case 4: return v.type == Value::kNull;
          case 5: return opt_text(v, env.origin);
          case 6: return text(v, env.checksum);
          default: return false;
        }
      case kItem: {
        if (skipping_) return v.type != Value::kNull || i == 6 || i == 14;
        InventoryItem& it = env.items.back();
        switch (i) {
          case 0: return text(v, it.id);
          case 1: return text(v, it.workspace);
          case 2: return text(v, it.name);
          case 3: return text(v, it.sku);
          case 4: return text(v, it.size);
          case 5: return integer(v, it.quantity);
          case 6:
            if (v.type == Value::kNull) return true;
            it.buy_price.emplace();
            return integer(v, *it.buy_price);
          case 7: return text(v, it.buy_date);
          case 8: return text(v, it.store);
          case 9: return text(v, it.memo);
          case 10: return text(v, it.status);
          case 11: return integer(v, it.revision);
          case 12: return text(v, it.created_at);
          case 13: return text(v, it.updated_at);
          case 14: return opt_text(v, it.product_id);
        }
        return false;
      }
      case kMark: {
        SaleSoldout& m = sale().soldout.back();
        if (i == 0) return text(v, m.inventory_id);
        if (i == 1) return integer(v, m.revision);
        if (v.type != Value::kBool) return false;
        m.unlocked = v.b;
        return true;
      }
      case kDeal: {
        SaleDeal& d = sale().deals.back();
        std::string* fields[] = {&d.account, &d.trade_key, &d.state, nullptr, &d.model_code,
                                 &d.size,    &d.sold_day,  &d.first_seen_at, &d.updated_at};
        if (i == 3) return opt_text(v, d.inventory_id);
        return text(v, *fields[i]);
      }
      default: return false;
    }
  }

  std::vector<Frame> stack_;
  bool skipping_ = false;
};

void report(JobProgress* p, std::string_view stage, std::uint64_t done, std::uint64_t total) {
  if (p) p->report(stage, done, total);
}

bool origin_ok(const ExportEnvelope& e) {
  if (!e.origin) return true;
  if (*e.origin != "register" || e.schema_version != 2 || e.sale) return false;
  for (const auto& it : e.items)
    if (it.status != "in_stock" || it.revision != 1 || it.created_at != e.exported_at ||
        it.updated_at != e.exported_at)
      return false;
  return true;
}

}  // namespace

Result<VerifiedEnvelope> export_envelope_verify(std::string_view workspace, std::string_view text,
                                                const std::atomic<bool>& cancel, JobProgress* progress) {
  auto bad = [] { return std::unexpected(errors::invalid_export()); };
  if (auto c = cancel_flag_check(cancel); !c) return std::unexpected(c.error());
  report(progress, "parsing", 0, 0);
  if (auto c = workspace_check(workspace); !c) return std::unexpected(c.error());
  if (text.size() > kMaxEnvelopeBytes) return bad();
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return bad();
  EnvelopeReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    parsed = false;
  }
  if (!parsed) return bad();
  ExportEnvelope& e = reader.env;
  if (auto c = cancel_flag_check(cancel); !c) return std::unexpected(c.error());
  if (e.schema_version < 1 || e.schema_version > 3 || (e.schema_version == 3) != e.sale.has_value()) return bad();
  if (e.schema_version == 1)
    for (const auto& it : e.items)
      if (it.product_id) return bad();
  if (e.workspace != workspace || !origin_ok(e) || !rfc3339_check(e.exported_at)) return bad();
  if (reader.item_count > kMaxEnvelopeItems) return bad();
  std::uint64_t n = e.items.size();
  report(progress, "validating", 0, n);
  std::unordered_set<std::string_view> ids;
  ids.reserve(e.items.size());
  for (std::uint64_t c = 1; c <= n; ++c) {
    if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
    const auto& it = e.items[c - 1];
    if (!inventory_item_check(it, workspace) || !ids.insert(it.id).second) return bad();
    if (c % 64 == 0 || c == n) report(progress, "validating", c, n);
  }
  if (e.sale)
    if (!sale_snapshot_check(*e.sale, ids)) return bad();
  if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
  auto sum = export_checksum(e.schema_version, e.items, e.sale ? &*e.sale : nullptr);
  if (!sum) return bad();
  if (auto k = cancel_flag_check(cancel); !k) return std::unexpected(k.error());
  if (*sum != e.checksum) return bad();
  return VerifiedEnvelope{std::move(e), digest_hex(text)};
}

Result<std::string> store_export(const CoreStore& store, std::string_view workspace) {
  if (auto c = workspace_check(workspace); !c) return std::unexpected(c.error());
  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  ExportEnvelope env;
  {
    TxScope scope(*db);  // the read transaction ends with ROLLBACK: it changed nothing
    if (auto b = begin_deferred(*db); !b) return std::unexpected(b.error());
    auto count = workspace_count(*db, workspace);
    if (!count) return std::unexpected(count.error());
    if (*count > static_cast<std::int64_t>(kMaxEnvelopeItems)) return std::unexpected(errors::export_too_large());
    auto s = db->prepare(std::string("SELECT ") + kItemColumns + " FROM inventory WHERE workspace=?1 ORDER BY id");
    if (!s) return storage_fail();
    s->bind(1, workspace);
    env.items.reserve(static_cast<std::size_t>(*count));
    for (;;) {
      auto row = s->step();
      if (!row) return storage_fail();
      if (!*row) break;
      if (env.items.size() >= kMaxEnvelopeItems) return std::unexpected(errors::export_too_large());
      auto it = read_item_row(*s);
      if (!it) return storage_fail();
      env.items.push_back(std::move(*it));
    }
    auto snap = sale_snapshot_read(*db, workspace);
    if (!snap) return std::unexpected(snap.error());
    env.sale = std::move(*snap);
  }
  auto sum = export_checksum(3, env.items, &*env.sale);
  if (!sum) return storage_fail();
  env.schema_version = 3;
  env.workspace = std::string(workspace);
  env.exported_at = store_timestamp(store.now());
  env.checksum = std::move(*sum);
  std::string text = export_envelope_serialize(env);
  if (text.size() > kMaxEnvelopeBytes) return std::unexpected(errors::export_too_large());
  return text;
}

}  // namespace nivra::core
