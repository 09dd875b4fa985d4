#!/usr/bin/env python3
# The job of a run, as a short script would do it with plistlib: read the items, append an account
# record to each item's "kUserArrayKey", write them. As in a run, each record is its own, with an
# automatic-login blob of its own (12 bytes). Usage: append-record.py INPUT OUTPUT xml|binary|json
import base64
import json
import os
import plistlib
import sys

source, target, form = sys.argv[1:4]
with open(source, "rb") as f:
    items = plistlib.load(f)
record = {
    "userName": "Jane Doe", "shortName": "jane", "isAdminUser": False,
    "userImagePath": "/pictures/jane.png", "passwordHint": "",
    "passwordCrypt": bytes(range(48)),
}
for item in items:
    item.setdefault("kUserArrayKey", []).append(dict(record, autologinDataBlob=os.urandom(12)))
with open(target, "wb") as f:
    if form == "json":
        f.write(json.dumps(items, indent=4, default=lambda b: base64.b64encode(b).decode()).encode())
    else:
        plistlib.dump(items, f, fmt=plistlib.FMT_BINARY if form == "binary" else plistlib.FMT_XML)
