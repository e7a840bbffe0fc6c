#!/usr/bin/python3
"""scnd's page in a real browser: Debian's chromium, headless, driven through
chromedriver by selenium, against scnd on the example benches on 127.0.0.1 of
the network namespace run.sh made. Images the page downloads are held against
scn scan's of the same window; screenshots of every step stay in ARTIFACTS.
  page.py BUILD SOURCE ARTIFACTS CHECK
  CHECK: list, flatbed, area, feeder, jam, cancel, narrow, cost"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from PIL import Image, ImageChops, ImageStat
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

BUILD, SOURCE, ARTIFACTS, CHECK = sys.argv[1:5]
PORT = 18090
ORIGIN = f'http://127.0.0.1:{PORT}'
SCN = os.path.join(BUILD, 'tools', 'scn')
SCND = os.environ.get('SCND', os.path.join(BUILD, 'scnd', 'scnd'))
BENCH = os.path.join(SOURCE, 'examples', 'bench.json')
FAULTS = os.path.join(SOURCE, 'examples', 'bench-faults.json')
SCRATCH = tempfile.mkdtemp(prefix='scnd-page-')
DOWNLOADS = os.path.join(SCRATCH, 'downloads')
NAME = re.compile(r'^scan-\d{4}-\d\d-\d\d-\d{6}(-\d+)?\.(png|jpg|pdf)$')


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def wait(condition, what, timeout=30, pause=0.05):
    """condition() until it gives something true; that is returned."""
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f'waited {timeout} s for {what}')
        time.sleep(pause)


# ---- scnd and scn ----

class Server:
    def __init__(self, bench):
        self.log = open(os.path.join(ARTIFACTS, 'scnd.log'), 'a')
        self.process = subprocess.Popen(
            [SCND, '--listen', f'127.0.0.1:{PORT}', '--scanner-ports', '0', '--no-announce',
             '--bench', bench, '--job-timeout', '20'],
            stdout=self.log, stderr=subprocess.STDOUT)
        wait(self.answers, 'scnd to answer', timeout=20)

    def answers(self):
        try:
            return self.scanners()
        except OSError:
            expect(self.process.poll() is None, 'scnd ended: see scnd.log')
            return None

    def scanners(self):
        with urllib.request.urlopen(ORIGIN + '/api/scanners', timeout=5) as reply:
            return json.load(reply)['scanners']

    def scanner(self, library, device):
        """The list's record of the bench device DEVICE (SCANNER0, Usbscan4)."""
        for s in self.scanners():
            if s['library'] == library and s['device'].endswith(device):
                return s
        raise Failure(f'scnd lists no {library} {device}')

    def state(self, id):
        return next(s for s in self.scanners() if s['id'] == id)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def scn_scan(library, device, bench, args, output):
    """scn scan's image of the same window, and the seconds it took."""
    command = [SCN, '-q', '--bench', bench, os.path.join(BUILD, f'lib{library}.so'), 'scan',
               '--device', device, *args, '--no-progress']
    command += ['--batch', output] if '%d' in output else ['-o', output]
    start = time.monotonic()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def area_args(region):
    """scn's --area of an eSCL region in 1/300 inch: inches exact to 1/1200."""
    return ['--area', ','.join(f'{region[k] / 300:.6f}in' for k in ('x', 'y', 'w', 'h'))]


def same_pixels(a, b, what):
    ia, ib = Image.open(a), Image.open(b)
    expect(ia.size == ib.size and ia.mode == ib.mode,
           f'{what}: {ia.size} {ia.mode} where scn scan gives {ib.size} {ib.mode}')
    expect(ia.tobytes() == ib.tobytes(), f'{what}: the pixels differ from scn scan\'s')
    print(f'{what}: {ia.size[0]} x {ia.size[1]} {ia.mode}, the pixels of scn scan')


# ---- The browser ----

class Browser:
    def __init__(self, width=1280, height=900, name='page'):
        options = webdriver.ChromeOptions()
        for argument in ('--headless=new', '--no-sandbox', '--disable-gpu',
                         '--disable-dev-shm-usage', f'--window-size={width},{height}',
                         '--no-first-run', '--no-default-browser-check', '--disable-extensions',
                         '--disable-background-networking', '--disable-component-update'):
            options.add_argument(argument)
        options.set_capability('goog:loggingPrefs', {'performance': 'ALL', 'browser': 'ALL'})
        self.d = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)
        if width < 500:
            # A phone: its width and the viewport meta tag honoured (a desktop
            # window is no narrower than 500 px).
            self.d.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
                'width': width, 'height': height, 'deviceScaleFactor': 2, 'mobile': True})
        self.name = name
        self.shots = 0
        os.makedirs(DOWNLOADS, exist_ok=True)
        self.events = []

    def open(self):
        self.d.get(ORIGIN + '/')
        wait(lambda: self.d.find_elements(By.CSS_SELECTOR, '.scanner-card'), 'the scanner list')

    def quit(self):
        try:
            for entry in self.d.get_log('browser'):
                if entry['level'] == 'SEVERE':
                    print(f'{self.name} console: {entry["message"]}')
        except WebDriverException:
            pass
        self.d.quit()

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def by_id(self, id):
        return self.d.find_element(By.ID, id)

    def shot(self, step):
        """A screenshot of the whole page (beyond the window) into ARTIFACTS."""
        self.shots += 1
        size = self.d.execute_cdp_cmd('Page.getLayoutMetrics', {})['cssContentSize']
        data = self.d.execute_cdp_cmd('Page.captureScreenshot', {
            'format': 'png', 'captureBeyondViewport': True,
            'clip': {'x': 0, 'y': 0, 'width': size['width'], 'height': size['height'], 'scale': 1}})
        path = os.path.join(ARTIFACTS, f'{CHECK}-{self.name}-{self.shots:02d}-{step}.png')
        with open(path, 'wb') as out:
            out.write(base64.b64decode(data['data']))

    def network(self):
        """DevTools network events since the last call."""
        for entry in self.d.get_log('performance'):
            message = json.loads(entry['message'])['message']
            if message['method'].startswith('Network.'):
                self.events.append(message)
        return self.events

    def posted_settings(self):
        """The region of the last ScanJobs the page POSTed, in 1/300 inch."""
        bodies = [e['params']['request'].get('postData', '') for e in self.network()
                  if e['method'] == 'Network.requestWillBeSent'
                  and e['params']['request']['method'] == 'POST'
                  and e['params']['request']['url'].endswith('/ScanJobs')]
        expect(bodies, 'the page POSTed no ScanJobs')
        body = bodies[-1]
        field = lambda name: int(re.search(rf'<pwg:{name}>(\d+)</pwg:{name}>', body).group(1))
        return {'x': field('XOffset'), 'y': field('YOffset'), 'w': field('Width'),
                'h': field('Height')}

    def choose_scanner(self, scanner):
        card = self.d.find_element(By.CSS_SELECTOR, f'li[data-id="{scanner["id"]}"] .scanner-card')
        card.click()
        wait(lambda: self.by_id('scan').is_enabled() and
             Select(self.by_id('source')).options, f'the settings of {scanner["name"]}')

    def settings(self, source=None, mode=None, resolution=None, format=None, paper=None,
                 area_mm=None):
        for id, value in (('source', source), ('mode', mode), ('resolution', resolution),
                          ('format', format), ('paper', paper)):
            if value is not None:
                Select(self.by_id(id)).select_by_value(str(value))
        if area_mm is not None:
            for id, value in zip(('area-left', 'area-top', 'area-width', 'area-height'), area_mm):
                field = self.by_id(id)
                field.send_keys(Keys.CONTROL, 'a')
                field.send_keys(str(value), Keys.TAB)

    def idle(self):
        """The page's scan has ended: Scan back, Cancel off, a message said."""
        return (not self.by_id('cancel').is_enabled() and self.by_id('scan').is_enabled()
                and not self.by_id('message').text.startswith('Scanning'))

    def scan(self, timeout=120):
        self.by_id('scan').click()
        wait(lambda: self.by_id('cancel').is_enabled() or self.idle(), 'the scan to start')
        wait(self.idle, 'the scan to end', timeout=timeout)
        return self.by_id('message').text

    def pages(self):
        return self.js('return [...document.querySelectorAll("#pages figure")]'
                       '.map(f => [Number(f.dataset.width), Number(f.dataset.height)])')

    def shown_pixels(self):
        """The pixels of the page shown (its canvas) as RGB bytes, read back
        through a canvas of the page's own size."""
        data = self.js('''const shown = document.querySelector("#pages canvas");
            const c = document.createElement("canvas");
            c.width = shown.width; c.height = shown.height;
            const g = c.getContext("2d"); g.drawImage(shown, 0, 0);
            const rgba = g.getImageData(0, 0, c.width, c.height).data;
            const rgb = new Uint8Array(c.width * c.height * 3);
            for (let i = 0, o = 0; i < rgba.length; i += 4) { rgb[o++] = rgba[i]; rgb[o++] = rgba[i + 1]; rgb[o++] = rgba[i + 2]; }
            let text = ""; for (let i = 0; i < rgb.length; i += 32768) text += String.fromCharCode(...rgb.subarray(i, i + 32768));
            return [c.width, c.height, btoa(text)];''')
        return Image.frombytes('RGB', (data[0], data[1]), base64.b64decode(data[2]))

    def download(self, press=None):
        """Clicks the download link (or press() does it); the file it saves,
        each into a folder of its own (two scans of one second have one name)."""
        self.downloads = getattr(self, 'downloads', 0) + 1
        folder = os.path.join(DOWNLOADS, f'{self.name}-{self.downloads}')
        os.makedirs(folder)
        self.d.execute_cdp_cmd('Browser.setDownloadBehavior',
                               {'behavior': 'allow', 'downloadPath': folder})
        (press or self.by_id('download').click)()
        try:
            name = wait(lambda: next((n for n in os.listdir(folder)
                                      if not n.endswith('.crdownload')), None), 'the download')
        except Failure as failure:
            raise Failure(f'{failure}: {self.by_id("download").get_attribute("outerHTML")}')
        expect(NAME.match(name), f'the download is named {name}')
        path = os.path.join(folder, name)
        wait(lambda: os.path.getsize(path) > 0, 'the download\'s bytes')
        return path


# ---- The checks ----

def check_list(server):
    """Every bench scanner listed with its library, kinds and state; the first
    load's size and time."""
    b = Browser()
    try:
        b.d.get(ORIGIN + '/')
        wait(lambda: len(b.d.find_elements(By.CSS_SELECTOR, '.scanner-card')) == 12,
             'twelve scanners listed')
        drawn = b.js('return performance.getEntriesByName("scanners-drawn")[0].startTime')
        time.sleep(0.3)
        loaded = sum(e['params']['encodedDataLength'] for e in b.network()
                     if e['method'] == 'Network.loadingFinished')
        print(f'first load: {loaded} bytes over the wire (page, script, style, the list); '
              f'the list drawn {drawn:.0f} ms after navigation began')
        expect(loaded < 200 * 1024, f'the first load is {loaded} bytes')
        expect(drawn < 1000, f'the list is drawn {drawn:.0f} ms after navigation began')
        with open(BENCH) as bench:
            devices = json.load(bench)['devices']
        feeders = sum(1 for d in devices if 'feeder' in d['scanner'])
        libraries = {'scsi': 'SP_SCSI', 'qzusb': 'SP_QZUSB', 'sti': 'SP_USB'}
        cards = b.js('''return [...document.querySelectorAll(".scanner-card")].map(c => ({
            id: c.parentNode.dataset.id, name: c.querySelector(".name").textContent,
            detail: c.querySelector(".detail").textContent, state: c.querySelector(".state").textContent,
            kinds: [...c.querySelectorAll(".kinds span")].map(k => k.textContent)}))''')
        listed = {s['id']: s for s in server.scanners()}
        for card in cards:
            s = listed[card['id']]
            kinds = ['Flatbed'] + (['Feeder'] if s['feeder'] else []) + (['Duplex'] if s['duplex'] else [])
            expect(card['name'] == s['name'] and s['library'] in card['detail'] and
                   card['kinds'] == kinds and card['state'] == 'Idle', f'the card {card} for {s}')
        duplex = [c for c in cards if c['kinds'] == ['Flatbed', 'Feeder', 'Duplex']]
        expect(len(duplex) == feeders, f'{len(duplex)} duplex feeders listed of {feeders}')
        for kind, library in libraries.items():
            count = sum(d['kind'] == kind for d in devices)
            expect(sum(c['detail'].startswith(library + ' ') for c in cards) == count,
                   f'{count} scanners of {library}')
        print(f'{len(cards)} scanners listed, {len(duplex)} with a duplex feeder')
        b.shot('list')
    finally:
        b.quit()


def check_flatbed(server):
    """Colour and grey scans of a window: the downloaded PNG is scn scan's."""
    flatbed = server.scanner('SP_SCSI', 'SCANNER0')
    b = Browser()
    try:
        b.open()
        b.choose_scanner(flatbed)
        b.shot('chosen')
        for mode, scn_mode in (('RGB24', 'colour'), ('Grayscale8', 'grey')):
            b.settings(source='Platen', mode=mode, resolution=100, format='image/png',
                       area_mm=(10, 20, 100.5, 60))
            message = b.scan()
            expect(message == 'Scanned.', f'the page says "{message}"')
            region = b.posted_settings()
            b.shot(f'scanned-{scn_mode}')
            downloaded = b.download()
            expect(downloaded.endswith('.png'), f'{downloaded} for a PNG scan')
            reference = os.path.join(SCRATCH, f'scn-{scn_mode}.png')
            scn_scan('SP_SCSI', 'SCANNER0', BENCH, ['-m', scn_mode, '-r', '100', *area_args(region)],
                     reference)
            same_pixels(downloaded, reference, f'{mode} at 100 dpi, {region}')
            expect(b.pages() == [list(Image.open(reference).size)], f'the page shows {b.pages()}')
            shown = os.path.join(SCRATCH, f'shown-{scn_mode}.png')
            b.shown_pixels().save(shown)
            rgb = os.path.join(SCRATCH, f'scn-{scn_mode}-rgb.png')
            Image.open(reference).convert('RGB').save(rgb)
            same_pixels(shown, rgb, f'{mode} as the page shows it')
        # Back later: the last scan's settings, kept in the browser.
        b.d.refresh()
        wait(lambda: b.d.find_elements(By.CSS_SELECTOR, '.scanner-card'), 'the scanner list again')
        wait(lambda: b.by_id('scan').is_enabled(), 'the settings again')
        kept = b.js('return ["source", "mode", "resolution", "format", "paper", "area-left", "area-top",'
                    ' "area-width", "area-height"].map(id => document.getElementById(id).value)')
        expect(kept == ['Platen', 'Grayscale8', '100', 'image/png', 'custom', '10', '20', '100.5', '60'],
               f'the settings after a reload: {kept}')
    finally:
        b.quit()


def check_area(server):
    """A preview, an area dragged on it: the scan is of that area."""
    flatbed = server.scanner('SP_USB', 'Usbscan0')
    b = Browser()
    try:
        b.open()
        b.choose_scanner(flatbed)
        b.by_id('preview-button').click()
        wait(lambda: b.by_id('preview-caption').text.startswith('Preview at'), 'the preview')
        b.shot('preview')
        canvas = b.by_id('preview')
        b.js('arguments[0].scrollIntoView({block: "center"})', canvas)
        box = b.js('const r = arguments[0].getBoundingClientRect();'
                   'return [r.left, r.top, r.width, r.height]', canvas)
        # From a quarter across and a fifth down to 60% across and half down.
        frame = ((0.25, 0.2), (0.6, 0.5))
        points = [(box[0] + fx * box[2], box[1] + fy * box[3]) for fx, fy in frame]
        actions = ActionBuilder(b.d)
        actions.pointer_action.move_to_location(*map(round, points[0]))
        actions.pointer_action.pointer_down()
        actions.pointer_action.move_to_location(round((points[0][0] + points[1][0]) / 2),
                                                round((points[0][1] + points[1][1]) / 2))
        actions.pointer_action.move_to_location(*map(round, points[1]))
        actions.pointer_action.pointer_up()
        actions.perform()
        after = b.js('const r = arguments[0].getBoundingClientRect();'
                     'return [r.left, r.top, r.width, r.height]', canvas)
        expect(after == box, f'the glass moved while dragged on: {box}, then {after}' + str(b.js('return [document.documentElement.clientWidth, window.innerWidth, scrollX, scrollY, document.documentElement.scrollWidth, document.querySelector("main").getBoundingClientRect().left, document.querySelector(".workspace").getBoundingClientRect().left, document.querySelector(".settings").getBoundingClientRect().width]')))
        expect(Select(b.by_id('paper')).first_selected_option.get_attribute('value') == 'custom',
               'the dragged area is a custom one')
        b.shot('dragged')
        b.settings(mode='RGB24', resolution=150, format='image/png')
        message = b.scan()
        expect(message == 'Scanned.', f'the page says "{message}"')
        b.shot('scanned')
        region = b.posted_settings()
        bed = (2550, 3510)  # 8.5 x 11.7 inch
        wanted = {'x': 0.25 * bed[0], 'y': 0.2 * bed[1], 'w': 0.35 * bed[0], 'h': 0.3 * bed[1]}
        for key, value in wanted.items():
            expect(abs(region[key] - value) <= 0.01 * bed[0], f'the area sent is {region}, '
                   f'dragged {wanted}')
        reference = os.path.join(SCRATCH, 'scn-area.png')
        scn_scan('SP_USB', 'Usbscan0', BENCH, ['-m', 'colour', '-r', '150', *area_args(region)],
                 reference)
        same_pixels(b.download(), reference, f'the area dragged, {region}')
    finally:
        b.quit()


def label_band(image):
    """The band of a feeder page that holds its sheet and side (SHEET 2 BACK)."""
    w, h = image.size
    return image.convert('L').crop((0, int(h * 4.9 / 11.7), w, int(h * 6.6 / 11.7)))


def check_feeder(server):
    """A duplex batch to one PDF: every page, fronts and backs in order."""
    feeder = server.scanner('SP_SCSI', 'SCANNER4')
    b = Browser()
    try:
        b.open()
        b.choose_scanner(feeder)
        b.settings(source='Duplex', mode='RGB24', resolution=100, format='application/pdf',
                   paper='bed')
        b.shot('settings')
        # Each page as it is added to the result: was the batch still going?
        b.js('''window.pagesSeen = [];
            new MutationObserver(() => pagesSeen.push([document.querySelectorAll("#pages li").length,
                !document.getElementById("cancel").disabled])).observe(
                document.getElementById("pages"), {childList: true});''')
        b.by_id('scan').click()
        wait(lambda: b.by_id('cancel').is_enabled() or b.idle(), 'the batch to start')
        wait(b.idle, 'the batch to end', timeout=120)
        seen = b.js('return pagesSeen.filter(([n]) => n > 0)')
        expect(seen[:5] == [[n, True] for n in range(1, 6)],
               f'pages shown as scanned (count, batch going on): {seen}')
        message = b.by_id('message').text
        expect(message == 'Scanned 6 pages.', f'the page says "{message}"')
        b.shot('batch')
        pdf = b.download()
        # The three sheets went through: the feeder is empty now, and says so.
        message = b.scan()
        expect(message == 'The feeder is empty: put the sheets in and scan again.',
               f'the page says "{message}" to a scan from the empty feeder')
        expect(not b.pages(), f'pages shown of the empty feeder: {b.pages()}')
        b.shot('empty')
        expect(pdf.endswith('.pdf'), f'{pdf} for a PDF')
        subprocess.run(['qpdf', '--check', pdf], check=True, stdout=subprocess.DEVNULL)
        info = subprocess.run(['pdfinfo', pdf], check=True, capture_output=True, text=True).stdout
        expect(re.search(r'^Pages:\s+6$', info, re.M), f'pdfinfo says {info}')
        expect(re.search(r'^Page size:\s+612 x 842.4 pts', info, re.M), f'pdfinfo says {info}')
        listed = subprocess.run(['pdfimages', '-list', pdf], check=True, capture_output=True,
                                text=True).stdout.splitlines()[2:]
        rows = [line.split() for line in listed]
        expect(len(rows) == 6 and all(r[3:6] == ['850', '1170', 'rgb'] and r[8] in ('jpeg', 'image')
                                      for r in rows), f'pdfimages -list: {listed}')
        subprocess.run(['pdfimages', '-all', pdf, os.path.join(SCRATCH, 'pdf')], check=True)
        scn_scan('SP_SCSI', 'SCANNER4', BENCH, ['--source', 'duplex', '-m', 'colour', '-r', '100'],
                 os.path.join(SCRATCH, 'scn-%d.png'))
        scn_pages = [os.path.join(SCRATCH, f'scn-{n}.png') for n in range(1, 7)]
        bands = [label_band(Image.open(p)) for p in scn_pages]
        for n in range(6):
            if rows[n][8] == 'image':
                # Deflated samples: the pixels of scn's page, exactly.
                same_pixels(os.path.join(SCRATCH, f'pdf-{n:03d}.png'), scn_pages[n],
                            f'PDF page {n + 1}')
                continue
            # JPEG: nearer scn's page of the same side than any other.
            page = label_band(Image.open(os.path.join(SCRATCH, f'pdf-{n:03d}.jpg')))
            distances = [ImageStat.Stat(ImageChops.difference(page, s)).mean[0] for s in bands]
            nearest = distances.index(min(distances))
            expect(nearest == n and distances[n] < 3,
                   f'PDF page {n + 1} is nearest scn\'s page {nearest + 1}: {distances}')
        print(f'a duplex batch of 3 sheets: one PDF of 6 pages (qpdf --check), 850 x 1170 '
              f'({rows[0][8]}) each, fronts and backs in the order of scn scan --batch')
    finally:
        b.quit()


def check_jam(server):
    """A jam and a double feed on the second sheet: each said plainly, the pages
    before kept; the jam's in black and white, its PDF's 1-bit page equal to
    scn scan's."""
    cases = [  # device, source, mode, what the page says, pages before
        ('SCANNER2', 'SP_SCSI', 'Feeder', 'BlackAndWhite1', 'Paper jam in the feeder: ', 1),
        ('Usbscan2', 'SP_USB', 'Duplex', 'Grayscale8', 'Two sheets went through the feeder at once: ', 2)]
    b = Browser()
    try:
        b.open()
        for device, library, source, mode, said, before in cases:
            b.choose_scanner(server.scanner(library, device))
            b.settings(source=source, mode=mode, resolution=75, format='application/pdf', paper='A5')
            message = b.scan()
            b.shot(device)
            kept = 'The page scanned before is kept below.' if before == 1 else \
                f'The {before} pages scanned before are kept below.'
            expect(message.startswith(said) and message.endswith(kept),
                   f'{device}: the page says "{message}"')
            expect(len(b.pages()) == before, f'{device}: pages shown: {b.pages()}')
            region = b.posted_settings()
            pdf = b.download()
            subprocess.run(['qpdf', '--check', pdf], check=True, stdout=subprocess.DEVNULL)
            info = subprocess.run(['pdfinfo', pdf], check=True, capture_output=True, text=True).stdout
            expect(re.search(rf'^Pages:\s+{before}$', info, re.M), f'{device}: pdfinfo says {info}')
            print(f'{device}: "{message}", and a PDF of the {before} page(s) before')
            if device != 'SCANNER2':
                continue
            # The jam's page: scn's batch stops at the jam too (its own exit code).
            subprocess.run(['pdfimages', '-png', pdf, os.path.join(SCRATCH, 'jam')], check=True)
            command = [SCN, '-q', '--bench', FAULTS, os.path.join(BUILD, 'libSP_SCSI.so'), 'scan',
                       '--device', device, '--source', 'adf', '-m', 'lineart', '-r', '75',
                       *area_args(region), '--no-progress', '--batch',
                       os.path.join(SCRATCH, 'scn-jam-%d.png')]
            subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            same_pixels(os.path.join(SCRATCH, 'jam-000.png'), os.path.join(SCRATCH, 'scn-jam-1.png'),
                        'the page before the jam, in the PDF')
    finally:
        b.quit()


def check_cancel(server):
    """Two windows: the second sees the first's scan and is told the scanner is
    busy; cancel leaves the scanner idle and ready for the next scan."""
    flatbed = server.scanner('SP_QZUSB', 'QZUSB0')
    first = Browser(name='first')
    second = Browser(name='second')
    try:
        for b in (first, second):
            b.open()
            b.choose_scanner(flatbed)
        # A slow network (1 MB/s) holds the first window's scan under way: the
        # whole bed at 1200 dpi in 48-bit colour, an 860 MB image, 7.5 MB as PNG.
        first.d.execute_cdp_cmd('Network.enable', {})
        first.d.execute_cdp_cmd('Network.emulateNetworkConditions', {
            'offline': False, 'latency': 0, 'downloadThroughput': 1000000, 'uploadThroughput': -1})
        first.settings(source='Platen', mode='RGB48', resolution=1200, format='image/png', paper='bed')
        first.by_id('scan').click()
        wait(lambda: first.by_id('progress').get_attribute('value') not in (None, '0'),
             'the first window\'s progress', timeout=30)
        first.shot('scanning')
        busy = wait(lambda: second.by_id('scanner-state').text.startswith('Busy') and
                    second.by_id('scanner-state').text, 'the second window to see the scan')
        second.shot('sees-busy')
        message = second.scan()
        expect('busy' in message, f'the second window says "{message}" to its Scan')
        second.shot('told-busy')
        print(f'second window: "{busy}", and to its Scan: "{message}"')
        first.by_id('cancel').click()
        start = time.monotonic()
        wait(first.idle, 'the first window to end its scan')
        expect(first.by_id('message').text == 'Scan cancelled.', first.by_id('message').text)
        wait(lambda: server.state(flatbed['id'])['state'] == 'idle', 'the scanner idle', timeout=10)
        print(f'cancelled: the scanner idle {time.monotonic() - start:.2f} s after the click')
        wait(lambda: not second.by_id('scanner-state').text.startswith('Busy'),
             'the second window to see the scanner free')
        first.shot('cancelled')
        second.settings(source='Platen', mode='Grayscale8', resolution=75, format='image/png',
                        paper='A6')
        message = second.scan()
        expect(message == 'Scanned.', f'the scan after the cancel: "{message}"')
        second.shot('scanned-after')
    finally:
        first.quit()
        second.quit()


def tab_to(b, test, what, limit=80):
    """Tab (only the keyboard) until test(active element) holds."""
    for _ in range(limit):
        ActionChains(b.d).send_keys(Keys.TAB).perform()
        if b.js(f'const e = document.activeElement; return Boolean({test})'):
            return
    raise Failure(f'Tab never reached {what}')


def overflow(b):
    """What sticks out of a narrow window: the page's width, and each visible
    control that is cut by the window's edges."""
    return b.js('''const w = document.documentElement.clientWidth;
        const out = [...document.querySelectorAll("button, select, input, a, canvas, img, h1, h2, p, li")]
          .filter(e => e.getClientRects().length && !e.closest("[hidden]"))
          .map(e => [e.id || e.className || e.tagName, e.getBoundingClientRect()])
          .filter(([, r]) => r.left < -0.5 || r.right > w + 0.5).map(([n, r]) => `${n} ${r.left}..${r.right}`);
        return {page: document.documentElement.scrollWidth, window: w, out};''')


def check_narrow(server):
    """A phone's width (360 px), used with the keyboard alone: nothing
    overflows, a grey scan of an A6 area made and downloaded."""
    flatbed = server.scanner('SP_SCSI', 'SCANNER0')
    b = Browser(width=360, height=780)
    try:
        b.open()
        b.shot('list')
        tab_to(b, f'e.parentNode.dataset.id === "{flatbed["id"]}"', 'the flatbed\'s card')
        ActionChains(b.d).send_keys(Keys.ENTER).perform()
        wait(lambda: b.by_id('scan').is_enabled(), 'the settings')
        # The keyboard goes on from the chosen scanner's settings.
        tab_to(b, 'e.id === "source"', 'the source', limit=1)
        tab_to(b, 'e.id === "mode"', 'the mode', limit=1)
        ActionChains(b.d).send_keys('Grey').perform()
        tab_to(b, 'e.id === "resolution"', 'the resolution')
        ActionChains(b.d).send_keys('100').perform()
        tab_to(b, 'e.id === "format"', 'the format')
        ActionChains(b.d).send_keys('PNG').perform()
        tab_to(b, 'e.id === "paper"', 'the paper size')
        ActionChains(b.d).send_keys('A6').perform()
        tab_to(b, 'e.id === "area-left"', 'the area\'s left edge')
        ActionChains(b.d).key_down(Keys.CONTROL).send_keys('a').key_up(Keys.CONTROL).send_keys('20').perform()
        b.shot('settings')
        layout = overflow(b)
        expect(layout['page'] <= layout['window'] and not layout['out'], f'at 360 px: {layout}')
        tab_to(b, 'e.id === "scan"', 'Scan')
        ActionChains(b.d).send_keys(Keys.ENTER).perform()
        wait(lambda: b.by_id('cancel').is_enabled() or b.idle(), 'the scan to start')
        wait(b.idle, 'the scan to end')
        expect(b.by_id('message').text == 'Scanned.', b.by_id('message').text)
        region = b.posted_settings()
        expect(region == {'x': 236, 'y': 0, 'w': 1240, 'h': 1748}, f'the area sent: {region}')
        b.shot('scanned')
        layout = overflow(b)
        expect(layout['page'] <= layout['window'] and not layout['out'], f'at 360 px: {layout}')
        tab_to(b, 'e.id === "download"', 'the download')
        downloaded = b.download(lambda: ActionChains(b.d).send_keys(Keys.ENTER).perform())
        reference = os.path.join(SCRATCH, 'scn-narrow.png')
        scn_scan('SP_SCSI', 'SCANNER0', BENCH, ['-m', 'grey', '-r', '100', *area_args(region)], reference)
        same_pixels(downloaded, reference, 'at 360 px by the keyboard alone')
        print(f'at 360 px: the page {layout["page"]} px wide, no control cut off')
    finally:
        b.quit()


def escl_fetch(scanner, type):
    """A 300 dpi A4 colour page fetched from scnd as a plain eSCL client does
    (POST ScanJobs, GET NextDocument): the seconds it took."""
    body = f'''<?xml version="1.0" encoding="UTF-8"?>
<scan:ScanSettings xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
<pwg:Version>2.6</pwg:Version><pwg:ScanRegions><pwg:ScanRegion><pwg:Height>3508</pwg:Height>
<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits><pwg:Width>2480</pwg:Width>
<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset></pwg:ScanRegion></pwg:ScanRegions>
<pwg:InputSource>Platen</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode>
<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>
<pwg:DocumentFormat>{type}</pwg:DocumentFormat></scan:ScanSettings>'''
    # The job before (the page's) may still be ending a moment after its last
    # byte: a 503 then is waited out.
    for _ in range(100):
        start = time.monotonic()
        request = urllib.request.Request(ORIGIN + scanner['esclRoot'] + '/ScanJobs',
                                         body.encode(), {'Content-Type': 'text/xml'})
        try:
            with urllib.request.urlopen(request, timeout=30) as reply:
                job = urllib.parse.urljoin(ORIGIN, reply.headers['Location'])
            break
        except urllib.error.HTTPError as error:
            expect(error.code == 503, f'scnd answers {error.code} to ScanJobs')
            time.sleep(0.02)
    with urllib.request.urlopen(job + '/NextDocument', timeout=60) as reply:
        reply.read()
    return time.monotonic() - start


def check_cost(server):
    """A 300 dpi A4 colour page shown in the page, beside scn scan writing the
    same file and a plain eSCL client fetching it from scnd: PNG and JPEG, the
    median of three runs each."""
    flatbed = server.scanner('SP_SCSI', 'SCANNER0')
    a4 = ['-m', 'colour', '-r', '300', '--area', '0,0,210,297']
    median = lambda runs: sorted(runs)[len(runs) // 2]
    b = Browser()
    over_client = {}
    try:
        b.open()
        b.choose_scanner(flatbed)
        for type, extension in (('image/png', 'png'), ('image/jpeg', 'jpg')):
            output = os.path.join(SCRATCH, f'a4.{extension}')
            local = median([scn_scan('SP_SCSI', 'SCANNER0', BENCH, a4, output) for _ in range(3)])
            client = median([escl_fetch(flatbed, type) for _ in range(3)])
            b.settings(source='Platen', mode='RGB24', resolution=300, format=type, paper='A4')
            shown = []
            for _ in range(3):
                expect(b.scan() == 'Scanned.', b.by_id('message').text)
                shown.append(b.js('return performance.measure("scan", "scan-start", "scan-shown")'
                                  '.duration') / 1000)
            expect(b.pages() == [[2480, 3508]], f'the page shows {b.pages()}')
            page = median(shown)
            received = b.js('return performance.getEntriesByName("page-received").at(-1).startTime'
                            ' - performance.getEntriesByName("scan-start").at(-1).startTime') / 1000
            over_client[extension] = page - client
            print(f'300 dpi A4 colour {extension.upper()}: scn scan writes it in {local:.3f} s; '
                  f'an eSCL client fetches it from scnd in {client:.3f} s ({client / local:.2f}x); '
                  f'the page shows it {page:.3f} s after Scan ({page / local:.2f}x scn scan, '
                  f'{page / client:.2f}x the eSCL client; runs {", ".join(f"{s:.3f}" for s in shown)}; '
                  f'the last run\'s page whole in the browser at {received:.3f} s, then decoded and drawn)')
        b.shot('a4')
    finally:
        b.quit()
    # What the page adds to the fetch: the browser's decoding and drawing of
    # 8.7 million pixels, some 20 to 30 ms here; never a wait for a poll.
    for extension, more in over_client.items():
        expect(more <= 0.1, f'the page takes {more:.3f} s longer than the eSCL client for {extension}')


CHECKS = {'list': (BENCH, check_list), 'flatbed': (BENCH, check_flatbed),
          'area': (BENCH, check_area), 'feeder': (BENCH, check_feeder),
          'jam': (FAULTS, check_jam), 'cancel': (BENCH, check_cancel),
          'narrow': (BENCH, check_narrow), 'cost': (BENCH, check_cost)}


def main():
    os.makedirs(ARTIFACTS, exist_ok=True)
    for old in os.listdir(ARTIFACTS):
        if old.startswith(CHECK + '-'):
            os.remove(os.path.join(ARTIFACTS, old))
    bench, check = CHECKS[CHECK]
    server = Server(bench)
    try:
        check(server)
    except Failure as failure:
        print(f'FAILED: {failure}')
        return 1
    finally:
        server.stop()
        shutil.rmtree(SCRATCH, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
