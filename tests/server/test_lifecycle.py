import concurrent.futures
import contextlib
import os
import pathlib
import shutil
import signal
import socket
import sqlite3
import subprocess
import threading
import unittest

from harness import (ADDRESS, MULTIPART, PYTHON, Client, ServerTestCase, codes, command,
                     gone, make_database, multipart, read, run, wait_until)

# Each tells the server's pid on stderr. Under PARENT the server's parent lives till it is
# killed; ORPHAN starts the server once ORPHAN, its parent and only reader of its output, is gone.
PARENT = ["sh", "-c", '"$@" & echo $! >&2; wait', "sh"]
ORPHAN = [PYTHON, "-c", "import os, sys\nr, w = os.pipe()\nout_r, out_w = os.pipe()\n"
          "if (pid := os.fork()) == 0: os.close(w); os.dup2(out_w, 1); os.close(out_r); "
          "os.read(r, 1); os.execv(sys.argv[1], sys.argv[1:])\nprint(pid, file=sys.stderr)"]
BULK = 20000


def unread_bytes(server_port, client_port):
    # What the server has not yet read from this connection, from the kernel's table.
    for fields in (line.split() for line in read("/proc/net/tcp").decode().splitlines()[1:]):
        if (fields[1][-4:], fields[2][-4:]) == (f"{server_port:04X}", f"{client_port:04X}"):
            return int(fields[4].split(":")[1], 16)


# The embedded catalog's file through the server's life: what stops, kills and snapshots leave.
class LifecycleTest(ServerTestCase):
    def parented(self, parent, cwd, before=(), after=()):
        parent = subprocess.Popen(parent + command(*before, serve_args=(
            "--no-browser", "--exit-with-parent", "--port", "0", *after)), cwd=cwd,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: parent.kill() or parent.communicate(timeout=5))
        pid = int(parent.stderr.readline())
        self.addCleanup(lambda: gone(pid) or os.kill(pid, signal.SIGKILL))
        return parent, pid

    def test_every_clean_exit_leaves_the_file_alone_complete(self):
        # Wherever --db is given, before or after "serve", the file is private to its user.
        for n, (way, reader) in enumerate((way, reader) for way in ("SIGTERM", "SIGINT", "parent")
                                          for reader in (False, True)):
            name = ["catalog.db", f"{way}.db", f"../{way}-{reader}.db"][n % 3]
            before, after = [((), ()), (("--db", name), ()), ((), ("--db", name))][n % 3]
            with self.subTest(way=way, reader=reader, db=name):
                database = os.path.join(data := self.fresh_directory(f"{way}-{reader}"), name)
                if way == "parent":
                    parent, pid = self.parented(PARENT, data, before, after)
                    client = Client(int(ADDRESS.fullmatch(parent.stdout.readline())[1]))
                else:
                    client = server = self.start(*before, serve_args=(
                        "--no-browser", "--port", "0", *after), cwd=data)
                for item in range(3):
                    self.assertEqual(client.add(f"{way}-{item}", "ของ").status, 303)
                self.assertEqual((os.stat(database).st_mode & 0o7777,
                                  os.path.exists(database + "-wal")), (0o600, True))
                if reader:
                    # Another reader keeps SQLite from folding the log back at close.
                    self.addCleanup(sqlite3.connect(database).execute(
                        "SELECT count(*) FROM items").connection.close)
                if way == "parent":
                    parent.kill()
                    wait_until(lambda: gone(pid), 10, what="the server to end after its parent")
                else:
                    server.proc.send_signal(getattr(signal, way))
                    self.assertEqual((server.proc.wait(5), server.proc.stdout.read(),
                                      server.stderr()), (0, b"", ""))
                # Only a cleanly closed database folds its log back and removes it.
                self.assertTrue(reader or not os.path.exists(database + "-wal"))
                shutil.copyfile(database, copy := os.path.join(self.root, "copy.db"))
                self.assertEqual(codes(copy), {f"{way}-{item}" for item in range(3)})

    def test_ends_when_its_parent_was_gone_before_it_looked(self):
        orphan, pid = self.parented(ORPHAN, self.data)
        orphan.wait(10)
        wait_until(lambda: gone(pid), 10, what="the server to end without its parent")

    @unittest.skipUnless(os.path.exists("/proc/net/tcp"), "reads the kernel's socket table")
    def test_a_request_in_flight_at_sigterm_is_finished(self):
        server = self.start()
        rows = "".join(f"F-{n},สินค้า {n},{n}.25,{n},{'ห' * 900}\n" for n in range(150))
        request = server.raw("POST /import", [MULTIPART], multipart(
            server.token(), f"code,name,price,quantity,note\n{rows}".encode()))
        with socket.create_connection(("127.0.0.1", server.port), timeout=20) as raw:
            raw.sendall(request[:-500])
            # Nothing left unread: the handler is past the headers, reading the body.
            wait_until(lambda: unread_bytes(server.port, raw.getsockname()[1]) == 0, 10,
                       what="the server to read the partial body")
            server.proc.send_signal(signal.SIGTERM)
            # New requests are turned away once it is stopping; ours must still be served.
            wait_until(lambda: server.get("/").status == 503, 5, what="the server to stop")
            raw.sendall(request[-500:])
            self.assertIn(b" 303 ", raw.makefile("rb").readline())
        self.assertEqual((server.proc.wait(3), len(codes(os.path.join(self.data, "catalog.db")))),
                         (0, 150))

    def test_snapshots_and_a_sigkill_in_the_middle_of_writes_leave_whole_databases(self):
        server, saved, stop = self.start(), [], threading.Event()
        database = os.path.join(self.data, "catalog.db")

        def write(prefix):  # in order, until stopped or the server is gone
            for code in (f"{prefix}-{n:05d}" for n in range(100000)):
                if stop.is_set() or server.add(code, f"ชื่อ {code}", "123.45", "7", "หมวด",
                                               "บันทึก").status != 303:
                    return
                saved.append(code)

        def bulk_visible():
            with contextlib.closing(sqlite3.connect(database, timeout=10)) as peek:
                return peek.execute("SELECT 1 FROM items WHERE code LIKE 'BULK-%'").fetchone()

        rows = "".join(f"BULK-{n:05d},สินค้าชุด {n},1.50,2\n" for n in range(BULK))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            try:
                for prefix in ("W1", "W2", "W3"):
                    pool.submit(write, prefix)
                for attempt in range(3):
                    wait_until(lambda: len(saved) > 20 * (attempt + 1), 30, what="saved items")
                    before, got, after = len(saved), server.get("/backups/download"), len(saved)
                    self.assertRegex(got.headers["Content-Disposition"], r'^attachment; '
                                     r'filename="catalog-\d{4}-\d{2}-\d{2}-\d{4}\.db"$')
                    pathlib.Path(path := os.path.join(self.root, f"{attempt}.db")).write_bytes(
                        got.body)
                    found = codes(path)
                    # Each writer saves in order: a consistent snapshot holds a prefix of each.
                    for prefix in ("W1", "W2", "W3"):
                        mine = sorted(code for code in found if code.startswith(prefix))
                        self.assertEqual(mine, [f"{prefix}-{n:05d}" for n in range(len(mine))])
                    self.assertTrue(set(saved[:before]) <= found and len(found) <= after + 3)
                # The day's snapshot, made in the background, leaves nothing behind either.
                wait_until(lambda: not [name for name in os.listdir(os.path.join(self.data,
                           "backups")) if name.startswith(".")], 20, what="temporary files gone")
                pool.submit(server.upload, f"code,name,price,quantity\n{rows}".encode())
                # Once any of the file shows, a piecemeal import would still be writing the rest.
                wait_until(bulk_visible, 30, what="the import")
                server.stop()
            finally:
                stop.set()
        rows = codes(database, "code, name, category, price_satang, quantity, note, "
                               "instr(search_bare, lower(code))")
        self.assertLessEqual(set(saved), {row[0] for row in rows})
        for code, *values, found in rows:
            expected = ((f"สินค้าชุด {int(code[5:])}", "", 150, 2, "") if code.startswith("BULK-")
                        else (f"ชื่อ {code}", "หมวด", 12345, 7, "บันทึก"))
            self.assertEqual((tuple(values), found > 0), (expected, True), code)
        self.assertEqual(sum(row[0].startswith("BULK-") for row in rows), BULK)


# What --db and --port name: the files and folders of an embedded catalog, ports, a URL.
class CommandLineTest(ServerTestCase):
    def test_what_it_cannot_use_is_refused_and_left_alone(self):
        world, locked = self.fresh_directory("world", 0o777), self.fresh_directory("locked", 0o500)
        paths = {name: os.path.join(self.data, name + ".db") for name in ("foreign", "newer")}
        sqlite3.connect(paths["foreign"]).execute("CREATE TABLE contacts (x)").connection.close()
        make_database(paths["newer"]).execute("PRAGMA user_version = 99").connection.close()
        catalog = read(paths["newer"])
        for name, data in [("garbage", b"not a database\n" * 500),
                           ("broken", catalog[:4096] + b"\xff" * (len(catalog) - 4096))]:
            pathlib.Path(paths.setdefault(name, os.path.join(self.data, name))).write_bytes(data)
        before = {name: read(path) for name, path in paths.items()}
        cases = [(("--db", os.path.join(self.root, "nope", "x.db")), (), "does not exist"),
                 (("--db", self.root), (), "is a folder"), (("--db", ""), (), "No database file"),
                 ((), (), "writable by every user", world),
                 ((), (), "Cannot write to the data folder", "/proc"),
                 *[(("--db", paths[name]), (), english) for name, english in [
                     ("garbage", "damaged"), ("broken", "damaged"),
                     ("foreign", "another program's database"), ("newer", "newer catalog")]],
                 *[((), ("--port", port), "Invalid port")
                   for port in ("abc", "70000", "-1", " 80", "๘๐")]]
        if os.geteuid() != 0:  # root reads and writes whatever the modes say
            for name, mode, english in [("secret.db", 0o200, "Cannot read the database"),
                                        ("frozen.db", 0o400, "is read-only")]:
                make_database(os.path.join(self.data, name)).close()
                os.chmod(os.path.join(self.data, name), mode)
                cases.append((("--db", name), (), english))
            cases.append(((), (), "Cannot write to the data folder", locked))
        with socket.socket() as taken:
            # An empty port means 8765: held here, or already by another program.
            with contextlib.suppress(OSError):
                taken.bind(("127.0.0.1", 8765))
                taken.listen()
            cases += [((), ("--port", port), "Port 8765 is already in use", self.fresh_directory(
                f"port{port}")) for port in ("8765", "")]
            # Side by side: none of them shares a database or a folder it writes.
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                ran = list(pool.map(lambda case: run(command(*case[0], serve_args=case[1]),
                                                     case[3] if case[3:] else self.data), cases))
        for (global_args, serve_args, english, *_), (status, stdout, stderr) in zip(cases, ran):
            with self.subTest(english, args=global_args + serve_args):
                # One line on stderr: Thai, then English.
                self.assertRegex(stderr, f"^[^\n]*[\u0e00-\u0e7f][^\n]* / [^\n]*{english}")
                self.assertEqual((status, stdout, len(stderr.splitlines())), (1, "", 1))
        self.assertEqual(os.listdir(world), [])
        for name, path in paths.items():
            self.assertEqual((read(path), os.path.exists(path + "-wal")), (before[name], False))

    def test_a_database_url_is_never_taken_for_a_path_nor_its_password_shown(self):
        # Without the driver, which a package ahead of it on the path hides here.
        os.mkdir(hider := os.path.join(self.fresh_directory("hidden"), "psycopg"))
        pathlib.Path(hider, "__init__.py").write_text("raise ImportError('hidden')\n")
        done = subprocess.run(command("--db", "postgresql://quorva:s3cret@127.0.0.1:1/shop"),
                              cwd=self.data, capture_output=True, timeout=20,
                              env={**os.environ, "PYTHONPATH": os.path.dirname(hider)})
        stderr = done.stderr.decode()
        self.assertRegex(stderr, "^[^\n]*[\u0e00-\u0e7f][^\n]* / [^\n]*python3-psycopg\n$")
        self.assertEqual((done.returncode, done.stdout, "s3cret" in stderr), (1, b"", False))
