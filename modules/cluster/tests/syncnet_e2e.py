#!/usr/bin/env python3
"""A cluster of three nodes end to end: a master and two slaves, each quorind laid out from a build
(the end-to-end suite's Node) with its own python origin on 127.0.0.1, the cluster rows put in by
the sqlite3 tool, curl as the client.

  syncnet_e2e.py --build DIR --source DIR --plugin FILE

A page cached on every node is purged on all of them when the master's origin names it in
X-RefreshCacheURL (the next requests reach every origin); one purged through slave A reaches the
master and slave B. Each purge gives one receive line per slave and none comes back (no echo).
A third slave with a wrong password is refused at every try (every 3 s) and hears no event. After
a master restart the slaves log in again and a purge passes.
Exit 0 when every check passes, 1 otherwise, 77 when a tool it needs is missing.
"""
import http.server
import os
import subprocess
import sys
import threading
import urllib.parse

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "proxy", "tests", "e2e"))
import e2e_suite as suite  # noqa: E402

HOST = "a.test"  # the suite's node sends this host to its first origin
RECV = b"[cluster -> slave] recv delete-zazudaza-event from master!"


SESSION = "c0ffee5e551011"


def origin_class(hits, cookies, lock):
    class Origin(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.do_GET()

        def do_GET(self):
            path = urllib.parse.urlparse(self.path)
            with lock:
                hits[path.path] = hits.get(path.path, 0) + 1
                cookies[path.path] = self.headers.get("Cookie") or ""
            if path.path == "/sess/login":
                body, extra = b"logged in", [("Set-Cookie", "sid=%s; Path=/" % SESSION)]
            elif path.path.startswith("/sess/"):
                body, extra = b"page", [("Cache-Control", "no-store")]
            elif path.path.startswith("/obj/"):
                body, extra = b"page " + path.path.encode(), [("Cache-Control", "max-age=600")]
            elif path.path == "/refresh":
                body = b"ok"
                extra = [("X-RefreshCacheURL", urllib.parse.parse_qs(path.query)["url"][0]),
                         ("Cache-Control", "no-store")]
            else:
                body, extra = b"missing", []
            self.send_response(200 if extra else 404)
            for name, value in extra:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Origin


class NodeFixtures:
    """One origin per node, counting the GETs of each path."""

    def __init__(self, work, suite):
        self.work = work
        self.hits = {}
        self.cookies = {}
        self.lock = threading.Lock()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                      origin_class(self.hits, self.cookies, self.lock))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.echo = [self.server.server_address[1]]
        self.nginx = self.nginx_slow = self.dead = self.dns_port = suite.free_port()

    def cookie(self, path):
        with self.lock:
            return self.cookies.get(path)

    def count(self, path):
        with self.lock:
            return self.hits.get(path, 0)

    def stop(self):
        self.server.shutdown()


CACHE_RULE = ("insert into wc_fcache(num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note)"
              " values(1, '^a\\.test/obj/', 0, 1, 600, 3, 1, 0, 0, '');"
              "insert into wc_scache(num, url, icase, rules, expire, sessionid, note)"
              " values(1, '^a\\.test/sess/login', 0, 1, 600, 'sid', '');")
MASTER_TABLE = "create table if not exists wc_cmaster(binding varchar(128), auth varchar(128), note text);"
SLAVE_TABLE = ("create table if not exists wc_cslave(host varchar(128), auth varchar(128), ids varchar(128),"
               " note text);")


def master_config(port):
    return {"sql": CACHE_RULE + MASTER_TABLE +
            "insert into wc_cmaster values('127.0.0.1:%d', 'pw', '');" % port +
            "update wc_system set value='1' where name='RoleInQuorinCluster';"}


def slave_config(port, name, password="pw"):
    return {"sql": CACHE_RULE + SLAVE_TABLE +
            "insert into wc_cslave values('127.0.0.1:%d', '%s', '%s', '');" % (port, password, name) +
            "update wc_system set value='2' where name='RoleInQuorinCluster';"}


def cache_everywhere(nodes, path, errors):
    """GETs the page twice on every node: the second is a hit (its origin sees one request)."""
    for node, fixtures in nodes:
        for _ in range(2):
            answer = suite.curl(node, HOST, path)
            if answer.status != 200:
                errors.append("%s GET %s: status %s" % (node.name, path, answer.status))
        if fixtures.count(path) != 1:
            errors.append("%s: %s reached its origin %d times before the purge" % (node.name, path,
                                                                                   fixtures.count(path)))


def purge_from(node, path):
    return suite.curl(node, HOST, "/refresh?url=" + urllib.parse.quote(HOST + path, safe=""))


def refetched_everywhere(nodes, path, errors):
    for node, fixtures in nodes:
        ok = suite.wait_for(lambda: suite.curl(node, HOST, path).status == 200 and fixtures.count(path) == 2)
        if not ok:
            errors.append("%s: %s was not fetched again after the purge (origin saw %d)" % (node.name, path,
                                                                                           fixtures.count(path)))


def body(args, work):
    errors = []
    fixtures = [NodeFixtures(work, suite) for _ in range(4)]
    nodes = []
    refused = None
    try:
        cluster_port = suite.free_port()
        master = suite.Node(args, fixtures[0], "master", master_config(cluster_port))
        nodes.append((master, fixtures[0]))
        for i, name in ((1, "A"), (2, "B")):
            nodes.append((suite.Node(args, fixtures[i], "slave" + name, slave_config(cluster_port, name)), fixtures[i]))
        refused = suite.Node(args, fixtures[3], "slaveC", slave_config(cluster_port, "C", "bad"))
        for node, _ in nodes + [(refused, fixtures[3])]:
            if not node.ready:
                errors.append("%s did not start: %s" % (node.name, suite.read(node.out)[-2000:].decode("latin-1")))
        if errors:
            return errors
        master_out = lambda: suite.read(master.out)
        for name in ("A", "B"):
            line = ("[cluster -> master] slave(%s -> 127.0.0.1) login ok!" % name).encode()
            if not suite.wait_for(lambda: line in master_out()):
                errors.append("slave %s did not log in: %s" % (name, master_out()[-2000:].decode("latin-1")))
        if errors:
            return errors
        slaves = [n for n, _ in nodes[1:]]

        stage = "purge on the master"
        cache_everywhere(nodes, "/obj/one", errors)
        if purge_from(master, "/obj/one").status != 200:
            errors.append(stage + ": refresh answer")
        refetched_everywhere(nodes, "/obj/one", errors)
        for slave in slaves:
            if not suite.wait_for(lambda: suite.read(slave.out).count(RECV) == 1):
                errors.append("%s: %d receive lines after one purge" % (slave.name, suite.read(slave.out).count(RECV)))

        stage = "purge on slave A"
        cache_everywhere(nodes, "/obj/two", errors)
        if purge_from(slaves[0], "/obj/two").status != 200:
            errors.append(stage + ": refresh answer")
        refetched_everywhere(nodes, "/obj/two", errors)
        passed = b"[cluster -> master] broadcast delete-zazudaza-event from slave(A)!"
        if not suite.wait_for(lambda: master_out().count(passed) == 1):
            errors.append("the master passed slave A's purge on %d times" % master_out().count(passed))
        if not suite.wait_for(lambda: suite.read(slaves[1].out).count(RECV) == 2):
            errors.append("slave B: %d receive lines after two purges" % suite.read(slaves[1].out).count(RECV))
        # Slave A's own purge does not come back to it.
        if suite.read(slaves[0].out).count(RECV) != 1:
            errors.append("slave A: %d receive lines (its own purge came back)" % suite.read(slaves[0].out).count(RECV))

        stage = "session"
        member = ["-H", "Cookie: sid=%s" % SESSION]
        suite.curl(master, HOST, "/sess/page", member)
        if "sid=" in (fixtures[0].cookie("/sess/page") or ""):
            errors.append("an unknown session cookie passed the master: %r" % fixtures[0].cookie("/sess/page"))
        login = suite.curl(slaves[0], HOST, "/sess/login", ["--data-binary", "user=u"])
        if login.status != 200:
            errors.append("login on slave A: status %s" % login.status)
        for node, f in nodes:
            if node is slaves[0]:
                continue
            passed = suite.wait_for(lambda: suite.curl(node, HOST, "/sess/page", member).status == 200 and
                                    f.cookie("/sess/page") == "sid=" + SESSION)
            if not passed:
                errors.append("%s: the session learned on slave A did not pass (origin got Cookie %r)"
                              % (node.name, f.cookie("/sess/page")))

        stage = "wrong password"
        line = b"[cluster -> master] recv error auth(bad) from slave(C)!"
        if not suite.wait_for(lambda: master_out().count(line) >= 2):
            errors.append("slave C was not refused at each try: %d lines" % master_out().count(line))
        if suite.read(refused.out).count(RECV) != 0:
            errors.append("slave C, never logged in, heard %d purges" % suite.read(refused.out).count(RECV))

        stage = "master restart"
        errors.extend("master: " + fault for fault in master.stop())
        if not master.start():
            errors.append("the master did not start again")
            return errors
        for name in ("A", "B"):
            line = ("[cluster -> master] slave(%s -> 127.0.0.1) login ok!" % name).encode()
            if not suite.wait_for(lambda: line in master_out()):
                errors.append("slave %s did not log in again after the restart" % name)
        cache_everywhere(nodes, "/obj/three", errors)
        if purge_from(master, "/obj/three").status != 200:
            errors.append(stage + ": refresh answer")
        refetched_everywhere(nodes, "/obj/three", errors)
    except (OSError, RuntimeError, subprocess.SubprocessError) as error:
        errors.append("the cluster could not be set up: %s" % error)
    finally:
        for node, _ in nodes + ([(refused, None)] if refused else []):
            errors.extend(node.name + ": " + fault for fault in node.stop())
        for f in fixtures:
            f.stop()
    return errors


if __name__ == "__main__":
    sys.exit(suite.script_main("quorin-e2e-cluster-", ("curl", "sqlite3"), body))
