#!/usr/bin/env python3
"""Prints deb-src entries mirroring this machine's own Debian binary sources.

Only entries for this release's suites are mirrored (third-party repositories
rarely publish sources). Output is a deb822 .sources file.
"""
import glob
import os
import re
import sys


def codename():
    with open("/etc/os-release", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    return ""


def ours(suites, code):
    return bool(code) and any(s == code or s.startswith(code + "-") for s in suites)


def deb822_stanzas(path):
    stanza = {}
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line.strip():
                if stanza:
                    yield stanza
                stanza = {}
                continue
            if line.lstrip().startswith("#"):
                continue
            m = re.match(r"^([A-Za-z-]+):\s*(.*)$", line)
            if m:
                stanza[m.group(1).lower()] = m.group(2).strip()
    if stanza:
        yield stanza


def one_line_entries(path):
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if not line.startswith("deb "):
                continue
            opts = ""
            rest = line[4:].strip()
            if rest.startswith("["):
                end = rest.index("]")
                opts, rest = rest[1:end], rest[end + 1:].strip()
            parts = rest.split()
            if len(parts) < 3:
                continue
            entry = {"uris": parts[0], "suites": parts[1], "components": " ".join(parts[2:])}
            m = re.search(r"signed-by=(\S+)", opts)
            if m:
                entry["signed-by"] = m.group(1)
            yield entry


def main():
    code = codename()
    entries = []
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        for s in deb822_stanzas(path):
            if s.get("enabled", "yes").lower() == "no":
                continue
            if "deb" not in s.get("types", "").split():
                continue
            entries.append(s)
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        if os.path.isfile(path):
            entries.extend(one_line_entries(path))
    out = []
    seen = set()
    for e in entries:
        suites = e.get("suites", "").split()
        if not ours(suites, code) or not e.get("uris"):
            continue
        key = (e["uris"], " ".join(suites), e.get("components", ""))
        if key in seen:
            continue
        seen.add(key)
        block = ["Types: deb-src", "URIs: " + e["uris"], "Suites: " + " ".join(suites),
                 "Components: " + e.get("components", "main")]
        if e.get("signed-by"):
            block.append("Signed-By: " + e["signed-by"])
        out.append("\n".join(block))
    if not out:
        sys.exit("debsrc: no Debian entries found in this machine's apt sources")
    print("\n\n".join(out))


if __name__ == "__main__":
    main()
