"""Two servers on one PostgreSQL database, as two tills of one shop: only a shared catalog has
a second server to see its changes, so these run on PostgreSQL alone."""

import concurrent.futures
import contextlib
import itertools
import re
import signal
import unittest
import urllib.parse

from harness import (ENGINES, MULTIPART, Server, ServerTestCase, command, multipart, run,
                     wait_until)
from quorva_catalog.text import search_columns
from test_catalog import SHIRT, hidden

CSV = "code,name,price,quantity\n" + "".join(f"K-{n},สินค้า {n},{n},1\n" for n in range(3000))


@unittest.skipUnless("postgresql" in ENGINES, "only a shared catalog has two servers")
class TwoTillsTest(ServerTestCase):
    def setUp(self):
        super().setUp()
        import postgres
        self.cluster = postgres.shared()
        self.url = self.cluster.database()
        self.numbers = itertools.count()

    def tills(self, count=1, url=None, env=None):
        # Each till has a folder of its own, as each computer has, for its local snapshots.
        # Started together, they find a new database and migrate it at once.
        tills = [self.start("--db", url or self.url, env=env,
                            cwd=self.fresh_directory(f"till-{next(self.numbers)}"))
                 for _ in range(count)]
        if url is None:
            # The address comes at once; the catalog once the database is checked.
            wait_until(lambda: all(till.get("/").status == 200 for till in tills), 20,
                       "the catalog")
        return tills

    def opened(self, till, item):
        fields = hidden(till.get(f"/items/{item}/edit").text)
        return {**fields, **{k[4:]: v for k, v in fields.items() if k.startswith("was-")}}

    def test_what_one_till_does_the_other_shows_and_nothing_is_lost(self):
        one, two = self.tills(2)
        self.assertEqual(one.add(**SHIRT).status, 303)
        item = two.items()[SHIRT["code"]]
        # Each changes a different field from the same form: both changes are kept.
        form = self.opened(one, item)
        path = f"/items/{item}/edit"
        two.follow(two.post(path, {**self.opened(two, item), "quantity": "9"}))
        self.assertIn("โดยรวมกับการแก้ไขจากที่อื่น",
                      one.follow(one.post(path, {**form, "price": "20"})).text)
        self.assertEqual(tuple(self.opened(two, item)[k] for k in ("price", "quantity")),
                         ("20.00", "9"))
        # Saved from both at once: one saves, the other merges with it; neither change is lost.
        forms = [self.opened(till, item) for till in (one, two)]
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            saved = list(pool.map(lambda till, form, field: till.post(path, {**form, **field}),
                                  (one, two), forms,
                                  ({"name": "ทั้งสองเครื่อง"}, {"note": "พร้อมกัน"})))
        self.assertEqual([response.status for response in saved], [303, 303])
        self.assertEqual(tuple(self.opened(one, item)[k] for k in ("name", "note")),
                         ("ทั้งสองเครื่อง", "พร้อมกัน"))
        # The same code from the other till is refused.
        self.assertEqual(two.add(**SHIRT).status, 422)
        deleted = one.follow(one.post(f"/items/{item}/delete", {}))
        self.assertEqual(two.items(), {})
        self.assertEqual(two.get(path).status, 404)
        # Undone at the first till: back at the second, which also sees the bin emptied.
        one.post(re.search(r'action="(/bin/\d+/restore)"', deleted.text)[1], {})
        self.assertEqual(two.items(), {SHIRT["code"]: item})
        self.assertIn("(ว่าง)", two.get("/").text)

    def test_an_import_killed_midway_leaves_the_catalog_as_it_was_for_the_other_till(self):
        other, = self.tills()
        other.add("BEFORE", "มีอยู่ก่อน")
        killed, = self.tills(env={"QUORVA_CATALOG_KILL_AT": "import-merged"})
        killed.timeout = 60
        self.assertIsNone(killed.exchange(killed.raw(
            "POST /import", [MULTIPART], multipart(killed.token(), CSV.encode())))[0])
        killed.proc.wait(20)
        self.assertEqual(set(other.items()), {"BEFORE"})
        # The lock it held went with it: the next import is whole.
        self.assertIn("เพิ่มใหม่ 3,000 รายการ", other.imported(CSV.encode()).text)
        self.assertEqual(len(killed_free := other.items("?q=K-299")), 11, killed_free)

    def test_both_tills_come_back_when_the_database_does(self):
        one, two = self.tills(2)
        one.add("A", "ก่อนปิด")
        self.cluster.stop_server()
        try:
            for till in (one, two):
                page = till.get("/")
                self.assert_shows(page, "ติดต่อเซิร์ฟเวอร์ฐานข้อมูลไม่ได้", status=503)
                self.assertNotIn("Traceback", page.text)
            typed = one.add("B", "พิมพ์ระหว่างปิด")
            self.assert_shows(typed, 'value="พิมพ์ระหว่างปิด"', status=503)
        finally:
            self.cluster.start_server()
        wait_until(lambda: one.get("/").status == 200 and two.get("/").status == 200, 20,
                   "both tills back")
        two.add("C", "หลังเปิด")
        self.assertEqual(set(one.items()), {"A", "C"})

    def test_a_wrong_password_is_refused_and_shown_nowhere(self):
        secret = "Wr0ng-pässwörd"
        quoted = urllib.parse.quote(secret)
        for url in (self.cluster.url(self.url.rsplit("/", 1)[1], quoted),
                    self.url.replace(f":{self.cluster.password}@", "@") + f"?password={quoted}"):
            with self.subTest(url=url.replace(quoted, "…")):
                till, = self.tills(url=url)
                pages = [till.get("/"), till.get("/items/new")]
                self.assert_shows(pages[0], "ไม่ยอมให้เข้าใช้", status=503)
                till.proc.kill()
                till.proc.wait()
                seen = till.first_output.decode() + till.stderr() + "".join(
                    page.text for page in pages)
                for form in (secret, quoted, self.cluster.password):
                    self.assertNotIn(form, seen)
        # An address libpq cannot even read ends the start, naming no part of it.
        status, out, err = run(command("--db", f"postgresql://quorva:{secret}%zz@127.0.0.1/x"),
                               self.root)
        self.assertEqual(status, 1)
        self.assertIn("ที่อยู่ฐานข้อมูล PostgreSQL ไม่ถูกต้อง", err)
        self.assertNotIn(secret, out + err)

    def test_a_kill_at_any_step_of_the_row_rewrite_leaves_the_shared_catalog_as_it_was(self):
        import psycopg
        from quorva_catalog.engines.postgresql import schema

        def state():
            with contextlib.closing(psycopg.connect(self.url, autocommit=True)) as conn:
                return (conn.execute("SELECT version FROM catalog_version").fetchone(),
                        conn.execute("SELECT code, name, category FROM items ORDER BY id"
                                     ).fetchall())
        with contextlib.closing(psycopg.connect(self.url, autocommit=True)) as conn:
            for number, step in enumerate(schema.MIGRATIONS[:-1]):
                with conn.transaction():
                    step(conn)
                    conn.execute("UPDATE catalog_version SET version = %s", (number + 1,))
            for code, name, category in (("K-1", "แบบที่ 10", "แบบ"), ("K-2", "แบบที่ 2", "แบบ"),
                                         ("K-3", "ไข่ไก่", "")):
                conn.execute("INSERT INTO items (code, name, category, price_satang, quantity, "
                             "created_at, updated_at, search_text, search_bare, sort_name) "
                             "VALUES (%s, %s, %s, 100, 1, '', '', %s, %s, %s)",
                             (code, name, category, *search_columns(code, name, category, "")))
        before = state()
        for step in ("lean-rows-narrowed", "lean-rows-rewritten"):
            killed = Server(command("--db", self.url), self.root, {"QUORVA_CATALOG_KILL_AT": step})
            self.addCleanup(killed.stop)
            self.assertEqual(killed.proc.wait(20), -signal.SIGKILL, step)
            self.assertEqual(state(), before, step)
        # Started together, one till rewrites the rows while the other waits for it.
        one, two = self.tills(2)
        self.assertEqual(list(one.items("?category=แบบ")), ["K-2", "K-1"])
        self.assertEqual(list(two.items("?q=ไข่ไก่")), ["K-3"])
