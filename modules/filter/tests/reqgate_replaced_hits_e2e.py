#!/usr/bin/env python3
"""Memory hits on copies stored again while they are read, end to end: quorind laid out from a
build (the end-to-end suite's Node) with the shipped settings (X-Cache on) and no cache rule, in
front of the suite's nginx origin sending a 300 KB binary from the page cache. In each round many
kept connections ask for one new URL in waves a millisecond apart, the later waves not before the
round's first answer: the first answers are misses, each storing its copy again over the one
others are reading, and the rest are hits on those copies. Every answer, hit or miss, must carry
a body as long as its Content-Length, with the object's bytes, on a connection that takes the next
request.

  reqgate_replaced_hits_e2e.py --build DIR --source DIR --plugin FILE

Exit 0 when every check passes, 1 otherwise, 77 when a tool it needs is missing.
"""
import hashlib
import os
import sys
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "proxy", "tests", "e2e"))
import e2e_suite as suite  # noqa: E402
from e2e_http11 import Connection, request  # noqa: E402

HOST = "n.test"  # the suite's nginx origin
SIZE = 307200
CLIENTS = 96
ROUNDS = 10
# The connections of a round send in this many waves, a millisecond apart: the first ones miss, and
# the later ones hit copies that the misses still under way store again.
WAVES = 48
# The waves from this one on are also held until the round's first answer has arrived, keeping their
# pace after it: on a machine whose misses take longer than the waves, they still come once a copy
# is stored and while the other misses store theirs again.
HIT_WAVE = 16
# The shipped buffers, which the suite's nodes leave for larger ones, and X-Cache on to tell hits.
SETTINGS = ("update wc_system set value='8' where name='MaxClientRecvBuffer';"
            "update wc_system set value='1' where name='AddXCacheToHeader';")


class OriginFixtures(suite.Fixtures):
    """The suite's origins, nginx sending its files from the page cache as a production origin
    does."""

    NGINX_HTTP = "sendfile on; default_type application/octet-stream;"


def make_object(www):
    folder = os.path.join(www, "r")
    os.makedirs(folder, exist_ok=True)
    data = os.urandom(SIZE)
    with open(os.path.join(folder, "300k"), "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()


def ask(client, target, digest):
    """One answer on a kept connection: (None, was a hit) when whole, else (what was wrong, _)."""
    try:
        client.send(request(target, lines=("Connection: keep-alive",), host=HOST))
        answer = client.answer()
    except (OSError, EOFError, ValueError) as e:
        return "%s: %s" % (target, e.__class__.__name__ + (": %s" % e if str(e) else "")), False
    client.got = b""  # what the node sent is not kept whole across rounds
    hit = "HIT" in suite.header(answer.head, "X-Cache")
    if answer.status != 200 or hashlib.sha256(answer.body).hexdigest() != digest:
        return "%s: status %d, %s, %d body bytes" % (target, answer.status, "hit" if hit else "miss",
                                                     len(answer.body)), hit
    return None, hit


def run(node, digest):
    clients = [Connection(node.port) for _ in range(CLIENTS)]
    failures = []
    hits = 0
    lock = threading.Lock()
    try:
        for n in range(ROUNDS):
            suite.stage("round %d: %d connections ask for one new URL in waves" % (n, CLIENTS))
            start = threading.Barrier(CLIENTS)
            answered = threading.Event()
            first_answer = []  # when the round's first answer arrived
            broken = set()

            def one(k):
                nonlocal hits
                start.wait()
                wave = k % WAVES
                time.sleep(wave / 1000.0)
                if wave >= HIT_WAVE and answered.wait(suite.PATIENCE):
                    time.sleep(max(0.0, first_answer[0] + (wave - HIT_WAVE) / 1000.0 - time.monotonic()))
                fault, hit = ask(clients[k], "/r/300k?t=%d" % n, digest)
                with lock:
                    hits += hit
                    if fault:
                        failures.append(fault)
                        broken.add(k)
                    if not first_answer:
                        first_answer.append(time.monotonic())
                        answered.set()
            threads = [threading.Thread(target=one, args=(k,)) for k in range(CLIENTS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            suite.stage("round %d: %d hits so far" % (n, hits))
            for k in broken:  # a cut answer ends its connection: the next round takes a new one
                clients[k].close()
                clients[k] = Connection(node.port)
    finally:
        for client in clients:
            client.close()
    if hits == 0:
        failures.append("no answer was a hit: the copies were never read while stored again")
    return failures


def body(args, work):
    fixtures = OriginFixtures(work, args.source)
    try:
        if not fixtures.ready:
            return ["the origins did not start"]
        digest = make_object(fixtures.www)
        node = suite.Node(args, fixtures, "shipped", {"sql": SETTINGS})
        if not node.ready:
            failures = ["the node did not start: %s" % suite.read(node.out)[-2000:].decode("latin-1")]
        else:
            failures = run(node, digest)
        return failures + node.stop()
    finally:
        fixtures.stop()


if __name__ == "__main__":
    sys.exit(suite.script_main("quorin-e2e-replaced-hits-", ("sqlite3", "nginx", "dnsmasq"), body))
