"""The destination counter of scripts/trace-destinations, over strace output in the forms strace
writes: calls split across threads, a thread of a process sending on a socket that another of
its threads connected, and the programs Chromium starts."""

import contextlib
import importlib.machinery
import importlib.util
import io
import os
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "trace-destinations")


def load_script():
    loader = importlib.machinery.SourceFileLoader("trace_destinations", SCRIPT)
    found = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


script = load_script()

NETWORK_SERVICE = textwrap.dedent("""\
    100 execve("/usr/lib/chromium/chromium", ["/usr/lib/chromium/chromium", "--type=utility", "--utility-sub-type=network.mojom.NetworkService"...], 0x7ffd /* 30 vars */) = 0
    100 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM|CLONE_SETTLS, exit_signal=0, stack=0x7f00, stack_size=0x7fff00} => {parent_tid=[101]}, 88) = 101
    """)


def traced(text):
    return script.parse(io.StringIO(text))


def bad(t):
    return {k: n for k, n in t.counts.items() if script.offending(k[0], k[1])}


class TraceDestinationsTest(unittest.TestCase):
    def test_loopback_and_outside_destinations_in_every_call(self):
        t = traced(NETWORK_SERVICE + textwrap.dedent("""\
            101 connect(23, {sa_family=AF_INET, sin_port=htons(8080), sin_addr=inet_addr("127.0.0.1")}, 16) = 0
            101 sendto(24, "x", 1, 0, {sa_family=AF_INET6, sin6_port=htons(9), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "::1", &sin6_addr), sin6_scope_id=0}, 28) = 1
            101 sendto(24, "x", 1, 0, {sa_family=AF_INET6, sin6_port=htons(9), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "::ffff:127.0.0.2", &sin6_addr), sin6_scope_id=0}, 28) = 1
            101 sendto(25, "\\0\\0\\204\\0", 129, 0, {sa_family=AF_INET, sin_port=htons(5353), sin_addr=inet_addr("224.0.0.251")}, 16) = 129
            101 sendto(26, "M-SEARCH", 8, 0, {sa_family=AF_INET, sin_port=htons(1900), sin_addr=inet_addr("127.0.0.1")}, 16) = 8
            101 sendmmsg(27, [{msg_hdr={msg_name={sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("127.0.0.1")}, msg_namelen=16}, msg_len=37}, {msg_hdr={msg_name={sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("10.255.255.53")}, msg_namelen=16}, msg_len=37}], 2, MSG_NOSIGNAL) = 2
            101 sendmsg(28, {msg_name={sa_family=AF_INET6, sin6_port=htons(3478), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "2001:db8::1", &sin6_addr), sin6_scope_id=0}, msg_namelen=28, msg_iov=[{iov_base="x", iov_len=1}], msg_iovlen=1, msg_controllen=0, msg_flags=0}, 0) = 1
            102 connect(5, {sa_family=AF_UNIX, sun_path="/tmp/x"}, 110) = 0
            """))
        service = "chromium(network.mojom.NetworkService)"
        self.assertEqual(t.total, 8)
        self.assertEqual(bad(t), {
            ("224.0.0.251", 5353, "sendto", "ok", service): 1,
            ("127.0.0.1", 1900, "sendto", "ok", service): 1,
            ("10.255.255.53", 53, "sendmmsg", "ok", service): 1,
            ("2001:db8::1", 3478, "sendmsg", "ok", service): 1,
        })
        with contextlib.redirect_stdout(io.StringIO()) as out:
            self.assertEqual(script.report(t), 1)
        self.assertIn("224.0.0.251:5353", out.getvalue())
        self.assertIn("[2001:db8::1]:3478", out.getvalue())

    def test_a_connect_split_across_lines_keeps_its_destination_and_result(self):
        t = traced(NETWORK_SERVICE + textwrap.dedent("""\
            101 connect(23, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("8.8.8.8")}, 16 <unfinished ...>
            100 connect(24, {sa_family=AF_INET, sin_port=htons(80), sin_addr=inet_addr("127.0.0.1")}, 16) = 0
            101 <... connect resumed>) = -1 ENETUNREACH (Network is unreachable)
            """))
        self.assertEqual(bad(t), {("8.8.8.8", 53, "connect", "ENETUNREACH",
                                   "chromium(network.mojom.NetworkService)"): 1})
        self.assertFalse(t.sent_after_connect)

    def test_sends_on_a_socket_connected_outside_count_until_it_is_closed(self):
        # Another thread of the process sends on the connected socket; after the close, the
        # descriptor's number is reused for a local socket, then a loopback one. A child process sends on the
        # socket it inherited, not on one its parent connected after the fork.
        t = traced(NETWORK_SERVICE + textwrap.dedent("""\
            101 connect(30, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("8.8.8.8")}, 16) = 0
            100 sendto(30, "q", 1, MSG_NOSIGNAL, NULL, 0) = 1
            101 close(30) = 0
            100 sendmsg(30, {msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="\\4\\0", iov_len=8}], msg_iovlen=1, msg_controllen=0, msg_flags=0}, MSG_NOSIGNAL) = 8
            101 connect(30, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("127.0.0.1")}, 16) = 0
            100 sendmmsg(30, [{msg_hdr={msg_name=NULL, msg_namelen=0, msg_iov=[{iov_base="q", iov_len=1}]}, msg_len=1}], 1, MSG_NOSIGNAL) = 1
            101 connect(32, {sa_family=AF_INET, sin_port=htons(9), sin_addr=inet_addr("192.0.2.7")}, 16) = 0
            100 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, child_tidptr=0x7f) = 200
            101 connect(31, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("8.8.4.4")}, 16) = 0
            200 sendto(31, "q", 1, 0, NULL, 0) = 1
            200 sendto(32, "q", 1, 0, NULL, 0) = 1
            """))
        service = "chromium(network.mojom.NetworkService)"
        self.assertEqual(dict(t.sent_after_connect),
                         {("8.8.8.8", 53, service): 1, ("192.0.2.7", 9, service): 1})
        with contextlib.redirect_stdout(io.StringIO()) as out:
            self.assertEqual(script.report(t), 1)
        self.assertIn("sends on a socket connected to 8.8.8.8 port 53", out.getvalue())

    def test_loopback_only_traffic_passes(self):
        t = traced(textwrap.dedent("""\
            7 execve("/work/build/pwk", ["/work/build/pwk", "share"], 0x7ffd /* 30 vars */) = 0
            7 sendmsg(9, {msg_name={sa_family=AF_INET, sin_port=htons(40000), sin_addr=inet_addr("127.0.0.1")}, msg_namelen=16}, 0) = 1200
            """))
        with contextlib.redirect_stdout(io.StringIO()) as out:
            self.assertEqual(script.report(t), 0)
        self.assertIn("loopback destinations by program: pwk 1", out.getvalue())


if __name__ == "__main__":
    unittest.main()
