#!/usr/bin/python3
"""What a user would write instead of quorvel: pymongo's find, each document written out as
indented JSON. Driven like the C floor, one command per line on standard input and one answer
line per command on standard output, so the benchmark driver times all of them alike.

    /usr/bin/python3 pymongo_find.py URI DATABASE COLLECTION

Commands: "find" (answers "ok N"), "quit" (so does the end of standard input). The JSON goes
to the null device: the user's terminal or file is not what is being measured.
"""

import json
import os
import sys

from pymongo import MongoClient


def find_all(collection, sink):
    count = 0
    for doc in collection.find():
        sink.write(json.dumps(doc, indent=2, default=str))
        sink.write("\n")
        count += 1
    return count


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("usage: pymongo_find.py URI DATABASE COLLECTION\n")
        return 2
    uri, database, name = sys.argv[1:4]
    client = MongoClient(uri)
    client.admin.command("ping")
    collection = client[database][name]
    sink = open(os.devnull, "w")
    print("ready", flush=True)
    while True:
        line = sys.stdin.readline()
        command = line.strip()
        if not line or command == "quit":
            break
        if command == "find":
            try:
                print("ok %d" % find_all(collection, sink), flush=True)
            except Exception as error:  # the driver goes on timing the others
                print("error %s" % str(error).replace("\n", " "), flush=True)
        else:
            print("error unknown command", flush=True)
    sink.close()
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
