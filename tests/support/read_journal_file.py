#!/usr/bin/env python3
"""Reads a journal import file the way a package would and prints what it found as JSON.

usage: read_journal_file.py freee|cp932 PATH
freee: UTF-8 with a byte-order mark, read with the csv module; cp932: decoded with Python's
codec, split at CR LF and commas. Prints {"bom", "crlf", "rows"}.
"""
import csv
import io
import json
import sys

kind, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
bom = data.startswith(b"\xef\xbb\xbf")
crlf = data.endswith(b"\r\n") and data.count(b"\n") == data.count(b"\r\n")
if kind == "freee":
    text = data.decode("utf-8-sig")
    rows = list(csv.reader(io.StringIO(text, newline="")))
else:
    text = data.decode("cp932")
    rows = [line.split(",") for line in text.split("\r\n")[:-1]]
print(json.dumps({"bom": bom, "crlf": crlf, "rows": rows}, ensure_ascii=True))
