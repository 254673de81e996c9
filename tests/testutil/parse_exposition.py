"""Parses a Prometheus text exposition with the reference client's parser.

Usage: parse_exposition.py FILE. Prints one line per sample,
'name{label="value",...} number' with labels sorted, and exits 1 (with the
parser's message on standard error) when any line does not parse.
"""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    try:
        lines = []
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                labels = ",".join(
                    '%s="%s"' % (k, v) for k, v in sorted(s.labels.items()))
                lines.append("%s{%s} %r" % (s.name, labels, float(s.value)))
    except Exception as e:  # the parser raises ValueError and others
        print("exposition does not parse: %s" % e, file=sys.stderr)
        return 1
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
