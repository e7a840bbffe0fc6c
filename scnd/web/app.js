// scnd's page: every scanner of the server, its state kept current from the
// server's JSON list (/api/scanners), and scans made with eSCL's own requests
// (ScannerCapabilities, ScanJobs, NextDocument, DELETE), as any client makes
// them. A PDF is put together here from the pages as they arrive, so that a
// feeder batch shows and keeps every page scanned before a jam.
'use strict';

const ESCL = 'http://schemas.hp.com/imaging/escl/2011/05/03';
const PWG = 'http://www.pwg.org/schemas/2010/12/sm';
const UNITS = 300; // eSCL's lengths: 1/300 inch
const MM = 25.4;

const STATE_TEXT = {
  idle: 'Idle',
  scanning: 'Scanning',
  'warming-up': 'Warming up',
  jammed: 'Paper jammed',
  empty: 'Feeder empty',
  'cover-open': 'Cover open',
  'double-feed': 'Double feed',
  stopped: 'Stopped',
};
const MODE_TEXT = {
  RGB24: 'Colour',
  Grayscale8: 'Grey',
  BlackAndWhite1: 'Black and white',
  RGB48: 'Colour, 16 bits a sample',
  Grayscale16: 'Grey, 16 bits',
};
const MODE_ORDER = ['RGB24', 'Grayscale8', 'BlackAndWhite1', 'RGB48', 'Grayscale16'];
const FORMATS = [
  { type: 'application/pdf', text: 'PDF', extension: 'pdf' },
  { type: 'image/jpeg', text: 'JPEG', extension: 'jpg' },
  { type: 'image/png', text: 'PNG', extension: 'png' },
];
const SOURCE_TEXT = { Platen: 'Glass', Feeder: 'Feeder', Duplex: 'Feeder, both sides' };
// Paper sizes in mm; those larger than the source's area are left out.
const PAPERS = [
  { id: 'A4', text: 'A4', w: 210, h: 297 },
  { id: 'A5', text: 'A5', w: 148, h: 210 },
  { id: 'A6', text: 'A6', w: 105, h: 148 },
  { id: 'letter', text: 'Letter', w: 215.9, h: 279.4 },
  { id: 'legal', text: 'Legal', w: 215.9, h: 355.6 },
];
// What a stopped feeder means, from ScannerStatus's AdfState or the list's state.
const FEEDER_FAULTS = {
  ScannerAdfJam: 'jammed',
  ScannerAdfMultipickDetected: 'double-feed',
  ScannerAdfDoorOpen: 'cover-open',
  ScannerAdfHatchOpen: 'cover-open',
  ScannerAdfEmpty: 'empty',
};
const FAULT_TEXT = {
  jammed: 'Paper jam in the feeder: take the sheet out, then scan the rest.',
  'double-feed': 'Two sheets went through the feeder at once: take them out, then scan the rest.',
  'cover-open': 'The feeder\u2019s cover is open: close it, then scan the rest.',
  empty: 'The feeder is empty: put the sheets in and scan again.',
};

const $ = (id) => document.getElementById(id);
const ui = {
  connection: $('connection'),
  list: $('scanner-list'),
  noScanners: $('no-scanners'),
  panel: $('scanner'),
  name: $('scanner-name'),
  state: $('scanner-state'),
  form: $('settings'),
  source: $('source'),
  mode: $('mode'),
  resolution: $('resolution'),
  format: $('format'),
  paper: $('paper'),
  left: $('area-left'),
  top: $('area-top'),
  width: $('area-width'),
  height: $('area-height'),
  scan: $('scan'),
  cancel: $('cancel'),
  previewButton: $('preview-button'),
  progressBox: $('progress-box'),
  progress: $('progress'),
  progressText: $('progress-text'),
  message: $('message'),
  canvas: $('preview'),
  previewCaption: $('preview-caption'),
  result: $('result'),
  resultSummary: $('result-summary'),
  download: $('download'),
  pages: $('pages'),
};

const app = {
  scanners: [],
  selected: null, // the id of the scanner shown
  caps: null, // its capabilities, per source
  area: { x: 0, y: 0, w: 0, h: 0 }, // in 1/300 inch
  preview: null, // { bitmap, source } of the last preview
  job: null, // the scan this page runs
  result: null, // the pages of the last scan
  ownJob: null, // the id of the last job this page made
  firstDrawn: false,
};

// ---- The list of scanners, polled ----

function stateText(scanner) {
  let text = STATE_TEXT[scanner.state] || scanner.state;
  const job = scanner.job;
  if (scanner.state === 'scanning' && job && job.bytesTotal > 0)
    text += ' ' + Math.floor((100 * job.bytesRead) / job.bytesTotal) + '%';
  return text;
}

function kindsOf(scanner) {
  const kinds = [];
  if (scanner.flatbed) kinds.push('Flatbed');
  if (scanner.feeder) kinds.push('Feeder');
  if (scanner.duplex) kinds.push('Duplex');
  return kinds;
}

function renderList() {
  const seen = new Set();
  for (const scanner of app.scanners) {
    seen.add(scanner.id);
    let item = ui.list.querySelector(`li[data-id="${CSS.escape(scanner.id)}"]`);
    if (!item) {
      item = document.createElement('li');
      item.dataset.id = scanner.id;
      const card = document.createElement('button');
      card.type = 'button';
      card.className = 'scanner-card';
      card.innerHTML =
        '<span class="name"></span><span class="detail"></span><span class="kinds"></span><span class="state"></span>';
      card.addEventListener('click', () => selectScanner(scanner.id, true));
      item.append(card);
      ui.list.append(item);
    }
    const card = item.firstChild;
    card.setAttribute('aria-pressed', String(scanner.id === app.selected));
    card.querySelector('.name').textContent = scanner.name;
    card.querySelector('.detail').textContent = [scanner.library, scanner.device]
      .filter(Boolean)
      .join(' \u00b7 ');
    const kinds = card.querySelector('.kinds');
    const kindText = kindsOf(scanner).join(',');
    if (kinds.dataset.kinds !== kindText) {
      kinds.dataset.kinds = kindText;
      kinds.replaceChildren(
        ...kindsOf(scanner).map((k) => Object.assign(document.createElement('span'), { textContent: k })),
      );
    }
    const state = card.querySelector('.state');
    state.dataset.state = scanner.state;
    state.textContent = stateText(scanner);
  }
  for (const item of [...ui.list.children]) if (!seen.has(item.dataset.id)) item.remove();
  ui.noScanners.hidden = app.scanners.length !== 0;
  if (!app.firstDrawn) {
    app.firstDrawn = true;
    performance.mark('scanners-drawn');
  }
}

async function poll() {
  try {
    const reply = await fetch('/api/scanners', { cache: 'no-store' });
    if (!reply.ok) throw new Error('HTTP ' + reply.status);
    const body = await reply.json();
    app.scanners = Array.isArray(body.scanners) ? body.scanners : [];
    ui.connection.textContent = '';
    renderList();
    renderSelectedState();
    if (!app.selected) {
      const wanted = new URLSearchParams(location.hash.slice(1)).get('scanner');
      const scanner = app.scanners.find((s) => s.id === wanted) ||
        (app.scanners.length === 1 ? app.scanners[0] : null);
      if (scanner) selectScanner(scanner.id);
    }
  } catch (error) {
    ui.connection.textContent = 'The server does not answer; trying again\u2026';
  }
  const busy = app.job || app.scanners.some((s) => s.state === 'scanning');
  setTimeout(poll, busy ? 250 : 1000);
}

function selectedScanner() {
  return app.scanners.find((s) => s.id === app.selected) || null;
}

// The chosen scanner's state line; another client's scan is said plainly.
function renderSelectedState() {
  const scanner = selectedScanner();
  if (!scanner) return;
  const job = scanner.job;
  let text = stateText(scanner);
  // Not this page's own job, which the server may still be ending.
  const othersScan = !app.job && job && job.id !== app.ownJob && scanner.state !== 'idle' &&
    (job.state === 'Processing' || scanner.state === 'scanning' || scanner.state === 'warming-up');
  if (othersScan) {
    const page = job.pagesDone !== undefined ? `page ${job.pagesDone + 1}` : 'a page';
    const share = job.bytesTotal > 0 ? `, ${Math.floor((100 * job.bytesRead) / job.bytesTotal)}% read` : '';
    text = `Busy: someone else is scanning here (${page}${share}). You can scan when it is idle.`;
  }
  ui.state.textContent = text;
  ui.state.classList.toggle('busy', Boolean(othersScan));
  if (app.job && job) showProgress(job, scanner.state);
}

// ---- One scanner: its capabilities and the settings ----

function byName(element, name) {
  return [...element.getElementsByTagNameNS('*', name)];
}
function textOf(element, name) {
  const found = byName(element, name)[0];
  return found ? found.textContent.trim() : '';
}

function inputCaps(element) {
  const caps = {
    minWidth: Number(textOf(element, 'MinWidth')) || 1,
    maxWidth: Number(textOf(element, 'MaxWidth')),
    minHeight: Number(textOf(element, 'MinHeight')) || 1,
    maxHeight: Number(textOf(element, 'MaxHeight')),
    modes: new Set(byName(element, 'ColorMode').map((e) => e.textContent.trim())),
    formats: new Set(
      [...byName(element, 'DocumentFormatExt'), ...byName(element, 'DocumentFormat')].map((e) =>
        e.textContent.trim(),
      ),
    ),
    resolutions: new Set(),
  };
  for (const r of byName(element, 'DiscreteResolution')) {
    const x = Number(textOf(r, 'XResolution'));
    if (x > 0 && x === Number(textOf(r, 'YResolution'))) caps.resolutions.add(x);
  }
  for (const range of byName(element, 'XResolutionRange')) {
    const min = Number(textOf(range, 'Min'));
    const max = Number(textOf(range, 'Max'));
    for (const x of [50, 75, 100, 150, 200, 300, 600, 1200])
      if (x >= min && x <= max) caps.resolutions.add(x);
  }
  caps.resolutions = [...caps.resolutions].sort((a, b) => a - b);
  return caps;
}

function parseCapabilities(text) {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length) throw new Error('unreadable capabilities');
  const sources = {};
  const platen = byName(doc, 'PlatenInputCaps')[0];
  const simplex = byName(doc, 'AdfSimplexInputCaps')[0];
  const duplex = byName(doc, 'AdfDuplexInputCaps')[0];
  if (platen) sources.Platen = inputCaps(platen);
  if (simplex) sources.Feeder = inputCaps(simplex);
  if (duplex) sources.Duplex = inputCaps(duplex);
  else if (simplex && byName(doc, 'AdfOptions').some((o) => /Duplex/.test(o.textContent)))
    sources.Duplex = sources.Feeder;
  return sources;
}

function rootOf(scanner) {
  return (scanner.esclRoot || '/eSCL').replace(/\/+$/, '');
}

// The scanner chosen: its settings shown (brought into view when the user
// chose it, as on a phone they lie below the list).
async function selectScanner(id, chosen) {
  if (app.job) return;
  if (id === app.selected) {
    if (chosen) ui.panel.scrollIntoView({ block: 'start', behavior: 'smooth' });
    return;
  }
  app.selected = id;
  app.caps = null;
  app.preview = null;
  history.replaceState(null, '', '#scanner=' + encodeURIComponent(id));
  renderList();
  const scanner = selectedScanner();
  ui.panel.hidden = false;
  ui.name.textContent = scanner.name;
  if (chosen) {
    // The keyboard goes on from the settings, not through the other cards.
    ui.name.focus({ preventScroll: true });
    ui.panel.scrollIntoView({ block: 'start', behavior: 'smooth' });
  }
  renderSelectedState();
  say('');
  setControls(false);
  try {
    const reply = await fetch(rootOf(scanner) + '/ScannerCapabilities', { cache: 'no-store' });
    if (!reply.ok) throw new Error('HTTP ' + reply.status);
    const sources = parseCapabilities(await reply.text());
    if (app.selected !== id) return;
    if (!Object.keys(sources).length) throw new Error('no source');
    app.caps = sources;
  } catch (error) {
    if (app.selected === id) say(`This scanner\u2019s capabilities could not be read (${error.message}).`, 'fault');
    return;
  }
  const saved = savedSettings(id);
  fillOptions(ui.source, Object.keys(app.caps).map((s) => [s, SOURCE_TEXT[s] || s]), 'Platen');
  if (saved && app.caps[saved.source]) ui.source.value = saved.source;
  sourceChanged(true);
  if (saved) restoreSettings(saved);
  setControls(true);
}

// The settings of the last scan on each scanner, kept in this browser, so
// that the next visit starts from them. Each is taken only where the scanner
// still offers it; the area is held within the source's.
function savedSettings(id) {
  try {
    const saved = JSON.parse(localStorage.getItem('scnd-settings:' + id));
    return saved && typeof saved === 'object' ? saved : null;
  } catch (error) {
    return null; // no storage here, or nothing readable in it
  }
}

function saveSettings(id, settings) {
  const { source, mode, resolution, format, area } = settings;
  try {
    localStorage.setItem('scnd-settings:' + id, JSON.stringify({ source, mode, resolution, format, area, paper: ui.paper.value }));
  } catch (error) {
    // A browser that keeps nothing: the defaults next time.
  }
}

function restoreSettings(saved) {
  const offered = (select, value) =>
    [...select.options].some((o) => o.value === String(value) && !o.disabled) && ((select.value = String(value)), true);
  offered(ui.mode, saved.mode);
  modeChanged();
  offered(ui.resolution, saved.resolution);
  offered(ui.format, saved.format);
  const area = saved.area;
  if (saved.paper === 'custom' && area && ['x', 'y', 'w', 'h'].every((k) => Number.isFinite(area[k])))
    setArea(area, 'custom');
  else if (offered(ui.paper, saved.paper)) paperChanged();
}

function fillOptions(select, entries, preferred) {
  const kept = select.value;
  select.replaceChildren(
    ...entries.map(([value, text]) => Object.assign(document.createElement('option'), { value: String(value), textContent: text })),
  );
  const values = entries.map(([value]) => String(value));
  select.value = values.includes(kept) ? kept : values.includes(String(preferred)) ? String(preferred) : values[0];
}

function sourceCaps() {
  return app.caps && app.caps[ui.source.value];
}

function sourceChanged(fresh) {
  const caps = sourceCaps();
  if (!caps) return;
  fillOptions(ui.mode, MODE_ORDER.filter((m) => caps.modes.has(m)).map((m) => [m, MODE_TEXT[m]]), 'RGB24');
  const resolutions = caps.resolutions.length ? caps.resolutions : [300];
  const preferred = resolutions.includes(300) ? 300 : resolutions[Math.floor(resolutions.length / 2)];
  fillOptions(ui.resolution, resolutions.map((r) => [r, r + ' dpi']), preferred);
  // The page makes the PDF itself, of JPEG or PNG pages.
  const formats = FORMATS.filter((f) =>
    f.type === 'application/pdf' ? caps.formats.has('image/jpeg') || caps.formats.has('image/png') : caps.formats.has(f.type),
  );
  fillOptions(ui.format, formats.map((f) => [f.type, f.text]), ui.source.value === 'Platen' ? 'image/png' : 'application/pdf');
  modeChanged();
  const papers = PAPERS.filter((p) => mmToUnits(p.w) <= caps.maxWidth && mmToUnits(p.h) <= caps.maxHeight);
  const paperKept = ui.paper.value;
  fillOptions(
    ui.paper,
    [['bed', ui.source.value === 'Platen' ? 'The whole glass' : 'The largest sheet'], ...papers.map((p) => [p.id, `${p.text} (${p.w} \u00d7 ${p.h} mm)`]), ['custom', 'Custom']],
    'A4',
  );
  if (fresh || paperKept === 'custom') ui.paper.value = fresh ? (papers.some((p) => p.id === 'A4') ? 'A4' : 'bed') : 'custom';
  paperChanged();
  ui.previewButton.disabled = Boolean(app.job) || ui.source.value !== 'Platen';
  sizeCanvas();
}

// 16-bit samples only go into PNG; black and white not into JPEG.
function modeChanged() {
  const mode = ui.mode.value;
  for (const option of ui.format.options) {
    const type = option.value;
    option.disabled = (/16|48/.test(mode) && type !== 'image/png') || (mode === 'BlackAndWhite1' && type === 'image/jpeg');
  }
  if (ui.format.selectedOptions[0] && ui.format.selectedOptions[0].disabled) {
    const first = [...ui.format.options].find((o) => !o.disabled);
    if (first) ui.format.value = first.value;
  }
}

function mmToUnits(mm) {
  return Math.round((mm * UNITS) / MM);
}
function unitsToMm(units) {
  return Math.round((units * MM * 10) / UNITS) / 10;
}

// The area within the source's: its edges are kept where they were put and
// its size cut to fit, or (moving it whole) its size kept and it stopped at
// the edges.
function clampArea(area, keepSize) {
  const caps = sourceCaps();
  const minW = Math.min(Math.max(caps.minWidth, 1), caps.maxWidth);
  const minH = Math.min(Math.max(caps.minHeight, 1), caps.maxHeight);
  const limit = (v, low, high) => Math.min(Math.max(Math.round(v), low), high);
  if (keepSize) {
    const w = limit(area.w, minW, caps.maxWidth);
    const h = limit(area.h, minH, caps.maxHeight);
    return { x: limit(area.x, 0, caps.maxWidth - w), y: limit(area.y, 0, caps.maxHeight - h), w, h };
  }
  const x = limit(area.x, 0, caps.maxWidth - minW);
  const y = limit(area.y, 0, caps.maxHeight - minH);
  return { x, y, w: limit(area.w, minW, caps.maxWidth - x), h: limit(area.h, minH, caps.maxHeight - y) };
}

function setArea(area, paper, keepSize) {
  app.area = clampArea(area, keepSize);
  if (paper) ui.paper.value = paper;
  ui.left.value = unitsToMm(app.area.x);
  ui.top.value = unitsToMm(app.area.y);
  ui.width.value = unitsToMm(app.area.w);
  ui.height.value = unitsToMm(app.area.h);
  drawBed();
}

function paperChanged() {
  const caps = sourceCaps();
  const paper = PAPERS.find((p) => p.id === ui.paper.value);
  if (paper) setArea({ x: 0, y: 0, w: mmToUnits(paper.w), h: mmToUnits(paper.h) });
  else if (ui.paper.value === 'bed' || !app.area.w) setArea({ x: 0, y: 0, w: caps.maxWidth, h: caps.maxHeight });
  else setArea(app.area);
}

function areaTyped() {
  const fields = [ui.left, ui.top, ui.width, ui.height];
  const mm = fields.map((input) => Number(input.value));
  // A field left empty or unreadable shows the area as it stands again.
  if (fields.some((input) => input.value.trim() === '') || mm.some((v) => !Number.isFinite(v))) {
    setArea(app.area);
    return;
  }
  setArea({ x: mmToUnits(mm[0]), y: mmToUnits(mm[1]), w: mmToUnits(mm[2]), h: mmToUnits(mm[3]) }, 'custom');
}

// ---- The glass: the preview and the area on it ----

function sizeCanvas() {
  const caps = sourceCaps();
  if (!caps) return;
  const width = 480;
  ui.canvas.width = width;
  ui.canvas.height = Math.round((width * caps.maxHeight) / caps.maxWidth);
  drawBed();
}

function drawBed() {
  const caps = sourceCaps();
  if (!caps) return;
  const c = ui.canvas.getContext('2d');
  const { width, height } = ui.canvas;
  c.fillStyle = '#ffffff';
  c.fillRect(0, 0, width, height);
  const preview = app.preview && app.preview.source === ui.source.value ? app.preview : null;
  if (preview) c.drawImage(preview.bitmap, 0, 0, width, height);
  else {
    c.strokeStyle = '#d8dde2';
    c.lineWidth = 1;
    const inch = (width * UNITS) / caps.maxWidth;
    for (let x = inch; x < width; x += inch) c.strokeRect(Math.round(x) + 0.5, -1, 0, height + 2);
    for (let y = inch; y < height; y += inch) c.strokeRect(-1, Math.round(y) + 0.5, width + 2, 0);
  }
  const sx = width / caps.maxWidth;
  const sy = height / caps.maxHeight;
  const a = app.area;
  const r = [a.x * sx, a.y * sy, a.w * sx, a.h * sy];
  c.fillStyle = 'rgba(20, 30, 40, 0.35)';
  c.beginPath();
  c.rect(0, 0, width, height);
  c.rect(r[0] + r[2], r[1], -r[2], r[3]); // the area, wound the other way: a hole
  c.fill('evenodd');
  c.strokeStyle = '#0b5cad';
  c.lineWidth = 2;
  c.strokeRect(r[0] + 1, r[1] + 1, Math.max(r[2] - 2, 1), Math.max(r[3] - 2, 1));
  ui.previewCaption.textContent = preview
    ? `Preview at ${preview.resolution} dpi. Drag to choose the area, or pick a paper size.`
    : ui.source.value === 'Platen'
      ? 'Drag on the glass to choose the area (Preview shows what lies on it), or pick a paper size.'
      : 'The feeder\u2019s sheet: drag to choose the area, or pick a paper size.';
}

function canvasPoint(event) {
  const caps = sourceCaps();
  const box = ui.canvas.getBoundingClientRect();
  return {
    x: Math.min(Math.max(((event.clientX - box.left) / box.width) * caps.maxWidth, 0), caps.maxWidth),
    y: Math.min(Math.max(((event.clientY - box.top) / box.height) * caps.maxHeight, 0), caps.maxHeight),
  };
}

function dragArea() {
  let start = null;
  ui.canvas.addEventListener('pointerdown', (event) => {
    if (!sourceCaps() || app.job || event.button !== 0) return;
    start = canvasPoint(event);
    ui.canvas.setPointerCapture(event.pointerId);
    event.preventDefault();
  });
  ui.canvas.addEventListener('pointermove', (event) => {
    if (!start) return;
    const p = canvasPoint(event);
    const area = { x: Math.min(start.x, p.x), y: Math.min(start.y, p.y), w: Math.abs(p.x - start.x), h: Math.abs(p.y - start.y) };
    if (area.w >= 3 && area.h >= 3) setArea(area, 'custom');
  });
  const end = () => {
    start = null;
  };
  ui.canvas.addEventListener('pointerup', end);
  ui.canvas.addEventListener('pointercancel', end);
  // The keyboard moves the area by a tenth of an inch; with Shift it resizes.
  ui.canvas.addEventListener('keydown', (event) => {
    const step = { ArrowLeft: [-30, 0], ArrowRight: [30, 0], ArrowUp: [0, -30], ArrowDown: [0, 30] }[event.key];
    if (!step || !sourceCaps() || app.job) return;
    event.preventDefault();
    const a = app.area;
    if (event.shiftKey) setArea({ x: a.x, y: a.y, w: a.w + step[0], h: a.h + step[1] }, 'custom');
    else setArea({ x: a.x + step[0], y: a.y + step[1], w: a.w, h: a.h }, 'custom', true);
  });
}

// ---- Scanning ----

function settingsXml(s) {
  const doc = document.implementation.createDocument(ESCL, 'scan:ScanSettings', null);
  const root = doc.documentElement;
  root.setAttributeNS('http://www.w3.org/2000/xmlns/', 'xmlns:pwg', PWG);
  const add = (parent, ns, name, text) => {
    const element = doc.createElementNS(ns, name);
    if (text !== undefined) element.textContent = String(text);
    parent.append(element);
    return element;
  };
  add(root, PWG, 'pwg:Version', '2.6');
  const region = add(add(root, PWG, 'pwg:ScanRegions'), PWG, 'pwg:ScanRegion');
  add(region, PWG, 'pwg:Height', s.area.h);
  add(region, PWG, 'pwg:ContentRegionUnits', 'escl:ThreeHundredthsOfInches');
  add(region, PWG, 'pwg:Width', s.area.w);
  add(region, PWG, 'pwg:XOffset', s.area.x);
  add(region, PWG, 'pwg:YOffset', s.area.y);
  add(root, PWG, 'pwg:InputSource', s.source === 'Platen' ? 'Platen' : 'Feeder');
  if (s.source !== 'Platen') add(root, ESCL, 'scan:Duplex', s.source === 'Duplex');
  add(root, ESCL, 'scan:ColorMode', s.mode);
  add(root, ESCL, 'scan:XResolution', s.resolution);
  add(root, ESCL, 'scan:YResolution', s.resolution);
  add(root, PWG, 'pwg:DocumentFormat', s.transfer);
  add(root, ESCL, 'scan:DocumentFormatExt', s.transfer);
  return '<?xml version="1.0" encoding="UTF-8"?>\n' + new XMLSerializer().serializeToString(doc);
}

function chosenSettings() {
  const format = ui.format.value;
  const mode = ui.mode.value;
  return {
    source: ui.source.value,
    mode,
    resolution: Number(ui.resolution.value),
    format,
    // A PDF is made here of JPEG pages where the scanner sends them (not for
    // black and white), else of PNG ones.
    transfer:
      format !== 'application/pdf'
        ? format
        : mode !== 'BlackAndWhite1' && sourceCaps().formats.has('image/jpeg')
          ? 'image/jpeg'
          : 'image/png',
    area: { ...app.area },
  };
}

function say(text, kind) {
  ui.message.textContent = text;
  ui.message.className = 'message' + (kind ? ' ' + kind : '');
}

function setControls(enabled) {
  for (const element of [ui.source, ui.mode, ui.resolution, ui.format, ui.paper, ui.left, ui.top, ui.width, ui.height, ui.scan])
    element.disabled = !enabled;
  ui.previewButton.disabled = !enabled || ui.source.value !== 'Platen';
  ui.cancel.disabled = enabled || !app.job;
  if (enabled) modeChanged();
}

function showProgress(job, state) {
  if (!app.job || !app.job.pageLabel) return;
  const share = job && job.bytesTotal > 0 ? Math.min(100, Math.floor((100 * job.bytesRead) / job.bytesTotal)) : 0;
  ui.progress.value = share;
  ui.progressText.textContent = state === 'warming-up' ? 'warming up' : share + '%';
  ui.progress.setAttribute('aria-valuetext', `${app.job.pageLabel}: ${share}%`);
}

// Why a feeder stopped: the server's list names each condition (a double
// feed too, which eSCL's AdfState reports as a jam); ScannerStatus else.
async function feederCondition(scanner) {
  try {
    const reply = await fetch('/api/scanners', { cache: 'no-store' });
    const listed = reply.ok ? (await reply.json()).scanners.find((s) => s.id === scanner.id) : null;
    if (listed && FAULT_TEXT[listed.state]) return listed.state;
  } catch (error) {
    // ScannerStatus below says it too.
  }
  try {
    const reply = await fetch(rootOf(scanner) + '/ScannerStatus', { cache: 'no-store' });
    if (reply.ok) {
      const doc = new DOMParser().parseFromString(await reply.text(), 'application/xml');
      const reasons = byName(doc, 'JobStateReason').map((e) => e.textContent.trim());
      if (reasons.includes('ScannerAdfMultipickDetected')) return 'double-feed';
      return FEEDER_FAULTS[textOf(doc, 'AdfState')] || null;
    }
  } catch (error) {
    // Nothing more is known.
  }
  return null;
}

function errorText(status, body) {
  const detail = body.trim() && !/^\s*</.test(body) ? ': ' + body.trim().slice(0, 200) : '';
  if (status === 503) return 'The scanner is busy with another scan; try again when it is idle.';
  if (status === 400 || status === 415) return 'The scanner does not take these settings' + (detail || '.');
  return `The scanner stopped the scan (HTTP ${status})${detail || '.'}`;
}

// One eSCL job: POST ScanJobs, then NextDocument for each page until the
// scanner says there is none (404) or that the feeder stopped (409). Each
// page goes to onPage as it arrives. Returns how it ended.
async function runJob(scanner, settings, onPage) {
  const job = { abort: new AbortController(), url: null, cancelled: false, pageLabel: 'page 1', pages: 0 };
  app.job = job;
  setControls(false);
  ui.cancel.disabled = false;
  ui.progressBox.hidden = false;
  ui.progress.value = 0;
  ui.progressText.textContent = '0%';
  const signal = job.abort.signal;
  try {
    const post = () =>
      fetch(rootOf(scanner) + '/ScanJobs', {
        method: 'POST',
        headers: { 'Content-Type': 'text/xml' },
        body: settingsXml(settings),
        signal,
      });
    let posted = await post();
    if (posted.status === 503) {
      // The scanner may still be ending the job whose last page just came
      // (this page's own, a moment ago): asked once more before it is busy.
      await new Promise((resolve) => setTimeout(resolve, 300));
      posted = await post();
    }
    if (posted.status !== 201) {
      // A feeder that cannot start (empty, jammed, its cover open): 409.
      const body = await posted.text();
      const fault = posted.status === 409 && settings.source !== 'Platen' ? await feederCondition(scanner) : null;
      return fault ? { fault, pages: 0 } : { error: errorText(posted.status, body) };
    }
    const location = posted.headers.get('Location');
    if (!location) return { error: 'The scanner answered without a job.' };
    job.url = new URL(location, window.location.href).pathname.replace(/\/+$/, '');
    app.ownJob = job.url.slice(job.url.lastIndexOf('/') + 1);
    for (let n = 1; ; ++n) {
      job.pageLabel = 'page ' + n;
      say(`Scanning ${job.pageLabel}\u2026`);
      ui.progress.value = 0;
      ui.progressText.textContent = '0%';
      const reply = await fetch(job.url + '/NextDocument', { cache: 'no-store', signal });
      if (reply.status === 404) {
        // The feeder holds no more sheets (or held none).
        job.finished = true;
        return n === 1 ? { fault: 'empty', pages: 0 } : { pages: n - 1 };
      }
      if (!reply.ok) {
        const body = await reply.text();
        const fault = reply.status === 409 ? await feederCondition(scanner) : null;
        return fault ? { fault, pages: n - 1 } : { error: errorText(reply.status, body), pages: n - 1 };
      }
      const blob = await reply.blob();
      performance.mark('page-received');
      await onPage(blob, n);
      job.pages = n;
      if (settings.source === 'Platen') {
        job.finished = true;
        return { pages: 1 };
      }
    }
  } catch (error) {
    if (job.cancelled) return { cancelled: true };
    // A page cut off part way: the feeder may have stopped under it.
    const fault = job.url && settings.source !== 'Platen' ? await feederCondition(scanner) : null;
    if (fault) return { fault, pages: job.pages };
    return { error: `The scan broke off (${error.message}).`, pages: job.pages };
  } finally {
    // A job that did not end by itself (a fault, a page that could not be
    // shown) is ended on the server, so that the scanner is free at once.
    if (job.url && !job.finished) fetch(job.url, { method: 'DELETE' }).catch(() => {});
    app.job = null;
    ui.progressBox.hidden = true;
    const hadFocus = document.activeElement === ui.cancel;
    setControls(true);
    if (hadFocus) ui.scan.focus();
  }
}

function cancelJob() {
  const job = app.job;
  if (!job) return;
  job.cancelled = true;
  job.abort.abort();
  if (job.url) fetch(job.url, { method: 'DELETE' }).catch(() => {});
  job.url = null; // deleted here; not again
}

function stamp() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, '0');
  return `scan-${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
}

function clearResult() {
  if (app.result) {
    for (const page of app.result.pages) URL.revokeObjectURL(page.url);
    if (app.result.downloadUrl) URL.revokeObjectURL(app.result.downloadUrl);
  }
  app.result = null;
  ui.pages.replaceChildren();
  ui.download.hidden = true;
  ui.result.hidden = true;
}

async function scan() {
  const scanner = selectedScanner();
  if (!scanner || !sourceCaps() || app.job) return;
  const settings = chosenSettings();
  const format = FORMATS.find((f) => f.type === settings.format);
  saveSettings(scanner.id, settings);
  clearResult();
  const result = { settings, base: stamp(), extension: format.extension, pages: [], pdfPages: [], downloadUrl: null };
  app.result = result;
  performance.clearMarks('scan-shown');
  performance.mark('scan-start');
  ui.cancel.focus();
  const ended = await runJob(scanner, settings, async (blob, n) => {
    // Decoded off the main thread, and shown from the decoded bitmap.
    const bitmap = await createImageBitmap(blob);
    const page = { url: URL.createObjectURL(blob), width: bitmap.width, height: bitmap.height };
    result.pages.push(page);
    const pdfOfPng = settings.format === 'application/pdf' && settings.transfer === 'image/png';
    await showPage(result, page, bitmap, n, pdfOfPng);
    performance.mark('scan-shown');
    if (settings.format === 'application/pdf') result.pdfPages.push(await pdfPage(blob, bitmap, settings));
    bitmap.close();
    await updateDownload(result);
  });
  const count = result.pages.length;
  const kept = count ? ` The ${count === 1 ? 'page' : count + ' pages'} scanned before ${count === 1 ? 'is' : 'are'} kept below.` : '';
  if (ended.cancelled) say('Scan cancelled.' + (count ? kept : ''));
  else if (ended.error) say(ended.error + (count ? kept : ''), 'fault');
  else if (ended.fault) say(FAULT_TEXT[ended.fault] + (count ? kept : ''), 'fault');
  else say(count === 1 ? 'Scanned.' : `Scanned ${count} pages.`, 'done');
  // The result below the window's edge (a phone): brought up.
  if (count && ui.result.getBoundingClientRect().top > window.innerHeight)
    ui.result.scrollIntoView({ block: 'start', behavior: 'smooth' });
}

// A page of the result: a page on the glass at its own size (scaled to fit
// the window), a page of a batch as a thumbnail. A bitmap still needed
// afterwards (kept) is copied, else handed over whole.
async function showPage(result, page, bitmap, n, kept) {
  ui.result.hidden = false;
  const single = result.settings.source === 'Platen';
  const canvas = document.createElement('canvas');
  let shown = bitmap;
  if (!single) {
    const width = Math.min(bitmap.width, 360);
    const height = Math.max(1, Math.round((bitmap.height * width) / bitmap.width));
    shown = await createImageBitmap(bitmap, { resizeWidth: width, resizeHeight: height, resizeQuality: 'medium' });
  }
  canvas.width = shown.width;
  canvas.height = shown.height;
  if (shown === bitmap && kept) canvas.getContext('2d').drawImage(bitmap, 0, 0);
  else canvas.getContext('bitmaprenderer').transferFromImageBitmap(shown);
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', `Page ${n} of the scan, ${page.width} by ${page.height} pixels`);
  const item = document.createElement('li');
  const figure = document.createElement('figure');
  figure.dataset.width = page.width;
  figure.dataset.height = page.height;
  figure.append(canvas);
  const caption = document.createElement('figcaption');
  caption.textContent = `Page ${n}, ${page.width} \u00d7 ${page.height}`;
  if (!single) {
    const open = Object.assign(document.createElement('a'), { href: page.url, target: '_blank', textContent: 'open' });
    caption.append(' \u00b7 ', open);
    if (result.settings.format !== 'application/pdf') {
      const link = Object.assign(document.createElement('a'), { href: page.url, download: `${result.base}-${n}.${result.extension}`, textContent: 'download' });
      caption.append(' \u00b7 ', link);
    }
  }
  figure.append(caption);
  item.append(figure);
  ui.pages.append(item);
  ui.pages.classList.toggle('single', single);
  const s = result.settings;
  ui.resultSummary.textContent = `${result.pages.length === 1 ? '1 page' : result.pages.length + ' pages'}, ${MODE_TEXT[s.mode] || s.mode}, ${s.resolution} dpi, ${FORMATS.find((f) => f.type === s.format).text}`;
}

async function updateDownload(result) {
  if (result.settings.format === 'application/pdf') {
    if (result.downloadUrl) URL.revokeObjectURL(result.downloadUrl);
    result.downloadUrl = URL.createObjectURL(buildPdf(result.pdfPages));
    ui.download.href = result.downloadUrl;
    ui.download.download = `${result.base}.pdf`;
    ui.download.textContent = `Download PDF (${result.pages.length === 1 ? '1 page' : result.pages.length + ' pages'})`;
  } else if (result.pages.length === 1) {
    ui.download.href = result.pages[0].url;
    ui.download.download = `${result.base}.${result.extension}`;
    ui.download.textContent = `Download ${FORMATS.find((f) => f.type === result.settings.format).text}`;
  } else {
    ui.download.hidden = true; // each page has its own link
    return;
  }
  ui.download.hidden = false;
}

async function preview() {
  const scanner = selectedScanner();
  const caps = app.caps && app.caps.Platen;
  if (!scanner || !caps || app.job) return;
  const mode = caps.modes.has('RGB24') ? 'RGB24' : 'Grayscale8';
  const transfer = caps.formats.has('image/jpeg') ? 'image/jpeg' : 'image/png';
  const resolution = caps.resolutions.find((r) => r >= 50) || caps.resolutions[0] || 75;
  const settings = { source: 'Platen', mode, resolution, transfer, area: { x: 0, y: 0, w: caps.maxWidth, h: caps.maxHeight } };
  ui.cancel.focus();
  const ended = await runJob(scanner, settings, async (blob) => {
    const bitmap = await createImageBitmap(blob);
    if (app.preview) app.preview.bitmap.close();
    app.preview = { bitmap, source: 'Platen', resolution };
    drawBed();
  });
  if (ended.cancelled) say('Preview cancelled.');
  else if (ended.error) say(ended.error, 'fault');
  else say('');
}

// ---- PDF: the pages put together into one file ----

const encoder = new TextEncoder();

function jpegShape(bytes) {
  for (let i = 2; i + 9 < bytes.length; ) {
    if (bytes[i] !== 0xff) return null;
    const marker = bytes[i + 1];
    if (marker === 0xff) {
      ++i;
      continue;
    }
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {
      i += 2;
      continue;
    }
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc)
      return { height: (bytes[i + 5] << 8) | bytes[i + 6], width: (bytes[i + 7] << 8) | bytes[i + 8], components: bytes[i + 9] };
    i += 2 + ((bytes[i + 2] << 8) | bytes[i + 3]);
  }
  return null;
}

async function pdfPage(blob, bitmap, settings) {
  const points = (pixels) => ((pixels * 72) / settings.resolution).toFixed(2);
  if (settings.transfer === 'image/jpeg') {
    // The frame header lies near the start; the page itself goes into the
    // PDF as the Blob it came as, not copied.
    const shape = jpegShape(new Uint8Array(await blob.slice(0, 1 << 16).arrayBuffer())) ||
      jpegShape(new Uint8Array(await blob.arrayBuffer()));
    if (!shape) throw new Error('the scanner sent a page that is not JPEG');
    const space = { 1: '/DeviceGray', 3: '/DeviceRGB', 4: '/DeviceCMYK' }[shape.components] || '/DeviceRGB';
    return {
      width: points(shape.width),
      height: points(shape.height),
      image: `/Width ${shape.width} /Height ${shape.height} /ColorSpace ${space} /BitsPerComponent 8 /Filter /DCTDecode`,
      bytes: blob,
    };
  }
  // A PNG page: its pixels as the PDF's samples (black and white a bit each,
  // 1 white), deflated.
  const w = bitmap.width;
  const h = bitmap.height;
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const c = canvas.getContext('2d', { willReadFrequently: true });
  c.drawImage(bitmap, 0, 0);
  const rgba = c.getImageData(0, 0, w, h).data;
  let samples;
  let shape;
  if (settings.mode === 'BlackAndWhite1') {
    const stride = Math.ceil(w / 8);
    samples = new Uint8Array(stride * h);
    for (let y = 0; y < h; ++y)
      for (let x = 0; x < w; ++x)
        if (rgba[(y * w + x) * 4] >= 128) samples[y * stride + (x >> 3)] |= 0x80 >> (x & 7);
    shape = '/ColorSpace /DeviceGray /BitsPerComponent 1';
  } else if (settings.mode === 'Grayscale8') {
    samples = new Uint8Array(w * h);
    for (let i = 0; i < w * h; ++i) samples[i] = rgba[i * 4];
    shape = '/ColorSpace /DeviceGray /BitsPerComponent 8';
  } else {
    samples = new Uint8Array(w * h * 3);
    for (let i = 0, o = 0; i < w * h * 4; i += 4, o += 3) {
      samples[o] = rgba[i];
      samples[o + 1] = rgba[i + 1];
      samples[o + 2] = rgba[i + 2];
    }
    shape = '/ColorSpace /DeviceRGB /BitsPerComponent 8';
  }
  const deflated = await new Response(new Blob([samples]).stream().pipeThrough(new CompressionStream('deflate'))).arrayBuffer();
  return {
    width: points(w),
    height: points(h),
    image: `/Width ${w} /Height ${h} ${shape} /Filter /FlateDecode`,
    bytes: new Blob([deflated]),
  };
}

function buildPdf(pages) {
  const parts = [];
  const offsets = [];
  let position = 0;
  // Parts are texts, byte arrays or Blobs (the pages: referenced, not copied).
  const put = (data) => {
    const bytes = typeof data === 'string' ? encoder.encode(data) : data;
    parts.push(bytes);
    position += bytes instanceof Blob ? bytes.size : bytes.length;
  };
  const object = (id, dictionary, stream) => {
    offsets[id] = position;
    if (stream) {
      const length = stream instanceof Blob ? stream.size : stream.length;
      put(`${id} 0 obj\n<< ${dictionary} /Length ${length} >>\nstream\n`);
      put(stream);
      put('\nendstream\nendobj\n');
    } else put(`${id} 0 obj\n<< ${dictionary} >>\nendobj\n`);
  };
  put(new Uint8Array([0x25, 0x50, 0x44, 0x46, 0x2d, 0x31, 0x2e, 0x34, 0x0a, 0x25, 0xe2, 0xe3, 0xcf, 0xd3, 0x0a])); // %PDF-1.4, binary
  const kids = pages.map((_, i) => `${3 + 3 * i} 0 R`).join(' ');
  object(1, '/Type /Catalog /Pages 2 0 R');
  object(2, `/Type /Pages /Kids [${kids}] /Count ${pages.length}`);
  pages.forEach((page, i) => {
    const id = 3 + 3 * i;
    object(id, `/Type /Page /Parent 2 0 R /MediaBox [0 0 ${page.width} ${page.height}] /Resources << /XObject << /Im0 ${id + 2} 0 R >> >> /Contents ${id + 1} 0 R`);
    object(id + 1, '', encoder.encode(`q ${page.width} 0 0 ${page.height} 0 0 cm /Im0 Do Q`));
    object(id + 2, `/Type /XObject /Subtype /Image ${page.image}`, page.bytes);
  });
  const count = 3 + 3 * pages.length;
  const xref = position;
  let table = `xref\n0 ${count}\n0000000000 65535 f \n`;
  for (let id = 1; id < count; ++id) table += String(offsets[id]).padStart(10, '0') + ' 00000 n \n';
  put(table + `trailer\n<< /Size ${count} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`);
  return new Blob(parts, { type: 'application/pdf' });
}

// ---- Wiring ----

ui.source.addEventListener('change', () => sourceChanged(false));
ui.mode.addEventListener('change', modeChanged);
ui.paper.addEventListener('change', paperChanged);
for (const input of [ui.left, ui.top, ui.width, ui.height]) input.addEventListener('change', areaTyped);
ui.form.addEventListener('submit', (event) => {
  event.preventDefault();
  scan();
});
ui.cancel.addEventListener('click', cancelJob);
ui.previewButton.addEventListener('click', preview);
// A page closed mid-scan ends its job on the server.
window.addEventListener('pagehide', () => {
  if (app.job && app.job.url) fetch(app.job.url, { method: 'DELETE', keepalive: true });
});
dragArea();
poll();
