#!/usr/bin/env python3
"""Time a gateway adds beyond its upstream's own, per request.

  added_time.py CLIENT_LINES UPSTREAM_LINES

CLIENT_LINES: "start_ns end_ns status" per request (seq_client.py), sent one
at a time; UPSTREAM_LINES: "start_ns end_ns" per upstream request, logged by
the upstream on the same monotonic clock. A client request's upstream time is
the sum of the upstream requests that started inside it; what it adds is its
own time less that sum. Prints "n p50_ms p99_ms upstream_p50_ms errors"."""
import bisect
import sys


def lines(path):
    with open(path) as f:
        return [tuple(int(x) for x in line.split()[:3]) for line in f if line.strip()]


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p / 100 * len(xs)))] if xs else 0


client = lines(sys.argv[1])
upstream = sorted(lines(sys.argv[2]))
starts = [u[0] for u in upstream]
added, up, errors = [], [], 0
for c in client:
    if len(c) > 2 and c[2] != 200:
        errors += 1
    lo = bisect.bisect_left(starts, c[0])
    hi = bisect.bisect_right(starts, c[1])
    spent = sum(u[1] - u[0] for u in upstream[lo:hi])
    up.append(spent)
    added.append(c[1] - c[0] - spent)
ms = lambda ns: f"{ns / 1e6:.3f}"
print(len(client), ms(pct(added, 50)), ms(pct(added, 99)), ms(pct(up, 50)), errors)
