#include "nivra-legacy/source_snapshot.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "nivra-base/json_escape.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-base/text.hpp"
#include "nivra-base/time_text.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/review_reasons.hpp"
#include "nivra-legacy/sales_summary.hpp"
#include "nivra-legacy/stored_history.hpp"

namespace nivra::legacy {

namespace {

const base::RecordMember<SourcePreview> kPreviewMembers[] = {
    ledger_field<&SourcePreview::fingerprint>("fingerprint"),
    ledger_field<&SourcePreview::data_digest>("dataDigest"),
    ledger_field<&SourcePreview::scope>("scope"),
    ledger_field<&SourcePreview::schema>("schema"),
    ledger_field<&SourcePreview::source_scopes>("sourceScopes"),
    ledger_field<&SourcePreview::summary>("summary"),
    ledger_field<&SourcePreview::unsupported_tables>("unsupportedTables"),
    ledger_field<&SourcePreview::excluded_fields>("excludedFields"),
    ledger_field<&SourcePreview::blockers>("blockers"),
    ledger_field<&SourcePreview::can_apply>("canApply"),
};
const base::RecordSpec<SourcePreview> kPreview{"SourcePreview", kPreviewMembers, kLedgerRecordPolicy};

const std::vector<std::string>& excluded_fields() {
  static const std::vector<std::string> kFields = {
      "observations.payload_json",
      "market_states.raw_fields (only validated cancel_reason projected)",
      "market_states.raw_status",
      "market_states.source_ids",
      "import_files.* (attachment archive not resumed)",
      "units.source_key (hash only)",
      "units.attention_ref.account_id (selected scope only)",
      "reviews.reason (hash only)",
  };
  return kFields;
}

// The tables the reader knows, each with every column it accepts there.
const std::map<std::string, std::set<std::string>, std::less<>>& known_tables() {
  static const std::map<std::string, std::set<std::string>, std::less<>> kTables = {
      {"owners", {"owner_id", "account_id"}},
      {"units",
       {"unit_id", "owner_id", "product_name", "model_code", "size", "purchase_source", "purchase_date",
        "purchase_price", "product_id", "status", "inspection_failed", "created_at", "source", "source_key",
        "deleted_at", "attention", "attention_ref", "inspection_mark"}},
      {"sales",
       {"owner_id", "account_id", "kind", "external_id", "unit_id", "status", "sale_price", "sale_date", "payout",
        "settled_date", "fee"}},
      {"external_refs", {"owner_id", "account_id", "kind", "external_id", "unit_id"}},
      {"observations",
       {"owner_id", "account_id", "event_id", "payload_hash", "kind", "external_id", "event_type", "occurred_at",
        "payload_json", "outcome"}},
      {"reviews", {"review_id", "owner_id", "account_id", "kind", "external_id", "event_id", "reason", "resolved"}},
      {"market_states",
       {"owner_id", "account_id", "kind", "external_id", "unit_id", "active", "event_type", "last_event_id",
        "raw_status", "observed_at", "trade_date", "sale_price", "payout", "settled_date", "fee", "source_ids",
        "raw_fields", "product_name", "model_code", "size", "product_id", "review_required"}},
      {"registration_candidates", {"owner_id", "account_id", "kind", "external_id", "resolved_unit_id"}},
      {"requests", {"owner_id", "request_id", "payload_hash", "unit_ids"}},
      {"import_rows", {"owner_id", "file_hash", "sheet_name", "row_number", "unit_ids"}},
      {"import_files", {"owner_id", "file_hash", "file_name", "original"}},
      {"restock_requests", {"owner_id", "request_id", "unit_id"}},
      {"bulk_template_rows",
       {"owner_id", "account_id", "row_id", "kind", "external_id", "display_status", "observed_at", "product_name",
        "model_code", "size", "product_id"}},
  };
  return kTables;
}

// Reads the columns of one row in order, each by its storage class; the first failure
// sticks and the row is refused as a whole.
class RowCursor {
 public:
  explicit RowCursor(const base::Stmt& stmt) : s_(stmt) {}
  bool ok() const { return ok_; }

  std::string text() { return take(s_.text(col_++)).value_or(std::string()); }
  OptText opt_text() { return take(s_.text_opt(col_++)).value_or(OptText()); }
  std::int64_t integer() { return take(s_.i64(col_++)).value_or(0); }
  OptI64 opt_integer() { return take(s_.i64_opt(col_++)).value_or(OptI64()); }
  bool flag() {
    auto v = integer();
    if (v != 0 && v != 1) ok_ = false;
    return v == 1;
  }
  std::vector<std::string> text_list() {
    auto raw = text();
    if (!ok_) return {};
    auto list = ledger_read_text<std::vector<std::string>>(raw);
    if (!list) {
      ok_ = false;
      return {};
    }
    return std::move(*list);
  }
  std::string hashed() {
    auto raw = text();
    return ok_ ? base::sha256_hex(raw) : std::string();
  }
  OptText opt_hashed() {
    auto raw = opt_text();
    if (!ok_ || !raw) return std::nullopt;
    return base::sha256_hex(*raw);
  }

 private:
  template <class T>
  std::optional<T> take(base::Result<T> value) {
    if (!value) {
      ok_ = false;
      return std::nullopt;
    }
    return std::move(*value);
  }
  const base::Stmt& s_;
  int col_ = 0;
  bool ok_ = true;
};

// `expected` is how many rows the caller expects: room for them is made at once (a
// hint only; the list grows past it as needed).
template <class T, class Make>
LedgerResult<std::vector<T>> read_list(base::Db& db, const std::string& sql, std::initializer_list<base::Param> params,
                                       Make make, std::size_t expected = 0) {
  auto stmt = db.prepare(sql);
  if (!stmt) return ledger_fail("UNSUPPORTED_SCHEMA");
  if (!stmt->bind(params)) return ledger_fail(kStorageError);
  std::vector<T> out;
  out.reserve(expected);
  for (;;) {
    auto row = stmt->step();
    if (!row) return ledger_fail(kStorageError);
    if (!*row) break;
    RowCursor cursor(*stmt);
    T value = make(cursor);
    if (!cursor.ok()) return ledger_fail(kStorageError);
    out.push_back(std::move(value));
  }
  return out;
}

bool has_column(const SourceTableMap& tables, std::string_view table, std::string_view column) {
  auto it = tables.find(std::string(table));
  return it != tables.end() && it->second.contains(std::string(column));
}

constexpr std::string_view kCancelReasonExpr =
    "CASE WHEN json_valid(raw_fields) THEN CASE WHEN json_type(raw_fields,'$.cancel_reason') IN ('null') THEN NULL "
    "ELSE json_extract(raw_fields,'$.cancel_reason') END ELSE NULL END";

struct Owner {
  std::string owner_id;
  std::string account_id;
};

LedgerResult<Owner> select_owner(base::Db& db, const LegacyScope& scope) {
  auto stmt = db.prepare("SELECT owner_id,account_id FROM owners ORDER BY owner_id");
  if (!stmt) return ledger_fail(kStorageError);
  std::optional<Owner> found;
  for (;;) {
    auto row = stmt->step();
    if (!row) return ledger_fail(kStorageError);
    if (!*row) break;
    auto owner = stmt->text(0);
    auto account = stmt->text_opt(1);
    if (!owner || !account) return ledger_fail(kStorageError);
    if (base::sha256_hex(*owner) != scope.owner_hash || !*account ||
        !source_identity_matches(scope.account_hash, **account))
      continue;
    if (found) return ledger_fail(kInvalidData);
    found = Owner{std::move(*owner), std::move(**account)};
  }
  if (!found) return ledger_fail("SCOPE_MISMATCH");
  return std::move(*found);
}

}  // namespace

const base::RecordSpec<SourcePreview>& LedgerRecord<SourcePreview>::spec() { return kPreview; }

LedgerResult<SourceRead> source_snapshot_read(const std::string& path, const LegacyScope& scope) {
  if (auto ok = ledger_scope_validate(scope); !ok) return std::unexpected(ok.error());
  auto source = source_file_open(path);
  if (!source) return std::unexpected(source.error());
  auto tables = source_schema_check(*source);
  if (!tables) return std::unexpected(tables.error());
  auto owners = source_owners_list(*source);
  if (!owners) return std::unexpected(owners.error());
  auto& db = source->db();
  auto selected = select_owner(db, scope);
  if (!selected) return std::unexpected(selected.error());
  const std::string& owner = selected->owner_id;
  const std::string& account = selected->account_id;

  const std::string deleted_at = has_column(*tables, "units", "deleted_at") ? "deleted_at" : "NULL";
  const std::string attention = source_unit_column_or(*tables, "attention", "NULL");
  const std::string attention_ref = source_unit_column_or(*tables, "attention_ref", "NULL");
  const std::string inspection_mark = source_unit_column_or(*tables, "inspection_mark", "0");
  const std::string fee = has_column(*tables, "sales", "fee") ? "fee" : "NULL";
  const std::string last_event_id = has_column(*tables, "market_states", "last_event_id") ? "last_event_id" : "NULL";
  const std::string cancel_reason =
      has_column(*tables, "market_states", "raw_fields") ? std::string(kCancelReasonExpr) : "NULL";
  auto present = [&](std::string_view table) { return tables->contains(std::string(table)); };

  LegacySnapshot snap;
  snap.scope = scope;
  snap.schema = kLegacySnapshotSchema;

  // The owner's unit count from the owners list, as room to make for the units.
  std::size_t unit_count = 0;
  for (const auto& listed : *owners)
    if (listed.owner_hash == scope.owner_hash) {
      unit_count = static_cast<std::size_t>(std::clamp<std::int64_t>(listed.units, 0, kSourceRowLimit));
      break;
    }

  // Each unit's attention reference is read with it and set aside, in unit order.
  std::vector<OptText> refs;
  refs.reserve(unit_count);
  auto units = read_list<PhysicalUnit>(
      db,
      "SELECT unit_id,product_name,model_code,size,purchase_source,purchase_date,purchase_price,product_id,status,"
      "inspection_failed,created_at,source,source_key," +
          deleted_at + "," + attention + "," + inspection_mark + "," + attention_ref +
          " FROM units WHERE owner_id=? ORDER BY unit_id",
      {owner}, [&refs](RowCursor& r) {
        PhysicalUnit u;
        u.unit_id = r.text();
        u.product_name = r.text();
        u.model_code = r.opt_text();
        u.size = r.opt_text();
        u.purchase_source = r.opt_text();
        u.purchase_date = r.opt_text();
        u.purchase_price = r.opt_integer();
        u.product_id = r.opt_text();
        u.status = r.text();
        u.inspection_failed = r.integer();
        u.created_at = r.text();
        u.source = r.text();
        u.source_key_hash = r.opt_hashed();
        u.deleted_at = r.opt_text();
        u.attention = r.opt_text();
        if (u.attention && u.attention->empty()) u.attention.reset();
        u.inspection_mark = r.flag();
        refs.push_back(r.opt_text());
        return u;
      },
      unit_count);
  if (!units) return std::unexpected(units.error());
  snap.units = std::move(*units);

  std::vector<std::string> attention_conflicts;
  for (std::size_t i = 0; i < snap.units.size(); ++i) {
    const auto& ref = refs[i];
    if (!ref || ref->empty()) continue;
    auto& unit = snap.units[i];
    if (auto ok = source_unit_attention_read(unit, *ref, account); !ok) return std::unexpected(ok.error());
    const auto first = ref->find_first_not_of(" \t\r\n\f\v");
    if (first != std::string::npos && (*ref)[first] == '{' && unit.attention_questions.empty() && unit.attention)
      attention_conflicts.emplace_back("ATTENTION_QUESTIONS_CONFLICT");
  }

  auto external_refs = read_list<ExternalRef>(
      db, "SELECT kind,external_id,unit_id FROM external_refs WHERE owner_id=? AND account_id=? ORDER BY kind,external_id",
      {owner, account}, [](RowCursor& r) { return ExternalRef{r.text(), r.text(), r.text()}; });
  if (!external_refs) return std::unexpected(external_refs.error());
  snap.external_refs = std::move(*external_refs);

  auto sales = read_list<Sale>(
      db,
      "SELECT kind,external_id,unit_id,status,sale_price,sale_date,payout,settled_date," + fee +
          " FROM sales WHERE owner_id=? AND account_id=? ORDER BY kind,external_id",
      {owner, account}, [](RowCursor& r) {
        Sale s;
        s.kind = r.text();
        s.external_id = r.text();
        s.unit_id = r.text();
        s.status = r.text();
        s.sale_price = r.opt_integer();
        s.sale_date = r.opt_text();
        s.payout = r.opt_integer();
        s.settled_date = r.opt_text();
        s.fee = r.opt_integer();
        return s;
      });
  if (!sales) return std::unexpected(sales.error());
  snap.sales = std::move(*sales);

  auto observations = read_list<Observation>(
      db,
      "SELECT event_id,payload_hash,kind,external_id,event_type,occurred_at,outcome FROM observations WHERE "
      "owner_id=? AND account_id=? ORDER BY event_id",
      {owner, account}, [](RowCursor& r) {
        Observation o;
        o.event_id = r.text();
        o.payload_hash = r.text();
        o.kind = r.text();
        o.external_id = r.text();
        o.event_type = r.text();
        o.occurred_at = r.opt_text();
        o.outcome = r.text();
        return o;
      });
  if (!observations) return std::unexpected(observations.error());
  snap.observations = std::move(*observations);

  auto reviews = read_list<Review>(
      db,
      "SELECT review_id,kind,external_id,event_id,reason,resolved FROM reviews WHERE owner_id=? AND account_id=? "
      "ORDER BY review_id",
      {owner, account}, [](RowCursor& r) {
        Review v;
        v.review_id = r.text();
        v.kind = r.text();
        v.external_id = r.text();
        v.event_id = r.text();
        v.reason_hash = r.hashed();
        v.resolved = r.flag();
        return v;
      });
  if (!reviews) return std::unexpected(reviews.error());
  snap.reviews = std::move(*reviews);

  if (present("market_states")) {
    auto states = read_list<MarketState>(
        db,
        "SELECT kind,external_id,unit_id,active,event_type," + last_event_id +
            ",observed_at,trade_date,sale_price,payout,settled_date,fee,product_name,model_code,size,product_id,"
            "review_required," +
            cancel_reason + " FROM market_states WHERE owner_id=? AND account_id=? ORDER BY kind,external_id",
        {owner, account}, [](RowCursor& r) {
          MarketState m;
          m.kind = r.text();
          m.external_id = r.text();
          m.unit_id = r.opt_text();
          m.active = r.flag();
          m.event_type = r.opt_text();
          m.last_event_id = r.opt_text();
          m.observed_at = r.opt_text();
          m.trade_date = r.opt_text();
          m.sale_price = r.opt_integer();
          m.payout = r.opt_integer();
          m.settled_date = r.opt_text();
          m.fee = r.opt_integer();
          m.product_name = r.opt_text();
          m.model_code = r.opt_text();
          m.size = r.opt_text();
          m.product_id = r.opt_text();
          m.review_required = r.flag();
          m.cancel_reason = r.opt_text();
          return m;
        });
    if (!states) return std::unexpected(states.error());
    snap.market_states = std::move(*states);
  }
  if (present("registration_candidates")) {
    auto candidates = read_list<Candidate>(
        db,
        "SELECT kind,external_id,resolved_unit_id FROM registration_candidates WHERE owner_id=? AND account_id=? "
        "ORDER BY kind,external_id",
        {owner, account}, [](RowCursor& r) { return Candidate{r.text(), r.text(), r.opt_text()}; });
    if (!candidates) return std::unexpected(candidates.error());
    snap.candidates = std::move(*candidates);
  }
  if (present("requests")) {
    auto requests = read_list<RequestRecord>(
        db, "SELECT request_id,payload_hash,unit_ids FROM requests WHERE owner_id=? ORDER BY request_id", {owner},
        [](RowCursor& r) { return RequestRecord{r.text(), r.text(), r.text_list()}; });
    if (!requests) return std::unexpected(requests.error());
    snap.requests = std::move(*requests);
  }
  if (present("import_rows")) {
    auto rows = read_list<ImportRow>(
        db,
        "SELECT file_hash,sheet_name,row_number,unit_ids FROM import_rows WHERE owner_id=? ORDER BY "
        "file_hash,sheet_name,row_number",
        {owner}, [](RowCursor& r) { return ImportRow{r.text(), r.text(), r.integer(), r.text_list()}; });
    if (!rows) return std::unexpected(rows.error());
    snap.import_rows = std::move(*rows);
  }
  if (present("restock_requests")) {
    auto restocks = read_list<RestockRequest>(
        db, "SELECT request_id,unit_id FROM restock_requests WHERE owner_id=? ORDER BY request_id", {owner},
        [](RowCursor& r) { return RestockRequest{r.text(), r.text()}; });
    if (!restocks) return std::unexpected(restocks.error());
    snap.restock_requests = std::move(*restocks);
  }
  if (present("bulk_template_rows")) {
    auto rows = read_list<TemplateRow>(
        db,
        "SELECT row_id,kind,external_id,display_status,observed_at,product_name,model_code,size,product_id FROM "
        "bulk_template_rows WHERE owner_id=? AND account_id=? ORDER BY row_id",
        {owner, account}, [](RowCursor& r) {
          TemplateRow t;
          t.row_id = r.text();
          t.kind = r.opt_text();
          t.external_id = r.opt_text();
          t.display_status = r.opt_text();
          t.observed_at = r.opt_text();
          t.product_name = r.opt_text();
          t.model_code = r.opt_text();
          t.size = r.opt_text();
          t.product_id = r.opt_text();
          return t;
        });
    if (!rows) return std::unexpected(rows.error());
    snap.template_rows = std::move(*rows);
  }

  auto issues = source_snapshot_validate(snap);
  if (!issues) return std::unexpected(issues.error());
  std::vector<std::string> blockers = std::move(*issues);
  blockers.insert(blockers.end(), attention_conflicts.begin(), attention_conflicts.end());

  std::vector<std::string> unsupported;
  for (const auto& [name, columns] : *tables) {
    auto known = known_tables().find(name);
    if (known == known_tables().end()) {
      unsupported.push_back(name);
      continue;
    }
    for (const auto& column : columns)
      if (!known->second.contains(column)) {
        blockers.emplace_back("UNSUPPORTED_COLUMNS");
        break;
      }
  }
  for (std::string_view table : {"external_refs", "sales", "observations", "reviews", "market_states",
                                 "registration_candidates", "bulk_template_rows"}) {
    if (!present(table)) continue;
    auto count =
        db.query_i64("SELECT count(*) FROM " + std::string(table) + " WHERE owner_id=? AND account_id<>?", {owner, account});
    if (!count || !*count) return ledger_fail(kStorageError);
    if (**count > 0) {
      blockers.emplace_back("OWNER_HAS_OTHER_ACCOUNT_RECORDS");
      break;
    }
  }
  if (!unsupported.empty()) blockers.emplace_back("UNSUPPORTED_TABLES");

  // Nothing read from a copy that changed while it was read is used.
  if (auto same = source_file_unchanged(*source); !same) return std::unexpected(same.error());

  auto summary = legacy_snapshot_counts(snap);
  if (!summary) return std::unexpected(summary.error());
  auto digests = legacy_source_digests(*tables, snap);
  if (!digests) return std::unexpected(digests.error());

  SourceRead out;
  out.preview.fingerprint = std::move(digests->fingerprint);
  out.preview.data_digest = std::move(digests->data_digest);
  out.preview.scope = scope;
  out.preview.schema = snap.schema;
  out.preview.source_scopes = std::move(*owners);
  out.preview.summary = std::move(*summary);
  out.preview.unsupported_tables = std::move(unsupported);
  out.preview.excluded_fields = excluded_fields();
  out.preview.blockers = std::move(blockers);
  out.preview.can_apply = out.preview.blockers.empty();

  SourceHistoryFacts facts{out.preview.can_apply, out.preview.fingerprint, out.preview.data_digest, scope};
  auto history = legacy_stored_history_build(facts, snap, out.preview.data_digest, present("observations"),
                                             present("registration_candidates"));
  if (!history) return std::unexpected(history.error());
  out.history = std::move(*history);
  out.snapshot = std::move(snap);
  return out;
}

LedgerResult<SourcePreview> source_preview_read(const std::string& path, const LegacyScope& scope) {
  auto read = source_snapshot_read(path, scope);
  if (!read) return std::unexpected(read.error());
  return std::move(read->preview);
}

// ---- validation ----

namespace {

constexpr std::int64_t kMoneyMax = 9'000'000'000'000;

bool money_ok(const OptI64& amount) { return !amount || (*amount >= 0 && *amount <= kMoneyMax); }
bool calendar_date_ok(std::string_view text) { return text.size() == 10 && ledger_date_text(text).has_value(); }
bool day_text_ok(const OptText& text) { return !text || ledger_date_text(*text).has_value(); }
bool date_time_ok(std::string_view text) { return base::rfc3339_parse(text).has_value(); }
bool trade_kind_ok(std::string_view kind) { return kind == "inventory" || kind == "selling"; }
// Every character White_Space (the empty text too); a text that is not UTF-8 is not
// blank. Stops at the first other character instead of trimming the whole text.
bool blank(std::string_view text) { return text.empty() || (!base::non_blank(text) && base::utf8_valid(text)); }

bool cancel_reason_ok(std::string_view reason) {
  if (reason.empty() || reason.size() > 40 || !(reason[0] >= 'a' && reason[0] <= 'z')) return false;
  return std::all_of(reason.begin(), reason.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool event_type_known(std::string_view type) {
  static constexpr std::array<std::string_view, 18> kTypes = {
      "bid",          "sale",          "settled",           "unknown",           "received",
      "receiving",    "canceled",      "in_stock",          "inspecting",        "inspection_passed",
      "inspection_failed", "warehouse_moving", "return_requested", "shipping_requested", "shipping_completed",
      "storage_waiting", "storage_expired", "storage_retrieving"};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

bool storage_event(const OptText& type) {
  return type && (*type == "storage_expired" || *type == "storage_retrieving");
}

// Every text anywhere in the snapshot: at most 4,096 bytes, no NUL.
bool snapshot_texts_ok(const LegacySnapshot& s) {
  bool ok = true;
  auto t = [&](std::string_view text) { ok = ok && ledger_text_check(text).has_value(); };
  auto o = [&](const OptText& text) {
    if (text) t(*text);
  };
  t(s.scope.workspace), t(s.scope.owner_hash), t(s.scope.account_hash), t(s.schema);
  for (const auto& u : s.units) {
    t(u.unit_id), t(u.product_name), o(u.model_code), o(u.size), o(u.purchase_source), o(u.purchase_date);
    o(u.product_id), t(u.status), t(u.created_at), t(u.source), o(u.source_key_hash), o(u.deleted_at), o(u.attention);
    if (u.attention_ref) t(u.attention_ref->kind), t(u.attention_ref->external_id);
    for (const auto& q : u.attention_questions) t(q.kind), t(q.external_id);
  }
  for (const auto& r : s.external_refs) t(r.kind), t(r.external_id), t(r.unit_id);
  for (const auto& v : s.sales) t(v.kind), t(v.external_id), t(v.unit_id), t(v.status), o(v.sale_date), o(v.settled_date);
  for (const auto& v : s.observations)
    t(v.event_id), t(v.payload_hash), t(v.kind), t(v.external_id), t(v.event_type), o(v.occurred_at), t(v.outcome);
  for (const auto& v : s.reviews) t(v.review_id), t(v.kind), t(v.external_id), t(v.event_id), t(v.reason_hash);
  for (const auto& m : s.market_states) {
    t(m.kind), t(m.external_id), o(m.unit_id), o(m.event_type), o(m.last_event_id), o(m.observed_at);
    o(m.trade_date), o(m.settled_date), o(m.product_name), o(m.model_code), o(m.size), o(m.product_id);
    o(m.cancel_reason);
  }
  for (const auto& c : s.candidates) t(c.kind), t(c.external_id), o(c.resolved_unit_id);
  for (const auto& r : s.requests) {
    t(r.request_id), t(r.payload_hash);
    for (const auto& id : r.unit_ids) t(id);
  }
  for (const auto& r : s.import_rows) {
    t(r.file_hash), t(r.sheet_name);
    for (const auto& id : r.unit_ids) t(id);
  }
  for (const auto& r : s.restock_requests) t(r.request_id), t(r.unit_id);
  for (const auto& r : s.template_rows) {
    t(r.row_id), o(r.kind), o(r.external_id), o(r.display_status), o(r.observed_at), o(r.product_name);
    o(r.model_code), o(r.size), o(r.product_id);
  }
  return ok;
}

// Notes `code` once when a key of the list repeats.
template <class List, class Key>
void note_duplicate_keys(const List& list, Key key, std::string_view code, std::set<std::string>& issues) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& record : list)
    if (!seen.insert(key(record)).second) {
      issues.insert(std::string(code));
      return;
    }
}

}  // namespace

LedgerResult<std::vector<std::string>> source_snapshot_validate(const LegacySnapshot& s) {
  if (!snapshot_texts_ok(s)) return ledger_fail(kInvalidData);
  std::set<std::string> issues;

  std::set<std::string_view> unit_ids;
  for (const auto& u : s.units) {
    if (u.unit_id.empty() || blank(u.product_name) || !unit_ids.insert(u.unit_id).second)
      issues.insert("DUPLICATE_OR_MISSING_UNIT_ID");
    static constexpr std::array<std::string_view, 5> kStates = {"available", "selling", "stored", "sold",
                                                                "return_pending"};
    if (std::find(kStates.begin(), kStates.end(), u.status) == kStates.end() || u.inspection_failed < 0)
      issues.insert("UNSUPPORTED_UNIT_STATE");
    if (!money_ok(u.purchase_price)) return ledger_fail(kInvalidData);
    auto conflict = review_attention_validate(u.attention, u.attention_ref, u.attention_questions);
    if (!conflict) return std::unexpected(conflict.error());
    if (*conflict != AttentionConflict::kNone) issues.insert(std::string(attention_conflict_code(*conflict)));
    if (u.purchase_date && !calendar_date_ok(*u.purchase_date)) return ledger_fail(kInvalidData);
    if (!date_time_ok(u.created_at) || (u.deleted_at && !date_time_ok(*u.deleted_at))) return ledger_fail(kInvalidData);
  }

  auto trade = [](const auto& r) { return std::pair<std::string, std::string>(r.kind, r.external_id); };
  note_duplicate_keys(s.external_refs, trade, "DUPLICATE_TRADE_KEY", issues);
  note_duplicate_keys(s.sales, trade, "DUPLICATE_TRADE_KEY", issues);
  note_duplicate_keys(s.market_states, trade, "DUPLICATE_TRADE_KEY", issues);
  note_duplicate_keys(s.candidates, trade, "DUPLICATE_TRADE_KEY", issues);

  auto identity = [&](const auto& list) {
    for (const auto& r : list)
      if (!trade_kind_ok(r.kind) || r.external_id.empty()) issues.insert("UNSUPPORTED_TRADE_IDENTITY");
  };
  identity(s.external_refs), identity(s.sales), identity(s.observations), identity(s.market_states);
  identity(s.reviews), identity(s.candidates);

  for (const auto& v : s.sales) {
    static constexpr std::array<std::string_view, 5> kStates = {"sold", "selling", "failed", "canceled", "returned"};
    if (std::find(kStates.begin(), kStates.end(), v.status) == kStates.end()) issues.insert("UNSUPPORTED_SALE_STATE");
    if (!money_ok(v.sale_price) || !money_ok(v.payout) || !money_ok(v.fee)) return ledger_fail(kInvalidData);
    if (!day_text_ok(v.sale_date) || !day_text_ok(v.settled_date)) return ledger_fail(kInvalidData);
  }
  for (const auto& m : s.market_states) {
    if (m.cancel_reason && !cancel_reason_ok(*m.cancel_reason)) return ledger_fail(kInvalidData);
    if (!money_ok(m.sale_price) || !money_ok(m.payout) || !money_ok(m.fee)) return ledger_fail(kInvalidData);
    if (!day_text_ok(m.trade_date) || !day_text_ok(m.settled_date)) return ledger_fail(kInvalidData);
    if (m.observed_at && !date_time_ok(*m.observed_at)) return ledger_fail(kInvalidData);
  }
  for (const auto& m : s.market_states)
    if (storage_event(m.event_type) &&
        (m.kind != "inventory" || m.active || m.sale_price || m.payout || m.fee || m.trade_date || m.settled_date ||
         m.cancel_reason))
      return ledger_fail(kInvalidData);
  for (const auto& o : s.observations)
    if (storage_event(o.event_type) && (o.kind != "inventory" || o.occurred_at)) return ledger_fail(kInvalidData);
  for (const auto& o : s.observations)
    if (!event_type_known(o.event_type)) issues.insert("UNSUPPORTED_EVENT_TYPE");
  for (const auto& m : s.market_states)
    if (m.event_type && !event_type_known(*m.event_type)) issues.insert("UNSUPPORTED_EVENT_TYPE");

  std::set<std::string_view> seen;
  for (const auto& o : s.observations) {
    if (o.event_id.empty() || !seen.insert(o.event_id).second) issues.insert("DUPLICATE_EVENT_ID");
    if (!day_text_ok(o.occurred_at)) return ledger_fail(kInvalidData);
  }
  seen.clear();
  for (const auto& r : s.reviews)
    if (!seen.insert(r.review_id).second) issues.insert("DUPLICATE_REVIEW_ID");
  auto ids = [&](const auto& list, auto id, std::string_view code) {
    std::set<std::string_view> earlier;
    for (const auto& r : list) {
      std::string_view value = id(r);
      if (value.empty() || !earlier.insert(value).second) issues.insert(std::string(code));
    }
  };
  ids(s.requests, [](const RequestRecord& r) -> std::string_view { return r.request_id; }, "DUPLICATE_REQUEST_ID");
  ids(s.restock_requests, [](const RestockRequest& r) -> std::string_view { return r.request_id; },
      "DUPLICATE_RESTOCK_ID");
  ids(s.template_rows, [](const TemplateRow& r) -> std::string_view { return r.row_id; }, "DUPLICATE_TEMPLATE_ID");
  std::set<std::tuple<std::string_view, std::string_view, std::int64_t>> rows;
  for (const auto& r : s.import_rows)
    if (r.row_number <= 0 || !rows.insert({r.file_hash, r.sheet_name, r.row_number}).second)
      issues.insert("DUPLICATE_IMPORT_ROW");
  for (const auto& r : s.template_rows)
    if (r.kind && !trade_kind_ok(*r.kind)) issues.insert("UNSUPPORTED_TRADE_IDENTITY");

  auto counts = legacy_snapshot_counts(s);
  if (!counts) return std::unexpected(counts.error());
  if (counts->orphan_count != 0) issues.insert("ORPHAN_RELATIONSHIPS");
  return std::vector<std::string>(issues.begin(), issues.end());
}

}  // namespace nivra::legacy
