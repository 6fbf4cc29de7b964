"""refswap, HdrTweak, prewarm, AgentSwap, redirfix and crumblog loaded together in a running node
(the end-to-end suite's Node and Fixtures; a.test is the relay origin).

  plugins_e2e.py --build DIR --source DIR --plugin FILE

Cases: the origin sees Referers appended, rewritten and removed and the request header rules (a
header sent twice included); curl sees the response rules, X-Via intact and an appended header
once on a HIT; AgentSwap's redirect and 400, and one answer and a close for a POST answered while
its body arrives; on the HTTPS port an https result naming the request itself is not redirected
and a result without scheme stays on https; redirfix rewrites a 301 and leaves a 307; crumblog's lines for /sess/login;
prewarm fetches again an answer its client dropped, through the node's own listener, and the next
curl is a HIT, while an answer stored on its first fetch is never fetched again; with
limit-cocurrent 1 and proxy_port in zazudaza.ini, the re-request reaches that port and a second
dropped answer waits for the first re-request to end. Exit 0 when every
case passes, 1 otherwise, 77 when a tool it needs is missing.
"""
import os
import socket
import subprocess
import sys
import threading

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "modules", "proxy", "tests", "e2e"))
import e2e_suite as suite  # noqa: E402

PLUGINS = ["librefswap.so", "libHdrTweak.so", "libprewarm.so", "libAgentSwap.so", "libredirfix.so", "libcrumblog.so"]
REFSWAP_INI = ("[refswap]\n"
               "request-url-0=^a\\.test/echo\\?rewrite$\nreferer-url-0=http://ref.test/rewritten\n"
               "request-url-1=^a\\.test/echo\\?remove$\nreferer-url-1=\n")
HDRTWEAK_INI = ("[Request]\nMatch-Host-0=a.test\nMatch-Path-0=^/echo\\?tweak\nSet-Header-0=X-Set: on\n"
                "Delete-Header-0=X-Drop\n"
                "[Response]\nMatch-Host-0=a.test\nMatch-Path-0=^/cached/\nAppend-Header-0=X-Tweak: on\n"
                "Match-Host-1=a.test\nDelete-Header-1=X-Via\n")
AGENTSWAP_INI = ("[rewrite]\nuser-agent-0=^probe$\nrequest-url-0=^a\\.test/(.*)$\nrequest-rewrite-0=http://a.test/m/$1\n"
                 "user-agent-1=^empty$\nrequest-url-1=^a\\.test/\nrequest-rewrite-1=\n"
                 "user-agent-2=^secure$\nrequest-url-2=^(a\\.test[:0-9]*)/(.*)$\nrequest-rewrite-2=https://$1/$2\n"
                 "user-agent-3=^bare$\nrequest-url-3=^(a\\.test[:0-9]*)/(.*)$\nrequest-rewrite-3=$1/m/$2\n")
REDIRFIX_INI = ("[rewrite]\nrequest-url-0=^a\\.test/redirect/\nresponse-location-url-0=^old\\.test/(.*)$\n"
                "response-location-rewrite-0=new.test/$1\n")
CRUMBLOG_INI = "[crumblog]\nrequest-url-0=^a\\.test/sess/\n"
PREWARM_INI = ("[system]\ndisplay_console=1\n[active-url]\nlimit-url-0=^a\\.test/slowcached/\n"
               "limit-url-1=^a\\.test/cached/\n")
CONFIG = {"plugins": PLUGINS, "sql": "update wc_system set value='1' where name='AddXCacheToHeader';",
          "files": [("plugins/refswap.ini", REFSWAP_INI), ("plugins/HdrTweak.ini", HDRTWEAK_INI),
                    ("plugins/AgentSwap.ini", AGENTSWAP_INI), ("plugins/redirfix.ini", REDIRFIX_INI),
                    ("plugins/crumblog.ini", CRUMBLOG_INI), ("plugins/prewarm.ini", PREWARM_INI)]}


def echo_head(node, target, options=()):
    """The request head the origin saw for curl's request, as lines."""
    answer = suite.curl(node, "a.test", target, list(options))
    text = answer.body.decode("latin-1")
    return answer.status, text.split("\r\n\r\n", 1)[0].split("\r\n")


def case_referers(node):
    status, lines = echo_head(node, "/echo?plain")
    if status != 200 or "Referer: http://a.test/" not in lines:
        return "no Referer appended: %d %r" % (status, lines)
    _, lines = echo_head(node, "/echo?rewrite", ["-e", "http://elsewhere.test/page"])
    if [line for line in lines if line.lower().startswith("referer:")] != ["Referer: http://ref.test/rewritten"]:
        return "Referer not rewritten: %r" % lines
    _, lines = echo_head(node, "/echo?remove", ["-e", "http://elsewhere.test/page"])
    if any(line.lower().startswith("referer:") for line in lines):
        return "Referer not removed: %r" % lines
    _, lines = echo_head(node, "/echo?own", ["-e", "https://A.TEST/page"])
    if "Referer: https://A.TEST/page" not in lines:
        return "the own host's Referer changed: %r" % lines
    return None


def case_request_rules(node):
    _, lines = echo_head(node, "/echo?tweak", ["-H", "X-Drop: 1", "-H", "X-Keep: k", "-H", "X-Drop: 2"])
    if any(line.lower().startswith("x-drop") for line in lines) or lines.count("X-Set: on") != 1:
        return "request rules: %r" % lines
    if "X-Keep: k" not in lines:
        return "an unrelated header went: %r" % lines
    return None


def got_until_hit(node, path):
    """Gets path until an answer is a HIT, the copy being stored once the first answer's client
    record ends, which may come after curl has gone; the last answer."""
    answers = []

    def hit():
        answers.append(suite.curl(node, "a.test", path))
        return suite.header(answers[-1].head, "X-Cache") == ["HIT"]

    suite.wait_for(hit)
    return answers[-1]


def case_response_rules(node):
    first = suite.curl(node, "a.test", "/cached/2048")
    second = got_until_hit(node, "/cached/2048")
    for label, answer, verdict in (("miss", first, None), ("hit", second, "HIT")):
        if answer.status != 200 or suite.header(answer.head, "X-Tweak") != ["on"]:
            return "%s: status %d, X-Tweak %r" % (label, answer.status, suite.header(answer.head, "X-Tweak"))
        if len(suite.header(answer.head, "X-Via")) != 1:
            return "%s: X-Via %r" % (label, suite.header(answer.head, "X-Via"))
        if verdict and suite.header(answer.head, "X-Cache") != [verdict]:
            return "%s: X-Cache %r" % (label, suite.header(answer.head, "X-Cache"))
    return None


def case_agentswap(node):
    moved = suite.curl(node, "a.test", "/x", ["-A", "probe"])
    if moved.status not in (301, 302) or suite.header(moved.head, "Location") != ["http://a.test/m/x"]:
        return "redirect: %d %r" % (moved.status, suite.header(moved.head, "Location"))
    refused = suite.curl(node, "a.test", "/x", ["-A", "empty"])
    if refused.status != 400 or b"Bad Request - By Plugin/AgentSwap.ini" not in refused.raw:
        return "refusal: %d %r" % (refused.status, refused.raw[:200])
    plain = suite.curl(node, "a.test", "/cached/16", ["-A", "curl"])
    if plain.status != 200:
        return "another agent: %d" % plain.status
    return None


def https_sql(work, https_port, origin_port):
    """The proxy host a.test:HTTPS_PORT with a self-signed certificate, in front of the origin."""
    base = os.path.join(work, "a.test")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=a.test",
                    "-keyout", base + ".key", "-out", base + ".crt"], check=True, capture_output=True,
                   timeout=suite.PATIENCE)
    return ("insert into upfetch(wid, host, balance, note, ssl_opt, ssl_crt_content, ssl_key_content) values"
            "(60, 'a.test:%d', 0, '', 1, readfile('%s.crt'), readfile('%s.key'));"
            "insert into wc_upstream(wid, host, weight, note, ssl_opt) values(60, '127.0.0.1:%d', 1, '', 0);"
            % (https_port, base, base, origin_port))


def curl_https(node, path, agent):
    host = "a.test:%d" % node.https_port
    argv = ["curl", "-s", "-i", "-k", "--max-time", "20", "-A", agent, "--resolve", host + ":127.0.0.1",
            "https://%s%s" % (host, path)]
    done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return suite.parse_answer(done.stdout)._replace(exit=done.returncode)


def case_agentswap_tls(node):
    same = curl_https(node, "/cached/16", "secure")
    if same.status != 200:
        return "an https result naming the request itself, on TLS: %d %r" % (same.status, same.raw[:200])
    plain = suite.curl(node, "a.test", "/cached/16", ["-A", "secure"])
    if plain.status not in (301, 302) or suite.header(plain.head, "Location") != ["https://a.test/cached/16"]:
        return "the same result on plain HTTP: %d %r" % (plain.status, suite.header(plain.head, "Location"))
    bare = curl_https(node, "/x", "bare")
    want = "https://a.test:%d/m/x" % node.https_port
    if bare.status not in (301, 302) or suite.header(bare.head, "Location") != [want]:
        return "a result without scheme on TLS: %d %r" % (bare.status, suite.header(bare.head, "Location"))
    return None


def read_until_closed(sock):
    data = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return data, True
        except socket.timeout:
            return data, False
        if not chunk:
            return data, True
        data += chunk


def case_agentswap_body(node):
    sock = socket.create_connection(("127.0.0.1", node.port), timeout=suite.PATIENCE)
    try:
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: a.test\r\nUser-Agent: probe\r\nContent-Length: 10\r\n\r\n12345")
        first = b""
        while b"\r\n\r\n" not in first:
            chunk = sock.recv(65536)
            if not chunk:
                break
            first += chunk
        try:
            sock.sendall(b"67890")
        except OSError:
            pass
        rest, closed = read_until_closed(sock)
    finally:
        sock.close()
    whole = first + rest
    if whole.count(b"HTTP/1.1 ") != 1 or not whole.startswith((b"HTTP/1.1 301", b"HTTP/1.1 302")):
        return "answers to a POST answered during its body: %r" % whole[:400]
    if not closed:
        return "the connection stayed open after the answer"
    return None


def case_redirfix(node):
    moved = suite.curl(node, "a.test", "/redirect/301?to=http://old.test/p")
    if moved.status != 301 or suite.header(moved.head, "Location") != ["http://new.test/p"]:
        return "301: %d %r" % (moved.status, suite.header(moved.head, "Location"))
    kept = suite.curl(node, "a.test", "/redirect/307?to=http://old.test/p")
    if kept.status != 307 or suite.header(kept.head, "Location") != ["http://old.test/p"]:
        return "307: %d %r" % (kept.status, suite.header(kept.head, "Location"))
    return None


def case_crumblog(node):
    answer = suite.curl(node, "a.test", "/sess/login")
    lines = [b"[plugin -> setcookie -> request] GET -> http://a.test/sess/login\r\n",
             b"[plugin -> setcookie -> response] sid=c0ffee5e551011; Path=/\r\n"]
    if answer.status != 200 or not suite.wait_for(lambda: all(line in suite.read(node.out) for line in lines)):
        return "crumblog lines missing (status %d)" % answer.status
    return None


def origin_count(fixtures, path):
    return sum(1 for seen in fixtures.echo_paths() if len(seen) == 4 and seen[3] == path)


def node_clients(node):
    """Established connections to the node's listener."""
    out = subprocess.run(["ss", "-Htn", "state", "established", "( sport = :%d )" % node.port],
                         capture_output=True, text=True, timeout=suite.PATIENCE).stdout
    return [line for line in out.splitlines() if line.strip()]


def case_prewarm(node, fixtures):
    stored = "/cached/4096"
    if suite.curl(node, "a.test", stored).status != 200:
        return "the stored object did not answer"
    # Below the memory cache's 512 KB block, sent in 64 KiB pieces with pauses.
    path = "/slowcached/450000"
    sock = socket.create_connection(("127.0.0.1", node.port), timeout=suite.PATIENCE)
    sock.sendall(("GET %s HTTP/1.1\r\nHost: a.test\r\n\r\n" % path).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            break
        head += chunk
    sock.close()
    if not head.startswith(b"HTTP/1.1 200"):
        return "the slow object's head: %r" % head[:200]
    line = ("[plugin -> prewarm -> re-request] a.test%s\r\n" % path).encode()
    if not suite.wait_for(lambda: line in suite.read(node.out)):
        return "no re-request line"
    if not suite.wait_for(lambda: origin_count(fixtures, path) == 2):
        return "the origin saw %d requests for the dropped object" % origin_count(fixtures, path)
    # The re-request asked to close: its connection ends once the answer is complete and stored.
    if not suite.wait_for(lambda: not node_clients(node)):
        return "the re-request's connection stayed open: %r" % node_clients(node)
    hit = suite.curl(node, "a.test", path)
    if hit.status != 200 or suite.header(hit.head, "X-Cache") != ["HIT"] or origin_count(fixtures, path) != 2:
        return "after the re-request: %d, X-Cache %r, origin saw %d" % (
            hit.status, suite.header(hit.head, "X-Cache"), origin_count(fixtures, path))
    if origin_count(fixtures, stored) != 1 or ("re-request] a.test%s\r\n" % stored).encode() in suite.read(node.out):
        return "the object stored on its first fetch was fetched again (%d)" % origin_count(fixtures, stored)
    return None


class HoldingListener:
    """A listener on a free 127.0.0.1 port that records each request line and User-Agent it is sent
    and holds every connection open until release()."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.seen = []
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.settimeout(suite.PATIENCE)
            head = b""
            try:
                while b"\r\n\r\n" not in head:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    head += chunk
            except OSError:
                pass
            lines = head.decode("latin-1").split("\r\n")
            agent = [line for line in lines if line.lower().startswith("user-agent:")]
            with self.lock:
                self.seen.append((lines[0], agent[0] if agent else ""))
                self.held.append(conn)

    def requests(self):
        with self.lock:
            return list(self.seen)

    def release(self):
        with self.lock:
            held, self.held = self.held, []
        for conn in held:
            conn.close()

    def close(self):
        self.release()
        self.sock.close()


def drop_after_head(node, path):
    """Asks for path and closes once the answer's head is in."""
    sock = socket.create_connection(("127.0.0.1", node.port), timeout=suite.PATIENCE)
    try:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: a.test\r\n\r\n" % path).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                break
            head += chunk
        return head.startswith(b"HTTP/1.1 200")
    finally:
        sock.close()


def case_prewarm_limit_and_port(args, fixtures):
    """limit-cocurrent 1 and proxy_port in zazudaza.ini naming a listener that holds its
    connections: the first dropped answer's re-request reaches that listener; a second dropped
    answer starts nothing while the first runs, and starts once it ended and a client closes."""
    listener = HoldingListener()
    with open(os.path.join(args.source, "dist/modules/zazudaza.ini")) as f:
        zazudaza = f.read().replace("[system]\n", "[system]\nproxy_port=%d\n" % listener.port, 1)
        zazudaza = zazudaza.replace("display_console=0", "display_console=1")
    config = {"plugins": ["libprewarm.so"],
              "files": [("modules/zazudaza.ini", zazudaza),
                        ("plugins/prewarm.ini", PREWARM_INI.replace("[system]\n", "[system]\nlimit-cocurrent=1\n"))]}
    node = suite.Node(args, fixtures, "prewarm-limit", config)
    errors = []
    try:
        if not node.ready:
            return ["the node did not start; see " + node.out]
        want = ("GET http://a.test/slowcached/300000 HTTP/1.1", "User-Agent: Quorin/Plugins/prewarm")
        if not drop_after_head(node, "/slowcached/300000"):
            return ["the first slow object did not answer"]
        if not suite.wait_for(lambda: listener.requests() == [want]):
            return ["the other listener saw %r, expected %r" % (listener.requests(), [want])]
        if not drop_after_head(node, "/slowcached/300001"):
            return ["the second slow object did not answer"]
        line = b"[plugin -> prewarm -> HIT-URL] a.test/slowcached/300001\r\n"
        if not suite.wait_for(lambda: line in suite.read(node.out)):
            return ["the second slow object was not noted"]
        suite.curl(node, "a.test", "/cached/32")  # one more close while the first re-request runs
        if len(listener.requests()) != 1:
            errors.append("a second re-request started while the first ran: %r" % listener.requests())
        listener.release()
        second = ("GET http://a.test/slowcached/300001 HTTP/1.1", "User-Agent: Quorin/Plugins/prewarm")
        # Each close runs the pump once; the first re-request's end is seen on the node's own time.
        suite.wait_for(lambda: suite.curl(node, "a.test", "/cached/32") and second in listener.requests(), step=0.2)
        if listener.requests() != [want, second]:
            errors.append("after the first re-request ended: %r" % listener.requests())
    finally:
        errors += node.stop()
        listener.close()
    return errors


def body(args, work):
    fixtures = suite.Fixtures(work, args.source)
    failures = []
    try:
        if not fixtures.ready:
            return ["the origins did not start; see " + work]
        https_port = suite.free_port()
        config = dict(CONFIG, system="https_port=127.0.0.1:%d\n" % https_port,
                      sql=CONFIG["sql"] + https_sql(work, https_port, fixtures.echo[0]))
        node = suite.Node(args, fixtures, "plugins", config)
        node.https_port = https_port
        try:
            if not node.ready:
                return ["the node did not start; see " + node.out]
            for name in PLUGINS:
                if ("[zazudaza -> %s] plugin load!" % name).encode() not in suite.read(node.out):
                    failures.append("no load line for " + name)
            cases = [case_referers, case_request_rules, case_response_rules, case_agentswap, case_agentswap_tls,
                     case_agentswap_body,
                     case_redirfix, case_crumblog, lambda n: case_prewarm(n, fixtures)]
            names = ["referers", "request_rules", "response_rules", "agentswap", "agentswap_tls", "agentswap_body",
                     "redirfix",
                     "crumblog", "prewarm"]
            for name, case in zip(names, cases):
                error = case(node)
                print("%s: %s" % (name, error or "ok"))
                if error:
                    failures.append(name + ": " + error)
        finally:
            failures += node.stop()
        errors = case_prewarm_limit_and_port(args, fixtures)
        print("prewarm_limit_and_port: %s" % ("; ".join(errors) or "ok"))
        failures += ["prewarm_limit_and_port: " + error for error in errors]
    finally:
        fixtures.stop()
    return failures


if __name__ == "__main__":
    sys.exit(suite.script_main("quorin-plugins-", ["curl", "sqlite3", "nginx", "dnsmasq", "ss", "openssl"], body))
