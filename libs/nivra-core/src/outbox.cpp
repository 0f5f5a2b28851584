#include "nivra-core/outbox.hpp"

#include "json_records.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-core/items.hpp"
#include "nivra-core/kst.hpp"
#include "store_internal.hpp"

namespace nivra::core {

using namespace detail;
using base::JsonReader;
using base::JsonStatus;
using base::MemberPresence;
using base::RecordMember;
using base::RecordSpec;

namespace {

constexpr std::size_t kMaxEntries = 32;
constexpr std::size_t kMaxJsonBytes = 128000;

struct Body {
  std::string id, fingerprint;
  std::int64_t expected_revision = 0;
  InventoryInput input;
  bool restore = false;
};

// The four bodies share one record type; each kind reads only its own members.
JsonStatus read_input_member(JsonReader& r, Body& b) { return base::json_read_record(r, kInputSpec, b.input); }
JsonStatus read_id(JsonReader& r, Body& b) { return base::json_read_into(r, b.id); }
JsonStatus read_revision(JsonReader& r, Body& b) { return base::json_read_into(r, b.expected_revision); }

constexpr RecordMember<Body> kCreateMembers[] = {{"input", MemberPresence::kRequired, read_input_member}};
constexpr RecordMember<Body> kUpdateMembers[] = {
    {"id", MemberPresence::kRequired, read_id},
    {"expectedRevision", MemberPresence::kRequired, read_revision},
    {"input", MemberPresence::kRequired, read_input_member},
    {"restore", MemberPresence::kDefaulted, [](JsonReader& r, Body& b) { return base::json_read_into(r, b.restore); }},
};
constexpr RecordMember<Body> kArchiveMembers[] = {
    {"id", MemberPresence::kRequired, read_id},
    {"expectedRevision", MemberPresence::kRequired, read_revision},
};
constexpr RecordMember<Body> kImportMembers[] = {
    {"expectedFingerprint", MemberPresence::kRequired,
     [](JsonReader& r, Body& b) { return base::json_read_into(r, b.fingerprint); }}};
constexpr RecordSpec<Body> kCreateBody{"CreateBody", kCreateMembers, {}};
constexpr RecordSpec<Body> kUpdateBody{"UpdateBody", kUpdateMembers, {.allow_short_array = true}};
constexpr RecordSpec<Body> kArchiveBody{"ArchiveBody", kArchiveMembers, {}};
constexpr RecordSpec<Body> kImportBody{"ImportBody", kImportMembers, {}};

// Reads the body of `kind` strictly from the payload text: extra or repeated members,
// a wrong type or a missing member refuse it.
std::optional<Body> read_body(std::string_view kind, std::string_view payload) {
  const RecordSpec<Body>* spec = kind == "create"    ? &kCreateBody
                                 : kind == "update"  ? &kUpdateBody
                                 : kind == "archive" ? &kArchiveBody
                                 : kind == "import"  ? &kImportBody
                                                     : nullptr;
  if (!spec) return std::nullopt;
  auto body = base::json_read_record_text(payload, *spec);
  if (!body) return std::nullopt;
  return std::move(*body);
}

bool fingerprint_ok(std::string_view f) {
  if (f.size() != 64) return false;
  for (char c : f)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> request_text(std::string_view kind, const Body& b) {
  if (kind == "create") return request_create(b.input);
  if (kind == "import") {
    if (!fingerprint_ok(b.fingerprint)) return std::unexpected(errors::invalid_input());
    return request_import(b.fingerprint);
  }
  if (!record_id_check(b.id) || b.expected_revision < 1) return std::unexpected(errors::invalid_input());
  if (kind == "archive") return request_archive(b.id, b.expected_revision);
  return b.restore ? request_restore(b.id, b.expected_revision)
                   : request_update(b.id, b.expected_revision, b.input);
}

Result<std::pair<Body, std::string>> body_and_hash(std::string_view kind, std::string_view payload) {
  auto body = read_body(kind, payload);
  if (!body) return std::unexpected(errors::invalid_input());
  auto text = request_text(kind, *body);
  if (!text) return std::unexpected(text.error());
  return std::pair{std::move(*body), digest_hex(*text)};
}

Result<std::vector<OutboxEntry>> read_entries(Stmt& s) {
  std::vector<OutboxEntry> out;
  for (;;) {
    auto row = s.step();
    if (!row) return storage_fail();
    if (!*row) break;
    OutboxEntry e;
    std::string* cols[] = {&e.workspace, &e.id, &e.kind, &e.payload, &e.request_hash, &e.created_at};
    for (int i = 0; i < 6; ++i) {
      auto t = s.text(i);
      if (!t) return storage_fail();
      *cols[i] = std::move(*t);
    }
    if (!base::json_tree_parse(e.payload)) return storage_fail();
    out.push_back(std::move(e));
  }
  return out;
}

Status check_all(const std::vector<OutboxEntry>& entries) {
  for (const auto& e : entries)
    if (auto c = outbox_entry_check(e); !c) return c;
  return {};
}

bool definite(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"NOT_FOUND",        "CANCELLED",         "INVALID_INPUT",
                                                "INVALID_EXPORT",   "IMPORT_CONFLICT",   "INVALID_WORKSPACE",
                                                "REVISION_CONFLICT", "PREVIEW_VALIDATION"};
  for (auto c : kCodes)
    if (c == code) return true;
  return false;
}

}  // namespace

bool write_outbox_entry(base::ByteSink& s, const OutboxEntry& e) {
  auto str = [&](std::string_view key, std::string_view v) { return s.put(key) && base::json_write_string(s, v); };
  return str("{\"id\":", e.id) && str(",\"kind\":", e.kind) && str(",\"workspace\":", e.workspace) &&
         s.put(",\"payload\":") && s.put(e.payload) && str(",\"createdAt\":", e.created_at) &&
         str(",\"requestHash\":", e.request_hash) && s.put("}");
}

std::string outbox_entries_json(const std::vector<OutboxEntry>& entries) {
  std::string out = "[";
  base::StringSink sink(out);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ",";
    write_outbox_entry(sink, entries[i]);
  }
  return out + "]";
}

std::optional<std::string> outbox_import_fingerprint(std::string_view payload_json) {
  auto body = read_body("import", payload_json);
  if (!body) return std::nullopt;
  return std::move(body->fingerprint);
}

Result<std::string> outbox_request_hash(std::string_view kind, std::string_view payload_json) {
  auto r = body_and_hash(kind, payload_json);
  if (!r) return std::unexpected(r.error());
  return std::move(r->second);
}

Status outbox_entry_check(const OutboxEntry& e) {
  if (auto c = workspace_check(e.workspace); !c) return c;
  if (auto c = record_id_check(e.id); !c) return c;
  auto hash = outbox_request_hash(e.kind, e.payload);
  if (!hash) return std::unexpected(hash.error());
  if (*hash != e.request_hash || !rfc3339_check(e.created_at)) return storage_fail();
  return {};
}

Result<std::vector<OutboxEntry>> outbox_list(const CoreStore& store, std::string_view workspace) {
  if (auto c = workspace_check(workspace); !c) return std::unexpected(c.error());
  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  Stmt* s = db->cached("SELECT workspace,command_id,kind,payload,request_hash,created_at FROM native_outbox WHERE workspace=?1 ORDER BY created_at,command_id LIMIT 33");
  if (!s) return storage_fail();
  if (!s->bind({workspace})) return storage_fail();
  auto entries = read_entries(*s);
  if (!entries) return entries;
  if (entries->size() > kMaxEntries || outbox_entries_json(*entries).size() > kMaxJsonBytes) return storage_fail();
  if (auto c = check_all(*entries); !c) return std::unexpected(c.error());
  return entries;
}

Result<OutboxEntry> outbox_prepare(const CoreStore& store, std::string_view workspace, std::string_view kind,
                                   std::string_view payload_json, const std::optional<std::string>& command_id) {
  if (auto c = workspace_check(workspace); !c) return std::unexpected(c.error());
  auto hashed = body_and_hash(kind, payload_json);
  if (!hashed) return std::unexpected(hashed.error());
  const std::string& hash = hashed->second;
  if (command_id)
    if (auto c = record_id_check(*command_id); !c) return std::unexpected(c.error());
  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  TxScope scope(*db);
  if (auto b = begin_immediate(*db); !b) return std::unexpected(b.error());
  Stmt* s = db->cached("SELECT workspace,command_id,kind,payload,request_hash,created_at FROM native_outbox ORDER BY created_at,command_id LIMIT 33");
  if (!s) return storage_fail();
  auto entries = read_entries(*s);
  if (!entries) return std::unexpected(entries.error());
  if (auto c = check_all(*entries); !c) return std::unexpected(c.error());
  if (command_id) {
    for (const auto& e : *entries)
      if (e.workspace == workspace && e.id == *command_id) {
        if (e.kind == kind && e.request_hash == hash) return e;
        return std::unexpected(errors::command_id_reused());
      }
    Stmt* j = db->cached("SELECT digest FROM command_journal WHERE workspace=?1 AND command_id=?2");
    if (!j) return storage_fail();
    if (!j->bind({workspace, *command_id})) return storage_fail();
    auto row = j->step();
    if (!row) return storage_fail();
    if (*row) {
      auto digest = j->text_opt(0);
      if (!digest) return storage_fail();
      if (digest->value_or("") != hash) return std::unexpected(errors::command_id_reused());
    }
  } else {
    for (const auto& e : *entries)
      if (e.workspace == workspace && e.kind == kind && e.request_hash == hash) return e;
  }
  if (entries->size() >= kMaxEntries) return std::unexpected(errors::outbox_full());
  // The column keeps the body with object members in byte order at every depth.
  auto tree = base::json_tree_parse(payload_json);
  if (!tree) return std::unexpected(errors::invalid_input());
  std::string canonical = base::json_tree_compact(*tree);
  std::optional<std::string> id = command_id ? command_id : base::uuid_v4_text();
  if (canonical.empty() || !id) return storage_fail();
  OutboxEntry entry{std::move(*id), std::string(kind), std::string(workspace), std::move(canonical),
                    store_timestamp(store.now()), hash};
  entries->push_back(entry);
  if (outbox_entries_json(*entries).size() > kMaxJsonBytes) return std::unexpected(errors::outbox_full());
  Stmt* ins = db->cached("INSERT INTO native_outbox VALUES(?1,?2,?3,?4,?5,?6)");
  if (!ins) return storage_fail();
  if (!ins->bind({entry.workspace, entry.id, entry.kind,
                entry.payload, entry.request_hash, entry.created_at}))
    return storage_fail();
  if (!run(ins)) return storage_fail();
  if (auto c = commit(store, *db); !c) return std::unexpected(c.error());
  return entry;
}

Result<InventoryItem> outbox_execute(const CoreStore& store, std::string_view workspace,
                                     std::string_view command_id) {
  auto entries = outbox_list(store, workspace);
  if (!entries) return std::unexpected(entries.error());
  const OutboxEntry* entry = nullptr;
  for (const auto& e : *entries)
    if (e.id == command_id) {
      entry = &e;
      break;
    }
  if (!entry) return std::unexpected(errors::not_found());
  if (entry->kind == "import") return std::unexpected(errors::import_file_required());
  auto body = read_body(entry->kind, entry->payload);
  if (!body) return std::unexpected(errors::invalid_input());
  Result<InventoryItem> result = std::unexpected(errors::invalid_input());
  if (entry->kind == "create")
    result = create_item(store, workspace, entry->id, body->input);
  else if (entry->kind == "update" && body->restore)
    result = restore_item(store, workspace, entry->id, body->id, body->expected_revision);
  else if (entry->kind == "update")
    result = update_item(store, workspace, entry->id, body->id, body->expected_revision, body->input);
  else if (entry->kind == "archive")
    result = archive_item(store, workspace, entry->id, body->id, body->expected_revision);
  if (result) return result;
  if (auto d = outbox_discard(store, workspace, entry->id, entry->request_hash, result.error().code); !d)
    return std::unexpected(d.error());
  return result;
}

Status outbox_discard(const CoreStore& store, std::string_view workspace, std::string_view command_id,
                      std::string_view request_hash, std::string_view error_code) {
  if (!definite(error_code)) return {};
  if (auto c = workspace_check(workspace); !c) return c;
  if (auto c = record_id_check(command_id); !c) return c;
  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  TxScope scope(*db);
  if (auto b = begin_immediate(*db); !b) return b;
  Stmt* s = db->cached("SELECT EXISTS(SELECT 1 FROM command_journal WHERE workspace=?1 AND command_id=?2)");
  if (!s) return storage_fail();
  if (!s->bind({workspace, command_id})) return storage_fail();
  auto row = s->step();
  if (!row || !*row) return storage_fail();
  auto ran = s->i64(0);
  if (!ran) return storage_fail();
  if (*ran == 0) {
    Stmt* d = db->cached("DELETE FROM native_outbox WHERE workspace=?1 AND command_id=?2 AND request_hash=?3");
    if (!d) return storage_fail();
    if (!d->bind({workspace, command_id, request_hash})) return storage_fail();
    if (!run(d)) return storage_fail();
  }
  return commit(store, *db);
}

Status outbox_ack(const CoreStore& store, std::string_view workspace, std::string_view command_id,
                  std::string_view request_hash) {
  if (auto c = workspace_check(workspace); !c) return c;
  if (auto c = record_id_check(command_id); !c) return c;
  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  TxScope scope(*db);
  if (auto b = begin_immediate(*db); !b) return b;
  Stmt* s = db->cached("SELECT workspace,command_id,kind,payload,request_hash,created_at FROM native_outbox WHERE workspace=?1 AND command_id=?2");
  if (!s) return storage_fail();
  if (!s->bind({workspace, command_id})) return storage_fail();
  auto entries = read_entries(*s);
  if (!entries) return std::unexpected(entries.error());
  if (entries->empty()) return commit(store, *db);
  const OutboxEntry& e = entries->front();
  if (auto c = outbox_entry_check(e); !c) return c;
  if (e.request_hash != request_hash) return std::unexpected(errors::command_id_reused());
  Stmt* j = db->cached("SELECT digest,kind FROM command_journal WHERE workspace=?1 AND command_id=?2");
  if (!j) return storage_fail();
  if (!j->bind({workspace, command_id})) return storage_fail();
  auto row = j->step();
  if (!row) return storage_fail();
  if (!*row) return std::unexpected(errors::outbox_unconfirmed());
  auto digest = j->text_opt(0);
  auto journal_kind = j->text_opt(1);
  if (!digest || !journal_kind) return storage_fail();
  if (!*digest) return std::unexpected(errors::outbox_unconfirmed());
  if (**digest != e.request_hash || (*journal_kind && **journal_kind != e.kind))
    return std::unexpected(errors::command_id_reused());
  Stmt* d = db->cached("DELETE FROM native_outbox WHERE workspace=?1 AND command_id=?2");
  if (!d) return storage_fail();
  if (!d->bind({workspace, command_id})) return storage_fail();
  if (!run(d)) return storage_fail();
  return commit(store, *db);
}

}  // namespace nivra::core
