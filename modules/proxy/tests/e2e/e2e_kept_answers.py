#!/usr/bin/env python3
"""Answers around the memory block size on kept-alive connections, end to end: quorind laid out
from a build (the end-to-end suite's Node) with the shipped socket buffers, in front of the
suite's nginx origin sending from the page cache and keeping idle connections for 60 s. Three
nodes: a force-cache rule kept in memory, the same rule kept on a cache disk, and no rule. Each
fetches objects just under and over the shipped MaxCacheBlockSize (512 KB) and of 1 MiB, every
one a miss of its own, on one kept connection and on four at once. Every answer must arrive
whole, well before the origin's idle time-out could end it, and the connection must take the
next request.

  e2e_kept_answers.py --build DIR --source DIR --plugin FILE

Exit 0 when every check passes, 1 otherwise, 77 when a tool it needs is missing.
"""
import hashlib
import os
import sys
import threading

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_suite as suite  # noqa: E402
from e2e_http11 import Connection, request  # noqa: E402

HOST = "n.test"  # the suite's nginx origin
BLOCK = 524288  # the shipped MaxCacheBlockSize
SIZES = {"under": BLOCK - 12288, "over": BLOCK + 12288, "1m": 1 << 20}
# Half the origin's idle time-out: an answer that waited for the origin's close takes longer.
ANSWER_SECONDS = 30
ROUNDS = 16  # of the three sizes on the one connection
PARALLEL = 4
PARALLEL_ROUNDS = 8


def rule_sql(on_disk):
    return ("insert into wc_fcache(num, url, icase, rules, expire, unit, icookie, olimit, isdiskcache, note)"
            " values(1, '^n\\.test/kept/', 0, 1, 600, 3, 1, 0, %d, '');" % (1 if on_disk else 0))


# The shipped buffers, which the suite's nodes leave for larger ones.
SHIPPED_BUFFERS = "update wc_system set value='8' where name='MaxClientRecvBuffer';"


def configs(work):
    disk = os.path.join(work, "disk")
    return [("memory", {"sql": SHIPPED_BUFFERS + rule_sql(False)}),
            ("disk", {"sql": SHIPPED_BUFFERS + "update wc_system set value='1' where name='IsDiskCache';" +
                             suite.disk_rows([disk]) + rule_sql(True)}),
            ("none", {"sql": SHIPPED_BUFFERS})]


def make_objects(www):
    """The objects under www/kept/ and their SHA-256 by name."""
    folder = os.path.join(www, "kept")
    os.makedirs(folder, exist_ok=True)
    digests = {}
    for name, size in SIZES.items():
        data = os.urandom(size)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        digests[name] = hashlib.sha256(data).hexdigest()
    return digests


class KeptFixtures(suite.Fixtures):
    """The suite's origins, nginx sending its files from the page cache as a production origin
    does (which hands the node an answer's bytes as fast as it reads them) and marking them
    cacheable for an hour."""

    NGINX_HTTP = 'sendfile on; add_header Cache-Control "max-age=3600";'


class Client(Connection):
    """A kept connection that waits ANSWER_SECONDS at most for each read."""

    def __init__(self, port):
        super().__init__(port)
        self.sock.settimeout(ANSWER_SECONDS)

    def more(self):
        data = self.sock.recv(65536)
        self.buffered += data  # what the node sent is not kept whole: 1 MiB answers add up
        return bool(data)


def fetch_in_turn(node, digests, label, rounds):
    """rounds of every size on one kept connection, each a new URL; the failures."""
    client = Client(node.port)
    try:
        for n in range(rounds):
            for name in SIZES:
                target = "/kept/%s?%s-%d" % (name, label, n)
                try:
                    client.send(request(target, lines=("Connection: keep-alive",), host=HOST))
                    answer = client.answer()
                except (OSError, EOFError, ValueError) as e:
                    return ["%s %s: %s" % (node.name, target, e.__class__.__name__ + (": %s" % e if str(e) else ""))]
                if answer.status != 200 or hashlib.sha256(answer.body).hexdigest() != digests[name]:
                    return ["%s %s: status %d, %d body bytes" % (node.name, target, answer.status, len(answer.body))]
        return []
    finally:
        client.close()


def run(node, digests):
    suite.stage("%s: one kept connection" % node.name)
    failures = fetch_in_turn(node, digests, "one", ROUNDS)
    suite.stage("%s: %d kept connections at once" % (node.name, PARALLEL))
    results = [[] for _ in range(PARALLEL)]

    def one(k):
        results[k] = fetch_in_turn(node, digests, "many%d" % k, PARALLEL_ROUNDS)
    threads = [threading.Thread(target=one, args=(k,)) for k in range(PARALLEL)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures + [f for r in results for f in r]


def body(args, work):
    fixtures = KeptFixtures(work, args.source)
    try:
        if not fixtures.ready:
            return ["the origins did not start"]
        digests = make_objects(fixtures.www)
        failures = []
        for name, config in configs(work):
            node = suite.Node(args, fixtures, name, config)
            if not node.ready:
                failures.append("%s: the node did not start: %s" % (name, suite.read(node.out)[-2000:].decode("latin-1")))
            else:
                failures += run(node, digests)
            failures += ["%s: %s" % (name, fault) for fault in node.stop()]
        return failures
    finally:
        fixtures.stop()


if __name__ == "__main__":
    sys.exit(suite.script_main("quorin-e2e-kept-answers-", ("sqlite3", "nginx", "dnsmasq"), body))
