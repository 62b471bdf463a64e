#!/usr/bin/env python3
"""Checks the include graph of the source tree against the layering rules.

    platform < store < gateway, inet < login

- a file under store/ includes nothing of gateway/, inet/ or login/;
- a file under platform/ includes nothing of store/, gateway/, inet/, login/
  or tools/ (its tests may use the shared test fixtures under tests/);
- no two files include each other, directly or through a circle of includes
  (checked for the whole tree; the line layer gateway/line was the place
  where such circles used to grow).

Usage: check-includes.py [source-root]   (default: the folder above scripts/)
Prints one line per breach and exits 1 when there is any, else prints a
summary and exits 0.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
SKIP_DIRS = {".git", "node_modules", "corpus"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')

# folder -> top folders its files must not include
FORBIDDEN = {
    "store": ("gateway", "inet", "login"),
    "platform": ("store", "gateway", "inet", "login", "tools"),
}


def source_files(root):
    for top, dirs, files in os.walk(root):
        rel_top = os.path.relpath(top, root)
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")
                         and not (rel_top == "." and d.startswith(".")))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.normpath(os.path.join(rel_top, name))


def includes_of(root, rel):
    """(line number, included path relative to root or None, as written)."""
    out = []
    here = os.path.dirname(rel)
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            kind, written = m.groups()
            resolved = None
            candidates = [os.path.normpath(os.path.join(here, written))] if kind == '"' else []
            candidates.append(os.path.normpath(written))
            for c in candidates:
                if not c.startswith("..") and os.path.isfile(os.path.join(root, c)):
                    resolved = c
                    break
            out.append((number, resolved, written))
    return out


def top_folder(path):
    return path.split(os.sep, 1)[0]


def cycles(graph):
    """Strongly connected components of more than one file (or a file that
    includes itself), each as a sorted list."""
    index = {}
    low = {}
    on_stack = set()
    stack = []
    found = []
    counter = [0]

    def visit(start):
        # iterative Tarjan
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter[0]
        counter[0] += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == node:
                        break
                if len(component) > 1 or node in graph.get(node, ()):
                    found.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    problems = []
    graph = {}
    count = 0
    for rel in source_files(root):
        count += 1
        top = top_folder(rel)
        in_tests = (os.sep + "tests" + os.sep) in (os.sep + rel)
        edges = graph.setdefault(rel, set())
        for number, resolved, written in includes_of(root, rel):
            target = resolved if resolved else os.path.normpath(written)
            target_top = top_folder(target)
            if resolved:
                edges.add(resolved)
            forbidden = FORBIDDEN.get(top, ())
            if target_top in forbidden:
                problems.append(f"{rel}:{number}: {top}/ includes {written} ({target_top}/ is above it)")
            elif top == "platform" and target_top == "tests" and not in_tests:
                problems.append(f"{rel}:{number}: platform/ includes {written} (tests/ is above it)")
    for component in cycles(graph):
        where = " (gateway/line)" if any(c.startswith(os.path.join("gateway", "line") + os.sep) for c in component) else ""
        problems.append("include circle" + where + ": " + " -> ".join(component))
    for p in problems:
        print(p)
    if problems:
        print(f"check-includes: {len(problems)} breach(es) in {count} files")
        return 1
    print(f"check-includes: {count} files, no layer breach, no include circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
