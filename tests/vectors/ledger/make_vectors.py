#!/usr/bin/env python3
"""Computes the ledger digest vectors independently of the C++ writers: the preimages
are built with Python's json module (compact separators, no ASCII escaping, members in
declared order) and hashed with hashlib. Run from this folder to rewrite digests.json."""
import hashlib
import json


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def sha(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


H1 = "0123456789abcdef" * 4
H2 = "fedcba9876543210" * 4
scopes = [
    {"workspace": "lab-main", "ownerHash": H1, "accountHash": H2},
    {"workspace": "A_b-9", "ownerHash": H2, "accountHash": H1},
]
requests = [
    {"scope": scopes[0], "commandId": "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
     "expectedRevision": 0, "expectedFingerprint": H1},
    {"scope": scopes[1], "commandId": "명령\t\"1\"", "expectedRevision": 9223372036854775807,
     "expectedFingerprint": H2},
]
unit_full = {"unitId": "u-1", "productName": "나이키 덩크 \"Panda\"\t", "modelCode": "DD1391-100", "size": "270",
             "purchaseSource": None, "purchaseDate": "2024-01-02", "purchasePrice": -5, "productId": None,
             "status": "in_stock", "inspectionFailed": 0, "createdAt": "2024-01-02T00:00:00Z", "source": "import",
             "sourceKeyHash": None, "deletedAt": None, "attention": "check",
             "attentionRef": {"kind": "selling", "externalId": "A-1"},
             "attentionQuestions": [{"kind": "selling", "externalId": "A-1", "question": "misdelivery"},
                                    {"kind": "inventory", "externalId": "B/2", "question": None}],
             "inspectionMark": True, "statusUnconfirmed": True}
# Members with defaults are left out while they hold them.
unit_plain = {k: v for k, v in unit_full.items() if k not in
              ("attention", "attentionRef", "attentionQuestions", "inspectionMark", "statusUnconfirmed")}
snapshot = {
    "scope": scopes[0], "schema": "inventory-v3",
    "units": [unit_full, unit_plain],
    "externalRefs": [{"kind": "selling", "externalId": "A-1", "unitId": "u-1"}],
    "sales": [{"kind": "selling", "externalId": "A-1", "unitId": "u-1", "status": "settled", "salePrice": 150000,
               "saleDate": "2024-02-01", "payout": 135000, "settledDate": None, "fee": -9223372036854775808},
              {"kind": "inventory", "externalId": "B/2", "unitId": "u-2", "status": "sold", "salePrice": None,
               "saleDate": None, "payout": None, "settledDate": None, "fee": None, "detailUnconfirmed": True}],
    "observations": [{"eventId": "e1", "payloadHash": H2, "kind": "selling", "externalId": "A-1",
                      "eventType": "sold", "occurredAt": None, "outcome": "applied"}],
    "reviews": [{"reviewId": "r1", "kind": "selling", "externalId": "A-1", "eventId": "e1", "reasonHash": H1,
                 "resolved": False}],
    "marketStates": [{"kind": "inventory", "externalId": "B/2", "unitId": None, "active": True,
                      "eventType": "received", "lastEventId": "e9", "observedAt": "2024-02-03T01:02:03Z",
                      "tradeDate": None, "salePrice": 1, "payout": None, "settledDate": None, "fee": 0,
                      "productName": "\u0001ctl", "modelCode": None, "size": None, "productId": "p9",
                      "reviewRequired": False},
                     {"kind": "selling", "externalId": "A-1", "unitId": "u-1", "active": False,
                      "eventType": None, "lastEventId": None, "observedAt": None, "tradeDate": "2024-02-01",
                      "salePrice": None, "payout": None, "settledDate": None, "fee": None, "productName": None,
                      "modelCode": None, "size": None, "productId": None, "reviewRequired": True,
                      "cancelReason": "buyer"}],
    "candidates": [{"kind": "selling", "externalId": "C-3", "resolvedUnitId": None}],
    "requests": [{"requestId": "q1", "payloadHash": H1, "unitIds": ["u-1", "u-2"]}],
    "importRows": [{"fileHash": H2, "sheetName": "시트1", "rowNumber": -1, "unitIds": []}],
    "restockRequests": [{"requestId": "s1", "unitId": "u-2"}],
    "templateRows": [{"rowId": "t1", "kind": None, "externalId": None, "displayStatus": "보관", "observedAt": None,
                      "productName": "x", "modelCode": None, "size": "M", "productId": None}],
}
empty_snapshot = {"scope": scopes[1], "schema": "", **{k: [] for k in
                  ("units", "externalRefs", "sales", "observations", "reviews", "marketStates", "candidates",
                   "requests", "importRows", "restockRequests", "templateRows")}}
table_map = {"units": ["id", "status"], "sales": ["external_id", "amount"]}
table_map_sorted = {k: sorted(v) for k, v in sorted(table_map.items())}

out = {
    "scopeKey": [dict(scope=s, preimage=compact(s), key=sha(compact(s))) for s in scopes],
    "applyRequest": [dict(request=r, body=compact(r), hash=sha(compact(r))) for r in requests],
    "stringPair": [dict(first="selling", second="A-1", encoded=compact(["selling", "A-1"]))],
    "stringRow": [dict(first="f", second="시트", number=-1, encoded=compact(["f", "시트", -1]))],
    "snapshot": [dict(body=compact(x), digest=sha(compact(x))) for x in (snapshot, empty_snapshot)],
    "projection": [dict(tables=table_map, snapshot=compact(snapshot),
                        digest=sha(compact(["legacy-projection-v1", table_map_sorted, snapshot])))],
    "taggedArray": [dict(tag="nivra-ledger-restore-cas-v1", scope=scopes[0],
                         digest=sha(compact(["nivra-ledger-restore-cas-v1", scopes[0], None, 6])))],
}
with open("digests.json", "w", encoding="utf-8") as f:
    json.dump(out, f, ensure_ascii=False, indent=2)
    f.write("\n")

# ---- overlay records: observations, batches, whole-listing requests, compaction ----
H3 = "00112233445566778899aabbccddeeff" * 2
H4 = "ffeeddccbbaa99887766554433221100" * 2
obs_full = {
    "kind": "selling", "externalId": "A-1", "productId": "p1", "productName": "나이키 \"덩크\"\t",
    "modelCode": "DD1391-100", "size": "270", "status": "settled", "cancelReason": None,
    "salePrice": 150000, "fee": 15000, "payout": 135000, "saleDate": "2024-02-01", "settledDate": "2024-02-03",
    "observedAt": 1706900000,
    "references": [{"role": "order", "value": "O-9", "source": "order_no", "origin": "list"},
                   {"role": "ask", "value": "O-9", "source": "ask_id", "origin": "detail"}],
    "listCycle": {"original": "2024-02-01T09:00:00+09:00", "absolute": "2024-02-01T00:00:00Z"},
    "detailCycle": None,
    "listTradeDate": {"source": "date_created", "original": "2024-01-31T16:00:00Z", "businessDay": "2024-02-01"},
    "detailTradeDate": None, "listSettledDate": None,
    "detailSettledDate": {"source": "settled_at", "original": "2024-02-03", "businessDay": "2024-02-03"},
    "listObservedAt": 1706890000, "detailObservedAt": None,
    "businessDigest": H3, "evidenceDigest": H4, "shipDeadline": "2024-02-05T15:00:00Z",
}
obs_min = {"kind": "inventory", "externalId": "B/2", "productId": "p2", "productName": "x", "modelCode": "m",
           "size": "M", "status": "in_stock", "cancelReason": None, "salePrice": None, "fee": None, "payout": None,
           "saleDate": None, "settledDate": None, "observedAt": 5, "references": [], "listCycle": None,
           "detailCycle": None, "listTradeDate": None, "detailTradeDate": None, "listSettledDate": None,
           "detailSettledDate": None, "listObservedAt": 5, "detailObservedAt": None,
           "businessDigest": H3, "evidenceDigest": H3}
FACTS = ["kind", "externalId", "productId", "productName", "modelCode", "size", "status", "cancelReason",
         "salePrice", "fee", "payout", "saleDate", "settledDate", "observedAt"]


def entry(row):
    return {k: row[k] for k in FACTS}


def row_key(row):
    pairs = sorted({(r["role"], r["value"]) for r in row["references"]})
    cycle = (row["detailCycle"] or row["listCycle"] or {}).get("absolute")
    return sha(compact([row[k] for k in FACTS[:13]] + [[list(p) for p in pairs], cycle]))


native = {"workspace": "lab-main", "ownerHash": H1, "memberHash": H3, "accountHash": H2, "driverHash": H4,
          "credentialHash": H3, "generation": 7}
batch = {"scope": scopes[0], "batchId": H3, "runId": "run-1", "pageReceiptId": H3, "pageReceiptDigest": H4,
         "nativeBindingDigest": sha(compact(native)), "expectedOverlayRevision": 0, "expectedBaseDigest": None,
         "rows": [obs_full, obs_min]}
receipt = {"scope": scopes[0], "batchId": H3, "requestDigest": sha(compact(batch)), "overlayRevision": 1,
           "effectiveRevision": 1, "dataDigest": H4, "rows": 2,
           "outcomes": [{"kind": "selling", "externalId": "A-1", "outcome": "applied", "reason": None},
                        {"kind": "inventory", "externalId": "B/2", "outcome": "review",
                         "reason": "unit_unlinked"}],
           "replayed": False, "complete": False, "ready": False}
merged = sorted([obs_full, obs_min], key=lambda r: (r["kind"].encode(), r["externalId"].encode()))
rows_digest = sha(compact([entry(r) for r in merged]))
whole = {"scope": scopes[0], "receiptId": H4, "runId": "run-1", "nativeScope": native,
         "nativeBindingDigest": sha(compact(native)), "expectedOverlayRevision": 1, "expectedBaseDigest": None,
         "rowsDigest": rows_digest, "rows": merged,
         "pages": [{"batchId": H3, "requestDigest": sha(compact(batch))}]}
whole_full = dict(whole, expectedBaseDigest=H1, unresolvedAskIds=["inventory:7", "selling:12"],
                  unresolvedObservedAt=1706900000, activeOnly=True)
scope_key = sha(compact(scopes[0]))
pairs = [[compact(["inventory", "B/2"]), H3], [compact(["selling", "A-1"]), H4]]
overlay = {
    "observation": [dict(body=compact(o), digest=sha(compact(o)), rowKey=row_key(o),
                         event=sha(compact([scope_key, o["kind"], o["externalId"], row_key(o)])))
                    for o in (obs_full, obs_min)],
    "scopeKey": scope_key,
    "nativeScope": dict(body=compact(native), digest=sha(compact(native))),
    "batch": dict(body=compact(batch), digest=sha(compact(batch))),
    "receipt": dict(body=compact(receipt), digest=sha(compact(receipt))),
    "wholeRequest": [dict(body=compact(w), digest=sha(compact(w))) for w in (whole, whole_full)],
    "rowsDigest": rows_digest,
    "evidenceDigest": sha(compact(merged)),
    "pairs": dict(pairs=pairs, digest=sha(compact(pairs)), empty=sha("[]")),
}
with open("overlay.json", "w", encoding="utf-8") as f:
    json.dump(overlay, f, ensure_ascii=False, indent=2)
    f.write("\n")
