#!/usr/bin/env node
// Plays a stream in headless chromium the way a viewer's browser does and
// reports what the video element decoded.  Two ways to run it:
//
//   node play.js --kind hls|flv|wsflv --url URL [--origin http://player.test]
//                [common options]
//     plays URL on this script's own test page (page.html beside it) with
//     the player library of the kind (hls.js for hls, mpegts.js for flv and
//     wsflv).  The page and the library are answered by the browser itself
//     for requests under --origin, so the page has a real http origin that
//     the server under test has to allow for CORS, and no extra listener is
//     needed.  The stream itself goes over the network to the server.
//
//   node play.js --page URL --video SELECTOR [common options]
//     opens a web page that starts its own players (as a user opens it) and
//     watches the video element the CSS selector names.  Everything the page
//     loads comes from the network.
//
// Common options: [--seconds 30] [--first-frame-timeout 30] [--interval 1]
//                 [--chromium /usr/bin/chromium]
//
// Output: one JSON object a line on standard output, each with an "event":
//   {"event":"page"}                             the page and player are up
//   {"event":"request","url":"..."}              (--page only) a request the
//                                                page made; "websocket":true
//                                                for a websocket it opened
//   {"event":"first_frame","ms":N}               ms from the player's start
//                                                (with --page: from the
//                                                page's opening)
//   {"event":"sample","t":S,"frames":F,"time":T,"dropped":D}
//                                                S seconds after first frame
//   {"event":"player_error","detail":"..."}      the library reported an error
//   {"event":"error","detail":"..."}             the run failed (exit 1)
//   {"event":"done"}                             all samples taken (exit 0)
// The time-outs start at the player's own events: the first frame must come
// within --first-frame-timeout seconds of the player's start (the page's
// opening with --page), then samples are taken every --interval seconds for
// --seconds seconds.
//
// A page of its own may report its players' errors as console lines
// "QORV {"event":"player_error","video":ID,"detail":...}"; with --page
// those of other video elements than the watched one are left out.
'use strict';

const path = require('path');
const fs = require('fs');

function emit(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }
function fail(detail) { emit({event: 'error', detail: String(detail)}); process.exit(1); }

function parseArgs(argv) {
  const a = {kind: '', url: '', page: '', video: '', seconds: 30, firstFrameTimeout: 30, interval: 1,
             origin: '', chromium: '/usr/bin/chromium'};
  for (let i = 2; i < argv.length; i += 2) {
    const k = argv[i], v = argv[i + 1];
    if (v === undefined) fail('missing value of ' + k);
    switch (k) {
      case '--kind': a.kind = v; break;
      case '--url': a.url = v; break;
      case '--page': a.page = v; break;
      case '--video': a.video = v; break;
      case '--seconds': a.seconds = Number(v); break;
      case '--first-frame-timeout': a.firstFrameTimeout = Number(v); break;
      case '--interval': a.interval = Number(v); break;
      case '--origin': a.origin = v.replace(/\/+$/, ''); break;
      case '--chromium': a.chromium = v; break;
      default: fail('unknown option ' + k);
    }
  }
  if (a.page) {
    if (a.kind || a.url || a.origin) fail('--page opens a page with its own players: no --kind, --url or --origin');
    if (!a.video) fail('--page needs --video, the selector of the video element to watch');
    let u;
    try { u = new URL(a.page); } catch (e) { fail('--page is not a URL: ' + a.page); }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') fail('--page must be an http or https URL');
  } else {
    if (a.video) fail('--video selects a player of a --page');
    if (!['hls', 'flv', 'wsflv'].includes(a.kind)) fail('--kind must be hls, flv or wsflv');
    if (!a.url) fail('--url is required');
    if (!a.origin) a.origin = 'http://player.test';
  }
  for (const n of ['seconds', 'firstFrameTimeout', 'interval']) {
    if (!(a[n] > 0)) fail('--' + n + ' must be a positive number');
  }
  return a;
}

// node_modules of the tools folder: QORV_NODE_DIR, else the usual place.
function requireTool(name) {
  const dirs = [process.env.QORV_NODE_DIR, '/opt/qorv/node'].filter(Boolean);
  for (const d of dirs) {
    const p = path.join(d, 'node_modules', name);
    if (fs.existsSync(p)) return {mod: p, dir: d};
  }
  fail('npm package ' + name + ' not found; run scripts/install-deps.sh');
}

// This script's own page: page.html and the player library of the kind,
// answered by the browser for requests under the origin.  The page's
// functions qorvStart, qorvFirstFrame and qorvSample run the player.
async function openOwnPage(page, args) {
  const libFile = args.kind === 'hls'
    ? path.join(requireTool('hls.js').mod, 'dist', 'hls.min.js')
    : path.join(requireTool('mpegts.js').mod, 'dist', 'mpegts.js');
  const files = {
    '/page.html': {type: 'text/html', body: fs.readFileSync(path.join(__dirname, 'page.html'))},
    '/player.js': {type: 'application/javascript', body: fs.readFileSync(libFile)},
  };
  // Only requests under the page origin are answered here; the stream
  // goes to the network untouched.
  const cdp = await page.createCDPSession();
  await cdp.send('Fetch.enable', {patterns: [{urlPattern: args.origin + '/*', requestStage: 'Request'}]});
  cdp.on('Fetch.requestPaused', async ev => {
    const u = new URL(ev.request.url);
    const f = files[u.pathname];
    try {
      if (f) {
        await cdp.send('Fetch.fulfillRequest', {
          requestId: ev.requestId, responseCode: 200,
          responseHeaders: [{name: 'Content-Type', value: f.type}, {name: 'Cache-Control', value: 'no-store'}],
          body: f.body.toString('base64')});
      } else {
        await cdp.send('Fetch.fulfillRequest', {requestId: ev.requestId, responseCode: 404, responseHeaders: [], body: ''});
      }
    } catch (e) { /* page went away */ }
  });
  await page.goto(args.origin + '/page.html', {waitUntil: 'load', timeout: 30000});
  const started = await page.evaluate((kind, url) => window.qorvStart(kind, url), args.kind, args.url);
  if (started !== true) fail('player did not start: ' + started);
  return {
    firstFrame: ms => page.evaluate(ms => window.qorvFirstFrame(ms), ms),
    sample: () => page.evaluate(() => window.qorvSample()),
  };
}

// A page that starts its own players: the watched video element is read
// from outside the page's code, with the page's clock (which starts at the
// page's opening) for the first frame's time-out.
async function openGivenPage(page, args) {
  // What the page loads and opens over the network, so that a caller can
  // tell which streams the page itself asked for (data: and blob: URLs are
  // the browser's own).
  page.on('request', r => { if (/^https?:/.test(r.url())) emit({event: 'request', url: r.url()}); });
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  cdp.on('Network.webSocketCreated', ev => emit({event: 'request', url: ev.url, websocket: true}));

  const resp = await page.goto(args.page, {waitUntil: 'load', timeout: 30000});
  if (resp && !resp.ok()) fail('the page answered HTTP ' + resp.status());
  const found = await page.evaluate(sel => {
    const v = document.querySelector(sel);
    if (!v) return {ok: false, detail: 'no element ' + sel + ' on the page'};
    if (!(v instanceof HTMLVideoElement)) return {ok: false, detail: sel + ' is not a video element'};
    return {ok: true, id: v.id};
  }, args.video);
  if (!found.ok) fail(found.detail);
  const sample = () => page.evaluate(sel => {
    const v = document.querySelector(sel);
    if (!v) return {gone: true};
    const q = typeof v.getVideoPlaybackQuality === 'function' ? v.getVideoPlaybackQuality()
      : {totalVideoFrames: v.webkitDecodedFrameCount || 0, droppedVideoFrames: v.webkitDroppedFrameCount || 0};
    const e = v.error;
    return {frames: q.totalVideoFrames, dropped: q.droppedVideoFrames, time: v.currentTime, paused: v.paused,
            ready: v.readyState, now: performance.now(),
            error: e ? 'video element error ' + e.code + ' ' + (e.message || '') : ''};
  }, args.video);
  return {
    videoId: found.id,
    // Polled from here: the page's clock tells the time since its opening.
    firstFrame: async ms => {
      for (;;) {
        const s = await sample();
        if (s.gone) return {ok: false, detail: 'the page removed ' + args.video};
        if (s.frames > 0) return {ok: true, ms: Math.round(s.now)};
        if (s.now >= ms) return {ok: false, detail: s.error};
        await new Promise(r => setTimeout(r, 50));
      }
    },
    sample: async () => {
      const s = await sample();
      if (s.gone) throw new Error('the page removed ' + args.video);
      return s;
    },
  };
}

async function main() {
  const args = parseArgs(process.argv);
  const pup = requireTool('puppeteer-core');
  const puppeteer = require(pup.mod);

  const chromeArgs = ['--autoplay-policy=no-user-gesture-required', '--mute-audio',
                      '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
                      '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
                      '--disable-backgrounding-occluded-windows', '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights'];
  // The own page's origin stands for a public web site while the test
  // servers listen on loopback; chromium's local-network-access prompt
  // (which nobody can answer headless) is switched off for that reason only.
  // chromium refuses its sandbox as root.
  if (typeof process.getuid === 'function' && process.getuid() === 0) chromeArgs.push('--no-sandbox');
  const userDir = fs.mkdtempSync(path.join(require('os').tmpdir(), 'qorv-chromium-'));
  let browser;
  const cleanup = async () => {
    try { if (browser) await browser.close(); } catch (e) { /* already gone */ }
    try { fs.rmSync(userDir, {recursive: true, force: true}); } catch (e) { /* best effort */ }
  };
  // A hard stop in case chromium itself hangs: the player's time-outs plus
  // room for the browser to start and stop.
  const hardStop = setTimeout(async () => {
    emit({event: 'error', detail: 'run did not finish in time'});
    await cleanup();
    process.exit(1);
  }, (args.firstFrameTimeout + args.seconds + 60) * 1000);
  hardStop.unref();

  try {
    browser = await puppeteer.launch({executablePath: args.chromium, headless: true, args: chromeArgs,
                                      userDataDir: userDir, protocolTimeout: (args.firstFrameTimeout + 60) * 1000});
    const page = await browser.newPage();
    // With --page, a report naming a video element counts only for the
    // watched one; those that come before it is found wait for it.
    let videoId = null;
    const held = [];
    page.on('console', m => {
      const t = m.text();
      if (!t.startsWith('QORV ')) return;
      let obj;
      try { obj = JSON.parse(t.substring(5)); } catch (e) { return; /* not ours */ }
      if (obj === null || typeof obj !== 'object') return;
      if (args.page && obj.video !== undefined) {
        if (videoId === null) { held.push(obj); return; }
        if (obj.video !== videoId) return;
      }
      emit(obj);
    });
    page.on('pageerror', e => emit({event: 'player_error', detail: 'page: ' + e.message}));
    const player = args.page ? await openGivenPage(page, args) : await openOwnPage(page, args);
    if (args.page) {
      videoId = player.videoId;
      for (const obj of held) if (obj.video === videoId) emit(obj);
    }
    emit({event: 'page'});

    // First frame: polled inside the page, measured from the player's start.
    const first = await player.firstFrame(args.firstFrameTimeout * 1000);
    if (!first.ok) fail('no first frame within ' + args.firstFrameTimeout + ' s of the ' +
                        (args.page ? 'page\'s opening' : 'player start') + (first.detail ? ': ' + first.detail : ''));
    emit({event: 'first_frame', ms: first.ms});

    const t0 = Date.now();
    let n = 0;
    for (;;) {
      const s = await player.sample();
      emit({event: 'sample', t: (Date.now() - t0) / 1000, frames: s.frames, time: s.time, dropped: s.dropped,
            paused: s.paused, ready: s.ready});
      if ((Date.now() - t0) / 1000 >= args.seconds) break;
      n++;
      const next = t0 + n * args.interval * 1000;
      await new Promise(r => setTimeout(r, Math.max(0, next - Date.now())));
    }
    emit({event: 'done'});
  } catch (e) {
    await cleanup();
    fail(e && e.message ? e.message : e);
  }
  await cleanup();
  process.exit(0);
}

main();
