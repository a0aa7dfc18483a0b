"""Reads an exported workbook or diagnostic bundle with independent readers (openpyxl and
Python's zipfile) and prints what the tests check as one JSON document."""
import json
import sys
import zipfile


def cell(value):
    # JSON has no difference between 1 and True; keep the type beside the value.
    if value is None:
        return None
    if isinstance(value, bool):
        return {"bool": value}
    if isinstance(value, (int, float)):
        return {"num": value}
    return value


def workbook(path):
    import openpyxl

    book = openpyxl.load_workbook(path)
    out = {"sheets": book.sheetnames}
    for ws in book.worksheets:
        out[ws.title] = {
            "rows": [[cell(c.value) for c in row] for row in ws.iter_rows()],
            "widths": {k: v.width for k, v in ws.column_dimensions.items() if v.customWidth},
            "bold": [bool(c.font and c.font.b) for c in ws[1]],
            "freeze": ws.freeze_panes,
            "filter": ws.auto_filter.ref,
            "max_column": ws.max_column,
        }
    return out


def row_counts(path):
    # Large workbooks: only the number of rows of each sheet, read in streaming mode.
    import openpyxl

    book = openpyxl.load_workbook(path, read_only=True)
    return {ws.title: sum(1 for _ in ws.iter_rows(values_only=True)) for ws in book.worksheets}


def parts(path):
    # Every member checked by its CRC and parsed by a strict XML parser; the raw text of the
    # workbook's own parts for the tests that look at them.
    import xml.dom.minidom

    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        out = {"names": z.namelist(), "bad_member": bad, "xml_errors": {}, "texts": {}}
        for name in z.namelist():
            data = z.read(name)
            try:
                xml.dom.minidom.parseString(data)
            except Exception as e:  # noqa: BLE001 - any parser complaint is the finding
                out["xml_errors"][name] = str(e)
            if not name.startswith("xl/worksheets/") or len(data) < 100000:
                out["texts"][name] = data.decode("utf-8")
    return out


def bundle(path):
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
        out = {
            "names": [i.filename for i in infos],
            "methods": [i.compress_type for i in infos],
            "texts": {i.filename: z.read(i).decode("utf-8") for i in infos},
        }
    for name, text in out["texts"].items():
        if name.endswith(".json"):
            parsed = json.loads(text)
            out.setdefault("keys", {})[name] = (
                list(parsed) if isinstance(parsed, dict) else [list(e) for e in parsed]
            )
    return out


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    readers = {"xlsx": workbook, "xlsx-rows": row_counts, "xlsx-parts": parts, "bundle": bundle}
    result = readers[kind](path)
    json.dump(result, sys.stdout, ensure_ascii=False)
