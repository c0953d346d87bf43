"""Traffic for the namespace lab, run inside a client or server namespace.

  lab_traffic.py recv PORT SECONDS [6]      UDP receiver (6: IPv6): prints a
                                            JSON line {"bytes": IP bytes, "t":
                                            [(time, IP bytes so far) ...]}
  lab_traffic.py send SRC DST PORT BITS SIZE SECONDS
                                            UDP sender: datagrams of SIZE IP
                                            bytes at BITS per second from SRC;
                                            prints {"sent": IP bytes}

  lab_traffic.py serve PORT BITS SIZE SECONDS
                                            UDP server behind which a client
                                            asks: waits for one datagram,
                                            then sends to where it came from
                                            (through NAT, the router) as
                                            send does; prints {"sent": ...,
                                            "peer": the address it saw}
  lab_traffic.py fetch SRC DST PORT SECONDS UDP client: asks DST:PORT with
                                            one datagram of 100 IP bytes from
                                            SRC, then receives as recv does;
                                            prints recv's line with "asked"

IP bytes are the datagram's payload plus 28 (IP and UDP headers), for IPv6
48. send takes an IPv6 SRC and DST too.
"""
import json
import socket
import sys
import time

HDR = 28
HDR6 = 48


def recv(port, seconds, six=False):
    s = socket.socket(socket.AF_INET6 if six else socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("::" if six else "0.0.0.0", port))
    receive(s, seconds, hdr=HDR6 if six else HDR)


def receive(s, seconds, extra=None, hdr=HDR):
    s.settimeout(0.2)
    total, marks = 0, []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        total += len(data) + hdr
        marks.append((time.monotonic(), total))
    # Keep the timeline small: one mark per 10 ms.
    thin, last = [], -1.0
    for t, b in marks:
        if t - last >= 0.01:
            thin.append((t, b))
            last = t
    if marks:
        thin.append(marks[-1])
    out = {"bytes": total, "t": thin}
    out.update(extra or {})
    print(json.dumps(out))


def serve(port, bits, size, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    _, peer = s.recvfrom(65536)
    pace(s, peer, bits, size, seconds, {"peer": peer[0]})


def fetch(src, dst, port, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind((src, 0))
    s.sendto(b"a" * (100 - HDR), (dst, port))
    receive(s, seconds, {"asked": 100})


def send(src, dst, port, bits, size, seconds):
    six = ":" in dst
    s = socket.socket(socket.AF_INET6 if six else socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    pace(s, (dst, port), bits, size, seconds, hdr=HDR6 if six else HDR)


def pace(s, to, bits, size, seconds, extra=None, hdr=HDR):
    payload = b"k" * (size - hdr)
    interval = size * 8.0 / bits
    sent = 0
    start = time.monotonic()
    n = 0
    while True:
        due = start + n * interval
        now = time.monotonic()
        if now - start >= seconds:
            break
        if due > now:
            time.sleep(min(due - now, 0.01))
            continue
        try:
            s.sendto(payload, to)
            sent += size
        except OSError:
            pass
        n += 1
    out = {"sent": sent}
    out.update(extra or {})
    print(json.dumps(out))


if __name__ == "__main__":
    if sys.argv[1] == "recv":
        recv(int(sys.argv[2]), float(sys.argv[3]), len(sys.argv) > 4 and sys.argv[4] == "6")
    elif sys.argv[1] == "serve":
        serve(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    elif sys.argv[1] == "fetch":
        fetch(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    else:
        send(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]),
             float(sys.argv[7]))
