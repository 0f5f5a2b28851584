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
out = {
    "scopeKey": [dict(scope=s, preimage=compact(s), key=sha(compact(s))) for s in scopes],
    "applyRequest": [dict(request=r, body=compact(r), hash=sha(compact(r))) for r in requests],
    "stringPair": [dict(first="selling", second="A-1", encoded=compact(["selling", "A-1"]))],
    "stringRow": [dict(first="f", second="시트", number=-1, encoded=compact(["f", "시트", -1]))],
    "taggedArray": [dict(tag="nivra-ledger-restore-cas-v1", scope=scopes[0],
                         digest=sha(compact(["nivra-ledger-restore-cas-v1", scopes[0], None, 6])))],
}
with open("digests.json", "w", encoding="utf-8") as f:
    json.dump(out, f, ensure_ascii=False, indent=2)
    f.write("\n")
