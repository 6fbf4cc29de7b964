#!/usr/bin/env python3
"""The console's commands end to end: quorind laid out from a build, one python origin
(modules/proxy/tests/fixtures/relay_origin.py) and curl as client and console.

  adminweb_console_e2e.py --build DIR --source DIR

A proxy host and its upstream added by the API carry requests to the origin; a "curl -N" text
probe shows a cacheable object's first get as "0(MISS)" and its second as "1(HIT)"; the system
and live-counter listings parse as JSON; a disabled host answers "Bad Request - Invalid Host".
Exit 0 when every step passes, 1 otherwise, 77 when a tool it needs is missing.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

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
            done = subprocess.run(["curl", "-s", "--max-time", "10", "-H", "Host: a.test",
                                   "http://127.0.0.1:%d%s" % (proxy_port, path)], capture_output=True, check=False)
            return done.stdout

        def api(query):
            done = subprocess.run(["curl", "-s", "--max-time", "10", api_base + query], capture_output=True, check=False)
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
        probe = subprocess.Popen(["curl", "-s", "-i", "-N", "--max-time", "60", api_base +
                                  "type=realtime&cmd=instantrequest&SessionID=%s&RequestUrl=*&Icase=0&Rules=0&HitCache=1"
                                  % session], stdout=open(probe_out, "wb"), stderr=subprocess.DEVNULL)
        procs.append(probe)
        # The probe registers right after its head: gets of another object until one is shown.
        if not suite.wait_for(lambda: fetch("/cached/1") is not None and b"/cached/1 -> " in suite.read(probe_out)):
            failures.append("the probe shows nothing: %r" % suite.read(probe_out)[-400:])
        path = "/cached/4711"
        miss = ("127.0.0.1 -> GET -> http://a.test%s -> 0(MISS)\r\n" % path).encode()
        hit = ("127.0.0.1 -> GET -> http://a.test%s -> 1(HIT)\r\n" % path).encode()
        fetch(path)
        if not suite.wait_for(lambda: miss in suite.read(probe_out), seconds=10):
            failures.append("no MISS line: %r" % suite.read(probe_out)[-400:])
        # The object is stored once its answer has ended: the gets go on until one is a hit.
        if not suite.wait_for(lambda: fetch(path) is not None and hit in suite.read(probe_out), seconds=10):
            failures.append("no HIT line: %r" % suite.read(probe_out)[-400:])
        text = suite.read(probe_out)
        if miss in text and hit in text and text.index(miss) > text.rindex(hit):
            failures.append("HIT before MISS")

        for listing in ("type=system&cmd=list", "type=realtime&cmd=list", "type=proxy&cmd=list",
                        "type=upstream&cmd=list&ProxyID=" + wid, "type=rth&cmd=list"):
            reply = api(listing + "&SessionID=" + session)
            if reply.get("Return") != "True":
                failures.append("%s: %s" % (listing, reply))

        if shutil.which("chromium"):
            browser_page(work, api_base, session, fetch, failures)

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


def browser_page(work, api_base, session, fetch, failures):
    """The HTML probe in headless chromium: the page never ends, so chromium dumps it at its
    time-out. New objects are got twice each meanwhile: once the probe is registered the page
    shows a MISS line and then a HIT line of one object."""
    import e2e_suite as suite
    dom = os.path.join(work, "dom.html")
    browser = subprocess.Popen(["timeout", "90", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                "--no-first-run", "--user-data-dir=" + os.path.join(work, "profile"), "--timeout=8000",
                                "--dump-dom", api_base + "type=realtime&cmd=instantrequest&ContentType=html&SessionID=%s"
                                "&RequestUrl=*&Icase=0&Rules=0&HitCache=1" % session],
                               stdout=open(dom, "wb"), stderr=subprocess.DEVNULL)
    n = 9000
    while browser.poll() is None and n < 9300:
        n += 1
        fetch("/cached/%d" % n)
        # Gets again for 0.2 s: the object is stored once its first answer has ended.
        suite.wait_for(lambda: fetch("/cached/%d" % n) is None, seconds=0.2)
    browser.wait(timeout=suite.PATIENCE)
    page = suite.read(dom).decode("utf-8", "replace")
    if "Probe page" not in page:
        failures.append("browser: no head file in %r" % page[:300])
    shown = [m for m in range(9001, n + 1) if ("/cached/%d&nbsp;-&gt;&nbsp;0(MISS)" % m) in page
             and ("/cached/%d&nbsp;-&gt;&nbsp;1(HIT)" % m) in page]
    if not shown:
        failures.append("browser: no MISS then HIT line in %r" % page[-600:])


if __name__ == "__main__":
    sys.exit(main())
