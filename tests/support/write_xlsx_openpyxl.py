#!/usr/bin/python3
"""Writes a workbook with openpyxl from a JSON description, for readers that must cope with a
writer other than Excel (openpyxl keeps no cached results of formulas).

usage: write_xlsx_openpyxl.py SPEC.json OUT.xlsx
SPEC: {"sheets": [{"name": "...", "hidden": false, "cells": [["A1", value], ...]}]}
A value is a number, a text (one starting with "=" is a formula) or {"date": "YYYY-MM-DD"}.
"""
import datetime
import json
import sys

import openpyxl


def main():
    spec = json.load(open(sys.argv[1], encoding="utf-8"))
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for sheet in spec["sheets"]:
        ws = wb.create_sheet(sheet["name"])
        if sheet.get("hidden"):
            ws.sheet_state = "hidden"
        for ref, value in sheet["cells"]:
            if isinstance(value, dict):
                value = datetime.datetime.strptime(value["date"], "%Y-%m-%d")
            ws[ref] = value
    wb.save(sys.argv[2])


if __name__ == "__main__":
    main()
