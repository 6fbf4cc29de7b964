#!/usr/bin/env python3
"""The node's own answers on a kept-alive connection end to end: quorind laid out from a build (the
end-to-end suite's Node), the recording origin and dnsmasq of tests/e2e/e2e_http11.py, a proxy
host sf.test:8443 carrying its own certificate with SSLOpt 1 (its rows put in with sqlite3, the
certificate made with the openssl tool), curl and raw sockets as clients.

  e2e_own_answers.py --build DIR --source DIR --plugin FILE

Every answer the request handler writes itself (a redirect or a page) is followed by a delayed
close; a request the client sends on the connection meanwhile is read and answered at once, on
that connection, and its answer takes the close back. A request held until the close would find
the connection ending, answered or not, so the cases tell the two apart by what follows, not by
the time taken. Cases: curl asks for three targets of the certificate host over plain HTTP on
one connection and gets three 301s to https://, all on that connection; and one table of the
handler's own answers (the 301 to https://, the rewrite and protection redirects and 400 pages,
the 400 for an unknown host, the 502 of a failed look-up), each followed on its connection by two
requests for the origin, both answered there; and a POST whose look-up fails while its body
arrives gets one 502, the rest of its body dropped.
Exit 0 when every case passes, 1 otherwise, 77 when a tool it needs is missing.
"""
import collections
import os
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
import e2e_http11 as http11  # noqa: E402
import e2e_suite as suite  # noqa: E402
import e2e_tls as tls  # noqa: E402
from recording_origin import body_of  # noqa: E402

TLS_HOST = "sf.test:8443"
KEEP = ("Connection: keep-alive",)
FOREIGN = ("Connection: keep-alive", "Referer: http://evil.example/")


def node_config(fixtures):
    """The certificate host (its upstream the origin, never reached over plain HTTP) and a
    protection rule without a location, beside the suite's seeded hosts and rules."""
    base = os.path.join(fixtures.work, "sf.test")
    tls.make_certificate(fixtures.work, "sf.test", "/CN=sf.test/O=Quorin E2E")
    sql = tls.proxy_sql(100, TLS_HOST, "127.0.0.1:%d" % fixtures.echo[0], 0, base)
    sql += "insert into wc_protect(pturl, lcurl, icase, note) values('^a.test/guarded/(.*)$', '', 0, '');"
    return {"sql": sql}


def curl_on_one_connection(node):
    """Three plain requests for the certificate host on one curl connection: a 301 each, all on
    the first one's connection (curl asks again on a new one when a kept connection ends)."""
    paths = ("/a", "/b", "/c")
    done = subprocess.run(["curl", "-s", "--max-time", str(suite.PATIENCE), "-w",
                           "%{http_code} %{num_connects} %{redirect_url}\n", "-H", "Host: " + TLS_HOST] +
                          [arg for path in paths for arg in ("-o", "/dev/null", node.url(path))],
                          capture_output=True, timeout=suite.PATIENCE + 10)
    lines = done.stdout.decode().splitlines()
    if done.returncode != 0 or len(lines) != len(paths):
        return "curl exit %d, wrote %r" % (done.returncode, lines)
    for n, (line, path) in enumerate(zip(lines, paths)):
        code, connects, location = line.split(" ", 2)
        if code != "301" or location != "https://%s%s" % (TLS_HOST, path):
            return "request %d: %s to %r" % (n + 1, code, location)
        if connects != ("1" if n == 0 else "0"):
            return "request %d made %s connection(s): the connection before it was not kept" % (n + 1, connects)
    return None


# One own answer: the request's host, target and header lines, and the answer expected to it (its
# status and a Location, or a text of its page).
Own = collections.namedtuple("Own", "name host target lines status location text")

OWN_ANSWERS = [
    Own("301 to https for a host with its own certificate", TLS_HOST, "/page", KEEP, 301,
        "https://%s/page" % TLS_HOST, None),
    Own("rewrite redirect", "a.test", "/old", KEEP, 301, "http://a.test/new", None),
    Own("rewrite to nothing", "a.test", "/empty", KEEP, 400, None, "Bad Request - By Rewriting Rules"),
    Own("protection redirect", "a.test", "/protected/p.png", FOREIGN, 301, "http://a.test/denied", None),
    Own("protection without a location", "a.test", "/guarded/p.png", FOREIGN, 400, None,
        "Bad Request - By Protecting Rules"),
    Own("unknown host", "nowhere.test", "/x", KEEP, 400, None, "Bad Request - Invalid Host"),
    # The first look-up of the upstream's name fails while the request waits for it.
    Own("failed look-up", "nxdns.test", "/x", KEEP, 502, None, "Bad Gateway - DNS Resolving Fail For Upstream Server"),
]


def own_answer_fault(answer, own):
    if answer.status != own.status:
        return "status %d, expected %d" % (answer.status, own.status)
    if own.location and suite.header(answer.head, "Location") != [own.location]:
        return "Location %r, expected %s" % (suite.header(answer.head, "Location"), own.location)
    if own.text and own.text.encode() not in answer.body:
        return "the page lacks %r" % own.text
    return None


def next_request_fault(conn, n, which):
    """A request for the origin on the connection: its answer, whole."""
    target = "/r/after-own-answer?n=%d&which=%s&size=5" % (n, which)
    conn.send(http11.request(target, lines=KEEP))
    answer = conn.answer()
    if answer.status != 200 or answer.body != body_of(target, 5):
        return "the %s request got status %d, %r" % (which, answer.status, answer.body[:200])
    return None


def own_answer_then_next(node, n, own):
    """The own answer, then two requests on its connection: the first is read at once and takes
    the close back, so the second is answered there too."""
    conn = http11.Connection(node.port)
    try:
        conn.send(http11.request(own.target, lines=own.lines, host=own.host))
        return (own_answer_fault(conn.answer(), own) or next_request_fault(conn, n, "next") or
                next_request_fault(conn, n, "second"))
    except (OSError, EOFError, ValueError) as error:
        return "%s: %s (the client got %r)" % (type(error).__name__, error, conn.got[:600])
    finally:
        conn.close()


def body_after_failed_look_up(node):
    """A POST whose look-up fails while its body still arrives: one 502, and the rest of the body
    is dropped, not judged as a request again."""
    conn = http11.Connection(node.port)
    try:
        conn.send(http11.request("/upload", lines=KEEP + ("Content-Length: 1000",), method="POST", host="nxdns.test") +
                  b"x" * 10)
        answer = conn.answer()
        if answer.status != 502:
            return "status %d, expected 502" % answer.status
        conn.send(b"x" * 990)
        return None if conn.closed() else "more bytes after the 502: %r" % conn.buffered[:300]
    except (OSError, EOFError, ValueError) as error:
        return "%s: %s (the client got %r)" % (type(error).__name__, error, conn.got[:600])
    finally:
        conn.close()


def run_cases(node):
    cases = [("three requests for a certificate host on one curl connection, a 301 each",
              lambda: curl_on_one_connection(node)),
             ("a POST body after its failed look-up", lambda: body_after_failed_look_up(node))]
    cases += [("%s, then two requests on its connection" % own.name, lambda n=n, own=own: own_answer_then_next(node, n, own))
              for n, own in enumerate(OWN_ANSWERS)]
    failures = []
    for name, case in cases:
        error = case()
        print("%-4s %s" % ("FAIL" if error else "ok", name), flush=True)
        if error:
            failures.append("%s: %s" % (name, error))
    return failures


def body(args, work):
    fixtures = http11.RecordingFixtures(work, args.source)
    try:
        if not fixtures.ready:
            return ["the origin or the name server did not start; see " + work]
        node = suite.Node(args, fixtures, "own-answers", node_config(fixtures))
        if not node.ready:
            failures = ["the node did not start: " + suite.read(node.out)[-2000:].decode("latin-1")]
        else:
            failures = run_cases(node)
        return failures + ["node: " + fault for fault in node.stop()]
    finally:
        fixtures.stop()


if __name__ == "__main__":
    sys.exit(suite.script_main("quorin-e2e-own-answers-", ("curl", "sqlite3", "dnsmasq", "openssl"), body))
