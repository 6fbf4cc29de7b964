"""Random Host headers through a running node with the flood-defence plug-in (the end-to-end
suite's Node): 20,000 requests, each with a Host never seen before, 8 at a time, against a rule
that does not pin the host. The plug-in's per-host tables are bounded, so the node's resident
memory ends within 64 MiB of the same run on a node without the plug-in.

  floodguard_hosts_e2e.py --build DIR --source DIR --plugin FILE

Exit 0 when it holds, 1 otherwise, 77 when a tool it needs is missing.
"""
import os
import re
import socket
import sys
import threading
import uuid

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "modules", "proxy", "tests", "e2e"))
import e2e_suite as suite  # noqa: E402

FLOODGUARD_INI = ("[floodguard]\nresponse-503-status=1\n"
                  "floodguard-url-0=/\nfloodguard-concurrent-requests-0=100000\n"
                  "floodguard-filter-timeout-0=60\nfloodguard-filter-requests-0=1000000\n"
                  "floodguard-blocking-timeout-0=60\n")
REQUESTS = 20000
CLIENTS = 8
SLACK = 64 << 20


def one_request(port, host):
    """One request on a new connection; the answer is read whole (its head and Content-Length
    body, or up to the node's close), and the client closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=suite.PATIENCE) as sock:
        sock.sendall(("GET /x HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host).encode())
        data = b""
        for _ in range(1000):  # each read is bounded by the timeout
            chunk = sock.recv(65536)
            data += chunk
            head, sep, rest = data.partition(b"\r\n\r\n")
            length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
            if not chunk or (sep and length and len(rest) >= int(length.group(1))):
                break


def random_hosts(node):
    errors = []

    def client(count):
        try:
            for _ in range(count):
                one_request(node.port, uuid.uuid4().hex + ".test")
        except OSError as error:
            errors.append(str(error))

    threads = [threading.Thread(target=client, args=(REQUESTS // CLIENTS,)) for _ in range(CLIENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def resident(node):
    with open("/proc/%d/status" % node.proc.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def run(args, fixtures, name, config):
    """Resident bytes of a node after the random hosts (None when it did not start), and failures."""
    node = suite.Node(args, fixtures, name, config)
    rss, failures = None, []
    try:
        if not node.ready:
            failures.append("the node %s did not start; see %s" % (name, node.out))
        else:
            errors = random_hosts(node)
            rss = resident(node)
            print("%s: resident %.1f MiB after %d requests" % (name, rss / (1 << 20), REQUESTS))
            failures += ["%s: %s" % (name, error) for error in errors[:3]]
    finally:
        failures += node.stop()
    return rss, failures


def body(args, work):
    # Under AddressSanitizer freed memory waits in a quarantine of up to 256 MiB, which would
    # count every request's freed copies as resident; keep it small so tables are what is measured.
    options = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (options + ":" if options else "") + "quarantine_size_mb=4"
    fixtures = suite.Fixtures(work, args.source)
    try:
        if not fixtures.ready:
            return ["the origins did not start; see " + work]
        plain, failures = run(args, fixtures, "plain", {})
        guarded, more = run(args, fixtures, "guarded", {"plugins": ["libfloodguard.so"],
                                                        "files": [("plugins/floodguard.ini", FLOODGUARD_INI)]})
        failures += more
        if plain is not None and guarded is not None and guarded > plain + SLACK:
            failures.append("with the plug-in %.1f MiB resident, without %.1f MiB" %
                            (guarded / (1 << 20), plain / (1 << 20)))
        return failures
    finally:
        fixtures.stop()


if __name__ == "__main__":
    sys.exit(suite.script_main("quorin-floodguard-hosts-", ["curl", "sqlite3", "nginx", "dnsmasq"], body))
