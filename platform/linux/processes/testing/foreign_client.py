#!/usr/bin/python3
"""Clients written in Python, knowing only channel/WIRE.md, against the echo service.

    foreign_client.py PEER     PEER: the built vek-channel-peer; must run as root

A registered caller (the interpreter running this file, listed by its SHA-256) is
served, every malformed frame and every caller that is not the registered one is
cut off without a byte of answer, and the service outlives all of them. The
sub-modes (--as-stranger and friends) are the refused callers, run as processes
of their own. Exit status: 0 passed, 1 failed, 77 skipped (not root).
"""
import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import msgpack

SERVICE = "com.vek.channel.foreign"
LIMIT = 4194304
# Long enough that a loaded machine is never mistaken for a service that keeps a
# refused connection open; never what a passing run waits for.
PATIENCE = 15
SENTINEL = 424242
BIG = b"\x5a" * (300 * 1024)
# Every typed:reply: slot in order, each at an extreme of its range.
TYPED = [[1, True], [2, -2**31], [3, 2**32 - 1], [4, -2**63], [5, 2**64 - 1], [6, None], [7, b""]]


class Raw(bytes):
    """MessagePack bytes built by hand, spliced into a body as they are."""


def build(value):
    if isinstance(value, Raw):
        return bytes(value)
    if isinstance(value, list):
        head = bytes([0x90 | len(value)]) if len(value) < 16 else b"\xdc" + struct.pack(">H", len(value))
        return head + b"".join(build(v) for v in value)
    return msgpack.packb(value, use_bin_type=True)


def frame(body):
    return struct.pack(">I", len(body)) + body


def message(*elements):
    return frame(build(list(elements)))


def echo(text, id=1):
    return message(0, id, "echo:reply:", [[6, text]])


def typed(values, id=1):
    return message(0, id, "typed:reply:", values)


def replaced(slot, pair):
    return [pair if i == slot else v for i, v in enumerate(TYPED)]


def u64(n):
    return Raw(b"\xcf" + struct.pack(">Q", n))


def i64(n):
    return Raw(b"\xd3" + struct.pack(">q", n))


def connect(path, greeted=True):
    """A connection to the service; with `greeted`, once the service's greeting has
    arrived (nothing may be sent before it), else raising ConnectionError."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(PATIENCE)
    s.connect(path)
    if greeted:
        await_greeting(s)
    return s


def await_greeting(s):
    first = read_message(s)
    if not (isinstance(first, list) and len(first) == 2 and first[0] == 4):
        raise ConnectionError(f"expected the greeting, got {first!r}")


def read_exactly(s, n):
    data = bytearray()
    while len(data) < n:
        chunk = s.recv(min(n - len(data), 1 << 20))
        if not chunk:
            raise ConnectionError("service closed the connection")
        data += chunk
    return bytes(data)


def read_message(s):
    (length,) = struct.unpack(">I", read_exactly(s, 4))
    return msgpack.unpackb(read_exactly(s, length), raw=False)


def ask(s, data):
    """The first message answering `data`, or what went wrong instead."""
    try:
        s.sendall(data)
        return read_message(s)
    except (OSError, ValueError) as e:
        return e


def send_quietly(s, data, fds=()):
    # The service may cut a connection off before all of it is written.
    try:
        if fds:
            socket.send_fds(s, [data], fds)
        else:
            s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def drain(s):
    """What arrives until the service closes, and whether it did (not within PATIENCE)."""
    got = b""
    try:
        while chunk := s.recv(65536):
            got += chunk
    except ConnectionResetError:  # closed with our bytes still unread
        pass
    except socket.timeout:
        return got, False
    return got, True


def outcome(received):
    got, closed = received
    return ("answered" if got else "closed") + ("" if closed else ", left open")


def call_unanswered(s, data):
    send_quietly(s, data)
    return outcome(drain(s))


def stranger_mode(argv):
    """A caller the service must not serve; prints what became of each echo."""
    if argv[0] == "--as-stranger":
        s = connect(argv[1], greeted=False)
        try:
            await_greeting(s)
        except ConnectionError:
            print("closed")
            return 0
        print(call_unanswered(s, echo("stranger")))
    elif argv[0] == "--before-greeting":
        # Registered, but speaking before the greeting: cut off unheard.
        print(call_unanswered(connect(argv[1], greeted=False), echo("too early")))
    elif argv[0] == "--from-child":
        # Connected here, written by a child: the bytes' writer is not the caller.
        s = connect(argv[1])
        child = os.fork()
        if child == 0:
            send_quietly(s, echo("orphan"))
            os._exit(0)
        os.waitpid(child, 0)
        print(outcome(drain(s)))
    elif argv[0] == "--exec-into":
        s = connect(argv[2])
        print("answered" if ask(s, echo("before")) == [1, 1, [[6, "before"]]] else "wrong", flush=True)
        os.set_inheritable(s.fileno(), True)
        os.execv(argv[1], [argv[1], __file__, "--on-fd", str(s.fileno())])
    elif argv[0] == "--on-fd":
        s = socket.socket(fileno=int(argv[1]))
        s.settimeout(PATIENCE)
        print(call_unanswered(s, echo("after")))
    return 0


def odd_echo(kind=b"\x00", id=b"\x07", selector=None, tag=b"\x06", text=b"\xa2hi", array=lambda n: bytes([0x90 | n])):
    selector = selector or build("echo:reply:")
    return frame(array(4) + kind + id + selector + array(1) + array(2) + tag + text)


def typed_of_length(length, id):
    """A typed:reply: frame whose body is `length` bytes, padded by its bytes slot; and its values."""
    values = lambda n: TYPED[:6] + [[7, b"\x01" * n]]
    n = 70000  # large enough for a bin32 header, whose size no longer changes
    n += length - len(build([0, id, "typed:reply:", values(n)]))
    return typed(values(n), id=id), values(n)


def registered_cases():
    """(name, bytes sent, replies expected in any order)."""
    pid = os.getpid()
    limit_frame, limit_values = typed_of_length(LIMIT, 8)
    hi = [1, 7, [[6, "hi"]]]
    return [
        ("echo", echo("héllo, wörld", id=3), [[1, 3, [[6, "héllo, wörld"]]]]),
        ("echo of an empty text", echo(""), [[1, 1, [[6, ""]]]]),
        ("typed extremes, absent optional", typed(TYPED, id=2**64 - 1), [[1, 2**64 - 1, TYPED]]),
        ("typed other extremes", typed([[1, False], [2, 2**31 - 1], [3, 0], [4, 2**63 - 1], [5, 0], [6, "x"], [7, BIG]], id=0),
         [[1, 0, [[1, False], [2, 2**31 - 1], [3, 0], [4, 2**63 - 1], [5, 0], [6, "x"], [7, BIG]]]]),
        ("a frame of exactly the limit", limit_frame, [[1, 8, limit_values]]),
        ("id as uint64", odd_echo(id=bytes(u64(7))), [hi]),
        ("id as int64", odd_echo(id=bytes(i64(7))), [hi]),
        ("id as int8, kind as uint8", odd_echo(kind=b"\xcc\x00", id=b"\xd0\x07"), [hi]),
        ("kind and tag as uint16", odd_echo(kind=b"\xcd\x00\x00", tag=b"\xcd\x00\x06"), [hi]),
        ("kind and tag as int32", odd_echo(kind=b"\xd2\x00\x00\x00\x00", tag=b"\xd2\x00\x00\x00\x06"), [hi]),
        ("text and selector as str8", odd_echo(text=b"\xd9\x02hi", selector=b"\xd9\x0becho:reply:"), [hi]),
        ("arrays as array16", odd_echo(array=lambda n: b"\xdc" + struct.pack(">H", n)), [hi]),
        ("typed values in wide formats",
         typed([[1, True], [i64(2), i64(5)], [3, u64(1)], [4, Raw(b"\xd0\xff")], [5, 1],
                [6, Raw(b"\xda\x00\x01x")], [7, Raw(b"\xc6\x00\x00\x00\x01z")]], id=u64(4)),
         [[1, 4, [[1, True], [2, 5], [3, 1], [4, -1], [5, 1], [6, "x"], [7, b"z"]]]]),
        ("two requests in one write", echo("one", id=10) + echo("two", id=0),
         [[1, 10, [[6, "one"]]], [1, 0, [[6, "two"]]]]),
        ("one-way note, then an echo", message(2, "note:", [[6, "n"]]) + echo("after note", id=5),
         [[1, 5, [[6, "after note"]]]]),
        ("one-way with a large buffer, then an echo", message(2, "deliverWithBuffer:", [[7, BIG]]) + echo("e", id=6),
         [[1, 6, [[6, "e"]]]]),
        ("a held request does not hold up the next", message(0, 1, "hang:reply:", []) + echo("not held", id=2),
         [[1, 2, [[6, "not held"]]]]),
        ("whoami names this process", message(0, 9, "whoami:reply:", []), [[1, 9, [[2, pid], [3, 0], [1, False]]]]),
    ]


def malformed_cases():
    """(name, bytes sent, how: "send", "shut" (then the write side shut) or "fd" (with SCM_RIGHTS))."""
    ok = echo("fine")
    good_body = ok[4:]
    over, _ = typed_of_length(LIMIT + 1, 1)
    text = lambda raw: message(0, 1, "echo:reply:", [[6, Raw(raw)]])
    return [
        ("length 0", b"\0\0\0\0" + ok, "send"),
        ("length one above the limit, with its whole body", over, "send"),
        ("length 0xffffffff", b"\xff\xff\xff\xff", "send"),
        ("body cut short, write side shut", ok[:-3], "shut"),
        ("header cut short, write side shut", ok[:2], "shut"),
        ("not MessagePack (0xc1)", frame(b"\xc1") + ok, "send"),
        ("value cut short inside its frame", frame(good_body[:-1]), "send"),
        ("trailing byte after the value", frame(good_body + b"\x00") + ok, "send"),
        ("a map body", frame(msgpack.packb({"kind": 0})) + ok, "send"),
        ("not an array", frame(msgpack.packb(0)), "send"),
        ("empty array", message(), "send"),
        ("request missing its arguments", message(0, 1, "echo:reply:"), "send"),
        ("request with an extra element", message(0, 1, "echo:reply:", [[6, "x"]], 0), "send"),
        ("unknown kind 4", message(4, 1, "echo:reply:", [[6, "x"]]), "send"),
        ("kind as a str", message("0", 1, "echo:reply:", [[6, "x"]]), "send"),
        ("negative id", message(0, -1, "echo:reply:", [[6, "x"]]), "send"),
        ("float id", message(0, 1.0, "echo:reply:", [[6, "x"]]), "send"),
        ("unknown selector", message(0, 1, "shout:reply:", [[6, "x"]]), "send"),
        ("empty selector", message(0, 1, "", []), "send"),
        ("selector as bin", message(0, 1, b"echo:reply:", [[6, "x"]]), "send"),
        ("selector over 1024 bytes", message(0, 1, "e" * 1025 + ":", []), "send"),
        ("one-way sent as a request", message(0, 1, "note:", [[6, "x"]]), "send"),
        ("request sent as a one-way", message(2, "echo:reply:", [[6, "x"]]), "send"),
        ("no arguments", message(0, 1, "echo:reply:", []), "send"),
        ("one argument too many", message(0, 1, "echo:reply:", [[6, "x"], [6, "y"]]), "send"),
        ("65 arguments", message(0, 1, "echo:reply:", [[6, "x"]] * 65), "send"),
        ("bytes tag in a text slot", message(0, 1, "echo:reply:", [[7, b"x"]]), "send"),
        ("unknown tag 8", message(0, 1, "echo:reply:", [[8, "x"]]), "send"),
        ("text slot holding a bin", message(0, 1, "echo:reply:", [[6, b"x"]]), "send"),
        ("bytes slot holding a str", typed(replaced(6, [7, "x"])), "send"),
        ("boolean slot holding 1", typed(replaced(0, [1, 1])), "send"),
        ("tagged value of three elements", message(0, 1, "echo:reply:", [[6, "x", 0]]), "send"),
        ("array nested in a value", message(0, 1, "echo:reply:", [[6, ["x"]]]), "send"),
        ("nil in a non-optional slot", message(0, 1, "echo:reply:", [[6, None]]), "send"),
        ("nil bytes", typed(replaced(6, [7, None])), "send"),
        ("int32 2**31", typed(replaced(1, [2, 2**31])), "send"),
        ("int32 -2**31-1", typed(replaced(1, [2, -2**31 - 1])), "send"),
        ("uint32 2**32", typed(replaced(2, [3, 2**32])), "send"),
        ("uint32 -1", typed(replaced(2, [3, -1])), "send"),
        ("int64 2**63", typed(replaced(3, [4, 2**63])), "send"),
        ("uint64 -1", typed(replaced(4, [5, -1])), "send"),
        ("float in an int32 slot", typed(replaced(1, [2, 1.0])), "send"),
        ("float32 in an int64 slot", typed(replaced(3, [4, Raw(b"\xca\x3f\x80\x00\x00")])), "send"),
        ("extension type", typed(replaced(6, [7, msgpack.ExtType(1, b"x")])), "send"),
        ("text not UTF-8 (0xff)", text(b"\xa1\xff"), "send"),
        ("text with an overlong form", text(b"\xa2\xc0\xaf"), "send"),
        ("text with a surrogate", text(b"\xa3\xed\xa0\x80"), "send"),
        ("text beyond U+10FFFF", text(b"\xa4\xf4\x90\x80\x80"), "send"),
        ("text with a sequence cut short", text(b"\xa2a\xe2"), "send"),
        ("large text not UTF-8", text(b"\xdb" + struct.pack(">I", len(BIG) + 1) + BIG + b"\xff"), "send"),
        ("large bytes in a text slot", message(0, 1, "echo:reply:", [[6, BIG]]), "send"),
        ("large bytes, one argument too many", message(0, 1, "echo:reply:", [[6, "x"], [7, BIG]]), "send"),
        ("large bytes, then a trailing byte", frame(build([2, "deliverWithBuffer:", [[7, BIG]]]) + b"\x00"), "send"),
        ("large bytes as the whole body", frame(build(BIG)), "send"),
        ("large bytes as a selector", message(2, BIG), "send"),
        ("reply for an id never requested", message(1, 5, [[6, "x"]]) + ok, "send"),
        ("error for an id never requested", message(3, 5, 1, "x") + ok, "send"),
        ("large reply for an id never requested", message(1, 5, [[7, BIG]]), "send"),
        ("malformed frame ahead of a good one", frame(b"\xc1") + ok + ok, "send"),
        ("a descriptor with the request", ok, "fd"),
    ]


def main(peer):
    if os.geteuid() != 0:
        print("skipped: must run as root (the service checks its callers' executables)")
        return 77
    failures = []

    def check(ok, name, detail=""):
        if not ok:
            failures.append(name)
            print(f"FAIL {name}: {detail}", flush=True)

    me = os.path.realpath(sys.executable)
    folder = tempfile.mkdtemp()
    service = None
    try:
        with open(me, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        entry = {"anchor": "apple generic", "entitlements": [], "hardened": False, "identifier": "com.vek.app",
                 "sha256": digest, "team": "VEKTEAM000"}
        registry = os.path.join(folder, "code-identity.json")
        with open(registry, "w") as f:
            json.dump({"version": 1, "executables": [entry]}, f)
        path = os.path.join(folder, SERVICE + ".sock")
        service = subprocess.Popen([peer, "serve", folder, SERVICE, registry], stdout=subprocess.PIPE, text=True)
        if service.stdout.readline().strip() != "ready":
            check(False, "service start", f"no ready line, exit status {service.wait()}")
            return 1

        def served(name):
            try:
                with connect(path) as s:
                    reply = ask(s, echo("still here", id=77))
            except OSError as e:
                reply = e
            check(reply == [1, 77, [[6, "still here"]]] and service.poll() is None,
                  f"{name}: afterwards", f"service {'ended' if service.poll() is not None else 'alive'}, echo got {reply!r}")

        steady = connect(path)
        first = ask(steady, echo("first"))
        check(first == [1, 1, [[6, "first"]]], "steady connection: first echo", repr(first))

        for name, data, expected in registered_cases():
            try:
                with connect(path) as s:
                    s.sendall(data + echo("sentinel", id=SENTINEL))
                    got = [read_message(s) for _ in expected]
                    # Anything answered that should not have been arrives before the sentinel's reply.
                    after = read_message(s)
                by_id = lambda replies: sorted(replies, key=lambda m: m[1])
                check(by_id(got) == by_id(expected) and after == [1, SENTINEL, [[6, "sentinel"]]],
                      name, f"got {repr(got)[:300]} then {repr(after)[:200]}")
            except (OSError, ValueError) as e:
                check(False, name, repr(e))

        cases = malformed_cases()
        for name, data, how in cases:
            with connect(path) as s:
                if how == "fd":
                    with open(os.devnull) as passed:
                        send_quietly(s, data, [passed.fileno()])
                else:
                    send_quietly(s, data)
                if how == "shut":
                    s.shutdown(socket.SHUT_WR)
                received = drain(s)
            check(received == (b"", True), name, f"sent {data[:48].hex()}{'...' if len(data) > 48 else ''}, "
                  f"connection {outcome(received)} {received[0][:64].hex()}")
            served(name)

        stranger = os.path.join(folder, "stranger-python")
        shutil.copy(me, stranger)
        with open(stranger, "ab") as f:
            f.write(b"\0")
        script = os.path.realpath(__file__)
        refused = [
            ("an unregistered executable", [stranger, script, "--as-stranger", path], "closed"),
            ("bytes written by the caller's child", [me, script, "--from-child", path], "closed"),
            ("a registered caller that speaks before the greeting", [me, script, "--before-greeting", path], "closed"),
            ("a caller that executes an unregistered program",
             [me, script, "--exec-into", stranger, path], "answered\nclosed"),
        ]
        for name, argv, expected in refused:
            early = "--before-greeting" in argv
            if early:
                # The service is held still while the caller connects and speaks, so
                # its bytes surely wait there before any greeting could be sent.
                service.send_signal(signal.SIGSTOP)
            caller = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if early:
                time.sleep(0.3)
                service.send_signal(signal.SIGCONT)
            out, err = caller.communicate(timeout=4 * PATIENCE)
            check(out.strip() == expected and caller.returncode == 0, name,
                  f"printed {out.strip()!r}, exit {caller.returncode}, stderr {err.strip()[-300:]!r}")
            served(name)

        last = ask(steady, echo("last", id=2))
        check(last == [1, 2, [[6, "last"]]], "steady connection: last echo, after every case", repr(last))
        steady.close()

        service.send_signal(signal.SIGTERM)
        status = service.wait(timeout=PATIENCE)
        check(status == 0, "service stops on SIGTERM", f"exit status {status}")
        count = len(registered_cases()) + len(cases) + len(refused)
        print(f"{count} cases, {len(failures)} checks failed")
    except (OSError, ValueError, subprocess.SubprocessError) as e:
        # Typically the service has gone: the failures printed before say after what.
        check(False, "run cut short", f"{e!r}, service {'ended' if service and service.poll() is not None else 'alive'}")
    finally:
        if service and service.poll() is None:
            service.kill()
            service.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1].startswith("--"):
        sys.exit(stranger_mode(sys.argv[1:]))
    if len(sys.argv) != 2:
        sys.exit("usage: foreign_client.py PEER")
    sys.exit(main(sys.argv[1]))
