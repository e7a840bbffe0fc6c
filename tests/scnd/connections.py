#!/usr/bin/python3
"""Connections that hold a server without finishing a request.
  connections.py idle PORT COUNT SECONDS   COUNT connections opened, kept idle
  connections.py trickle PORT SECONDS      a request sent a byte a second
Each prints what it did and exits 0 when the server took every connection."""
import socket
import sys
import time

mode, port = sys.argv[1], int(sys.argv[2])
if mode == 'idle':
    count, seconds = int(sys.argv[3]), float(sys.argv[4])
    held = [socket.create_connection(('127.0.0.1', port)) for _ in range(count)]
    print(f'{len(held)} idle connections open', flush=True)
    time.sleep(seconds)
    for s in held:
        s.close()
else:
    seconds = int(sys.argv[3])
    s = socket.create_connection(('127.0.0.1', port))
    request = b'GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: x\r\nX-Slow: ' + b'a' * 100
    sent = 0
    try:
        for byte in request[:seconds]:
            s.send(bytes([byte]))
            sent += 1
            time.sleep(1)
    except OSError:
        pass
    print(f'{sent} bytes sent a second apart', flush=True)
    s.close()
