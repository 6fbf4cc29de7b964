#!/usr/bin/env python3
"""The console's commands end to end: quorind laid out from a build, one python origin
(modules/proxy/tests/fixtures/relay_origin.py) and curl as client and console.

  adminweb_console_e2e.py --build DIR --source DIR

A proxy host and its upstream added by the API carry requests to the origin; a "curl -N" text
probe shows a cacheable object's first get as "0(MISS)" and a later one as "1(HIT)", and so does
the HTML probe in chromium; the system and live-counter listings parse as JSON; a disabled host
answers "Bad Request - Invalid Host".
Exit 0 when every step passes, 1 otherwise, 77 when a tool it needs is missing.
"""
import argparse
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    for tool in ("curl", "sqlite3"):
        if not shutil.which(tool):
            print("missing: " + tool)
            return 77
    sys.path.insert(0, os.path.join(args.source, "modules/proxy/tests/e2e"))
    import e2e_suite as suite  # the suite's ports, waits and process ends

    work = tempfile.mkdtemp()
    procs = []
    try:
        origin_port, proxy_port, admin_port = suite.free_port(), suite.free_port(), suite.free_port()
        origin_log = os.path.join(work, "origin.log")
        procs.append(subprocess.Popen(["python3", os.path.join(args.source, "modules/proxy/tests/fixtures/relay_origin.py"),
                                       str(origin_port), origin_log], stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT))
        root = os.path.join(work, "node")
        subprocess.run(["bash", "-c", 'source "$1/scripts/lib.sh" && lay_out_dist "$2" "$3"', "-", args.source,
                        args.build, root], check=True, capture_output=True, timeout=suite.PATIENCE)
        with open(os.path.join(root, "config/quorind.ini"), "w") as f:
            f.write("[system]\nmax_network_threads=2\nmax_network_connections=1000\nproxy_port=127.0.0.1:%d\n"
                    "admin_port=127.0.0.1:%d\n[modules]\nmodule-0=libedgeserv.so\nexport-0=edgeserv\n"
                    "module-1=libpanelhttp.so\nexport-1=panelhttp\n" % (proxy_port, admin_port))
        password = "e2epw"
        db = os.path.join(root, "config/zazudaza.db")
        with open(os.path.join(args.source, "dist/config/zazudaza.sql")) as schema:
            subprocess.run(["sqlite3", "-bail", db], stdin=schema, check=True, timeout=suite.PATIENCE)
        subprocess.run(["sqlite3", "-bail", db, "insert into wc_user(username, password, lastlogtime) values('admin', '%s', 0);"
                        % hashlib.md5(password.encode()).hexdigest()], check=True)
        os.makedirs(os.path.join(root, "modules/vuved"), exist_ok=True)
        with open(os.path.join(root, "modules/vuved/realtime-instantrequest-html-header.htm"), "w") as f:
            f.write("<html><body><h1 id=probehead>Probe page</h1>\r\n")
        out = os.path.join(work, "node.out")
        node = subprocess.Popen(["./quorind"], cwd=os.path.join(root, "bin"), stdout=open(out, "wb"),
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        procs.append(node)
        if not (suite.wait_for(lambda: suite.listening(proxy_port)) and suite.wait_for(lambda: suite.listening(admin_port))
                and suite.wait_for(lambda: suite.listening(origin_port))):
            print("the node or the origin did not start:\n" + suite.read(out).decode("latin-1"))
            return 1
        api_base = "http://127.0.0.1:%d/quorin/zazudaza.quo?" % admin_port

        def fetch(path):
            done = subprocess.run(["curl", "-s", "--max-time", str(suite.PATIENCE), "-H", "Host: a.test",
                                   "http://127.0.0.1:%d%s" % (proxy_port, path)], capture_output=True, check=False)
            return done.stdout

        def api(query):
            done = subprocess.run(["curl", "-s", "--max-time", str(suite.PATIENCE), api_base + query],
                                  capture_output=True, check=False)
            return json.loads(done.stdout.decode())

        failures = []
        session = api("type=sign&cmd=in&Username=admin&Password=" + password)["SessionID"]
        added = api("type=proxy&cmd=add&Host=a.test&Balance=0&SessionID=" + session)
        wid = added.get("ProxyID", "")
        upstream = api("type=upstream&cmd=add&ProxyID=%s&Host=127.0.0.1:%d&SessionID=%s" % (wid, origin_port, session))
        if not wid or not upstream.get("UpstreamID"):
            print("FAIL proxy or upstream add: %s %s" % (added, upstream))
            return 1

        probe_out = os.path.join(work, "probe.out")
        # The probe lives as long as the script, which ends it; its bound only ends a stray one.
        probe = subprocess.Popen(["curl", "-s", "-i", "-N", "--max-time", str(10 * suite.PATIENCE), api_base +
                                  "type=realtime&cmd=instantrequest&SessionID=%s&RequestUrl=*&Icase=0&Rules=0&HitCache=1"
                                  % session], stdout=open(probe_out, "wb"), stderr=subprocess.DEVNULL)
        procs.append(probe)
        # The probe registers right after its head: gets of another object until one is shown.
        if not suite.wait_for(lambda: fetch("/cached/1") is not None and b"/cached/1 -> " in suite.read(probe_out)):
            failures.append("the probe shows nothing: %r" % suite.read(probe_out)[-400:])

        def got_until_shown_as_hit(path):
            """Gets the object, then again until the probe shows a hit: it is stored once its
            first answer's client record has ended, which may come after curl has gone."""
            fetch(path)
            line = ("127.0.0.1 -> GET -> http://a.test%s -> 1(HIT)\r\n" % path).encode()
            return suite.wait_for(lambda: fetch(path) is not None and line in suite.read(probe_out))

        path = "/cached/4711"
        miss = ("127.0.0.1 -> GET -> http://a.test%s -> 0(MISS)\r\n" % path).encode()
        hit = ("127.0.0.1 -> GET -> http://a.test%s -> 1(HIT)\r\n" % path).encode()
        if not got_until_shown_as_hit(path):
            failures.append("no HIT line: %r" % suite.read(probe_out)[-400:])
        if miss not in suite.read(probe_out):  # the lines come in order: before the HIT line
            failures.append("no MISS line: %r" % suite.read(probe_out)[-400:])
        text = suite.read(probe_out)
        if miss in text and hit in text and text.index(miss) > text.rindex(hit):
            failures.append("HIT before MISS")

        for listing in ("type=system&cmd=list", "type=realtime&cmd=list", "type=proxy&cmd=list",
                        "type=upstream&cmd=list&ProxyID=" + wid, "type=rth&cmd=list"):
            reply = api(listing + "&SessionID=" + session)
            if reply.get("Return") != "True":
                failures.append("%s: %s" % (listing, reply))

        if shutil.which("chromium"):
            browser_page(work, admin_port, session, got_until_shown_as_hit, failures)

        api("type=proxy&cmd=modify&ProxyID=%s&Host=a.test&Balance=0&Enable=0&SessionID=%s" % (wid, session))
        if b"Bad Request - Invalid Host" not in fetch("/cached/4712"):
            failures.append("a disabled host was served")

        head, _, body = suite.read(probe_out).partition(b"\r\n\r\n")
        if b"Content-Length" in head or not body.startswith(b"127.0.0.1 -> GET -> "):
            failures.append("the probe's head or first line: %r" % suite.read(probe_out)[:600])
        for failure in failures:
            print("FAIL " + failure)
        print("adminweb console e2e: %s" % ("ok" if not failures else "%d failed" % len(failures)))
        return 1 if failures else 0
    finally:
        for proc in reversed(procs):
            suite.end_process(proc)
        shutil.rmtree(work, ignore_errors=True)


class PageRelay:
    """A listener in front of the admin port for the browser: it hands the bytes on both ways and
    keeps those the node sent. end() closes the browser's side, which ends the page's load (the
    probe itself never ends), so that chromium dumps the page at once."""

    def __init__(self, admin_port):
        self.admin_port = admin_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.sent = b""
        self.sockets = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                browser, _ = self.listener.accept()
                node = socket.create_connection(("127.0.0.1", self.admin_port))
            except OSError:
                return
            with self.lock:
                self.sockets += [browser, node]
            threading.Thread(target=self.pump, args=(browser, node, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(node, browser, True), daemon=True).start()

    def pump(self, source, sink, from_node):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
                if from_node:
                    with self.lock:
                        self.sent += data
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def has_sent(self, *texts):
        with self.lock:
            return all(text.encode() in self.sent for text in texts)

    def end(self):
        self.listener.close()
        with self.lock:
            for sock in self.sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()


def browser_page(work, admin_port, session, got_until_shown_as_hit, failures):
    """The HTML probe in headless chromium, through a relay that ends the never-ending page once
    the browser has been sent a MISS and a HIT line of one object: chromium then dumps it. New
    objects are got until then, as the browser's probe is registered at a time the test does not
    see."""
    import e2e_suite as suite
    relay = PageRelay(admin_port)
    dom = os.path.join(work, "dom.html")
    url = ("http://127.0.0.1:%d/quorin/zazudaza.quo?type=realtime&cmd=instantrequest&ContentType=html&SessionID=%s"
           "&RequestUrl=*&Icase=0&Rules=0&HitCache=1" % (relay.port, session))
    # chromium's own time-out and the kill only end a browser that the relay's end did not.
    browser = subprocess.Popen(["timeout", str(3 * suite.PATIENCE), "chromium", "--headless", "--no-sandbox",
                                "--disable-gpu", "--no-first-run", "--user-data-dir=" + os.path.join(work, "profile"),
                                "--timeout=%d" % (2 * suite.PATIENCE * 1000), "--dump-dom", url],
                               stdout=open(dom, "wb"), stderr=subprocess.DEVNULL)
    got = []

    def lines(m):
        return "/cached/%d&nbsp;-&gt;&nbsp;0(MISS)" % m, "/cached/%d&nbsp;-&gt;&nbsp;1(HIT)" % m

    def shown():
        got.append(9001 + len(got))
        got_until_shown_as_hit("/cached/%d" % got[-1])
        return any(relay.has_sent(*lines(m)) for m in got)

    suite.wait_for(lambda: browser.poll() is not None or shown())
    relay.end()
    browser.wait(timeout=3 * suite.PATIENCE)
    page = suite.read(dom).decode("utf-8", "replace")
    if "Probe page" not in page:
        failures.append("browser: no head file in %r" % page[:300])
    if not any(all(line in page for line in lines(m)) for m in got):
        failures.append("browser: no MISS then HIT line in %r" % page[-600:])


if __name__ == "__main__":
    sys.exit(main())
