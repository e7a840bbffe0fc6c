#!/usr/bin/python3
"""python-sane (Debian's python3-sane) through the scn backend: lists the
bench's scanners, opens one of each library, sets options (the image controls
too), scans and checks the image against scn scan's of the same window.
  python_sane.py BUILD SOURCE   (SANE_CONFIG_DIR and LD_LIBRARY_PATH set by the caller)"""
import os
import subprocess
import sys
import tempfile

import sane

build, source = sys.argv[1], sys.argv[2]
bench = os.environ['SCN_BENCH']
sane.init()
devices = {name: (vendor, model, kind) for name, vendor, model, kind in sane.get_devices()}
assert devices['scn:SP_SCSI:SCANNER0'] == ('ACME', 'FlatScan 1200', 'flatbed scanner'), devices
assert devices['scn:SP_USB:Usbscan2'] == ('FILM', 'Scanner KFXC', 'flatbed scanner'), devices
assert len(devices) == 12, devices

for name in ('scn:SP_SCSI:SCANNER0', 'scn:SP_QZUSB:QZUSB0', 'scn:SP_USB:Usbscan2'):
    library, device = name.split(':')[1:]
    scanner = sane.open(name)
    assert scanner.inquiry_vendor == devices[name][0]
    scanner.source = 'Flatbed'  # the one source of a flatbed, set as frontends set it
    scanner.mode = 'Color'
    scanner.depth = 8
    scanner.resolution = 120
    scanner.brightness, scanner.contrast = 40, -20  # the window's 168 and 108
    scanner.tl_x, scanner.tl_y, scanner.br_x, scanner.br_y = 20.0, 30.0, 70.0, 60.0
    parameters = scanner.get_parameters()
    # (format, last frame, (pixels, lines), depth, bytes per line)
    assert parameters == ('color', 1, (236, 141), 8, 708), parameters
    image = scanner.scan()
    assert image.mode == 'RGB' and image.size == (236, 141), (image.mode, image.size)
    with tempfile.TemporaryDirectory() as scratch:
        expected = os.path.join(scratch, 'scn.pnm')
        subprocess.run([os.path.join(build, 'tools', 'scn'), '-q', '--bench', bench,
                        os.path.join(build, 'lib%s.so' % library), 'scan', '--device', device,
                        '-m', 'colour', '-r', '120', '--area', '20,30,50,30', '--brightness',
                        '168', '--contrast', '108', '--no-progress', '-o', expected],
                       check=True, capture_output=True)
        data = open(expected, 'rb').read()
        assert image.tobytes() == data[len(data) - 236 * 141 * 3:], name + ': pixels differ'
    # A value out of range is taken as the nearest the scanner has.
    scanner.resolution = 5000
    assert scanner.resolution == 1200, scanner.resolution
    scanner.brightness = -300
    assert scanner.brightness == -127, scanner.brightness
    try:
        scanner.mode = 'Sepia'
        raise AssertionError('mode Sepia was taken')
    except sane._sane.error:
        pass
    scanner.close()
    print('%s: %s %s, %dx%d colour, as scn scan gives it' % (name, *devices[name][:2], *image.size))
# A feeder: multi_scan gives every sheet and stops at the empty feeder
# (SANE_STATUS_NO_DOCS); the glass scanned after it gives the plain page, not
# a sheet's: the feeder keeps no source from the batch.
assert devices['scn:SP_USB:Usbscan4'][2] == 'sheetfed scanner', devices
scanner = sane.open('scn:SP_USB:Usbscan4')
scanner.mode, scanner.resolution = 'Gray', 50
scanner.source = 'ADF'
sheets = [image.tobytes() for image in scanner.multi_scan()]
assert len(sheets) == 3 and len(set(sheets)) == 3, len(sheets)
scanner.source = 'Flatbed'
glass = scanner.scan().tobytes()
with tempfile.TemporaryDirectory() as scratch:
    expected = os.path.join(scratch, 'scn.pnm')
    subprocess.run([os.path.join(build, 'tools', 'scn'), '-q', '--bench', bench,
                    os.path.join(build, 'libSP_USB.so'), 'scan', '--device', 'Usbscan4',
                    '-m', 'grey', '-r', '50', '--no-progress', '-o', expected],
                   check=True, capture_output=True)
    data = open(expected, 'rb').read()
    assert glass == data[len(data) - len(glass):], 'the glass after the feeder differs'
scanner.close()
print('scn:SP_USB:Usbscan4: 3 sheets from the feeder, then the glass as scn scan gives it')
sane.exit()
