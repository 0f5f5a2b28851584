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
