#!/usr/bin/env python3
"""Clears of the disk index under load, end to end: the node, origin, rule and load of
reqgate_purge_load_e2e.py, with the disk index cleared through the admin API in place of the
prefix purge.

  reqgate_clearindex_load_e2e.py --build DIR --source DIR --plugin FILE

60 objects of 500,000 bytes read by 48 connections: after each memory clean, the reads are disk
hits of half a megabyte copied into memory. In each round every object changes at the origin,
"allcache" cleans memory (marking the responses in flight, which the clear does not) and
"diskcache clearindex" clears the index. A disk hit that read its record before the clear must
not put the old version back into memory: once each round's load has ended and its reads in
flight have had two seconds to land, the objects are read again until every one answers its new
version (a copy put back stays until its expiry, ten minutes on). Exit 0 when every check passes,
1 otherwise, 77 when a tool it needs is missing.
"""
import sys

sys.dont_write_bytecode = True
import reqgate_purge_load_e2e as load  # noqa: E402


def clear_index(node, session):
    """The memory clean, then the clear of the disk index."""
    return load.admin_commands(node, session, "type=allcache&cmd=cleancache", "type=diskcache&cmd=clearindex")


WORKLOAD = load.Workload(clear_index, objects=60, size=500000, rounds=10, connections=48, settle=2.0)


if __name__ == "__main__":
    sys.exit(load.suite.script_main("quorin-e2e-clearindex-", ("curl", "sqlite3", "nginx", "wrk"),
                                    lambda args, work: load.body(args, work, WORKLOAD)))
