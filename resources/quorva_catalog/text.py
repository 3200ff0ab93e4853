"""Text and numbers as shop owners type them: cleaning, Thai search and sort forms, prices."""

import datetime
import functools
import re
import unicodedata

MAX_PRICE_SATANG = 99_999_999_999
MAX_QUANTITY = 999_999_999
TEXT_LIMITS = {"code": 64, "name": 200, "category": 100, "note": 2000}
FIELD_LABELS = {"code": "รหัสสินค้า", "name": "ชื่อสินค้า", "category": "หมวดหมู่",
                "price": "ราคา", "quantity": "จำนวน", "note": "หมายเหตุ"}

CONTROL = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")
INVISIBLE = re.compile("[\u200b\u200c\u200d\u2060\ufeff]")
THAI_MONTHS = ("ม.ค.", "ก.พ.", "มี.ค.", "เม.ย.", "พ.ค.", "มิ.ย.",
               "ก.ค.", "ส.ค.", "ก.ย.", "ต.ค.", "พ.ย.", "ธ.ค.")


def nfc(text):
    return unicodedata.normalize("NFC", text)


def one_line(text):
    return " ".join(CONTROL.sub("", nfc(text)).split())


def multi_line(text):
    text = CONTROL.sub("", nfc(text)).replace("\r\n", "\n").replace("\r", "\n")
    return "\n".join(line.rstrip() for line in text.split("\n")).strip()


def search_form(text):
    # Nikhahit + sara aa looks exactly like sara am, and both get typed.
    text = INVISIBLE.sub("", nfc(text)).replace("\u0e4d\u0e32", "\u0e33")
    return nfc(text.casefold())


THAI_DIGITS = str.maketrans("๐๑๒๓๔๕๖๗๘๙", "0123456789")
# Thai vowels above and below, tone marks and the like, and Latin accents once decomposed.
MARK = "[\u0e31\u0e34-\u0e3a\u0e47-\u0e4e\u0300-\u036f]"
MARKS = re.compile(MARK)


def search_key(text):
    """What both the stored text and a query are compared as: case, digits and the ways a
    Thai keyboard lets one letter be typed as two all folded away."""
    text = search_form(text).translate(THAI_DIGITS).replace("\u0e40\u0e40", "\u0e41")
    return unicodedata.normalize("NFD", text)


def bare(key):
    return MARKS.sub("", key)


def search_columns(code, name, category, note):
    """(search_text, search_bare, sort_name) as the items table keeps them."""
    keyed = search_key("\n".join((code, name, category, note)))
    return keyed, bare(keyed), sort_name(name)


def search_terms(query):
    """Each word of a query as (bare form, pattern or None): a word typed without marks
    matches whatever marks the text has; the marks a word does carry must be on the same
    letters, while marks it leaves out stay optional."""
    terms = []
    for word in search_key(query).split():
        plain = bare(word)
        if plain == word:
            terms.append((plain, None))
            continue
        clusters = []
        for char in word:
            if MARKS.fullmatch(char):
                if not clusters:
                    clusters.append(["", ""])
                clusters[-1][1] += char
            else:
                clusters.append([char, ""])
        pattern = "".join(re.escape(base) + "".join(f"{MARK}*?{re.escape(m)}" for m in marks)
                          + f"{MARK}*" for base, marks in clusters)
        terms.append((plain, pattern))
    return terms


@functools.lru_cache(maxsize=64)
def compiled(pattern):
    return re.compile(pattern)


def marks_match(keyed, pattern):
    return compiled(pattern).search(keyed) is not None


@functools.lru_cache(maxsize=8192)
def thai_sort_key(text):
    # Thai dictionaries order by the consonant, not by a vowel written before it;
    # tone marks only break ties.
    text = search_form(text).replace("\u0e40\u0e40", "\u0e41")
    text = re.sub("([\u0e40-\u0e44])([\u0e01-\u0e2e])", r"\2\1", text)
    return re.sub("[\u0e47-\u0e4c]", "", text), text


def sort_name(text):
    """thai_sort_key as one string that SQLite orders by its bytes, so an index can keep it."""
    stripped, full = thai_sort_key(text)
    return stripped + "\x01" + full


def thai_collation(left, right):
    a, b = thai_sort_key(left), thai_sort_key(right)
    return (a > b) - (a < b)


def code_key(code):
    # Matches SQLite's NOCASE, which the UNIQUE constraint on code uses.
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in code)


def format_satang(satang, grouped=True):
    baht, rest = divmod(satang, 100)
    return f"{baht:,}.{rest:02d}" if grouped else f"{baht}.{rest:02d}"


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_utc(text):
    try:
        moment = datetime.datetime.fromisoformat(text.strip().replace("Z", "+00:00"))
    except ValueError:
        return None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def show_time(stored):
    try:
        moment = datetime.datetime.fromisoformat(stored.replace("Z", "+00:00")).astimezone()
    except ValueError:
        return stored
    return (f"{moment.day} {THAI_MONTHS[moment.month - 1]} {moment.year + 543} "
            f"{moment:%H:%M}")


def parse_number(raw, whole_only):
    """(value in satang or units, Thai error or None)."""
    text = "".join(raw.split()).replace("฿", "").replace("บาท", "")
    if text.startswith("-"):
        return None, "negative"
    match = re.fullmatch(r"(\d{1,3}(?:,\d{3})+|\d+)(?:\.(\d*))?", text)
    if not match:
        return None, "format"
    digits = match.group(1).replace(",", "").lstrip("0")
    # Anything longer is past every limit, and int() refuses thousands of digits outright.
    if len(digits) > 12:
        return None, "large"
    whole = int(digits or "0")
    fraction = match.group(2) or ""
    if whole_only:
        return (None, "fraction") if fraction.strip("0") else (whole, None)
    if fraction[2:].strip("0"):
        return None, "fraction"
    return whole * 100 + int((fraction + "00")[:2]), None


# A form's number fields: the value's key, whether it is whole, its largest
# value, and the message for each kind of bad input.
NUMBER_FIELDS = {
    "price": ("price_satang", False, MAX_PRICE_SATANG, {
        "empty": "กรุณากรอกราคา",
        "negative": "ราคาต้องไม่ติดลบ",
        "fraction": "ราคามีทศนิยมได้ไม่เกิน 2 ตำแหน่ง",
        "format": "ราคาต้องเป็นตัวเลข เช่น 120 หรือ 1,250.50",
        "large": "ราคาต้องไม่เกิน 999,999,999.99 บาท",
    }),
    "quantity": ("quantity", True, MAX_QUANTITY, {
        "empty": "กรุณากรอกจำนวน",
        "negative": "จำนวนต้องไม่ติดลบ",
        "fraction": "จำนวนต้องเป็นจำนวนเต็ม เช่น 0, 12 หรือ 1,000",
        "format": "จำนวนต้องเป็นจำนวนเต็ม เช่น 0, 12 หรือ 1,000",
        "large": "จำนวนต้องไม่เกิน 999,999,999",
    }),
}


def clean_item(raw, present=("code", "name", "category", "price", "quantity", "note")):
    """The fields in `present`, cleaned, and a Thai message for each bad one."""
    values, errors = {}, {}
    for field in ("code", "name", "category"):
        if field in present:
            values[field] = one_line(raw.get(field, ""))
    if "note" in present:
        values["note"] = multi_line(raw.get("note", ""))
    if "code" in present and not values["code"]:
        errors["code"] = "กรุณากรอกรหัสสินค้า"
    if "name" in present and not values["name"]:
        errors["name"] = "กรุณากรอกชื่อสินค้า"
    for field, limit in TEXT_LIMITS.items():
        if field in values and len(values[field]) > limit:
            errors[field] = f"{FIELD_LABELS[field]}ยาวได้ไม่เกิน {limit:,} ตัวอักษร"
    for field, (key, whole_only, limit, messages) in NUMBER_FIELDS.items():
        if field not in present:
            continue
        text = raw.get(field, "").strip()
        number, problem = parse_number(text, whole_only=whole_only)
        if not text:
            problem = "empty"
        elif not problem and number > limit:
            problem = "large"
        if problem:
            errors[field] = messages[problem]
        else:
            values[key] = number
    return values, errors
