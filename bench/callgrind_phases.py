#!/usr/bin/env python3
"""Where one request's instructions go, from two callgrind profiles of the same case.

    callgrind_phases.py PROFILE_N1 PROFILE_N2 REQUESTS [LINES]

The profiles are two callgrind dumps (or whole runs) that differ by REQUESTS requests of
the case. Prints two tables per request:

- self cost grouped by kind (the groups add up to the whole difference): each function's
  own instructions, put in the first group whose pattern its name matches;
- inclusive cost of the gateway's own functions and coroutines, largest first. A coroutine's
  inclusive cost covers what runs inside its own resumptions only: Asio resumes a nested
  awaitable from its scheduler, not from the caller, so the caller's figure leaves the
  callee out. Plain functions include everything they call.
"""
import os
import re
import subprocess
import sys
import tempfile
from collections import defaultdict

# First match wins; the order matters where names overlap.
GROUPS = [
    ("allocation (malloc, free, mimalloc, new/delete)",
     r"^(mi_|_mi_|malloc|free|calloc|realloc|aligned_alloc|posix_memalign|operator new|operator delete|"
     r"_int_|cfree|__libc_)|thread_info_base::(allocate|deallocate)|recycling_allocator"),
    ("memcpy, memset, memcmp, strlen", r"^__(mem|str)|^(mem|str)[a-z]+$"),
    ("system call stubs (libc)",
     r"^(__)?(recv|send|write|read|close|socket|setsockopt|getsockopt|connect|accept4?|epoll_|io_uring|"
     r"syscall|clock_gettime|__clock_gettime|getpeername|getsockname|ioctl|fcntl)"),
    ("HTTP parsing (Beast parser, both sides)", r"boost::beast::http::(basic_parser|detail::basic_parser_base|parser<)"),
    ("headers (copy, canonical keys, hop-by-hop, checks)",
     r"platform::http::(Headers::|canonicalHeaderKey|removeHopByHop|isSafeHeaderValue|equalsIgnoreCase|"
     r"\(anonymous namespace\)::appendField)|beast::http::basic_fields"),
    ("URL parsing and rewriting (Boost.URL, platform::url, route rewrite)",
     r"boost::urls::|platform::url::|gateway::proxy::(rpaRewrite|pathWithoutRouteKey|cleanRelativePath|"
     r"rewriteWithoutRouteKey)|parseRequestTarget|parseAddress"),
    ("records and access lines (formatting, JSON escaping, time)",
     r"JsonLineLogger|appendRecordHead|EscapingSink|platform::internal::Printer|platform::appendFormat|"
     r"platform::formatText|platform::json::|appendAccessLine|accessLogStage|platform::time|appendPad|"
     r"appendQuoted|fmtDecimal|formatTime|platform::\(anonymous namespace\)::appendPadded"),
    ("Asio scheduler, reactor and completion plumbing",
     r"boost::asio::detail::(scheduler|epoll_reactor|io_uring|reactive_|reactor_op|descriptor_|"
     r"socket_ops|op_queue|conditionally_enabled|posix_mutex|timer_queue|deadline_timer|wait_handler|"
     r"executor_function|binder|handler_work|work_dispatcher|initiate_|write_op|strand)|"
     r"boost::asio::(io_context|basic_socket|basic_stream_socket|basic_waitable_timer|detail::io_object)"),
    ("coroutines, executors and cancellation (awaitable frames, any_executor, parallel_group)",
     r"boost::asio::(detail::(awaitable|co_spawn|as_tuple|redirect_error|deferred|"
     r"append_handler|consign)|awaitable<|execution::|any_io_executor|cancellation_|experimental::)|"
     r"\[clone \.(actor|destroy)\]|coroutine_handle"),
    ("std::string, std::function and other library code", r"^std::|^__gnu_cxx|^string::|^void std::|boost::system::"),
    ("the gateway's own code (stages, proxy, transport, dialer, server)", r"platform::|gateway::"),
]


def completed_calls_only(path):
    """A copy of the profile without the calls still in flight when it was dumped.

    A dump taken while the loops run holds, for each frame on a thread's stack (main, the
    loops' run functions), a call record with a count of 0 whose cost is everything since
    the counters were zeroed; callgrind_annotate adds that cost to the caller's own, so
    main would own the whole dump. Completed calls are what the tables are about."""
    out = tempfile.NamedTemporaryFile("w", suffix=".callgrind", delete=False)
    with open(path) as f, out:
        skip = False
        for line in f:
            if skip:
                skip = False
                continue
            if line.startswith("calls=0 "):
                skip = True
                continue
            out.write(line)
    return out.name


def profile(path, inclusive):
    args = ["callgrind_annotate", "--threshold=100", "--auto=no"] + (["--inclusive=yes"] if inclusive else [])
    stripped = completed_calls_only(path)
    try:
        out = subprocess.run(args + [stripped], capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(stripped)
    costs = {}
    for line in out.splitlines():
        m = re.match(r"^\s*([\d,]+) (?:\([ \d.%]+\) )?(.*?):(.*?)(?: \[[^]]*\])?$", line)
        if not m or "," not in m.group(1) and not m.group(1).isdigit():
            continue
        name = re.sub(r" \(\d+x\)$", "", m.group(3))
        if not name or m.group(2) in ("Ir", "PROGRAM TOTALS"):
            continue
        costs[name] = costs.get(name, 0) + int(m.group(1).replace(",", ""))
    return costs


def shorten(name):
    name = re.sub(r"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "string", name)
    name = re.sub(r"std::basic_string_view<char, std::char_traits<char> >", "string_view", name)
    name = re.sub(r"\((?:[\w:<>, ]|\(anonymous namespace\))*::_ZN\w+\.Frame\*\)", "(frame)", name)
    return name if len(name) < 150 else name[:147] + "..."


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    first, second, requests = sys.argv[1], sys.argv[2], int(sys.argv[3])
    lines = int(sys.argv[4]) if len(sys.argv) == 5 else 40
    a, b = profile(first, False), profile(second, False)
    groups = defaultdict(int)
    for name in set(a) | set(b):
        d = b.get(name, 0) - a.get(name, 0)
        for title, pattern in GROUPS:
            if re.search(pattern, name):
                groups[title] += d
                break
        else:
            groups["other"] += d
    total = sum(groups.values())
    print(f"self cost by kind, per request (total {total / requests:,.0f}):")
    for title, cost in sorted(groups.items(), key=lambda kv: -kv[1]):
        print(f"  {cost / requests:9,.0f}  {100.0 * cost / total:5.1f}%  {title}")
    a, b = profile(first, True), profile(second, True)
    rows = []
    for name in b:
        if not re.search(r"platform::|gateway::", name) or "EventLoops::run" in name:
            continue
        d = (b[name] - a.get(name, 0)) / requests
        if d >= 100:
            rows.append((d, shorten(name)))
    print("inclusive cost of the gateway's functions and coroutines, per request:")
    for d, name in sorted(rows, reverse=True)[:lines]:
        print(f"  {d:9,.0f}  {name}")


if __name__ == "__main__":
    main()
