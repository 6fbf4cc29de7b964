"""The flood-defence plug-in through a running node (the end-to-end suite's Node and Fixtures):
libfloodguard.so loaded after the refusing fixture, one rule on n.test (the nginx origin) with
filter-requests 10, the 503 page on, four connections per address.

  floodguard_e2e.py --build DIR --source DIR --plugin FILE

Cases: curl from 127.0.0.2 without the cookie gets the 503 page at its fourth counted request
and the "[blocking]" line is in the day's log; curl from 127.0.0.3 sending the cookie back gets
200 up to its tenth counted request and the 503 page at the eleventh; from 127.0.0.4 a fifth
simultaneous connection is closed and logged; the shipped example rule on www.example.com, which
the node does not proxy, answers 400 400 400 400 503 from 127.0.0.5. Exit 0 when every case passes, 1 otherwise, 77
when a tool it needs is missing.
"""
import glob
import os
import socket
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "modules", "proxy", "tests", "e2e"))
import e2e_suite as suite  # noqa: E402

FLOODGUARD_INI = ("[floodguard]\nresponse-503-status=1\nmax-connections-per-ip=4\n"
                  "floodguard-url-0=^n\\.test/\nfloodguard-concurrent-requests-0=100\n"
                  "floodguard-filter-timeout-0=600\nfloodguard-filter-requests-0=10\n"
                  "floodguard-blocking-timeout-0=600\n"
                  "floodguard-url-1=^www\\.example\\.com/\nfloodguard-concurrent-requests-1=100\n"
                  "floodguard-filter-timeout-1=60\nfloodguard-filter-requests-1=10\n"
                  "floodguard-blocking-timeout-1=60\n")
CONFIG = {"plugins": ["libfloodguard.so"], "files": [("plugins/floodguard.ini", FLOODGUARD_INI)]}
BLOCKED = "Service Temporarily Unavailable - Blocked By Floodguard"


def ask(node, ip, cookie=None):
    options = ["--interface", ip] + (["-b", cookie] if cookie else [])
    return suite.curl(node, "n.test", "/1k", options)


def flood_log(node):
    text = ""
    for path in glob.glob(os.path.join(node.root, "logs/plugins/floodlog-*.log")):
        with open(path, encoding="utf-8", errors="replace") as f:
            text += f.read()
    return text


def statuses(node, ip, count, cookie=None):
    return [ask(node, ip, cookie).status for _ in range(count)]


def case_without_cookie(node):
    # The first request makes the host's tables; three counted ones pass, the fourth is blocked.
    got = statuses(node, "127.0.0.2", 5)
    if got != [200, 200, 200, 200, 503]:
        return "without cookie: %r, expected four 200 and a 503" % got
    answer = ask(node, "127.0.0.2")
    if answer.status != 503 or BLOCKED.encode() not in answer.raw:
        return "a blocked address's next request: %d, expected the 503 page" % answer.status
    line = "[blocking] 127.0.0.2 -> 本机 -> n.test/1k"
    if not suite.wait_for(lambda: line in flood_log(node)):
        return "no %r in the flood log" % line
    return None


def case_with_cookie(node):
    # n.test has its tables already: this first request is counted, without the cookie.
    first = ask(node, "127.0.0.3")
    cookies = [value.split(";", 1)[0] for value in suite.header(first.head, "Set-Cookie")]
    if first.status != 200 or not cookies:
        return "first answer %d with Set-Cookie %r" % (first.status, cookies)
    second = ask(node, "127.0.0.3", cookies[0])
    if second.status != 200 or suite.header(second.head, "Set-Cookie"):
        return "a request bringing the cookie back: %d, Set-Cookie %r" % (
            second.status, suite.header(second.head, "Set-Cookie"))
    got = [first.status, second.status] + statuses(node, "127.0.0.3", 9, cookies[0])
    if got != [200] * 10 + [503]:
        return "with cookie: %r, expected ten 200 and a 503 at the eleventh" % got
    return None


def case_example_rule(node):
    # The shipped example rule on a host the node does not proxy: the proxy-host check answers 400
    # until the plug-in blocks the fourth counted request.
    got = [suite.curl(node, "www.example.com", "/", ["--interface", "127.0.0.5"]).status for _ in range(5)]
    if got != [400, 400, 400, 400, 503]:
        return "www.example.com: %r, expected four 400 and a 503" % got
    line = "[blocking] 127.0.0.5 -> 本机 -> www.example.com/"
    if not suite.wait_for(lambda: line in flood_log(node)):
        return "no %r in the flood log" % line
    return None


def case_connection_limit(node):
    held = []
    try:
        for _ in range(5):
            sock = socket.socket()
            sock.settimeout(suite.PATIENCE)
            sock.bind(("127.0.0.4", 0))
            sock.connect(("127.0.0.1", node.port))
            held.append(sock)
        try:
            closed = held[4].recv(1) == b""
        except ConnectionResetError:
            closed = True
        except socket.timeout:
            closed = False
        if not closed:
            return "the fifth connection from 127.0.0.4 stayed open"
        line = "[connections > 4] 127.0.0.4 -> 本机"
        if not suite.wait_for(lambda: line in flood_log(node)):
            return "no %r in the flood log" % line
        # The four others are still served.
        held[0].sendall(b"GET /1k HTTP/1.1\r\nHost: n.test\r\nX-Forwarded-For: 127.0.0.9\r\n\r\n")
        if not held[0].recv(12).startswith(b"HTTP/1.1"):
            return "a connection within the limit got no answer"
    finally:
        for sock in held:
            sock.close()
    return None


def body(args, work):
    fixtures = suite.Fixtures(work, args.source)
    failures = []
    try:
        if not fixtures.ready:
            return ["the origins did not start; see " + work]
        node = suite.Node(args, fixtures, "floodguard", CONFIG)
        try:
            if not node.ready:
                return ["the node did not start; see " + node.out]
            if b"[zazudaza -> libfloodguard.so] plugin load!" not in suite.read(node.out):
                failures.append("no plug-in load line on the console")
            for case in (case_without_cookie, case_with_cookie, case_example_rule, case_connection_limit):
                error = case(node)
                print("%s: %s" % (case.__name__, error or "ok"))
                if error:
                    failures.append(case.__name__ + ": " + error)
        finally:
            failures += node.stop()
    finally:
        fixtures.stop()
    return failures


if __name__ == "__main__":
    sys.exit(suite.script_main("quorin-floodguard-", ["curl", "sqlite3", "nginx", "dnsmasq"], body))
