#!/usr/bin/python3
"""A MongoDB wire-protocol server that answers with documents whose bytes are corrupt.

MockupDB encodes every reply it sends, so it cannot send invalid BSON; this server writes the
bytes of its batches itself. It speaks enough of the protocol for a client pool (OP_QUERY and
OP_MSG hellos, OP_MSG commands) and plays a standalone server with sessions.

Usage: raw_bson_server.py HEX | raw_bson_server.py shape SHAPE | raw_bson_server.py broken
HEX is the document served in every batch below ("valid" serves {"name": "b"}); SHAPE names
the cursors of the second form (see SHAPES). Prints "listening PORT" once it accepts
connections and runs until its standard input closes. Each line "release" on its standard
input lets one command that a shape holds unanswered go on (the end of the input lets all).

The third form breaks the protocol on purpose, for the connections whose handshake names the
application (appname) "TARGET:BROKEN": it answers sound replies to every command but TARGET,
and TARGET with the reply BROKEN (see FIELD_SHAPES and FRAME_SHAPES). TARGET is one of find
(a find on any collection), getMore (of the cursor a find leaves open), killCursors (of the
same cursor), listDatabases, and hello: every hello once the client has listed the databases,
on that connection and on every later one of the same application. Connections of any other
application get sound replies alone. A client that offers zlib compression is granted it.

A find on "received" answers {"commands": [...]}, the names of the commands received since the
last such find (hellos left out), and starts the record anew.

Replies, on any database:
  find or aggregate on
    "first"  a single batch: {"n": 1}, the document, {"n": 3}
    "next"   a first batch {"n": 1} of cursor 77, then a getMore batch: the document, {"n": 3}
    "lead"   a single batch holding the document alone
    "fine"   a single batch: {"n": 1}, {"n": 2}
    "kills"  {"killed": [...]}, the ids of the cursors closed by killCursors so far
  listCollections   a single batch: {"name": "a"}, the document
  listDatabases     the first time {"name": "cdb"} (the connect's listing), later {"name": "cdb"}
                    and the document
A getMore or killCursors for cursor 77 must name the collection "next" and carry the session
(lsid) of the find that opened it, as a real server requires; otherwise it is refused.
"""

import socket
import socketserver
import struct
import sys
import threading

import bson

OP_REPLY = 1
OP_QUERY = 2004
OP_MSG = 2013
OP_COMPRESSED = 2012
CURSOR_ID = 77


class Int64(int):
    """An integer written as a BSON int64 whatever its size."""


class Null:
    """BSON null, which None cannot stand for in these tables."""


class Raw(bytes):
    """The bytes of one document, written as they are."""


def cstring(text):
    return text.encode() + b"\x00"


def element(key, value):
    if isinstance(value, Raw):
        kind, payload = 0x03, bytes(value)
    elif isinstance(value, Null):
        kind, payload = 0x0A, b""
    elif isinstance(value, bool):
        kind, payload = 0x08, b"\x01" if value else b"\x00"
    elif isinstance(value, Int64) or (isinstance(value, int) and not -2**31 <= value < 2**31):
        kind, payload = 0x12, struct.pack("<q", value)
    elif isinstance(value, int):
        kind, payload = 0x10, struct.pack("<i", value)
    elif isinstance(value, float):
        kind, payload = 0x01, struct.pack("<d", value)
    elif isinstance(value, str):
        data = value.encode()
        kind, payload = 0x02, struct.pack("<i", len(data) + 1) + data + b"\x00"
    elif isinstance(value, dict):
        kind, payload = 0x03, document(value)
    elif isinstance(value, list):
        kind, payload = 0x04, document({str(i): v for i, v in enumerate(value)})
    else:
        raise TypeError(type(value))
    return bytes([kind]) + cstring(key) + payload


def document(fields):
    body = b"".join(element(key, value) for key, value in fields.items())
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


def doc(**fields):
    return Raw(document(fields))


def document_of_pairs(pairs):
    """A document of (key, value) pairs, which may repeat a key."""
    body = b"".join(element(key, value) for key, value in pairs)
    return struct.pack("<i", len(body) + 5) + body + b"\x00"


SHAPE = sys.argv[2] if sys.argv[1] == "shape" else None
BROKEN = sys.argv[1] == "broken"
SERVED = doc(name="b") if sys.argv[1:] == ["valid"] or SHAPE or BROKEN else Raw(bytes.fromhex(sys.argv[1]))

BATCHES = {
    "first": [doc(n=1), SERVED, doc(n=3)],
    "lead": [SERVED],
    "fine": [doc(n=1), doc(n=2)],
}


class State:
    lock = threading.Lock()
    # Each "release" on standard input lets one held command go on, the one held already or
    # the next; the end of the input lets all go on.
    releases = threading.Semaphore(0)
    database_listings = 0
    cursor_session = None
    killed = []
    received = []
    get_mores = 0  # of the cursor opened last, in the shape form


def ok(**fields):
    fields["ok"] = 1.0
    return document(fields)


def refused(code, message, code_name=None):
    return document({"ok": 0.0, "errmsg": message, "code": code, "codeName": code_name or "Location%d" % code})


def cursor_reply(ns, batch, cursor_id=0, key="firstBatch"):
    return ok(cursor={"id": Int64(cursor_id) if type(cursor_id) is int else cursor_id, "ns": ns, key: batch})


# The shape form: every find, aggregate and listCollections opens the same kind of cursor, of
# entries {"name": ...}, so that a listing and a query meet the same replies. Each shape gives
# the batch of step 0 (the opening command) and of every getMore after it, as
# (entries, cursor id, ns): an id of 0 ends the cursor, and any other id keeps it open, whatever
# its type; the ns is DB.c unless given. A shape may instead answer with a whole reply.
def names(*letters):
    return [doc(name=letter) for letter in letters]


def long_names():
    # Three names of 4 MiB a batch.
    return [doc(name="%d" % i + "x" * (4 << 20)) for i in range(3)]


def short_names():
    # A hundred thousand names a batch.
    return [doc(name="n%06d" % i) for i in range(100000)]


def every_tenth_full(step):
    # Ten empty batches before each of three full ones: thirty in all, never many in a row.
    if step % 11 != 10:
        return [], Int64(CURSOR_ID)
    return names("abc"[step // 11]), Int64(0 if step == 32 else CURSOR_ID)


def kilobyte_docs():
    # A thousand documents of about 1 KB a batch.
    return [doc(name="n%04d" % i, pad="x" * 1000) for i in range(1000)]


def two_batches(*keys, cursor_id=0):
    # A cursor document holding a batch array under each of `keys`: ["a"], then ["b"], ...
    cursor = [("id", Int64(cursor_id)), ("ns", "cdb.c")]
    cursor += [(key, names(letter)) for key, letter in zip(keys, "abc")]
    return document_of_pairs([("cursor", Raw(document_of_pairs(cursor))), ("ok", 1.0)])


def nested(depth):
    # {"d": {"d": ... {"d": 1}}}: `depth` documents in all, each made as bytes, as Python's
    # recursion would not reach so deep.
    inner = doc(d=1)
    for _ in range(depth - 1):
        inner = doc(d=inner)
    return inner


# Framed right (the entry's stated length is its size) but unreadable inside: a nested
# document holding a string whose stated length runs past it.
def corrupt_inside():
    body = element("name", "c") + b"\x03" + cstring("bad") + bytes([16, 0, 0, 0, 2, ord("a"), 0, 50, 0, 0, 0, ord("x"), 0, 0, 0, 0])
    return Raw(struct.pack("<i", len(body) + 5) + body + b"\x00")


CORRUPT_INSIDE = corrupt_inside()
# Framed right, but its own end byte is not 0.
CORRUPT_END = Raw(bytes.fromhex("0500000001"))


def unreadable_rows():
    # Row 1 reads; rows 2 to 13 cannot be read (corrupt inside, nested past 256 levels, a
    # corrupt end byte, then nine more corrupt inside); row 14 reads.
    deep = Raw(document({"name": "d", "deep": nested(300)}))
    return names("a") + [CORRUPT_INSIDE, deep, CORRUPT_END] + [CORRUPT_INSIDE] * 9 + names("z")


SHAPES = {
    "empty-open": lambda step: ([], Int64(CURSOR_ID)),
    "rows-then-empty": lambda step: (names("a") if step == 0 else [], Int64(CURSOR_ID)),
    "empty-between-rows": every_tenth_full,
    "id-string": lambda step: (names("a"), "77"),
    "id-null": lambda step: (names("a"), Null()),
    "id-bool": lambda step: (names("a"), True),
    "id-double": lambda step: (names("a"), 1e300),
    "id-missing": lambda step: (names("a"), None),
    "id-int32": lambda step: (names("ab"[step]), CURSOR_ID if step == 0 else 0),
    "ns-nul-collection": lambda step: (names("a"), Int64(CURSOR_ID), "c.c\x00x"),
    "ns-nul-database": lambda step: (names("a"), Int64(CURSOR_ID), "c\x00db.c"),
    "gone": lambda step: (names("a"), Int64(CURSOR_ID)) if step == 0 else
                         refused(43, "cursor id 77 not found", "CursorNotFound"),
    "endless-long-names": lambda step: (long_names(), Int64(CURSOR_ID)),
    "endless-short-names": lambda step: (short_names(), Int64(CURSOR_ID)),
    "endless-kilobyte-docs": lambda step: (kilobyte_docs(), Int64(CURSOR_ID)),
    "batches-first-and-next": lambda step: two_batches("firstBatch", "nextBatch"),
    "batches-first-twice": lambda step: two_batches("firstBatch", "firstBatch"),
    "batches-next-twice": lambda step: (names("a"), Int64(CURSOR_ID)) if step == 0 else
                                       two_batches("nextBatch", "nextBatch", cursor_id=CURSOR_ID),
    "unreadable-rows": lambda step: (unreadable_rows(), Int64(0)),
    # Its listDatabases replies after the connect's hold two "databases" arrays.
    "databases-twice": lambda step: (names("a"), Int64(0)),
    # Rows "a" and "b" of a cursor kept open, whose killCursors is held until released.
    "kill-held": lambda step: (names("a", "b"), Int64(CURSOR_ID)),
    # The opening command is held until released.
    "open-held": lambda step: (names("a"), Int64(0)),
}

# The commands a shape holds unanswered until released.
HELD = {"kill-held": ("killcursors",), "open-held": ("find", "aggregate", "listcollections")}


# The endless shapes send the same big replies over and over: each is made once.
SAME_EVERY_STEP = ("endless-long-names", "endless-short-names", "endless-kilobyte-docs")
MADE = {}


def shaped_reply(db, step):
    key = (db, step == 0)
    if SHAPE in SAME_EVERY_STEP and key in MADE:
        return MADE[key]
    answer = SHAPES[SHAPE](step)
    if isinstance(answer, bytes):
        return answer
    entries, cursor_id = answer[0], answer[1]
    ns = answer[2] if len(answer) > 2 else db + ".c"
    fields = {} if cursor_id is None else {"id": cursor_id}
    fields.update({"ns": ns, "firstBatch" if step == 0 else "nextBatch": entries})
    MADE[key] = ok(cursor=fields)
    return MADE[key]


def answer_shaped(name, request, db):
    lowered = name.lower()
    if lowered in HELD.get(SHAPE, ()):
        State.releases.acquire()
    if lowered in ("find", "aggregate", "listcollections"):
        with State.lock:
            State.get_mores = 0
        return shaped_reply(db, 0)
    if lowered == "getmore":
        with State.lock:
            State.get_mores += 1
            step = State.get_mores
        return shaped_reply(db, step)
    if lowered == "killcursors":
        ids = request.get("cursors", [])
        return ok(cursorsKilled=[Int64(i) for i in ids], cursorsNotFound=[], cursorsAlive=[], cursorsUnknown=[])
    return ok()


def hello():
    return ok(ismaster=True, isWritablePrimary=True, helloOk=True, maxWireVersion=13, minWireVersion=0,
              maxBsonObjectSize=16777216, maxMessageSizeBytes=48000000, maxWriteBatchSize=100000,
              logicalSessionTimeoutMinutes=30)


def same_session(request):
    return State.cursor_session is not None and request.get("lsid") == State.cursor_session


def answer(request):
    name = next(iter(request), "")
    lowered = name.lower()
    db = request.get("$db", "admin")
    if lowered in ("ismaster", "hello"):
        return hello()
    if lowered == "find" and request[name] == "received":
        with State.lock:
            commands, State.received = State.received, []
        return cursor_reply(db + ".received", [doc(commands=commands)])
    with State.lock:
        State.received.append(name)
    if SHAPE and lowered != "listdatabases":
        return answer_shaped(name, request, db)
    if lowered == "listdatabases":
        with State.lock:
            State.database_listings += 1
            later = State.database_listings > 1
        if SHAPE == "databases-twice" and later:
            return document_of_pairs([("databases", names("cdb")), ("databases", names("x")), ("totalSize", 0),
                                      ("ok", 1.0)])
        return ok(databases=[doc(name="cdb")] + ([SERVED] if later and not SHAPE else []), totalSize=0)
    if lowered == "listcollections":
        return cursor_reply(db + ".$cmd.listCollections", [doc(name="a"), SERVED])
    if lowered in ("find", "aggregate"):
        target = request[name]
        ns = "%s.%s" % (db, target)
        if target == "next":
            if "lsid" not in request:
                return refused(50737, "a cursor of this server needs a session")
            with State.lock:
                State.cursor_session = request["lsid"]
            return cursor_reply(ns, [doc(n=1)], CURSOR_ID)
        if target == "kills":
            with State.lock:
                return cursor_reply(ns, [doc(killed=[Int64(i) for i in State.killed])])
        return cursor_reply(ns, BATCHES.get(target, []))
    if lowered == "getmore":
        if request[name] != CURSOR_ID or request.get("collection") != "next":
            return refused(43, "cursor id %r not found" % request[name])
        if not same_session(request):
            return refused(50737, "Cannot run getMore on cursor %d in another session" % CURSOR_ID)
        return cursor_reply("%s.next" % db, [SERVED, doc(n=3)], 0, "nextBatch")
    if lowered == "killcursors":
        ids = request.get("cursors", [])
        if request[name] != "next" or not same_session(request):
            return refused(50737, "Cannot kill cursors %r from another session" % ids)
        with State.lock:
            State.killed.extend(ids)
        return ok(cursorsKilled=[Int64(i) for i in ids], cursorsNotFound=[], cursorsAlive=[], cursorsUnknown=[])
    return ok()


# The broken form. A reply is built as its body's fields, so that a field shape can change a
# sound reply; a frame shape then wraps the body's bytes in a message of its own.
def sound_fields(target, db):
    if target == "find":
        return {"cursor": {"id": Int64(CURSOR_ID), "ns": db + ".c", "firstBatch": [doc(name="a"), doc(name="b")]},
                "ok": 1.0}
    if target == "getMore":
        return {"cursor": {"id": Int64(0), "ns": db + ".c", "nextBatch": [doc(name="b")]}, "ok": 1.0}
    if target == "killCursors":
        return {"cursorsKilled": [Int64(CURSOR_ID)], "cursorsNotFound": [], "cursorsAlive": [],
                "cursorsUnknown": [], "ok": 1.0}
    if target == "listDatabases":
        return {"databases": [doc(name="cdb")], "totalSize": 0, "ok": 1.0}
    return None


def hello_fields(request):
    fields = {"ismaster": True, "isWritablePrimary": True, "helloOk": True, "maxWireVersion": 13,
              "minWireVersion": 0, "maxBsonObjectSize": 16777216, "maxMessageSizeBytes": 48000000,
              "maxWriteBatchSize": 100000, "logicalSessionTimeoutMinutes": 30}
    if "zlib" in request.get("compression", []):
        fields["compression"] = ["zlib"]
    fields["ok"] = 1.0
    return fields


def with_fields(fields, **more):
    out = dict(fields)
    out.update(more)
    return out


FIELD_SHAPES = {
    "ok0-code0": lambda sound: {"ok": 0.0, "code": 0},
    "ok0-code0-errmsg": lambda sound: {"ok": 0.0, "errmsg": "refused", "code": 0},
    "ok1-code0": lambda sound: with_fields(sound, code=0),
    "code-double-zero": lambda sound: {"ok": 0.0, "errmsg": "refused", "code": 0.0},
    "code-int64-2^32": lambda sound: {"ok": 0.0, "errmsg": "refused", "code": Int64(2**32)},
    "wce-string": lambda sound: with_fields(sound, writeConcernError="x"),
    "wce-int": lambda sound: with_fields(sound, writeConcernError=1),
    "wce-null": lambda sound: with_fields(sound, writeConcernError=Null()),
    "wce-bool": lambda sound: with_fields(sound, writeConcernError=True),
}


def crc32c(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


def header(length, request_id, opcode):
    return struct.pack("<iiii", length, request_id + 1000000, request_id, opcode)


def message(request_id, opcode, payload):
    return header(16 + len(payload), request_id, opcode) + payload


def op_msg(request_id, body):
    return message(request_id, OP_MSG, struct.pack("<I", 0) + b"\x00" + body)


def compressed(request_id, inner_opcode, payload, size=None):
    import zlib
    packed = zlib.compress(payload)
    size = len(payload) if size is None else size
    return message(request_id, 2012, struct.pack("<iiB", inner_opcode, size, 2) + packed)


def sequence(identifier, docs):
    content = cstring(identifier) + b"".join(docs)
    return b"\x01" + struct.pack("<i", 4 + len(content)) + content


FLAGS = struct.pack("<I", 0)
FRAME_SHAPES = {
    "op-reply-opcode": lambda rid, body: message(rid, OP_REPLY, FLAGS + b"\x00" + body),
    "no-section": lambda rid, body: message(rid, OP_MSG, FLAGS),
    "first-section-kind-1": lambda rid, body: message(rid, OP_MSG, FLAGS + sequence("documents", [body])),
    "first-section-kind-9": lambda rid, body: message(rid, OP_MSG, FLAGS + b"\x09" + body),
    "checksum-wrong": lambda rid, body: message(rid, OP_MSG, struct.pack("<I", 1) + b"\x00" + body + b"\x00" * 4),
    "bytes-after-body": lambda rid, body: message(rid, OP_MSG, FLAGS + b"\x00" + body + b"\x00\x01\x02"),
    "section-past-message": lambda rid, body: message(
        rid, OP_MSG, FLAGS + b"\x00" + struct.pack("<i", len(body) + 64) + body[4:]),
    "section-below-message": lambda rid, body: message(
        rid, OP_MSG, FLAGS + b"\x00" + body + b"\x01" + struct.pack("<i", 2) + b"ab\x00"),
    "header-shorter-than-body": lambda rid, body: header(16 + 4 + 1 + 5, rid, OP_MSG) + FLAGS + b"\x00" + body,
    "compressed-in-compressed": lambda rid, body: compressed(
        rid, 2012, compressed(rid, OP_MSG, FLAGS + b"\x00" + body)[16:]),
    "compressed-wrong-size": lambda rid, body: compressed(rid, OP_MSG, FLAGS + b"\x00" + body, len(body) + 5 + 7),
    # Sound, and refused only where the connection agreed on no compression.
    "compressed": lambda rid, body: compressed(rid, OP_MSG, FLAGS + b"\x00" + body),
}


class Broken:
    lock = threading.Lock()
    listed = set()  # the applications that have listed the databases


def application_of(request):
    return request.get("client", {}).get("application", {}).get("name", "")


def broken_reply(connection, request_id, request, legacy):
    """The whole reply message to `request` in the broken form."""
    name = next(iter(request), "")
    lowered = name.lower()
    if lowered in ("ismaster", "hello") and "client" in request:
        connection.application = application_of(request)
    target, _, shape = connection.application.partition(":")
    db = request.get("$db", "admin")
    if lowered in ("ismaster", "hello"):
        fields = hello_fields(request)
        with Broken.lock:
            aimed = target == "hello" and connection.application in Broken.listed
    else:
        canonical = {"getmore": "getMore", "killcursors": "killCursors", "listdatabases": "listDatabases"}
        command = canonical.get(lowered, lowered)
        if command == "listDatabases":
            with Broken.lock:
                Broken.listed.add(connection.application)
        fields = sound_fields(command, db) or {"ok": 1.0}
        aimed = command == target
    if aimed and shape in FIELD_SHAPES:
        fields = FIELD_SHAPES[shape](fields)
    body = document(fields)
    if aimed and shape in FRAME_SHAPES:
        return FRAME_SHAPES[shape](request_id, body)
    if legacy:
        return message(request_id, OP_REPLY, struct.pack("<iqii", 0, 0, 0, 1) + body)
    return op_msg(request_id, body)


def read_exactly(stream, count):
    data = b""
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def op_msg_body(payload):
    flags = struct.unpack_from("<I", payload)[0]
    end = len(payload) - (4 if flags & 1 else 0)
    pos = 4
    body = {}
    sequences = {}
    while pos < end:
        kind = payload[pos]
        pos += 1
        if kind == 0:
            size = struct.unpack_from("<i", payload, pos)[0]
            body = bson.decode(payload[pos:pos + size])
            pos += size
        else:
            size = struct.unpack_from("<i", payload, pos)[0]
            section_end = pos + size
            name_end = payload.index(b"\x00", pos + 4)
            identifier = payload[pos + 4:name_end].decode()
            pos = name_end + 1
            docs = []
            while pos < section_end:
                doc_size = struct.unpack_from("<i", payload, pos)[0]
                docs.append(bson.decode(payload[pos:pos + doc_size]))
                pos += doc_size
            sequences[identifier] = docs
    body.update(sequences)
    # moreToCome: the client waits for no reply.
    return body, not flags & 2


def op_query_body(payload):
    name_end = payload.index(b"\x00", 4)
    pos = name_end + 1 + 8
    size = struct.unpack_from("<i", payload, pos)[0]
    return bson.decode(payload[pos:pos + size])


class Connection(socketserver.StreamRequestHandler):
    def setup(self):
        super().setup()
        # A reply goes out as its header and its body: without this the body waits for the
        # client's delayed acknowledgement of the header.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    application = ""

    def handle(self):
        while True:
            header = read_exactly(self.rfile, 16)
            if header is None:
                return
            length, request_id, _, opcode = struct.unpack("<iiii", header)
            payload = read_exactly(self.rfile, length - 16)
            if payload is None:
                return
            if BROKEN and opcode == OP_COMPRESSED:
                import zlib
                opcode = struct.unpack_from("<i", payload)[0]
                payload = zlib.decompress(payload[9:])
            if BROKEN and opcode in (OP_QUERY, OP_MSG):
                legacy = opcode == OP_QUERY
                request, wants_reply = (op_query_body(payload), True) if legacy else op_msg_body(payload)
                if wants_reply:
                    self.wfile.write(broken_reply(self, request_id, request, legacy))
                    self.wfile.flush()
            elif opcode == OP_QUERY:
                reply = answer(op_query_body(payload))
                body = struct.pack("<iqii", 0, 0, 0, 1) + reply
                self.send(request_id, OP_REPLY, body)
            elif opcode == OP_MSG:
                request, wants_reply = op_msg_body(payload)
                if wants_reply:
                    self.send(request_id, OP_MSG, struct.pack("<I", 0) + b"\x00" + answer(request))
            else:
                return

    def send(self, request_id, opcode, body):
        header = struct.pack("<iiii", 16 + len(body), request_id + 1000000, request_id, opcode)
        try:
            self.wfile.write(header)
            self.wfile.write(body)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            # The client gave up on a command held unanswered.
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Connection)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("listening %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        for line in sys.stdin:
            if line.strip() == "release":
                State.releases.release()
    finally:
        State.releases.release(1 << 20)
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    main()
