#!/usr/bin/python3
"""Opens a workbook with openpyxl (a reader independent of the writer) and prints what it holds.

usage: dump_xlsx.py PATH
Prints {"sheets": [{"title", "freeze", "widths": {letter: width}, "rows": n,
"cells": {"A1": {"v", "t", "fmt", "bold", "fill", "quote"}}}]} as JSON; only cells holding a
value or a style are listed. "t" is openpyxl's data type ("s" text, "n" number, "f" formula).
"""
import json
import sys

import openpyxl

book = openpyxl.load_workbook(sys.argv[1])
out = []
for ws in book.worksheets:
    cells = {}
    for row in ws.iter_rows():
        for c in row:
            fill = c.fill.fgColor.rgb if c.fill is not None and c.fill.fill_type == "solid" else None
            if isinstance(fill, str) and len(fill) == 8:
                fill = fill[2:]
            styled = c.has_style and (c.font.b or fill or c.number_format != "General" or c.quotePrefix)
            if c.value is None and not styled:
                continue
            cells[c.coordinate] = {
                "v": c.value,
                "t": c.data_type,
                "fmt": c.number_format,
                "bold": bool(c.font.b),
                "fill": fill,
                "quote": bool(c.quotePrefix),
            }
    widths = {k: d.width for k, d in ws.column_dimensions.items() if d.customWidth}
    out.append({"title": ws.title, "freeze": ws.freeze_panes, "widths": widths, "rows": ws.max_row, "cells": cells})
print(json.dumps({"sheets": out}, ensure_ascii=True, default=str))
