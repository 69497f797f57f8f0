#!/usr/bin/env python3
"""Fetches a Prometheus text exposition and parses it with prometheus_client's
parser; prints one JSON object per sample: {"name", "labels", "value"}.
Exits 1 (with the parser's complaint) when the exposition does not parse."""
import json
import sys
import urllib.request

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = urllib.request.urlopen(sys.argv[1], timeout=10).read().decode("utf-8")
    try:
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                print(json.dumps({"name": s.name, "labels": s.labels, "value": s.value}))
    except Exception as e:  # the parser raises ValueError and others
        print("exposition does not parse: %r" % (e,), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
