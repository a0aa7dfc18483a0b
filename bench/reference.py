"""The reference stack for the side-by-side benchmarks: plain Python with openpyxl, doing what
the benchmarks time in ours, on the same input. Prints one JSON object: seconds, and for the
workbook the peak memory it added (MiB).

    reference.py workbook PROJECT SETTINGS_JSON OUT.xlsx
    reference.py dedupe PHRASES.txt        (one phrase a line)
"""
import json
import re
import resource
import sqlite3
import sys
import time

SOURCE = "yandex_direct_web"
MODES = ("base", "phrase", "exact")
WHITESPACE = re.compile(r"\s+")


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def normalize_phrase(value):
    return WHITESPACE.sub(" ", str(value)).strip()


def dedupe_phrases(items):
    seen = set()
    out = []
    duplicates = 0
    for item in items:
        phrase = normalize_phrase(item)
        if not phrase:
            continue
        if phrase in seen:
            duplicates += 1
            continue
        seen.add(phrase)
        out.append(phrase)
    return out, duplicates


def excel_safe(value):
    if isinstance(value, str) and value[:1] in ("=", "+", "-", "@"):
        return "'" + value
    return value


def mode_query(keyword, mode):
    words = keyword.split(" ")
    if mode == "base":
        return keyword
    if mode == "phrase":
        return '"' + keyword + '"'
    return '"' + " ".join("!" + w for w in words) + '"'


def sheet(book, title, headers, widths, bold, freeze, first=False):
    from openpyxl.styles import Font
    from openpyxl.utils import get_column_letter

    ws = book.active if first else book.create_sheet()
    ws.title = title
    ws.append(headers)
    if bold:
        for c in ws[1]:
            c.font = Font(bold=True)
    for i, w in enumerate(widths, 1):
        ws.column_dimensions[get_column_letter(i)].width = w
    if freeze:
        ws.freeze_panes = "A2"
    return ws


def workbook(project, settings_json, target):
    import openpyxl

    settings = json.loads(settings_json)
    con = sqlite3.connect(project)
    region, period = settings["region_id"], settings["period"]
    keywords = [r[0] for r in con.execute("SELECT keyword FROM keywords ORDER BY position")]
    # The results on display, as the window holds them before the export starts.
    results = {}
    for kw, mode, query, value, status, error, at, run in con.execute(
        "SELECT keyword, mode, query, value, status, error, collected_at, run_id FROM results "
        "WHERE region_id = ? AND period = ?",
        (region, period),
    ):
        results.setdefault(kw, {})[mode] = (query, value, status, error, at, run)
    ticked = settings.get("modes", list(MODES))
    before = peak_mib()
    start = time.perf_counter()

    book = openpyxl.Workbook()
    ws = sheet(
        book,
        "Results",
        ["keyword", "region_id", "period", "base_query", "base_frequency", "phrase_query",
         "phrase_frequency", "exact_query", "exact_frequency", "annual_exact", "status", "error",
         "collected_at", "source", "run_id"],
        [55, 12, 12, 55, 16, 55, 16, 65, 16, 16, 12, 70, 26, 24, 16],
        True,
        True,
        first=True,
    )
    for kw in keywords:
        recs = results.get(kw, {})
        row = [excel_safe(kw), region, excel_safe(period)]
        for mode in MODES:
            r = recs.get(mode)
            row.append(excel_safe(r[0] if r and r[0] else mode_query(kw, mode)))
            row.append(r[1] if r and r[2] == "ok" else None)
        row.append(row[8] if period == "year" else None)
        statuses = [recs.get(m, (None, None, None))[2] for m in ticked]
        status = ("ok" if all(s == "ok" for s in statuses) else
                  "error" if "error" in statuses else "pending")
        errors = " | ".join(m + ": " + recs[m][3] for m in MODES
                            if m in ticked and m in recs and recs[m][2] == "error")
        ats = [r[4] for r in recs.values() if r[4]]
        runs = [recs[m][5] for m in ("exact", "phrase", "base") if m in recs and recs[m][5]]
        row += [status, excel_safe(errors) or None, max(ats) if ats else None, SOURCE,
                runs[0] if runs else None]
        ws.append(row)
    ws.auto_filter.ref = ws.dimensions

    ws = sheet(book, "Errors", ["keyword", "mode", "query", "error", "collected_at"],
               [55, 14, 65, 90, 26], False, True)
    for row in con.execute(
        "SELECT keyword, mode, query, error, collected_at FROM results WHERE region_id = ? "
        "AND period = ? AND status = 'error' ORDER BY keyword, mode",
        (region, period),
    ):
        ws.append([excel_safe(v) for v in row])

    ws = sheet(book, "Log", ["created_at", "level", "message"], [26, 12, 120], False, False)
    logs = con.execute(
        "SELECT created_at, level, message FROM logs ORDER BY id DESC LIMIT 100000").fetchall()
    for row in reversed(logs):
        ws.append([excel_safe(v) for v in row])

    sheet(book, "Runs", ["run_id"], [16], True, True)
    ws = sheet(book, "Settings", ["key", "value"], [26, 80], False, False)
    for key, value in settings.items():
        ws.append([key, json.dumps(value) if isinstance(value, (list, dict)) else value])
    book.save(target)

    seconds = time.perf_counter() - start
    return {"seconds": seconds, "peak_added_mib": peak_mib() - before}


def dedupe(path):
    with open(path, encoding="utf-8") as f:
        items = f.read().split("\n")[:-1]
    start = time.perf_counter()
    out, duplicates = dedupe_phrases(items)
    return {"seconds": time.perf_counter() - start, "kept": len(out), "duplicates": duplicates}


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "workbook":
        result = workbook(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        result = dedupe(sys.argv[2])
    json.dump(result, sys.stdout)
