#!/usr/bin/python3
"""Compares a lossy image with the exact one: same size and mode, and the
mean absolute difference of the samples at most LIMIT.
  image_close.py EXACT LOSSY LIMIT [--either-way-up]
exit 0 when within, 1 with the figures; --either-way-up also takes the lossy
image upside down (SANE 1.2.1's escl backend turns glass pages so)."""
import sys

from PIL import Image, ImageChops, ImageStat

exact, lossy = Image.open(sys.argv[1]), Image.open(sys.argv[2])
if exact.mode == '1' and lossy.mode == '1':  # line art: compared as grey
    exact, lossy = exact.convert('L'), lossy.convert('L')
limit = float(sys.argv[3])
if exact.size != lossy.size or exact.mode != lossy.mode:
    print(f'{sys.argv[1]}: {exact.size} {exact.mode}, {sys.argv[2]}: {lossy.size} {lossy.mode}')
    sys.exit(1)


def difference(image):
    return sum(ImageStat.Stat(ImageChops.difference(exact, image)).mean) / len(exact.getbands())


mean, turned = difference(lossy), ''
if '--either-way-up' in sys.argv[4:]:
    upside_down = difference(lossy.transpose(Image.Transpose.FLIP_TOP_BOTTOM))
    if upside_down < mean:
        mean, turned = upside_down, ', upside down'
print(f'{lossy.size[0]} x {lossy.size[1]} {lossy.mode}{turned}: mean difference {mean:.2f} (limit {limit})')
sys.exit(0 if mean <= limit else 1)
