#!/usr/bin/env node
// Plays one stream URL in headless chromium the way a viewer's browser does
// and reports what the video element decoded.
//
//   node play.js --kind hls|flv|wsflv --url URL [--seconds 30]
//                [--first-frame-timeout 30] [--interval 1]
//                [--origin http://player.test] [--chromium /usr/bin/chromium]
//
// The test page (page.html beside this script) and the player library
// (hls.js for hls, mpegts.js for flv and wsflv) are answered by the browser
// itself for requests under --origin, so the page has a real http origin
// that the server under test has to allow for CORS, and no extra listener is
// needed.  The stream itself goes over the network to the server.
//
// Output: one JSON object a line on standard output, each with an "event":
//   {"event":"page"}                             the page and player are up
//   {"event":"first_frame","ms":N}               ms from the player's start
//   {"event":"sample","t":S,"frames":F,"time":T,"dropped":D}
//                                                S seconds after first frame
//   {"event":"player_error","detail":"..."}      the library reported an error
//   {"event":"error","detail":"..."}             the run failed (exit 1)
//   {"event":"done"}                             all samples taken (exit 0)
// The time-outs start at the player's own events: the first frame must come
// within --first-frame-timeout seconds of the player's start, then samples
// are taken every --interval seconds for --seconds seconds.
'use strict';

const path = require('path');
const fs = require('fs');

function emit(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }
function fail(detail) { emit({event: 'error', detail: String(detail)}); process.exit(1); }

function parseArgs(argv) {
  const a = {kind: '', url: '', seconds: 30, firstFrameTimeout: 30, interval: 1,
             origin: 'http://player.test', chromium: '/usr/bin/chromium'};
  for (let i = 2; i < argv.length; i += 2) {
    const k = argv[i], v = argv[i + 1];
    if (v === undefined) fail('missing value of ' + k);
    switch (k) {
      case '--kind': a.kind = v; break;
      case '--url': a.url = v; break;
      case '--seconds': a.seconds = Number(v); break;
      case '--first-frame-timeout': a.firstFrameTimeout = Number(v); break;
      case '--interval': a.interval = Number(v); break;
      case '--origin': a.origin = v.replace(/\/+$/, ''); break;
      case '--chromium': a.chromium = v; break;
      default: fail('unknown option ' + k);
    }
  }
  if (!['hls', 'flv', 'wsflv'].includes(a.kind)) fail('--kind must be hls, flv or wsflv');
  if (!a.url) fail('--url is required');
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

async function main() {
  const args = parseArgs(process.argv);
  const pup = requireTool('puppeteer-core');
  const puppeteer = require(pup.mod);
  const libFile = args.kind === 'hls'
    ? path.join(requireTool('hls.js').mod, 'dist', 'hls.min.js')
    : path.join(requireTool('mpegts.js').mod, 'dist', 'mpegts.js');
  const files = {
    '/page.html': {type: 'text/html', body: fs.readFileSync(path.join(__dirname, 'page.html'))},
    '/player.js': {type: 'application/javascript', body: fs.readFileSync(libFile)},
  };

  const chromeArgs = ['--autoplay-policy=no-user-gesture-required', '--mute-audio',
                      '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run',
                      '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
                      '--disable-backgrounding-occluded-windows', '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights'];
  // The page's origin stands for a public web site while the test servers
  // listen on loopback; chromium's local-network-access prompt (which nobody
  // can answer headless) is switched off for that reason only.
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
    page.on('console', m => {
      const t = m.text();
      if (t.startsWith('QORV ')) {
        try { emit(JSON.parse(t.substring(5))); } catch (e) { /* not ours */ }
      }
    });
    page.on('pageerror', e => emit({event: 'player_error', detail: 'page: ' + e.message}));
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
    emit({event: 'page'});

    // First frame: polled inside the page, measured from the player's start.
    const first = await page.evaluate(ms => window.qorvFirstFrame(ms), args.firstFrameTimeout * 1000);
    if (!first.ok) fail('no first frame within ' + args.firstFrameTimeout + ' s of the player start' +
                        (first.detail ? ': ' + first.detail : ''));
    emit({event: 'first_frame', ms: first.ms});

    const t0 = Date.now();
    let n = 0;
    for (;;) {
      const s = await page.evaluate(() => window.qorvSample());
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
