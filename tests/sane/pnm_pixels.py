#!/usr/bin/python3
"""Compares the pixels of PNM images (P4, P5, P6): the headers may differ in
their comments, the size, depth and samples must not.
  pnm_pixels.py A.pnm B.pnm        exit 0 when equal, 1 with the first difference
  pnm_pixels.py --shape A.pnm      prints: type width height maxval"""
import sys


def read(path):
    data = open(path, 'rb').read()
    fields, i = [], 0
    wanted = 3 if data[:2] == b'P4' else 4
    while len(fields) < wanted:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b'#':
            while data[i:i + 1] not in (b'\n', b''):
                i += 1
            continue
        start = i
        while not data[i:i + 1].isspace():
            i += 1
        fields.append(data[start:i].decode())
    i += 1  # the one blank after the header
    magic, width, height = fields[0], int(fields[1]), int(fields[2])
    maxval = int(fields[3]) if wanted == 4 else 1
    return (magic, width, height, maxval), data[i:]


if sys.argv[1] == '--shape':
    print(*read(sys.argv[2])[0])
    sys.exit(0)
(shape_a, pixels_a), (shape_b, pixels_b) = read(sys.argv[1]), read(sys.argv[2])
if shape_a != shape_b:
    print(f'{sys.argv[1]}: {shape_a}, {sys.argv[2]}: {shape_b}')
    sys.exit(1)
if pixels_a != pixels_b:
    first = next((k for k in range(min(len(pixels_a), len(pixels_b)))
                  if pixels_a[k] != pixels_b[k]), min(len(pixels_a), len(pixels_b)))
    print(f'{shape_a}: {len(pixels_a)} and {len(pixels_b)} bytes, first difference at {first}')
    sys.exit(1)
