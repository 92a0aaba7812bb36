#!/usr/bin/python3
"""The lab's machines: what each does on the plant segment, one role per command.

  serve PORT...        accept TCP on each port (502 answers Modbus/TCP reads)
  dns                  answer DNS A queries for the plant's names on UDP 53
  poll IP              an operator station reading holding registers every half second
  laptop DNS IP...     name lookups, then SSH attempts to each IP, every two seconds
  scan IP...           a port scan of each IP, every three seconds
  probe IP PORT        exit 0 when a TCP connection to IP:PORT opens within a second
"""
import socket
import struct
import sys
import threading
import time

PLANT_NAMES = {
    "plc.plant.local": "10.77.0.10",
    "operator.plant.local": "10.77.0.20",
    "historian.plant.local": "10.77.0.40",
}
SCAN_PORTS = [21, 22, 23, 80, 102, 443, 502, 2404, 3389, 5900, 20000, 44818, 47808]


def modbus_reply(request: bytes) -> bytes:
    """Answers a read of holding registers with rising values; anything else with an exception."""
    transaction, _protocol, _length, unit, function = struct.unpack(">HHHBB", request[:8])
    if function == 3 and len(request) >= 12:
        _start, count = struct.unpack(">HH", request[8:12])
        count = min(count, 16)
        values = b"".join(struct.pack(">H", (int(time.time()) + i) & 0xFFFF) for i in range(count))
        pdu = bytes([3, 2 * count]) + values
    else:
        pdu = bytes([function | 0x80, 1])
    return struct.pack(">HHHB", transaction, 0, len(pdu) + 1, unit) + pdu


def handle(connection: socket.socket, port: int) -> None:
    with connection:
        connection.settimeout(30)
        try:
            while port == 502:
                request = connection.recv(260)
                if len(request) < 8:
                    return
                connection.sendall(modbus_reply(request))
        except OSError:
            pass


def serve(ports):
    def accept_on(port):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("0.0.0.0", port))
        listener.listen(64)
        while True:
            connection, _ = listener.accept()
            threading.Thread(target=handle, args=(connection, port), daemon=True).start()

    for port in ports:
        threading.Thread(target=accept_on, args=(port,), daemon=True).start()
    threading.Event().wait()


def dns():
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("0.0.0.0", 53))
    while True:
        query, client = server.recvfrom(512)
        if len(query) < 17:
            continue
        labels, at = [], 12
        while at < len(query) and query[at] != 0:
            labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
            at += 1 + query[at]
        question = query[12:at + 5]
        address = PLANT_NAMES.get(".".join(labels).lower())
        flags = 0x8180 if address else 0x8183
        header = query[:2] + struct.pack(">HHHHH", flags, 1, 1 if address else 0, 0, 0)
        answer = b""
        if address:
            answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
        server.sendto(header + question + answer, client)


def lookup(server: str, name: str) -> None:
    query = struct.pack(">HHHHHH", int(time.time() * 1000) & 0xFFFF, 0x0100, 1, 0, 0, 0)
    query += b"".join(bytes([len(part)]) + part.encode() for part in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(1)
        client.sendto(query, (server, 53))
        try:
            client.recv(512)
        except OSError:
            pass


def connect(ip: str, port: int, timeout: float):
    try:
        return socket.create_connection((ip, port), timeout=timeout)
    except OSError:
        return None


def poll(ip):
    transaction = 0
    while True:
        connection = connect(ip, 502, 1)
        if connection is None:
            time.sleep(1)
            continue
        with connection:
            try:
                while True:
                    transaction = (transaction + 1) & 0xFFFF
                    connection.sendall(struct.pack(">HHHBBHH", transaction, 0, 6, 1, 3, 0, 8))
                    connection.recv(260)
                    time.sleep(0.5)
            except OSError:
                pass


def laptop(server, targets):
    while True:
        for name in list(PLANT_NAMES) + ["update.vendor.example"]:
            lookup(server, name)
        for ip in targets:
            attempt = connect(ip, 22, 0.5)
            if attempt:
                with attempt:
                    try:
                        attempt.sendall(b"SSH-2.0-OpenSSH_9.2p1\r\n")
                    except OSError:
                        pass
        time.sleep(2)


def scan(targets):
    while True:
        for ip in targets:
            for port in SCAN_PORTS:
                found = connect(ip, port, 0.2)
                if found:
                    found.close()
        time.sleep(3)


def probe(ip, port):
    found = connect(ip, int(port), 1)
    if found:
        found.close()
        return 0
    return 1


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    command, arguments = argv[1], argv[2:]
    if command == "serve":
        serve([int(port) for port in arguments])
    elif command == "dns":
        dns()
    elif command == "poll":
        poll(arguments[0])
    elif command == "laptop":
        laptop(arguments[0], arguments[1:])
    elif command == "scan":
        scan(arguments)
    elif command == "probe":
        return probe(*arguments)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
