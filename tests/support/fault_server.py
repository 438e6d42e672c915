#!/usr/bin/python3
"""A scripted MongoDB-protocol server for the faults a real test server cannot produce.

Usage: fault_server.py MODE [HEX]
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
  quote HEX     listings succeed; every refusal quotes the text whose UTF-8 is HEX (a password),
                on the collection KIND-SHAPE: KIND "cmd" fails a find (a command error),
                "write" an insert (a write error), "concern" an insert (a write-concern error);
                SHAPE says where the text stands: "codename" (the code name), "label" (an error
                label), "errmsg" (quoted in the message), "colon" ("2:<text>", as a disconnect
                is written), "cut" (the end of a 500-byte message, where the client library
                cuts its copy), "errinfo" (inside errInfo, after a quote, a tab and a new line);
                every login is refused quoting the text, the login of user "cut" at the end of a
                message the client library cuts
"""

import sys
import time

from mockupdb import MockupDB

MODE = sys.argv[1] if len(sys.argv) > 1 else "faults"
QUOTED = bytes.fromhex(sys.argv[2]).decode("utf-8") if MODE == "quote" else ""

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


def quoting_error(shape):
    """The fields of an error that quotes QUOTED where SHAPE says."""
    error = {"code": 2, "codeName": "BadValue", "errmsg": "plain"}
    if shape == "codename":
        error["codeName"] = QUOTED
    elif shape == "label":
        error["errorLabels"] = ["RetryableWriteError", QUOTED]
    elif shape == "errmsg":
        error["errmsg"] = "bad password '%s' given" % QUOTED
    elif shape == "colon":
        error["errmsg"] = "2:%s" % QUOTED
    elif shape == "cut":
        error["errmsg"] = "x" * 499 + " " + QUOTED
    elif shape == "errinfo":
        error["errInfo"] = {"reason": QUOTED, "said": "\"%s\"" % QUOTED, "lines": "\t%s\n" % QUOTED,
                            QUOTED: {"nested": [QUOTED]}, "count": 5}
    return error


def quoting_reply(request, kind, shape):
    error = quoting_error(shape)
    if kind == "cmd":
        code = error.pop("code")
        errmsg = error.pop("errmsg")
        return request.command_err(code=code, errmsg=errmsg, **error)
    labels = error.pop("errorLabels", None)
    extra = {"errorLabels": labels} if labels else {}
    if kind == "write":
        return request.ok(n=0, writeErrors=[dict(index=0, **error)], **extra)
    if labels:
        error["errorLabels"] = labels
    return request.ok(n=1, writeConcernError=error, **extra)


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
    if MODE == "quote" and lowered == "saslstart":
        # The login of user "cut" is refused with a message long enough for the client library
        # to cut its copy inside the quoted text.
        payload = bytes(doc.get("payload", b""))
        cut = b"n=cut," in payload
        errmsg = ("x" * 499 + " " + QUOTED) if cut else "A '%s' A" % QUOTED
        return request.command_err(code=18, errmsg=errmsg, codeName="AuthenticationFailed")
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
    if MODE == "quote" and isinstance(target, str) and "-" in target:
        kind, shape = target.split("-", 1)
        if (kind == "cmd" and lowered == "find") or (kind in ("write", "concern") and lowered == "insert"):
            return quoting_reply(request, kind, shape)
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
