# The server's pure helpers, imported rather than run.

import gzip
import io
import os
import tempfile
import unittest
from unittest import mock

import harness  # noqa: F401  (puts the server's package on the path)
from quorva_catalog import batches, csvfile, text
from quorva_catalog.catalog import Catalog, backups, restoring
from quorva_catalog.catalog.errors import ImportRejected, StaleRevision
from quorva_catalog.engines import redacted
from quorva_catalog.engines.sqlite import SQLiteEngine, bulk, places, search
from quorva_catalog.markup import Markup, html, join


class UnitTest(unittest.TestCase):
    def catalog(self):
        self.addCleanup((folder := tempfile.TemporaryDirectory()).cleanup)
        (engine := SQLiteEngine(os.path.join(folder.name, "catalog.db"))).open()
        self.addCleanup(engine.close)
        return Catalog(engine)

    def test_every_value_that_is_not_markup_is_escaped(self):
        for name, built, expected in [
            ("text", html("<p>{}</p>", "<b>&\"'"), "<p>&lt;b&gt;&amp;&quot;&#x27;</p>"),
            ("markup kept", html("<p>{}</p>", Markup("<b>")), "<p><b></p>"),
            ("format then escape", html("{:,}|{:>4}", 1234567, "<"), "1,234,567|   &lt;"),
            ("markup with a format", html("{:>4}", Markup("<")), "   &lt;"),
            ("keywords and numbers", html('<a href="/{id}">{id}</a>', id=7), '<a href="/7">7</a>'),
            ("an index and a conversion", html("{0[a]}{1!r}", {"a": "<"}, "&"), "&lt;&#x27;&amp;&#x27;"),
            ("join", join(["<", Markup("<br>"), 3]), "&lt;<br>3"),
            ("nested", html("<ul>{}</ul>", join(html("<li>{}</li>", x) for x in "<>")),
             "<ul><li>&lt;</li><li>&gt;</li></ul>")]:
            self.assertEqual((type(built), built), (Markup, expected), name)

    @mock.patch.object(csvfile, "CHUNK", 7)  # decoded across many chunks
    def test_an_upload_in_a_file_reads_as_the_same_bytes_would(self):
        data = ("รหัส;ชื่อ;ราคา\r\nC-1;ไข่ไก่;120\r\n"
                "C-2;\"น้ำปลา\r\nขวดใหญ่\";25\r\n").encode("cp874")
        with tempfile.TemporaryFile() as upload:
            upload.write(data)
            upload.seek(0)
            rows, problems, ignored = batches.read_csv(upload)
            from_file = list(rows)
            self.assertEqual((problems.total, ignored, upload.closed), (0, [], False))
        self.assertEqual(from_file, list(batches.read_csv(data)[0]))
        self.assertEqual([row["name"] for _, row, _ in from_file], ["ไข่ไก่", "น้ำปลา ขวดใหญ่"])

    def test_an_import_in_batches_of_any_size_finds_the_same_problems_in_row_order(self):
        data = "code,name,price\nA,ก,1\nB,ข,x\n\na,ค,2\nC,,3,9\n".encode()
        for size in (1, 2, 4000):
            with self.subTest(size=size), mock.patch.object(batches, "BATCH", size):
                catalog = self.catalog()
                rows, errors, _ = batches.read_batches(data)
                with self.assertRaises(ImportRejected):
                    catalog.upsert(rows, errors)
                # Folded a batch at a time, the search columns are what each item's own give.
                good = ("code,name,category,price,note\nＡ-๑,เเตงโม ก๋วยเตี๋ยว,Café,1,\n"
                        "b-2,น้ำ\u200bปลา,,2,ส่ง ๒ วัน\n")
                catalog.upsert(*batches.read_batches(good.encode())[:2])
                for row in catalog.engine.read("SELECT * FROM items"):
                    stored = tuple(row[k] for k in ("search_bare", "sort_key"))
                    self.assertEqual(stored, text.item_columns(
                        *(row[k] for k in ("code", "name", "category", "note"))))
                self.assertEqual(list(errors.kept), [
                    (3, "ราคาต้องเป็นตัวเลข เช่น 120 หรือ 1,250.50"),
                    (5, "รหัส “a” ซ้ำกับแถวที่ 2"), (6, "มีข้อมูลเกินจำนวนคอลัมน์ในหัวตาราง")])

    def test_an_import_that_changes_rows_leaves_each_found_by_its_new_words_in_order(self):
        # Each kind of change in a statement of its own; indexes kept row by row, with the
        # new places found one by one or all numbered again, or every index made at the end.
        first = ("code,name,category,price,quantity,note\nA-1,กาแฟ เก่า,เครื่องดื่ม,10,1,\n"
                 "A-2,ชา เก่า,เครื่องดื่ม,20,2,\nA-3,น้ำปลา,ของแห้ง,30,3,เดิม\n"
                 "A-4,ส้ม,ของสด,40,4,\nA-5,ข้าว,ของแห้ง,50,5,\n")
        second = ("code,name,category,price,quantity,note\nA-1,มะม่วง ใหม่,เครื่องดื่ม,10,1,\n"
                  "a-2,ชา เก่า,เครื่องดื่ม,21,2,\nA-3,น้ำปลา,ของแห้ง,30,3,ใหม่\n"
                  "A-4,ส้ม,ผลไม้,40,4,\nA-5,ข้าว,ของแห้ง,50,9,\nA-6,กล้วย ใหม่,,60,6,\n")
        for unindexed_past, renumber_past in [(2000, 2000), (2000, 1), (1, 2000)]:
            with (self.subTest(unindexed_past=unindexed_past, renumber_past=renumber_past),
                  mock.patch.object(bulk, "RENUMBERED", unindexed_past),
                  mock.patch.object(places, "RENUMBERED", renumber_past)):
                catalog = self.catalog()
                catalog.upsert(*batches.read_batches(first.encode())[:2])
                done = catalog.upsert(*batches.read_batches(second.encode())[:2])
                self.assertEqual((done["added"], done["updated"]), (1, 5))
                for query, category, codes in [
                        ("", "", ["A-6", "A-5", "a-2", "A-3", "A-1", "A-4"]),
                        ("ใหม่", "", ["A-6", "A-3", "A-1"]), ("เก่า", "", ["a-2"]),
                        ("กาแฟ", "", []), ("", "ผลไม้", ["A-4"]), ("", "ของสด", [])]:
                    found = catalog.search(query, category, "name", 1)
                    self.assertEqual(([row["code"] for row in found.rows], found.count),
                                     (codes, len(codes)), query or category)
                # Nor does the search index list a row for a word no item has any more.
                self.assertEqual(catalog.engine.read(
                    "SELECT count(*) FROM items_search_terms WHERE term = 'กาแ'")[0][0], 0)

    def test_the_stored_search_text_and_name_order_key_keep_their_bytes(self):
        # Every catalog file holds them: other bytes would leave its items unfound and out of
        # order. A fullwidth code in a batch has each of its rows folded whole.
        rows = [(("Ａ-๑", "เเตงโม ๐๐๗ ชิ้น", "Café", "ส่ง ๒ วัน"),
                 "a-1\nแตงโม 007 ชน\ncafe\nสง 2 วน\n\x02\uebb1\uefb2",
                 b"\x95\xc1\x87\xa1\xc2 0\x017 \x8a\xb4\x99\x01\xc9"),
                (("b-2", "น้ำ\u200bปลา 0012", "", "บรรทัด\nสอง"),
                 "b-2\nนำปลา 0012\n\nบรรทด\nสอง\n\x02\ue000\ue000",
                 b"\x99\xb3\x9b\xa5\xb2 0\x0212\x01\xc9"),
                (("C-3", "Café 😀 1๒3", "ผลไม้", ""), "c-3\ncafe 😀 123\nผลไม\n\n\x02\uec36\ue702",
                 b"caf\x7f:;] \xff=qD 0\x03123\x01"),
                (("d-4", "โต๊ะพับ ก่ำ", "ผลไม้", "ก่ำ"), "d-4\nโตะพบ กำ\nผลไม\nกำ\n\x02\uec36\ue702",
                 b"\x95\xc2\xb0\x9e\xb1\x9a \x81\xb3\x01\xca\xc8")]
        for batch in rows, rows[1:], *([row] for row in rows):
            given, bares, keys = zip(*batch)
            self.assertEqual(text.item_columns_of(*zip(*given)), (list(bares), list(keys)))

    @mock.patch.object(restoring, "free_space", lambda directory: 1 << 19)
    def test_a_compressed_copy_unpacks_only_within_half_the_free_space(self):
        with tempfile.TemporaryDirectory() as folder:
            with self.assertRaisesRegex(backups.BackupError, "ที่ว่าง"):
                restoring.receive(io.BytesIO(gzip.compress(b"\0" * (1 << 20))), folder, "ไฟล์")
            self.assertEqual(os.listdir(folder), [])

    def test_safety_copies_taken_within_one_second_are_all_kept(self):
        catalog = self.catalog()
        names = {backups.safety_snapshot(catalog, "import") for _ in range(3)}
        folder = os.path.join(catalog.folder, "backups")
        self.assertEqual((len(names), sorted(names)), (3, sorted(os.listdir(folder))))

    def test_a_save_on_a_revision_no_longer_stored_is_turned_down(self):
        # The edit page compares revisions first; this holds when another save lands in between.
        item = (catalog := self.catalog()).create({"code": "R-1", "name": "ก", "category": "",
                                                   "price_satang": 1, "quantity": 1, "note": ""})
        with self.assertRaises(StaleRevision):
            catalog.update(item, -1, {})

    @mock.patch.multiple(search, COUNTED=3, PAGE_SIZE=2)
    def test_a_broad_search_pages_on_without_counting_and_a_narrow_one_counts(self):
        catalog = self.catalog()
        for n in range(7):
            catalog.create({"code": f"K-{n}", "name": f"กาแฟ {n}", "category": "",
                            "price_satang": 100, "quantity": 1, "note": ""})
        for query, page, codes, count, shown, more, anchor in [
                ("กาแฟ", 1, ["K-0", "K-1"], None, 1, True, None),
                ("กาแฟ", 4, ["K-6"], None, 4, False, None),
                ("กาแฟ", 99, ["K-6"], 7, 4, False, None),  # past the end: the last page
                ("k-3", 1, ["K-3"], 1, 1, False, None),
                # From the row beside the page (item ids are 1 + n), or by its number
                # where that row is gone or does not fit the number.
                ("กาแฟ", 2, ["K-2", "K-3"], None, 2, True, ("after", 2)),
                ("กาแฟ", 3, ["K-4", "K-5"], None, 3, True, ("before", 7)),
                ("กาแฟ", 2, ["K-2", "K-3"], None, 2, True, ("after", 99)),
                ("", 4, ["K-6"], 7, 4, False, ("after", 6)),
                ("", 4, ["K-6"], 7, 4, False, ("after", 3)),
                ("", 1, ["K-0", "K-1"], 7, 1, False, ("before", 6))]:
            rows, found, *_, at, after = catalog.search(query, "", "code", page, anchor)
            self.assertEqual(([row["code"] for row in rows], found, at, after),
                             (codes, count, shown, more), (query, page, anchor))

    @mock.patch.multiple(search, PAGE_SIZE=2, GROUP_SEEN=3)
    def test_a_deep_page_by_price_or_quantity_starts_inside_its_group(self):
        # Groups shorter and longer than the values looked at before a page's first row.
        catalog, every = self.catalog(), []
        for n, quantity in enumerate([5, 1, 1, 1, 1, 1, 2, 2, 3, 1, 2, 4, 4]):
            catalog.create({"code": f"G-{n:02}", "name": f"ของ {n % 3}", "category": "",
                            "price_satang": quantity * 10, "quantity": quantity, "note": ""})
            every.append((quantity, n % 3, f"G-{n:02}"))
        for sort, sign in [("quantity", 1), ("-price", -1)]:
            codes = [code for _, _, code in sorted(every, key=lambda row: (sign * row[0], *row[1:]))]
            for page in range(1, 8):
                self.assertEqual([row["code"] for row in catalog.search("", "", sort, page).rows],
                                 codes[(page - 1) * 2:page * 2], (sort, page))

    def test_a_database_url_is_shown_without_its_password_wherever_it_was_written(self):
        for given, shown in [
                ("postgresql://quorva:s3cret@shop/db", "postgresql://quorva:***@shop/db"),
                ("POSTGRES://u:p%40ss@h:5432/db?sslmode=require",
                 "POSTGRES://u:***@h:5432/db?sslmode=require"),
                ("postgresql://u:p@ss#x@h/db", "postgresql://u:***@h/db"),
                ("postgresql://h/db?sslmode=verify-full&PassWord=s3cret&x=1",
                 "postgresql://h/db?sslmode=verify-full&PassWord=***&x=1"),
                ("postgresql://u@h/db?sslpassword=s3cret", "postgresql://u@h/db?sslpassword=***"),
                ("postgresql://u@h/db", "postgresql://u@h/db"),
                ("/home/shop/postgresql:x@y.db", "/home/shop/postgresql:x@y.db")]:
            self.assertEqual(redacted(given), shown)
