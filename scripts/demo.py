#!/usr/bin/python3
"""Plays a short scripted session against quorvel, printing each request line and its
response line, then hands quorvel the terminal with the session still open.

Usage: demo.py QUORVEL_BINARY URI
"""
import json
import subprocess
import sys

DEMO_DB = "quorvel_demo"


def main():
    binary, uri = sys.argv[1], sys.argv[2]
    proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            env={"QUORVEL_TOKEN": "demo", "PATH": "/usr/bin:/bin"}, text=True, bufsize=1)

    def send(request):
        line = json.dumps(request, separators=(",", ":"))
        print("> " + line)
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        response = proc.stdout.readline().rstrip("\n")
        print("< " + response)
        return json.loads(response) if response else None

    draft = {"name": "demo", "engine": "mongodb", "groupName": "", "envColor": "development",
             "connectionUri": uri, "database": DEMO_DB, "ssl": {"mode": "disable"},
             "ssh": {"enabled": False, "host": "", "port": 22, "username": "", "authMethod": "password"},
             "extraOptions": None}
    send({"op": "ping", "id": "1"})
    connected = send({"op": "connect", "id": "2", "draft": draft})
    if not connected or not connected["ok"]:
        print("could not connect to " + uri, file=sys.stderr)
        return 1
    sid = connected["result"]["sessionId"]

    def query(id_, command, **extra):
        request = {"sessionId": sid, "sql": json.dumps(command), "explain": False, "analyze": False}
        request.update(extra)
        return send({"op": "execute", "id": id_, "request": request})

    for i, (name, qty) in enumerate([("apple", 5), ("pear", 3), ("plum", 12)]):
        query("seed%d" % i, {"collection": "fruit", "op": "insert", "document": {"name": name, "qty": qty}})
    send({"op": "listTree", "id": "3", "session_id": sid})
    send({"op": "listTableNames", "id": "4", "session_id": sid, "schema": DEMO_DB})
    send({"op": "describeTable", "id": "5", "session_id": sid, "schema": None, "table": "fruit"})
    query("6", {"collection": "fruit", "filter": {"qty": {"$gt": 4}}}, maxRows=10)
    query("7", {"collection": "fruit", "op": "aggregate",
                "pipeline": [{"$group": {"_id": None, "total": {"$sum": "$qty"}}}]})
    page = send({"op": "tablePage", "id": "8", "request": {"sessionId": sid, "table": "fruit", "offset": 0,
                                                          "limit": 2, "filterSql": "{\"name\":\"pear\"}"}})
    if page and page["ok"] and page["result"]["rows"]:
        oid = json.loads(page["result"]["rows"][0][0])["_id"]
        send({"op": "applyEdits", "id": "9", "request": {"sessionId": sid, "edits": [
            {"table": "fruit", "pk": {"_id": oid}, "column": "qty", "newValue": 4}]}})
    send({"op": "erd", "id": "10", "session_id": sid, "schema": DEMO_DB})
    send({"op": "generateDdl", "id": "11", "session_id": sid, "schema": DEMO_DB, "table": "fruit"})

    print("\nThe session %s is open. Type request lines (Ctrl-D ends quorvel)." % sid)
    for line in sys.stdin:
        proc.stdin.write(line)
        proc.stdin.flush()
        if line.strip():
            out = proc.stdout.readline()
            if not out:
                break
            print(out, end="")
    proc.stdin.close()
    return proc.wait()


if __name__ == "__main__":
    sys.exit(main())
