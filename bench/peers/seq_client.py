#!/usr/bin/env python3
"""One keep-alive connection sending the same POST N times, one after another,
timing each on the monotonic clock the peers read (CLOCK_MONOTONIC).

  seq_client.py URL BODY_FILE N [HEADER: VALUE ...]

Prints one "start_ns end_ns status" line per request, after WARMUP (20)
untimed ones. Raw sockets keep the client's own share of each time small."""
import os
import socket
import sys
import time
from urllib.parse import urlsplit


def read_response(sock, buf):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("connection closed")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        headers[k.strip().lower()] = v.strip()
    if b"content-length" in headers:
        need = int(headers[b"content-length"])
        while len(rest) < need:
            chunk = sock.recv(65536)
            if not chunk:
                raise SystemExit("connection closed")
            rest += chunk
        return status, rest[need:]
    # chunked
    body_end = b"0\r\n\r\n"
    while True:
        # walk the chunks present so far
        pos = 0
        done = False
        while True:
            eol = rest.find(b"\r\n", pos)
            if eol < 0:
                break
            size = int(rest[pos:eol].split(b";")[0], 16)
            if size == 0:
                if len(rest) >= eol + 4:
                    return status, rest[eol + 4:]
                break
            if len(rest) < eol + 2 + size + 2:
                break
            pos = eol + 2 + size + 2
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("connection closed")
        rest += chunk


def main():
    url, body_file, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    extra = sys.argv[4:]
    u = urlsplit(url)
    body = open(body_file, "rb").read()
    head = (
        f"POST {u.path} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n" + "".join(h + "\r\n" for h in extra) + "\r\n"
    ).encode()
    request = head + body
    sock = socket.create_connection((u.hostname, u.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    warmup = int(os.environ.get("WARMUP", "20"))
    out = []
    for i in range(warmup + n):
        t0 = time.monotonic_ns()
        sock.sendall(request)
        status, buf = read_response(sock, buf)
        t1 = time.monotonic_ns()
        if i >= warmup:
            out.append(f"{t0} {t1} {status}")
    print("\n".join(out))


main()
