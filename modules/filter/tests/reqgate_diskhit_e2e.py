#!/usr/bin/env python3
"""Disk hits across restarts, end to end: quorind laid out from a build (the end-to-end suite's
Node) with the disk cache on one disk, "X-Cache" on, MaxCacheBlockSize 4 KB (so no body is kept
in memory and every hit is read from its cache file), a force-cache rule for /obj/ and one python
origin (tests/fixtures/relay_origin.py); curl as the client and the sqlite3 tool reading the
public index store.

  reqgate_diskhit_e2e.py --build DIR --source DIR --plugin FILE

Stored objects answer HIT with the origin's bytes after a stop and a start, without asking the
origin; an object purged by URL (an origin's X-RefreshCacheURL) then misses and comes from the
origin again. Then many objects are fetched at once and the node is killed with SIGKILL while
their files are written: after a start, every object that answers HIT carries the origin's bytes
and is listed in the index store as the start found it. Exit 0 when every check passes, 1
otherwise, 77 when a tool it needs is missing.
"""
import hashlib
import os
import subprocess
import sys
import threading

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "proxy", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "proxy", "tests", "fixtures"))
import e2e_cache  # noqa: E402
import e2e_suite as suite  # noqa: E402
import relay_origin as origin  # noqa: E402

HOST = "a.test"  # the seeded upstream host of the first origin
KEPT = ["k%d" % n for n in range(6)]
KILLED = ["w%d" % n for n in range(40)]


def size_of(name):
    return 20000 + 37000 * (int(name[1:]) % 7)


def path_of(name):
    return "/obj/%s?size=%d" % (name, size_of(name))


def key_of(name):
    return HOST + path_of(name)


def name_of(key):
    return hashlib.md5(key.encode()).hexdigest()


def listed(node):
    """The names the public index store lists, as the sqlite3 tool reads them."""
    store = os.path.join(node.root, "config/dcindex/public.idx2")
    done = subprocess.run(["sqlite3", "-batch", store, "select k from kv;"], capture_output=True,
                          timeout=suite.PATIENCE)
    return set(done.stdout.decode("latin-1").split())


def fetch(node, name):
    return suite.curl(node, HOST, path_of(name))


def x_cache(answer):
    return (suite.header(answer.head, "X-Cache") or ["-"])[0]


def check_hit(node, name, errors, label):
    answer = fetch(node, name)
    want = origin.object_body(name, size_of(name), "bin", 0)
    if answer.status != 200 or answer.body != want:
        errors.append("%s: %s: status %d, %d bytes, not the origin's %d" %
                      (label, name, answer.status, len(answer.body or b""), len(want)))
    return answer


def restart_and_purge(node, fixtures, errors):
    for name in KEPT:
        check_hit(node, name, errors, "first fetch")
    if not suite.wait_for(lambda: all(name_of(key_of(n)) in listed(node) for n in KEPT)):
        errors.append("the stored objects were not all indexed")
        return
    errors.extend("stop: " + fault for fault in node.stop())
    if not node.start():
        errors.append("the node did not start again: " + suite.read(node.out)[-2000:].decode("latin-1"))
        return
    asked = {name: len(fixtures.requests(path_of(name))) for name in KEPT}
    for name in KEPT:
        answer = check_hit(node, name, errors, "after a restart")
        if x_cache(answer) != "HIT":
            errors.append("after a restart: %s: X-Cache %s, expected HIT" % (name, x_cache(answer)))
    for name in KEPT:
        if len(fixtures.requests(path_of(name))) != asked[name]:
            errors.append("after a restart: %s was asked of the origin again" % name)
    purged = KEPT[0]
    refresh = suite.curl(node, HOST, "/refresh?url=" + key_of(purged).replace("?", "%3F").replace("=", "%3D"))
    if refresh.status != 200:
        errors.append("the purge answer: status %d" % refresh.status)
    if not suite.wait_for(lambda: name_of(key_of(purged)) not in listed(node)):
        errors.append("the purged record is still listed")
    answer = check_hit(node, purged, errors, "after the purge")
    if x_cache(answer) == "HIT":
        errors.append("after the purge: %s still answers HIT" % purged)
    if len(fixtures.requests(path_of(purged))) != asked[purged] + 1:
        errors.append("after the purge: %s did not come from the origin again" % purged)
    answer = check_hit(node, KEPT[1], errors, "beside the purge")
    if x_cache(answer) != "HIT":
        errors.append("beside the purge: %s: X-Cache %s, expected HIT" % (KEPT[1], x_cache(answer)))


def killed_mid_write(node, errors):
    # The objects fetched by four clients at once; the node dies once a third of them are indexed,
    # while the files of others are being written.
    def client(names):
        for name in names:
            subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", str(suite.PATIENCE), "-H", "Host: " + HOST,
                            node.url(path_of(name))], check=False)

    clients = [threading.Thread(target=client, args=(KILLED[n::4],)) for n in range(4)]
    for thread in clients:
        thread.start()
    wanted = {name_of(key_of(name)) for name in KILLED}
    suite.wait_for(lambda: len(wanted & listed(node)) >= len(KILLED) // 3, step=0.01)
    node.proc.kill()
    node.proc.wait()
    for thread in clients:
        thread.join()
    if not node.start():
        errors.append("the node did not start after kill -9: " + suite.read(node.out)[-2000:].decode("latin-1"))
        return
    names = listed(node)
    hits = 0
    for name in KILLED:
        answer = check_hit(node, name, errors, "after kill -9")
        if x_cache(answer) != "HIT":
            continue
        hits += 1
        if name_of(key_of(name)) not in names:
            errors.append("after kill -9: %s answered HIT, yet the store did not list it at the start" % name)
    if hits == 0:
        errors.append("after kill -9: no object answered HIT (%d listed)" % len(names))


def body(args, work):
    disk = os.path.join(work, "disk1")
    os.makedirs(disk)
    config = {"sql": "update wc_system set value='1' where name in ('IsDiskCache', 'AddXCacheToHeader');"
                     "update wc_system set value='4' where name='MaxCacheBlockSize';"
                     "update wc_system set value='0' where name in ('MinDiskCacheContentSize', "
                     "'MinSizeForActivePageByDiskCache');" +
                     suite.disk_rows([disk], first=1) +
                     "insert into wc_fcache(num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note)"
                     " values(1, '^a\\.test/obj/', 0, 1, 600, 3, 1, 0, 1, '');"}
    fixtures = e2e_cache.CacheFixtures(work, args.source)
    errors = []
    try:
        if not fixtures.ready:
            return ["the origin did not start"]
        node = suite.Node(args, fixtures, "diskhit", config)
        if not node.ready:
            errors.append("the node did not start: " + suite.read(node.out)[-2000:].decode("latin-1"))
        else:
            restart_and_purge(node, fixtures, errors)
            killed_mid_write(node, errors)
        errors.extend("node: " + fault for fault in node.stop())
    except (OSError, RuntimeError, subprocess.SubprocessError) as error:
        errors.append("the node could not be set up: %s" % error)
    finally:
        fixtures.stop()
    return errors


if __name__ == "__main__":
    sys.exit(suite.script_main("quorin-e2e-diskhit-", ("curl", "sqlite3"), body))
