"""A flood through a running node with the flood-defence plug-in (the end-to-end suite's Node):
wrk floods n.test/1k from 127.0.0.1 for 5 s naming 127.0.0.3 in X-Forwarded-For, while a client on
127.0.0.3 that sends the cookie back asks five times a second (filter-requests 50, filter-timeout
2, blocking-timeout 1, the 503 page on).

  floodguard_flood_e2e.py --build DIR --source DIR --plugin FILE

Checks: every answer of the client on 127.0.0.3 is 200 (the forwarded address is not counted),
most of wrk's answers are not (the flooding socket's address is blocked), the day's log holds
"[blocking] 127.0.0.3 -> 本机 -> 127.0.0.1 -> 本机 -> n.test/1k", and 127.0.0.1 gets 200 again
soon after wrk ends (the block's tick finds its rate fallen). Exit 0 when every check passes, 1
otherwise, 77 when a tool it needs is missing.
"""
import glob
import os
import re
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "modules", "proxy", "tests", "e2e"))
import e2e_suite as suite  # noqa: E402

FLOODGUARD_INI = ("[floodguard]\nresponse-503-status=1\n"
                  "floodguard-url-0=^n\\.test/\nfloodguard-concurrent-requests-0=100\n"
                  "floodguard-filter-timeout-0=2\nfloodguard-filter-requests-0=50\n"
                  "floodguard-blocking-timeout-0=1\n")
CONFIG = {"plugins": ["libfloodguard.so"], "files": [("plugins/floodguard.ini", FLOODGUARD_INI)]}
WRK_SECONDS = 5


def flood_log(node):
    text = ""
    for path in glob.glob(os.path.join(node.root, "logs/plugins/floodlog-*.log")):
        with open(path, encoding="utf-8", errors="replace") as f:
            text += f.read()
    return text


def ask(node, ip, cookie=None):
    return suite.curl(node, "n.test", "/1k", ["--interface", ip] + (["-b", cookie] if cookie else []))


def polite_client(node, cookie, stop, statuses):
    """Five requests a second from 127.0.0.3 with the cookie until stop is set."""
    while not stop.is_set():
        statuses.append(ask(node, "127.0.0.3", cookie).status)
        stop.wait(0.2)


def run_wrk(node):
    done = subprocess.run(["wrk", "-t2", "-c32", "-d%ds" % WRK_SECONDS, "-H", "Host: n.test",
                           "-H", "X-Forwarded-For: 127.0.0.3", node.url("/1k")],
                          capture_output=True, timeout=WRK_SECONDS + suite.PATIENCE)
    text = done.stdout.decode("latin-1")
    total = re.search(r"(\d+) requests in", text)
    refused = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    return (int(total.group(1)) if total else 0), (int(refused.group(1)) if refused else 0), text


def flood(node):
    failures = []
    first = ask(node, "127.0.0.1")  # makes n.test's tables
    cookie_answer = ask(node, "127.0.0.3")
    cookies = [v.split(";", 1)[0] for v in suite.header(cookie_answer.head, "Set-Cookie")]
    if first.status != 200 or cookie_answer.status != 200 or not cookies:
        return ["set-up answers %d, %d, cookies %r" % (first.status, cookie_answer.status, cookies)]
    stop = threading.Event()
    statuses = []
    client = threading.Thread(target=polite_client, args=(node, cookies[0], stop, statuses))
    client.start()
    try:
        total, refused, text = run_wrk(node)
    finally:
        stop.set()
        client.join()
    ended = time.monotonic()
    print("wrk: %d requests, %d not 2xx/3xx; the client on 127.0.0.3: %r" % (total, refused, statuses))
    if not statuses or any(status != 200 for status in statuses):
        failures.append("the cookie-sending client on 127.0.0.3 got %r" % statuses)
    if total == 0 or refused * 2 <= total:
        failures.append("wrk: %d of %d refused, expected most\n%s" % (refused, total, text))
    line = "[blocking] 127.0.0.3 -> 本机 -> 127.0.0.1 -> 本机 -> n.test/1k"
    if not suite.wait_for(lambda: line in flood_log(node)):
        failures.append("no %r in the flood log" % line)
    released = suite.wait_for(lambda: ask(node, "127.0.0.1").status == 200, step=0.3)
    print("127.0.0.1 answered 200 again %.1f s after wrk ended" % (time.monotonic() - ended))
    if not released:
        failures.append("127.0.0.1 was never released after the flood")
    return failures


def body(args, work):
    fixtures = suite.Fixtures(work, args.source)
    failures = []
    try:
        if not fixtures.ready:
            return ["the origins did not start; see " + work]
        node = suite.Node(args, fixtures, "floodguard-flood", CONFIG)
        try:
            if not node.ready:
                return ["the node did not start; see " + node.out]
            failures += flood(node)
        finally:
            failures += node.stop()
    finally:
        fixtures.stop()
    return failures


if __name__ == "__main__":
    sys.exit(suite.script_main("quorin-floodguard-flood-", ["curl", "sqlite3", "nginx", "dnsmasq", "wrk"], body))
