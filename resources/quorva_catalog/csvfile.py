"""CSV files in and out: the columns, spreadsheet formula guards, and reading an import."""

import csv
import io

from .text import FIELD_LABELS, clean_item, code_key, format_satang, parse_utc, search_form

CSV_COLUMNS = [
    ("code", "รหัสสินค้า", ("code", "sku", "รหัส")),
    ("name", "ชื่อสินค้า", ("name", "ชื่อ")),
    ("category", "หมวดหมู่", ("category", "หมวด")),
    ("price", "ราคา", ("price", "ราคา (บาท)")),
    ("quantity", "จำนวน", ("quantity", "qty", "คงเหลือ")),
    ("note", "หมายเหตุ", ("note", "notes")),
    ("created_at", "สร้างเมื่อ (UTC)", ("created_at", "created", "สร้างเมื่อ")),
    ("updated_at", "แก้ไขล่าสุด (UTC)", ("updated_at", "updated", "แก้ไขล่าสุด")),
]
HEADER_NAMES = {search_form(" ".join(name.split())): field
                for field, header, aliases in CSV_COLUMNS for name in (header,) + aliases}
FORMULA_START = tuple("=+-@\t\r")


def quoted(text):
    return text[:1] == "'" and text[1:2] != "" and text[1:2] in FORMULA_START + ("'",)


def guard_cell(text):
    # Spreadsheets run a cell starting with these as a formula; the quote is undone on import.
    return "'" + text if text.startswith(FORMULA_START) or quoted(text) else text


def unguard_cell(text):
    return text[1:] if quoted(text) else text


def export_csv(rows):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\r\n")
    writer.writerow([header for _, header, _ in CSV_COLUMNS])
    for row in rows:
        writer.writerow([guard_cell(row["code"]), guard_cell(row["name"]),
                         guard_cell(row["category"]), format_satang(row["price_satang"], False),
                         row["quantity"], guard_cell(row["note"]),
                         row["created_at"], row["updated_at"]])
    return ("\ufeff" + out.getvalue()).encode("utf-8")


def read_csv(data):
    """(rows ready for Store.upsert, errors, ignored header names)."""
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError:
        return [], [(None, "ไฟล์ไม่ได้เข้ารหัสเป็น UTF-8 กรุณาบันทึกจากโปรแกรมตารางคำนวณเป็น "
                           "“CSV UTF-8” แล้วลองใหม่")], []
    records = csv.reader(io.StringIO(text, newline=""))
    errors, rows, ignored, fields = [], [], [], None
    seen = {}
    try:
        for number, cells in enumerate(records, start=1):
            if fields is None:
                fields = []
                for cell in cells:
                    name = search_form(" ".join(cell.split()))
                    field = HEADER_NAMES.get(name)
                    if field in fields:
                        errors.append((1, f"มีคอลัมน์ “{cell.strip()}” ซ้ำ"))
                    if field is None and name:
                        ignored.append(cell.strip())
                    fields.append(field)
                if "code" not in fields:
                    errors.append((1, "ไม่พบคอลัมน์รหัสสินค้า (รหัสสินค้า หรือ code) "
                                      "ในแถวหัวตาราง"))
                if errors:
                    return [], errors, ignored
                continue
            if not any(cell.strip() for cell in cells):
                continue
            if any(cell.strip() for cell in cells[len(fields):]):
                errors.append((number, "มีข้อมูลเกินจำนวนคอลัมน์ในหัวตาราง"))
                continue
            cells = cells + [""] * (len(fields) - len(cells))
            raw = {f: unguard_cell(c) for f, c in zip(fields, cells) if f}
            present = [f for f in raw if f in FIELD_LABELS]
            values, problems = clean_item(raw, present)
            for field, message in problems.items():
                errors.append((number, message))
            if problems:
                continue
            key = code_key(values["code"])
            if key in seen:
                errors.append((number, f"รหัส “{values['code']}” ซ้ำกับแถวที่ {seen[key]}"))
                continue
            seen[key] = number
            times = {f: parse_utc(raw[f]) for f in ("created_at", "updated_at")
                     if raw.get(f, "").strip()}
            rows.append((number, values, {k: v for k, v in times.items() if v}))
    except csv.Error as error:
        errors.append((records.line_num, f"อ่านไฟล์ CSV ไม่ได้ ({error})"))
    if fields is None or (not rows and not errors):
        errors.append((None, "ไฟล์ไม่มีข้อมูลสินค้า"))
    return rows, errors, ignored
