// A page in headless Chromium calling the gateway from another origin, as the pages of
// the automation client do; or, with "admin", the gateway's own admin page.
//
//   node browser.mjs GATEWAY_PORT WORK_DIR
//   node browser.mjs GATEWAY_PORT WORK_DIR admin ADMIN_PORT SCREENSHOT
//
// Serves a module (registered with the gateway under the key "mod") and a page on
// 127.0.0.1, starts Chromium with a fresh profile in WORK_DIR/profile (its output goes to
// WORK_DIR/chromium.log), opens the page over the DevTools protocol and prints what the
// page saw, one line per observation, then "ok". Exits 1 with "FAIL <reason>" otherwise;
// what the page logged (blocked requests among it) goes to stderr. A minute at most;
// Chromium never outlives it.
//
// The protocol is spoken directly over the ws package: the few commands used here have
// been stable for years, where a driver library pins the browser versions it supports.
import { spawn } from 'node:child_process';
import { EventEmitter, once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { WebSocket, WebSocketServer } from 'ws';

const [gatewayPort, workDir, mode, adminPort, screenshot] = process.argv.slice(2);
if (!gatewayPort || !workDir) fail('usage: browser.mjs GATEWAY_PORT WORK_DIR');
const profileDir = path.join(workDir, 'profile');
// "localhost", not the page's 127.0.0.1: another host name and port make another origin.
const gateway = `http://localhost:${gatewayPort}`;

function fail(reason) {
  console.log(`FAIL ${reason}`);
  process.exit(1);
}
setTimeout(() => fail('timed out'), 60000).unref();

async function listen(server) {
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server.address().port;
}

// The module. POST /echo answers with what arrived and a header of its own; /events sends
// an event, then waits for the page to acknowledge it (GET /ack?n=N) before the next, so
// every event must have crossed the gateway before the next one is written; /ws echoes.
async function startModule() {
  const acks = new EventEmitter();
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://module');
    if (req.method === 'POST' && url.pathname === '/echo') {
      let body = '';
      for await (const chunk of req) body += chunk;
      res.writeHead(200, { 'Content-Type': 'application/json', 'X-Module-Reply': 'seen' });
      res.end(JSON.stringify({ path: req.url, probe: req.headers['x-page-probe'] ?? null, body }));
    } else if (url.pathname === '/ack') {
      res.end();
      acks.emit(`ack${url.searchParams.get('n')}`);
    } else if (url.pathname === '/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      for (const n of [1, 2, 3]) {
        const acked = once(acks, `ack${n}`);
        res.write(`id: ${n}\ndata: tick ${n}\n\n`);
        await acked;
      }
      // The page closes the stream on this one; the module keeps it open until then.
      res.write('event: done\ndata: bye\n\n');
    } else {
      res.writeHead(404).end();
    }
  });
  // Chromium offers compression; the gateway must keep it from reaching a module that
  // would accept it, since it relays messages as they are.
  const wss = new WebSocketServer({ server, path: '/ws', perMessageDeflate: true });
  wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  });
  return listen(server);
}

async function register(name, port) {
  const res = await fetch(`http://127.0.0.1:${gatewayPort}/quorvel/registry`, {
    method: 'POST',
    body: JSON.stringify({ module_name: name, port: String(port) }),
  });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`registration: ${res.status} ${text}`);
}

// Runs in the page: pushes one line per observation to `lines`.
async function scenario(gateway, lines) {
  const within = (what, promise) => Promise.race([promise, new Promise((_, reject) =>
    setTimeout(() => reject(new Error(`${what}: nothing within 20 s`)), 20000))]);

  // A custom header makes both fetches preflighted ones.
  let res = await fetch(`${gateway}/quorvel/health`, { headers: { 'X-Page-Probe': 'health' } });
  lines.push(`health ${res.status} ${res.headers.get('content-type')} ${await res.text()}`);

  res = await fetch(`${gateway}/mod/echo?q=1`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Page-Probe': 'post' },
    body: JSON.stringify({ n: 7 }),
  });
  lines.push(`post ${res.status} ${res.headers.get('x-module-reply')} ${await res.text()}`);

  await within('event stream', new Promise((resolve, reject) => {
    const source = new EventSource(`${gateway}/mod/events`);
    source.onmessage = (e) => {
      lines.push(`event ${e.type} ${e.lastEventId} ${e.data}`);
      fetch(`${gateway}/mod/ack?n=${e.lastEventId}`).catch(reject);
    };
    source.addEventListener('done', (e) => {
      lines.push(`event ${e.type} ${e.lastEventId} ${e.data}`);
      source.close();
      resolve();
    });
    // EventSource would reconnect; a broken stream is a failure here.
    source.onerror = () => {
      source.close();
      reject(new Error('event stream broke'));
    };
  }));

  const socket = new WebSocket(`${gateway.replace('http', 'ws')}/mod/ws`);
  socket.binaryType = 'arraybuffer';
  const closed = new Promise((resolve) => { socket.onclose = resolve; });
  await within('websocket open', new Promise((resolve, reject) => {
    socket.onopen = resolve;
    closed.then((e) => reject(new Error(`websocket closed with ${e.code} before opening`)));
  }));
  const echo = (data) => within('websocket echo', new Promise((resolve, reject) => {
    socket.onmessage = (e) => resolve(e.data);
    closed.then((e) => reject(new Error(`websocket closed with ${e.code}`)));
    socket.send(data);
  }));
  const hex = (buffer) => Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');

  let reply = await echo('h\u00e9llo \u2713');
  lines.push(`ws ${typeof reply} ${reply}`);
  reply = await echo(new Uint8Array([0, 1, 0x7f, 0x80, 0xfe, 0xff]));
  lines.push(`ws ${reply.constructor.name} ${hex(reply)}`);
  // Larger than any single read or frame buffer along the way.
  const big = new Uint8Array(300000).map((_, i) => (i * 7919) % 251);
  reply = await echo(big);
  lines.push(`ws ${reply.constructor.name} ${reply.byteLength} bytes, ${hex(reply) === hex(big) ? 'same' : 'different'}`);
  socket.close(1000, 'done');
  const end = await within('websocket close', closed);
  lines.push(`ws close ${end.code} ${end.wasClean}`);
}

const page = `<!doctype html>
<title>gateway from another origin</title>
<script>
${scenario.toString()}
const lines = [];
scenario(${JSON.stringify(gateway)}, lines).then(
  () => reportOutcome(JSON.stringify({ lines })),
  (e) => reportOutcome(JSON.stringify({ lines, error: e.message })));
</script>
`;

async function startPageServer() {
  const server = http.createServer((req, res) => {
    // The browser asks for a favicon too; an empty answer keeps its log free of errors.
    if (req.url !== '/') return res.writeHead(204).end();
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  return listen(server);
}

// The browser runs in a process group of its own, so that its helpers go with it.
function startChromium() {
  const log = fs.openSync(path.join(workDir, 'chromium.log'), 'w');
  const chromium = spawn('chromium', [
    '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profileDir}`, '--remote-debugging-port=0', 'about:blank',
  ], { detached: true, stdio: ['ignore', log, log] });
  process.on('exit', () => {
    try {
      process.kill(-chromium.pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  });
  chromium.on('exit', (code, signal) => fail(`chromium exited (${signal ?? code}); see chromium.log`));
  return chromium;
}

// Chromium writes its port and the browser's path once it listens.
async function devtoolsUrl() {
  const file = path.join(profileDir, 'DevToolsActivePort');
  for (;;) {
    // Read until whole: the port, then the browser's path ending in a 36-character id.
    const found = /^(\d+)\n(\/devtools\/browser\/[0-9a-f-]{36})\b/.exec(
      fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
    if (found) return `ws://127.0.0.1:${found[1]}${found[2]}`;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

async function connectDevtools(url) {
  const socket = new WebSocket(url, { perMessageDeflate: false });
  await once(socket, 'open');
  const events = new EventEmitter();
  const pending = new Map();
  let lastId = 0;
  socket.on('message', (data) => {
    const message = JSON.parse(data);
    if (message.id === undefined) return events.emit(message.method, message.params);
    const { resolve, reject, method } = pending.get(message.id);
    pending.delete(message.id);
    if (message.error) reject(new Error(`${method}: ${message.error.message}`));
    else resolve(message.result);
  });
  const send = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
    pending.set(++lastId, { resolve, reject, method });
    socket.send(JSON.stringify({ id: lastId, method, params, sessionId }));
  });
  return { send, events };
}

// Opens a page in a fresh target, after `prepare(sessionId)` when given; what the page
// logs goes to stderr, and its errors (a console error, an exception) are also kept in
// the list returned.
async function openPage(send, events, url, prepare = async () => {}) {
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  await send('Runtime.enable', {}, sessionId);
  await send('Log.enable', {}, sessionId);
  const errors = [];
  events.on('Log.entryAdded', ({ entry }) => {
    console.error(`page ${entry.source} ${entry.level}: ${entry.text}`);
    if (entry.level === 'error') errors.push(entry.text);
  });
  events.on('Runtime.exceptionThrown', ({ exceptionDetails }) => {
    const text = exceptionDetails.exception?.description ?? exceptionDetails.text;
    console.error(`page exception: ${text}`);
    errors.push(text);
  });
  events.on('Runtime.consoleAPICalled', ({ type, args }) => {
    const text = args.map((a) => a.value ?? a.description).join(' ');
    console.error(`page console.${type}: ${text}`);
    if (type === 'error') errors.push(text);
  });
  await send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 1500, deviceScaleFactor: 1, mobile: false },
    sessionId);
  await prepare(sessionId);
  const { errorText } = await send('Page.navigate', { url }, sessionId);
  if (errorText) throw new Error(`navigation: ${errorText}`);
  return { sessionId, errors };
}

// The admin page: it shows a registered module, its counters and its chart move once
// traffic passes, and the key that fails stands out.
async function adminScenario() {
  await register('mod', await startModule());
  // Nothing listens there: every request for "dead" fails.
  const closed = http.createServer();
  const deadPort = await listen(closed);
  closed.close();
  await register('dead', deadPort);
  startChromium();
  const { send, events } = await connectDevtools(await devtoolsUrl());
  const { sessionId, errors } = await openPage(send, events, `http://127.0.0.1:${adminPort}/`);
  const inPage = async (expression) =>
    (await send('Runtime.evaluate', { expression, returnByValue: true }, sessionId)).result.value;
  const until = async (what, expression) => {
    for (const deadline = Date.now() + 20000; Date.now() < deadline;) {
      if (await inPage(expression)) return;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error(`${what}: not within 20 s`);
  };
  const requestsOfMod = `Number(document.querySelector('tr[data-key="mod"] [data-field="requests"]')?.textContent ?? -1)`;
  await until('the module on the page', `${requestsOfMod} === 0 && Number(document.body.dataset.updates) > 0`);
  console.log('page shows mod');

  for (let i = 0; i < 20; i++) {
    const res = await fetch(`http://127.0.0.1:${gatewayPort}/mod/echo`, { method: 'POST', body: `{"n":${i}}` });
    await res.text();
    if (res.status !== 200) throw new Error(`traffic: ${res.status}`);
  }
  const dead = await fetch(`http://127.0.0.1:${gatewayPort}/dead/x`);
  if (dead.status !== 502) throw new Error(`dead module: ${dead.status}`);
  await until('the counters', `${requestsOfMod} === 20`);
  console.log('counters moved');
  await until('the chart', `Number(document.getElementById('chart').dataset.requests) >= 20`);
  console.log('chart moved');
  await until('the failing key', `document.querySelector('tr.bad[data-key="dead"]') !== null &&
    document.getElementById('alerts').textContent.includes('dead')`);
  console.log('failing key stands out');
  const { data } = await send('Page.captureScreenshot', { format: 'png' }, sessionId);
  fs.writeFileSync(screenshot, Buffer.from(data, 'base64'));
  console.log(`console errors ${errors.length}`);
}

async function main() {
  if (mode === 'admin') return adminScenario();
  await register('mod', await startModule());
  const pagePort = await startPageServer();
  startChromium();
  const { send, events } = await connectDevtools(await devtoolsUrl());

  // Bindings outlive navigations: the page finds reportOutcome whenever its script runs.
  let outcome;
  await openPage(send, events, `http://127.0.0.1:${pagePort}/`, async (sessionId) => {
    await send('Runtime.addBinding', { name: 'reportOutcome' }, sessionId);
    outcome = once(events, 'Runtime.bindingCalled');
  });
  const [{ payload }] = await outcome;
  const { lines, error } = JSON.parse(payload);
  for (const line of lines) console.log(line);
  if (error) throw new Error(`in the page: ${error}`);
}

main().then(() => {
  console.log('ok');
  process.exit(0);
}, (e) => fail(e.message));
