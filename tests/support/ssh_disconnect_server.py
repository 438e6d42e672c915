#!/usr/bin/python3
"""An SSH bastion that ends every connection at once with SSH_MSG_DISCONNECT, quoting a text.

libssh reports a bastion's disconnect as "Received SSH_MSG_DISCONNECT: %d:%s", the reason code
and the bastion's description, in an error buffer of 1024 bytes. Before the key exchange the
message travels in a plain binary packet, so no real SSH server is needed to send one.

Usage: ssh_disconnect_server.py HEX [cut]
The description is the text whose UTF-8 is HEX; with "cut" it is preceded by enough "x" that
libssh's buffer ends three bytes into it. Prints "listening PORT" once it accepts connections
and runs until its standard input closes.
"""

import socket
import struct
import sys
import threading

SSH_MSG_DISCONNECT = 1
REASON_PROTOCOL_ERROR = 2
# "Received SSH_MSG_DISCONNECT: 2:" and the 1023 bytes libssh's buffer holds.
PREFIX = len("Received SSH_MSG_DISCONNECT: 2:")
BUFFER_TEXT = 1023

QUOTED = bytes.fromhex(sys.argv[1])
CUT = len(sys.argv) > 2 and sys.argv[2] == "cut"
DESCRIPTION = (b"x" * (BUFFER_TEXT - 3 - PREFIX - 1) + b" " + QUOTED) if CUT else QUOTED


def ssh_string(data):
    return struct.pack(">I", len(data)) + data


def plain_packet(payload):
    """A binary packet before any cipher: length, padding length, payload, 4+ bytes of padding,
    the whole a multiple of 8 bytes."""
    padding = 8 - (5 + len(payload)) % 8
    if padding < 4:
        padding += 8
    return struct.pack(">IB", 1 + len(payload) + padding, padding) + payload + b"\x00" * padding


def read_exactly(conn, count, data=b""):
    while len(data) < count:
        more = conn.recv(count - len(data))
        if not more:
            raise OSError("the client closed the connection")
        data += more
    return data


def read_kexinit(conn):
    """Reads the client's banner line and its first packet (its KEXINIT), so that the message
    comes while the client waits for the bastion's: libssh handles it then as a disconnect."""
    data = b""
    while b"\r\n" not in data:
        more = conn.recv(1)
        if not more:
            raise OSError("the client closed the connection")
        data += more
    length = struct.unpack(">I", read_exactly(conn, 4))[0]
    read_exactly(conn, length)


def serve(conn):
    with conn:
        try:
            conn.sendall(b"SSH-2.0-QuotingBastion\r\n")
            read_kexinit(conn)
            payload = bytes([SSH_MSG_DISCONNECT]) + struct.pack(">I", REASON_PROTOCOL_ERROR)
            payload += ssh_string(DESCRIPTION) + ssh_string(b"")
            conn.sendall(plain_packet(payload))
            # The connection stays open until the client closes it: libssh that meets the end
            # of the connection with the message reports the closed socket instead.
            conn.settimeout(30)
            while conn.recv(4096):
                pass
        except OSError:
            pass


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def accept_forever():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept_forever, daemon=True).start()
    sys.stdout.write("listening %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    sys.stdin.read()
    listener.close()


if __name__ == "__main__":
    main()
