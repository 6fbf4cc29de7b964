#!/usr/bin/env python3
"""Prefix purges under load, end to end: quorind laid out from a build (the end-to-end suite's
Node) with the disk cache on one disk, the admin server, a force-cache rule for n.test/static/
kept on disk, and nginx as the origin; wrk as the load, curl as client and admin console, the
sqlite3 tool reading the public index store.

  reqgate_purge_load_e2e.py --build DIR --source DIR --plugin FILE

20 objects of 40,000 bytes are read by wrk without a pause; in each round every object changes
at the origin (a new body and Last-Modified) and the admin purge "thiscache" names
"n.test/static/*". Disk hits read during the prefix scan must not put the purged version back
into memory: once the scan has ended, every object answers its new version. Exit 0 when every
check passes, 1 otherwise, 77 when a tool it needs is missing.
"""
import dataclasses
import hashlib
import json
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "proxy", "tests", "e2e"))
import e2e_suite as suite  # noqa: E402

HOST = "n.test"  # the suite's node sends this host to its nginx origin
LOAD_SECONDS = 3
PURGE_AFTER = 1.0  # seconds of load before each purge
STORE_SECONDS = 5  # for the objects read since the last purge to be written to disk
PASSWORD = "e2epw"
WRK_SCRIPT = """
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/static/o" .. (n %% %d))
end
"""


def admin_commands(node, session, *queries):
    """Runs the admin commands in order; the failures of those that did not answer True."""
    faults = []
    for query in queries:
        reply = node.api("%s&SessionID=%s" % (query, session))
        if reply.get("Return") != "True":
            faults.append("%s answered %r" % (query, reply))
    return faults


def purge_prefix(node, session):
    return admin_commands(node, session, "type=thiscache&cmd=cleancache&Url=%s/static/*&Icase=0&Rules=0" % HOST)


@dataclasses.dataclass(frozen=True)
class Workload:
    """The objects wrk reads and the purge each round makes."""
    purge: object = purge_prefix  # purge(node, session) -> failures
    objects: int = 20
    size: int = 40000
    rounds: int = 6
    connections: int = 32
    settle: float = 1.0  # seconds after the load for the reads in flight to end before the check


class NginxFixtures(suite.Fixtures):
    """nginx alone; the suite's node seeds upstreams for the other peers, whose ports stay closed."""

    def __init__(self, work):
        self.work = work
        self.procs = []
        self.nginx_prefix = os.path.join(work, "nginx")
        self.www = os.path.join(work, "www")
        os.makedirs(os.path.join(self.www, "static"))
        self.nginx, self.nginx_slow = suite.free_port(), suite.free_port()
        self.echo = [suite.free_port()]
        self.dead = self.dns_port = suite.free_port()
        self.start_nginx()
        self.ready = suite.wait_for(lambda: suite.listening(self.nginx))


class AdminNode(suite.Node):
    """The suite's node with the admin server on a port of its own."""

    def start(self):
        ini = os.path.join(self.root, "config/quorind.ini")
        with open(ini) as f:
            text = f.read()
        if "panelhttp" not in text:
            self.admin_port = suite.free_port()
            text = text.replace("[modules]\n", "admin_port=127.0.0.1:%d\n[modules]\n" % self.admin_port)
            with open(ini, "w") as f:
                f.write(text + "module-1=libpanelhttp.so\nexport-1=panelhttp\n")
        return super().start() and suite.wait_for(lambda: suite.listening(self.admin_port))

    def api(self, query):
        done = subprocess.run(["curl", "-s", "--max-time", str(suite.PATIENCE),
                               "http://127.0.0.1:%d/quorin/zazudaza.quo?%s" % (self.admin_port, query)],
                              capture_output=True, timeout=suite.PATIENCE + 10)
        try:
            return json.loads(done.stdout.decode("latin-1"))
        except ValueError:
            return {"reply": done.stdout.decode("latin-1")}


def mark(n, version):
    return b"o%d v%d " % (n, version)


def change_objects(www, workload, version):
    """Every object's next version, each with a Last-Modified of its own (nginx's has seconds)."""
    stamp = int(time.time()) - 10000 + version * 10
    size = workload.size
    for n in range(workload.objects):
        path = os.path.join(www, "static", "o%d" % n)
        with open(path + ".new", "wb") as f:
            f.write((mark(n, version) * (size // len(mark(n, version)) + 1))[:size])
        os.utime(path + ".new", (stamp, stamp))
        os.replace(path + ".new", path)


def records(node):
    """name -> expiry of the public index store's records, as the sqlite3 tool reads them."""
    store = os.path.join(node.root, "config/dcindex/public.idx2")
    done = subprocess.run(["sqlite3", "-batch", store, "select hex(k), hex(v) from kv;"], capture_output=True,
                          text=True, timeout=suite.PATIENCE)
    out = {}
    for line in done.stdout.splitlines():
        key, _, value = line.partition("|")
        text = bytes.fromhex(value).split(b"\0")[0].decode("latin-1")
        pairs = dict(item.partition("=")[::2] for item in text.split("&"))
        out[bytes.fromhex(key).decode("latin-1")] = int(pairs.get("ep") or "0", 16)
    return out


def missing_from_disk(node, workload):
    """The objects without a record on disk whose expiry lies ahead: copies a purge cannot reach."""
    now = time.time()
    stored = records(node)
    return [n for n in range(workload.objects)
            if stored.get(hashlib.md5(("%s/static/o%d" % (HOST, n)).encode()).hexdigest(), 0) <= now]


def stale_objects(node, workload, version):
    stale = []
    for n in range(workload.objects):
        answer = suite.curl(node, HOST, "/static/o%d" % n)
        if answer.status != 200 or not answer.body.startswith(mark(n, version)):
            stale.append("o%d: status %d, %r" % (n, answer.status, (answer.body or b"")[:12]))
    return stale


def stale_after_purge(node, workload, version):
    """The objects that still answer a dropped version. A prefix scan that a loaded machine has not
    yet run to its end still serves the records it has not marked, so the objects are read again
    until none is stale (bounded); a dropped version copied back into memory stays there until its
    expiry, long after."""
    stale = stale_objects(node, workload, version)
    deadline = time.monotonic() + suite.PATIENCE
    while stale and time.monotonic() < deadline:
        suite.stage("read again: %s" % "; ".join(stale))
        time.sleep(1)
        stale = stale_objects(node, workload, version)
    return stale


def stored_on_disk(node, session, workload):
    """Waits until every object is on disk and fresh. A miss whose file was still open for a reader
    of the old version is kept in memory alone, and its memory hits never write it to disk: when
    a short wait ends with some missing, memory is cleaned and those objects are read again."""
    if suite.wait_for(lambda: not missing_from_disk(node, workload), seconds=STORE_SECONDS):
        return True
    admin_commands(node, session, "type=allcache&cmd=cleancache")  # a failed clean shows in the wait below
    for n in missing_from_disk(node, workload):
        suite.curl(node, HOST, "/static/o%d" % n)
    return suite.wait_for(lambda: not missing_from_disk(node, workload))


def rounds(node, fixtures, work, workload, errors):
    session = node.api("type=sign&cmd=in&Username=admin&Password=" + PASSWORD).get("SessionID")
    if not session:
        errors.append("no admin session")
        return
    script = os.path.join(work, "rotate.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % workload.objects)
    for n in range(workload.objects):
        suite.curl(node, HOST, "/static/o%d" % n)
    for version in range(1, workload.rounds + 1):
        suite.stage("round %d: waiting for every object on disk" % version)
        if not stored_on_disk(node, session, workload):
            errors.append("round %d: the objects were not all stored on disk" % version)
            return
        load = subprocess.Popen(["wrk", "-t2", "-c%d" % workload.connections, "-d%ds" % LOAD_SECONDS, "--timeout",
                                 "10s", "-s", script, "-H", "Host: " + HOST, node.url("/")], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT)
        suite.stage("round %d: load, the objects changed and purged" % version)
        time.sleep(PURGE_AFTER)
        change_objects(fixtures.www, workload, version)
        errors.extend("round %d: %s" % (version, fault) for fault in workload.purge(node, session))
        out, _ = load.communicate(timeout=LOAD_SECONDS + suite.PATIENCE)
        if b"requests in" not in out:
            errors.append("round %d: wrk: %s" % (version, out.decode("latin-1")))
        time.sleep(workload.settle)
        suite.stage("round %d: every object read until none is stale" % version)
        stale = stale_after_purge(node, workload, version)
        if stale:
            # A stale copy is kept until its expiry: its object is never stored on disk again.
            errors.extend("round %d: after the purge: %s" % (version, s) for s in stale)
            return


def body(args, work, workload=Workload()):
    disk = os.path.join(work, "disk1")
    os.makedirs(disk)
    config = {"sql": "update wc_system set value='1' where name in ('IsDiskCache', 'AddXCacheToHeader');"
                     "update wc_system set value='0' where name in ('MinDiskCacheContentSize',"
                     " 'MinSizeForActivePageByDiskCache');" +
                     suite.disk_rows([disk], first=1) +
                     "insert into wc_user(username, password, lastlogtime) values('admin', '%s', 0);"
                     % hashlib.md5(PASSWORD.encode()).hexdigest() +
                     "insert into wc_fcache(num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note)"
                     " values(1, '^n\\.test/static/', 0, 1, 600, 3, 1, 0, 1, '');"}
    fixtures = NginxFixtures(work)
    errors = []
    try:
        if not fixtures.ready:
            return ["nginx did not start"]
        change_objects(fixtures.www, workload, 0)
        node = AdminNode(args, fixtures, "purgeload", config)
        if not node.ready:
            errors.append("the node did not start: " + suite.read(node.out)[-2000:].decode("latin-1"))
        else:
            rounds(node, fixtures, work, workload, errors)
        errors.extend("node: " + fault for fault in node.stop())
    except (OSError, RuntimeError, subprocess.SubprocessError) as error:
        errors.append("the node could not be set up: %s" % error)
    finally:
        fixtures.stop()
    return errors


if __name__ == "__main__":
    sys.exit(suite.script_main("quorin-e2e-purgeload-", ("curl", "sqlite3", "nginx", "wrk"), body))
