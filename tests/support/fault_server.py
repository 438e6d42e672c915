#!/usr/bin/python3
"""A scripted MongoDB-protocol server for the faults a real test server cannot produce.

Usage: fault_server.py MODE
Prints "listening PORT" once it accepts connections and runs until its standard input closes.

Modes:
  deny-listing  every listDatabases is refused with code 13 (Unauthorized)
  faults        listings succeed (with "local", "config", "Local" and "CONFIG" among the
                databases); commands on the collections named below fail:
                  denied    find, update and insert refused with code 13 (Unauthorized)
                  labelled  find refused with code 13 and two error labels
                  hangup    find answered by closing the connection
                  slow      find answered after 2.5 s, later than the tests' socket timeout
                  txn       insert refused with code 20 "Transaction numbers ..."
                  expired   find refused with code 50 (MaxTimeMSExpired) and an error label
                the database "unnamed" lists a collection entry without a name
"""

import sys
import time

from mockupdb import MockupDB

MODE = sys.argv[1] if len(sys.argv) > 1 else "faults"

DATABASES = ["admin", "local", "config", "Local", "CONFIG", "shop"]
COLLECTIONS = {
    "admin": ["system.version"],
    "Local": ["kept"],
    "CONFIG": ["kept"],
    "shop": ["orders"],
    "cdb": ["fine", "denied"],
}


def unauthorized(request, db, command, **extra):
    return request.command_err(
        code=13,
        errmsg="not authorized on %s to execute command { %s: 1 }" % (db, command),
        codeName="Unauthorized",
        **extra)


def cursor_reply(request, ns, docs):
    return request.ok(cursor={"id": 0, "ns": ns, "firstBatch": docs})


def handle(request):
    doc = request.doc
    if not doc:
        return False
    name = next(iter(doc))
    lowered = name.lower()
    db = doc.get("$db", "admin")

    if lowered in ("ismaster", "hello"):
        return request.ok(ismaster=True, isWritablePrimary=True, helloOk=True, maxWireVersion=13,
                          minWireVersion=0, maxBsonObjectSize=16777216, maxMessageSizeBytes=48000000,
                          maxWriteBatchSize=100000, logicalSessionTimeoutMinutes=30)
    if lowered == "listdatabases":
        if MODE == "deny-listing":
            return unauthorized(request, "admin", "listDatabases")
        return request.ok(databases=[{"name": n} for n in DATABASES], totalSize=0)
    if lowered == "listcollections":
        if db == "unnamed":
            return cursor_reply(request, db + ".$cmd.listCollections", [{"type": "collection"}])
        names = COLLECTIONS.get(db, [])
        return cursor_reply(request, db + ".$cmd.listCollections",
                            [{"name": n, "type": "collection"} for n in names])

    target = doc[name]
    if lowered == "find":
        if target == "denied":
            return unauthorized(request, db, "find")
        if target == "labelled":
            return unauthorized(request, db, "find", errorLabels=["NoWritesPerformed", "RetryableWriteError"])
        if target == "expired":
            return request.command_err(code=50, errmsg="operation exceeded time limit", codeName="MaxTimeMSExpired",
                                       errorLabels=["TransientTransactionError"])
        if target == "hangup":
            return request.hangup()
        if target == "slow":
            time.sleep(2.5)
            return cursor_reply(request, "%s.%s" % (db, target), [])
        return cursor_reply(request, "%s.%s" % (db, target), [{"_id": 1, "fine": True}])
    if lowered in ("insert", "update"):
        if target == "denied":
            return unauthorized(request, db, lowered)
        if target == "txn":
            return request.command_err(
                code=20, errmsg="Transaction numbers are only allowed on a replica set member or mongos",
                codeName="IllegalOperation")
        return request.ok(n=1, nModified=1)
    return request.ok()


def main():
    server = MockupDB(port=None, auto_ismaster=None)
    server.autoresponds(handle)
    server.run()
    sys.stdout.write("listening %d\n" % server.port)
    sys.stdout.flush()
    try:
        sys.stdin.read()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
