#!/usr/bin/env python3
"""Lists the longest function bodies of C++ sources, longest first.

Usage: scripts/longest-functions.py [--most N] [DIR_OR_FILE...]   (default: src ctl, 20 rows)

A row is `lines  file:first-last  name`: the lines from the function's header
to its closing brace. Functions are found by matching braces after comments and
literals are blanked; namespace, class, struct, union, enum and extern blocks
are looked into, any other block at their level whose header holds a
parenthesis is a function (lambdas inside a function count with it).
"""
import argparse
import os
import re
import sys

SOURCE = ('.cc', '.cpp', '.h', '.hpp')
SCOPE = re.compile(r'\b(namespace|class|struct|union|enum)\b|extern\s*$')


def blank(text):
    """Comments and string/char literals replaced by spaces, newlines kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i)); i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j])); i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            if not m:
                out.append(c); i += 1; continue
            end = text.find(')' + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r'[^\n]', ' ', text[i + 2:j])); i = j
        elif c in '"\'':
            if c == "'" and i > 0 and (text[i - 1].isalnum()):  # digit separator 1'000
                out.append(' '); i += 1; continue
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + ' ' * (min(j, n) - i - 1) + (c if j < n else '')); i = j + 1
        else:
            out.append(c); i += 1
    return ''.join(out)


def no_directives(text):
    """Preprocessor lines (with their continuations) replaced by spaces."""
    lines, cont = text.split('\n'), False
    for k, line in enumerate(lines):
        if cont or line.lstrip().startswith('#'):
            cont = line.endswith('\\')
            lines[k] = ' ' * len(line)
    return '\n'.join(lines)


def functions(path):
    text = no_directives(blank(open(path, encoding='utf-8', errors='replace').read()))
    rows = []
    stack = []  # (kind, header_start_offset)
    last_stmt = 0  # offset after the last ; { } at the current level
    depth_fn = None
    i = 0
    for i, c in enumerate(text):
        if c == '{':
            header = text[last_stmt:i]
            if depth_fn is None and (SCOPE.search(header) and '(' not in header.split('{')[-1].split(')')[0]
                                     or re.search(r'extern\s+"\s*"\s*$', header)):
                stack.append(('scope', i))
            elif depth_fn is None and '(' in header and not re.search(r'=\s*$', header.strip()):
                start = last_stmt + len(header) - len(header.lstrip())
                stack.append(('fn', start, header))
                depth_fn = len(stack)
            else:
                stack.append(('block', i))
            last_stmt = i + 1
        elif c == '}':
            if stack:
                top = stack.pop()
                if top[0] == 'fn' and depth_fn == len(stack) + 1:
                    depth_fn = None
                    first = text.count('\n', 0, top[1]) + 1
                    last = text.count('\n', 0, i) + 1
                    h = re.sub(r'\s+', ' ', top[2]).strip()
                    m = re.search(r'([~\w:<>]+|operator\s*\S+)\s*\(', h)
                    name = m.group(1) if m else h[:40]
                    rows.append((last - first + 1, path, first, last, name))
            last_stmt = i + 1
        elif c == ';' and depth_fn is None:
            last_stmt = i + 1
        elif c == ':' and depth_fn is None and re.search(r'\b(public|private|protected)\s*$', text[last_stmt:i]):
            last_stmt = i + 1
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--most', type=int, default=20)
    ap.add_argument('paths', nargs='*', default=['src', 'ctl'])
    args = ap.parse_args()
    rows = []
    for p in args.paths:
        if os.path.isfile(p):
            rows += functions(p)
            continue
        for root, _, files in os.walk(p):
            for f in sorted(files):
                if f.endswith(SOURCE):
                    rows += functions(os.path.join(root, f))
    rows.sort(key=lambda r: (-r[0], r[1], r[2]))
    for n, path, a, b, name in rows[:args.most]:
        print(f'{n:5d}  {path}:{a}-{b}  {name}')
    total = sum(r[0] for r in rows)
    print(f'{len(rows)} functions, {total} lines in function bodies')


if __name__ == '__main__':
    main()
