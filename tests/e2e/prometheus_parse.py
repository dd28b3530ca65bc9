"""Reads a Prometheus text exposition on standard input with the official
client's parser and prints what it found as JSON: one member per family,
{"type": ..., "samples": [[sample name, {labels}, value], ...]}. Exits 1, with
the parser's complaint on standard error, when the text does not parse."""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families

out = {}
for family in text_string_to_metric_families(sys.stdin.read()):
    samples = []
    for s in family.samples:
        value = s.value if math.isfinite(s.value) else str(s.value)
        samples.append([s.name, s.labels, value])
    out[family.name] = {"type": family.type, "samples": samples}
json.dump(out, sys.stdout)
