#include "nivra-legacy/legacy_fixture.hpp"

#include "nivra-base/sqlite.hpp"

namespace nivra::legacy {

namespace {

constexpr std::string_view kSchemaScript =
    "-- Inventory ledger schema of the older edition (owners, units, trades, observations, reviews).\r\n"
    "-- Synthetic self-check fixture: every row below is made up.\r\n"
    "CREATE TABLE owners(owner_id TEXT PRIMARY KEY,account_id TEXT);\r\n"
    "CREATE TABLE units(unit_id TEXT PRIMARY KEY,owner_id TEXT NOT NULL,product_name TEXT NOT NULL,model_code TEXT,"
    "size TEXT,purchase_source TEXT,purchase_date TEXT,purchase_price INTEGER,product_id TEXT,status TEXT NOT NULL "
    "DEFAULT 'available',inspection_failed INTEGER NOT NULL DEFAULT 0,created_at TEXT NOT NULL,source TEXT NOT "
    "NULL,source_key TEXT,deleted_at TEXT);\r\n"
    "CREATE TABLE requests(owner_id TEXT NOT NULL,request_id TEXT NOT NULL,payload_hash TEXT NOT NULL,unit_ids TEXT "
    "NOT NULL,PRIMARY KEY(owner_id,request_id));\r\n"
    "CREATE TABLE external_refs(owner_id TEXT NOT NULL,account_id TEXT NOT NULL,kind TEXT NOT NULL,external_id TEXT "
    "NOT NULL,unit_id TEXT NOT NULL,PRIMARY KEY(owner_id,account_id,kind,external_id));\r\n"
    "CREATE TABLE sales(owner_id TEXT NOT NULL,account_id TEXT NOT NULL,kind TEXT NOT NULL,external_id TEXT NOT "
    "NULL,unit_id TEXT NOT NULL,status TEXT NOT NULL,sale_price INTEGER,sale_date TEXT,payout INTEGER,settled_date "
    "TEXT,fee INTEGER,PRIMARY KEY(owner_id,account_id,kind,external_id));\r\n"
    "CREATE TABLE observations(owner_id TEXT NOT NULL,account_id TEXT NOT NULL,event_id TEXT NOT NULL,payload_hash "
    "TEXT NOT NULL,kind TEXT NOT NULL,external_id TEXT NOT NULL,event_type TEXT NOT NULL,occurred_at "
    "TEXT,payload_json TEXT NOT NULL,outcome TEXT NOT NULL,PRIMARY KEY(owner_id,account_id,event_id));\r\n"
    "CREATE TABLE reviews(review_id TEXT PRIMARY KEY,owner_id TEXT NOT NULL,account_id TEXT NOT NULL,kind TEXT NOT "
    "NULL,external_id TEXT NOT NULL,event_id TEXT NOT NULL,reason TEXT NOT NULL,resolved INTEGER NOT NULL DEFAULT "
    "0,UNIQUE(owner_id,account_id,event_id));\r\n"
    "CREATE TABLE import_rows(owner_id TEXT NOT NULL,file_hash TEXT NOT NULL,sheet_name TEXT NOT NULL,row_number "
    "INTEGER NOT NULL,unit_ids TEXT NOT NULL,PRIMARY KEY(owner_id,file_hash,sheet_name,row_number));\r\n"
    "CREATE TABLE import_files(owner_id TEXT NOT NULL,file_hash TEXT NOT NULL,file_name TEXT NOT NULL,original "
    "BLOB NOT NULL,PRIMARY KEY(owner_id,file_hash));\r\n"
    "CREATE TABLE restock_requests(owner_id TEXT NOT NULL,request_id TEXT NOT NULL,unit_id TEXT NOT NULL,PRIMARY "
    "KEY(owner_id,request_id));\r\n"
    "CREATE TABLE market_states(owner_id TEXT NOT NULL,account_id TEXT NOT NULL,kind TEXT NOT NULL,external_id TEXT "
    "NOT NULL,unit_id TEXT,active INTEGER NOT NULL DEFAULT 0,event_type TEXT,last_event_id TEXT,raw_status "
    "TEXT,observed_at TEXT,trade_date TEXT,sale_price INTEGER,payout INTEGER,settled_date TEXT,fee "
    "INTEGER,source_ids TEXT,raw_fields TEXT,product_name TEXT,model_code TEXT,size TEXT,product_id "
    "TEXT,review_required INTEGER NOT NULL DEFAULT 0,PRIMARY KEY(owner_id,account_id,kind,external_id));\r\n"
    "CREATE TABLE registration_candidates(owner_id TEXT NOT NULL,account_id TEXT NOT NULL,kind TEXT NOT "
    "NULL,external_id TEXT NOT NULL,resolved_unit_id TEXT,PRIMARY KEY(owner_id,account_id,kind,external_id));\r\n"
    "CREATE TABLE bulk_template_rows(owner_id TEXT NOT NULL,account_id TEXT NOT NULL,row_id TEXT NOT NULL,kind "
    "TEXT,external_id TEXT,display_status TEXT,observed_at TEXT,product_name TEXT,model_code TEXT,size "
    "TEXT,product_id TEXT,PRIMARY KEY(owner_id,account_id,row_id));\r\n"
    "\r\n"
    "INSERT INTO owners VALUES('owner-fixture','account-fixture'),('other-owner','other-account');\r\n"
    "INSERT INTO units VALUES('u-known','owner-fixture','합성 운동화','SKU-A','270','합성 "
    "매입처','2026-09-30',100,'product-A','sold',0,'2026-09-30T09:00:00+09:00','manual','PRIVATE_SOURCE_ACCOUNT',"
    "NULL);\r\n"
    "INSERT INTO units VALUES('u-unknown','owner-fixture','매입가 "
    "미확인','SKU-B','280',NULL,NULL,NULL,'product-B','available',1,'2026-09-30T09:00:00+09:00','manual',NULL,"
    "NULL);\r\n"
    "INSERT INTO units VALUES('u-zero','owner-fixture','확인된 "
    "0원','SKU-C','260',NULL,'2026-10-01',0,'product-C','selling',0,'2026-09-30T09:00:00+09:00','manual',NULL,"
    "NULL);\r\n"
    "INSERT INTO units VALUES('u-deleted','owner-fixture','삭제 "
    "기록','SKU-D','250',NULL,'2026-09-30',7,NULL,'available',0,'2026-09-30T09:00:00+09:00','manual',NULL,'2026-"
    "09-30T10:00:00+09:00');\r\n"
    "INSERT INTO units VALUES('other-unit','other-owner','다른 계정 "
    "재고',NULL,'255',NULL,'2026-09-30',987,NULL,'available',0,'2026-09-30T09:00:00+09:00','manual',NULL,NULL);\r\n"
    "INSERT INTO external_refs "
    "VALUES('owner-fixture','account-fixture','selling','s1','u-known'),('owner-fixture','account-fixture',"
    "'selling','s2','u-zero');\r\n"
    "INSERT INTO sales "
    "VALUES('owner-fixture','account-fixture','selling','s1','u-known','sold',300,'2026-09-30T16:00:00Z',250,'"
    "2026-10-02',50),('owner-fixture','account-fixture','selling','s2','u-zero','selling',50,NULL,NULL,NULL,NULL);"
    "\r\n"
    "INSERT INTO observations "
    "VALUES('owner-fixture','account-fixture','e1','hash-1','selling','s1','settled','2026-10-02','PRIVATE_RAW_"
    "PAYLOAD','applied'),('owner-fixture','account-fixture','e2','hash-2','selling','s2','sale',NULL,'PRIVATE_RAW_"
    "PAYLOAD','applied'),('owner-fixture','account-fixture','e3','hash-3','inventory','pending','bid',NULL,'"
    "PRIVATE_RAW_PAYLOAD','review'),('owner-fixture','account-fixture','e4','hash-4','selling','historical','"
    "canceled','2026-09-29','PRIVATE_RAW_PAYLOAD','review');\r\n"
    "INSERT INTO reviews "
    "VALUES('review-1','owner-fixture','account-fixture','inventory','pending','e3','PRIVATE_REVIEW_REASON',0);\r\n"
    "INSERT INTO market_states "
    "VALUES('owner-fixture','account-fixture','selling','s1','u-known',0,'settled','e1','PRIVATE_RAW_STATUS','2026-"
    "10-02T09:00:00+09:00','2026-09-30T16:00:00Z',300,250,'2026-10-02',50,'PRIVATE_SOURCE_IDS','PRIVATE_RAW_FIELDS',"
    "'합성 운동화','SKU-A','270','product-A',0);\r\n"
    "INSERT INTO market_states "
    "VALUES('owner-fixture','account-fixture','selling','s2','u-zero',1,'sale','e2','PRIVATE_RAW_STATUS','2026-10-"
    "02T09:00:00+09:00',NULL,50,NULL,NULL,NULL,'PRIVATE_SOURCE_IDS','PRIVATE_RAW_FIELDS','확인된 "
    "0원','SKU-C','260','product-C',0);\r\n"
    "INSERT INTO market_states "
    "VALUES('owner-fixture','account-fixture','inventory','pending',NULL,1,'bid','e3','PRIVATE_RAW_STATUS','2026-"
    "10-02T09:00:00+09:00',NULL,NULL,NULL,NULL,NULL,'PRIVATE_SOURCE_IDS','PRIVATE_RAW_FIELDS','미연결 "
    "후보',NULL,'290',NULL,1);\r\n"
    "INSERT INTO registration_candidates "
    "VALUES('owner-fixture','account-fixture','inventory','pending',NULL),('owner-fixture','account-fixture','"
    "selling','historical',NULL);\r\n"
    "INSERT INTO requests "
    "VALUES('owner-fixture','request-1','hash-request','[\"u-known\",\"u-unknown\",\"u-zero\",\"u-deleted\"]');\r\n"
    "INSERT INTO import_rows VALUES('owner-fixture','file-hash','Sheet1',2,'[\"u-unknown\"]');\r\n"
    "INSERT INTO import_files VALUES('owner-fixture','file-hash','PRIVATE_FILENAME',X'505249564154455F424C4F42');"
    "\r\n"
    "INSERT INTO restock_requests VALUES('owner-fixture','restock-1','u-unknown');\r\n"
    "INSERT INTO bulk_template_rows "
    "VALUES('owner-fixture','account-fixture','template-row',NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL);\r\n";

constexpr std::string_view kAttentionScript =
    "ALTER TABLE units ADD COLUMN attention TEXT; "
    "ALTER TABLE units ADD COLUMN attention_ref TEXT; "
    "ALTER TABLE units ADD COLUMN inspection_mark INTEGER NOT NULL DEFAULT 0; "
    "UPDATE units SET "
    "attention='reason_unknown',attention_ref='account-fixture:selling:historical',inspection_mark=1 WHERE "
    "unit_id='u-unknown'; "
    "UPDATE market_states SET raw_fields='{\"cancel_reason\":\"buyer_canceled\",\"cookie\":\"PRIVATE_TOKEN\"}'";

constexpr std::string_view kQuestionsRef =
    "{\"account-fixture:inventory:historical-inventory\":\"misdelivery\",\"account-fixture:selling:historical\":"
    "\"reason_unknown\",\"account-fixture:selling:suppressed\":null}";

}  // namespace

std::string_view legacy_fixture_file_name(LegacyFixtureVariant variant) {
  switch (variant) {
    case LegacyFixtureVariant::kExtended: return "synthetic-legacy-extended.sqlite3";
    case LegacyFixtureVariant::kQuestions: return "synthetic-legacy-questions.sqlite3";
    case LegacyFixtureVariant::kPlain: break;
  }
  return "synthetic-legacy.sqlite3";
}

std::string_view legacy_fixture_schema_script() { return kSchemaScript; }
std::string_view legacy_fixture_attention_script() { return kAttentionScript; }

LedgerStatus legacy_fixture_write(const std::string& path, LegacyFixtureVariant variant) {
  auto storage = [] { return std::unexpected(base::Error{"STORAGE_ERROR", "fixture write failed"}); };
  auto db = base::Db::open(path, {.mode = base::SqliteOpenMode::kReadWriteCreate, .no_mutex = true, .uri = true});
  if (!db) return storage();
  if (!db->exec_batch(kSchemaScript) || !db->exec_batch(kAttentionScript)) return storage();
  if (variant == LegacyFixtureVariant::kQuestions) {
    if (!db->exec("UPDATE units SET attention='misdelivery',attention_ref=?1 WHERE unit_id='u-unknown'",
                  {kQuestionsRef}))
      return storage();
  }
  if (variant == LegacyFixtureVariant::kExtended) {
    auto tx = base::Tx::begin(*db, base::TxMode::kDeferred);
    if (!tx) return storage();
    auto insert = db->prepare(
        "INSERT INTO units(unit_id,owner_id,product_name,status,inspection_failed,created_at,source) "
        "VALUES(?1,'owner-fixture','합성 이전 중단 자료','available',0,'2026-09-30T09:00:00+09:00','manual')");
    if (!insert) return storage();
    for (int i = 0; i < 5000; ++i) {
      const std::string id = "synthetic-extra-" + std::to_string(i);
      if (!insert->bind({id})) return storage();
      auto step = insert->step();
      if (!step || *step) return storage();
    }
    if (!tx->commit()) return storage();
  }
  return {};
}

}  // namespace nivra::legacy
