#!/usr/bin/env python3
"""Page views, region blocking and the region white list end to end: quorind laid out from a build
with the edge server and the admin server, an IP-location file placing 127.0.0.0/8 in Guangdong,
one python origin (modules/proxy/tests/fixtures/relay_origin.py) and curl as client and console.

  adminweb_region_e2e.py --build DIR --source DIR

A miss, a hit and a POST answered after "100 Continue" leave "Hits: 1" and one request for each
made (gets go on from the miss until one is the hit) in the statistics report written at exit.
Blocking the region refuses the client with 403 until the white list names it; both survive a
restart. Exit 0 when every step passes, 1 otherwise, 77 when a tool it needs is missing.
"""
import argparse
import glob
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
    failures = []
    try:
        origin_port, proxy_port, admin_port = suite.free_port(), suite.free_port(), suite.free_port()
        origin_log = os.path.join(work, "origin.log")
        procs.append(subprocess.Popen(["python3", os.path.join(args.source, "modules/proxy/tests/fixtures/relay_origin.py"),
                                       str(origin_port), origin_log],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT))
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
        subprocess.run(["sqlite3", "-bail", db,
                        "insert into wc_user(username, password, lastlogtime) values('admin', '%s', 0);"
                        "insert into upfetch(wid, host, balance, note) values(1, 'a.test', 0, '');"
                        "insert into wc_upstream(wid, host, weight, note) values(1, '127.0.0.1:%d', 1, '');"
                        "update wc_system set value='1' where name='IsUsedPageViewStat';"
                        % (hashlib.md5(password.encode()).hexdigest(), origin_port)], check=True)
        # 127.0.0.0/8 in Guangdong (its GBK name).
        subprocess.run(["sqlite3", "-bail", os.path.join(root, "config/iplook.db"),
                        "create table iplook(num integer, low integer, high integer, district text, note text);"
                        "insert into iplook values(1, 2130706432, 2147483647, cast(x'B9E3B6AB' as text), 'lo');"],
                       check=True)
        runs = []

        def start():
            out = os.path.join(work, "node-%d.out" % len(runs))
            node = subprocess.Popen(["./quorind"], cwd=os.path.join(root, "bin"), stdout=open(out, "wb"),
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            runs.append((node, out))
            procs.append(node)
            return (suite.wait_for(lambda: suite.listening(proxy_port)) and suite.wait_for(lambda: suite.listening(admin_port))
                    and suite.wait_for(lambda: suite.listening(origin_port)))

        def stop():
            node, out = runs[-1]
            suite.end_process(node)
            text = suite.read(out).decode("latin-1")
            if "iplook" in text:
                failures.append("run %d: an iplook line on the console: %r" % (len(runs), text[text.find("iplook") - 60:][:200]))

        def fetch(path, *options):
            done = subprocess.run(["curl", "-s", "--max-time", str(suite.PATIENCE), "-H", "Host: a.test",
                                   "-w", "\n%{http_code}"] + list(options)
                                  + ["http://127.0.0.1:%d%s" % (proxy_port, path)], capture_output=True, check=False)
            body, _, code = done.stdout.decode("latin-1").rpartition("\n")
            return code, body

        def api(query):
            done = subprocess.run(["curl", "-s", "--max-time", str(suite.PATIENCE),
                                   "http://127.0.0.1:%d/quorin/zazudaza.quo?%s" % (admin_port, query)],
                                  capture_output=True, check=False)
            return json.loads(done.stdout.decode())

        def origin_count(path):
            return suite.logged_requests(origin_log, path)

        def expect(ok, what):
            if not ok:
                failures.append(what)
            return ok

        # --- page views: one per request, a hit counted as one -----------------------------------
        if not start():
            print("the node or the origin did not start:\n" + suite.read(runs[-1][1]).decode("latin-1"))
            return 1
        session = api("type=sign&cmd=in&Username=admin&Password=" + password)["SessionID"]
        gets = []  # the status of each get of the cached object

        def hit():
            """One more get of the cached object: True when it did not reach the origin."""
            before = origin_count("/cached/2000")
            gets.append(fetch("/cached/2000")[0])
            return origin_count("/cached/2000") == before

        expect(not hit(), "page views: the first get was a hit")
        # The copy is stored once the miss's client record ends, which may come after curl has
        # gone: the gets go on until one is a hit, and every one of them is a page view.
        expect(suite.wait_for(hit), "page views: no hit in %d gets" % len(gets))
        expect(gets == ["200"] * len(gets), "page views: the gets answered %s" % gets)
        code, body = fetch("/echo", "-H", "Expect: 100-continue", "--data-binary", "x" * 100)
        expect(code == "200" and "Expect: 100-continue" in body, "page views: the POST after 100 answered %s" % code)
        stop()
        reports = sorted(glob.glob(os.path.join(root, "logs/tallies/tallies-*.log")), key=os.path.getmtime)
        report = suite.read(reports[-1]).decode("utf-8", "replace") if reports else ""
        views = len(gets) + 1
        expect("Requests: %d\r\n" % views in report and "Hits: 1\r\n" in report
               and "广东\t%d\t1\r\n" % views in report,
               "page views: the report at exit is %r (%d requests made)" % (report, views))

        # --- region blocking and the white list -------------------------------------------------
        start()
        session = api("type=sign&cmd=in&Username=admin&Password=" + password)["SessionID"]
        expect(fetch("/bytes/10")[0] == "200", "not blocked yet")
        answer = api("type=black2&cmd=modify&Region=Guangdong&Block=1&SessionID=" + session)
        expect(answer.get("Return") == "True", "black2 modify: %r" % answer)
        code, body = fetch("/bytes/10")
        expect(code == "403" and "Forbidden - By BlackList Of Region(127.0.0.1)" in body,
               "blocked region: %s %r" % (code, body[:200]))
        answer = api("type=white2&cmd=modify&White2ListContent=127.0.0.1&SessionID=" + session)
        expect(answer.get("Return") == "True", "white2 modify: %r" % answer)
        expect(fetch("/bytes/10")[0] == "200", "a white-listed client is served")
        answer = api("type=black2&cmd=modify&Region=TransparentProxy&Block=1&SessionID=" + session)
        expect(answer.get("Region") == "TransparentProxy", "TransparentProxy: %r" % answer)
        listed = api("type=black2&cmd=list&SessionID=" + session)
        expect(listed.get("TransparentProxy") == "1" and listed.get("Guangdong") == "1" and listed.get("Total") == "36",
               "black2 list: %r" % listed)
        api("type=black2&cmd=modify&Region=TransparentProxy&Block=0&SessionID=" + session)
        stop()

        start()
        session = api("type=sign&cmd=in&Username=admin&Password=" + password)["SessionID"]
        expect(fetch("/bytes/10")[0] == "200", "after a restart the white list still exempts the client")
        api("type=white2&cmd=modify&White2ListContent=%23nobody&SessionID=" + session)
        expect(fetch("/bytes/10")[0] == "403", "after a restart the region is still blocked")
        white = api("type=white2&cmd=list&SessionID=" + session)
        expect(white.get("White2ListContent") == "#nobody", "white2 list: %r" % white)
        stop()
        for failure in failures:
            print("FAIL " + failure)
        print("adminweb region e2e: %s" % ("ok" if not failures else "%d failed" % len(failures)))
        return 1 if failures else 0
    finally:
        for proc in reversed(procs):
            suite.end_process(proc)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
