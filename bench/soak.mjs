// Load-and-soak driver for bench/soak.sh. Two roles:
//
//   node soak.mjs modules COUNT
//       COUNT module servers on free loopback ports, printed as one line "PORTS p1 p2 ...".
//       A plain request is answered 200 with "port=P method=M path=PATH\n" followed by the
//       request's body; a WebSocket session echoes every message with its type.
//   node soak.mjs drive
//       Drives the traffic mix through the gateway, samples the gateway's memory,
//       descriptors and cookie file, prints the summary and exits 1 when a check failed.
//       It reads its settings from the environment soak.sh sets (see `settings` below).
//
// Every answer is checked: a module's answer names the port that served it, so a request
// routed to the wrong module, or with the route key left in the path, or with a body cut
// or mixed up, shows as a wrong answer.
import fs from 'node:fs';
import http from 'node:http';
import { once } from 'node:events';
import { randomBytes, randomInt } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { WebSocket, WebSocketServer } from '../tests/interop/node_modules/ws/wrapper.mjs';

// ---- module servers -----------------------------------------------------------------
async function serveModules(count) {
  const ports = [];
  for (let i = 0; i < count; i++) {
    let port = 0;
    const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });
    wss.on('connection', (ws) => {
      ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
      ws.on('error', () => {});  // a peer that vanished: the session just ends
    });
    const server = http.createServer((req, res) => {
      const chunks = [Buffer.from(`port=${port} method=${req.method} path=${req.url}\n`)];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        const body = Buffer.concat(chunks);
        res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
        res.end(body);
      });
    });
    server.on('upgrade', (req, socket, head) =>
      wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req)));
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    port = server.address().port;
    ports.push(port);
  }
  console.log(`PORTS ${ports.join(' ')}`);
}

// ---- driver settings and bookkeeping ----------------------------------------------------
function settings() {
  const num = (name, fallback) => (process.env[name] ? Number(process.env[name]) : fallback);
  const seconds = num('SOAK_SECONDS', 300);
  return {
    gatewayPort: num('SOAK_GATEWAY_PORT'),
    gatewayPid: num('SOAK_GATEWAY_PID'),
    gatewayDir: process.env.SOAK_GATEWAY_DIR,
    modulePorts: process.env.SOAK_MODULE_PORTS.trim().split(/\s+/).map(Number),
    seconds,
    // Long enough for the allocator's arenas and the route table to reach their working
    // size, short against the run.
    warmup: num('SOAK_WARMUP', Math.min(60, Math.max(10, Math.round(seconds / 10)))),
    sample: num('SOAK_SAMPLE_SECONDS', 5),
    httpRate: num('SOAK_HTTP_RATE', 200),
    cookieRate: num('SOAK_COOKIE_RATE', 40),
    wsRate: num('SOAK_WS_RATE', 10),
    regRate: num('SOAK_REG_RATE', 10),
  };
}

const REQUEST_TIMEOUT_MS = 15000;
const FIXED_MODULES = 4;      // m0..m3 on the first four module ports
const NEW_KEY_POOL = 500;     // n0..n499, cycled: bounds what the route table legitimately grows by
const FD_SLACK = 2;           // descriptors the gateway may hold above its idle count once load stops

const stats = new Map();      // kind -> { done, failed }
const connections = new Map();  // loop -> HTTP connections it opened
const failureTexts = new Map();
const examples = [];
let t0 = performance.now();
const elapsed = () => (performance.now() - t0) / 1000;

function kind(name) {
  if (!stats.has(name)) stats.set(name, { done: 0, failed: 0 });
  return stats.get(name);
}

function fail(name, text) {
  kind(name).failed++;
  const key = `${name}: ${text.replace(/\d{4,}/g, 'N')}`;
  failureTexts.set(key, (failureTexts.get(key) ?? 0) + 1);
  if (examples.length < 10) examples.push(`${elapsed().toFixed(1)}s ${name}: ${text}`);
}

// Spaces the starts of work shared by several loops to PER_SECOND; a pacer that fell
// behind (slow answers) starts afresh instead of bursting to catch up.
class Pacer {
  constructor(perSecond) {
    this.gap = 1000 / perSecond;
    this.next = performance.now();
  }

  async wait() {
    const now = performance.now();
    if (this.next < now - this.gap) this.next = now;
    const at = this.next;
    this.next += this.gap;
    if (at > now) await sleep(at - now);
  }
}

// ---- HTTP -------------------------------------------------------------------------------
// A loop's own connection, kept alive; it counts the connections it had to open, which
// stays at one while the gateway keeps every connection alive.
function keepAliveAgent(loop) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const open = agent.createConnection.bind(agent);
  agent.createConnection = (...args) => {
    connections.set(loop, (connections.get(loop) ?? 0) + 1);
    return open(...args);
  };
  return agent;
}

// One request through the gateway; resolves to { status, headers, body } or { error }.
function request(cfg, agent, { method = 'GET', path, body = null, chunked = false }) {
  return new Promise((resolve) => {
    const headers = body && !chunked ? { 'Content-Length': body.length } : {};
    const req = http.request({ host: '127.0.0.1', port: cfg.gatewayPort, method, path, agent, headers,
                               timeout: REQUEST_TIMEOUT_MS });
    req.on('timeout', () => req.destroy(new Error(`no answer within ${REQUEST_TIMEOUT_MS / 1000} s`)));
    req.on('error', (e) => resolve({ error: e.message }));
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('close', () => { if (!res.complete) resolve({ error: 'answer cut short' }); });
    });
    if (body) req.write(body);
    req.end();
  });
}

const firstLine = (buf) => JSON.stringify(buf.subarray(0, 100).toString('latin1').split('\n')[0]);

// Counts the answer as done, or records why it is not the EXPECTED bytes.
function settle(name, res, expected) {
  if (res.error) return fail(name, res.error);
  if (res.status !== 200) return fail(name, `HTTP ${res.status} ${firstLine(res.body)}`);
  if (!res.body.equals(expected)) {
    return fail(name, `wrong answer ${firstLine(res.body)} (${res.body.length} B), ` +
                      `expected ${firstLine(expected)} (${expected.length} B)`);
  }
  kind(name).done++;
}

const moduleAnswer = (port, method, path, body) =>
  Buffer.concat([Buffer.from(`port=${port} method=${method} path=${path}\n`), body ?? Buffer.alloc(0)]);

let seq = 0;

// A GET with a query, or a POST of 0..16 KiB (one in four chunked), to KEY on PORT.
async function moduleExchange(cfg, agent, name, key, port) {
  const n = ++seq;
  if (randomInt(2) === 0) {
    const path = `/${key}/get/${n}?r=${randomInt(1e9)}`;
    const res = await request(cfg, agent, { path });
    settle(`${name} GET`, res, moduleAnswer(port, 'GET', path.slice(key.length + 1)));
    return res;
  }
  const path = `/${key}/post/${n}`;
  const body = randomBytes(randomInt(16385));
  const res = await request(cfg, agent, { method: 'POST', path, body, chunked: randomInt(4) === 0 });
  settle(`${name} POST`, res, moduleAnswer(port, 'POST', path.slice(key.length + 1), body));
  return res;
}

// ---- route table state, as the registrations left it -------------------------------------
const routes = {
  fixed: [],            // [key, port] of m0..m3, re-registered to the same port over and over
  fresh: [],            // [key, port] of the n keys registered so far
  swap: { ports: [], port: 0, gen: 0, inFlight: false },  // key "swap", moved between two ports
};

async function register(cfg, agent, key, port) {
  const body = Buffer.from(JSON.stringify({ module_name: key, port: String(port) }));
  const res = await request(cfg, agent, { method: 'POST', path: '/quorvel/registry', body });
  settle('registration', res, Buffer.from('{"status":"OK"}'));
  return !res.error && res.status === 200;
}

// ---- the traffic loops --------------------------------------------------------------------
const loops = {
  // Keep-alive GETs and POSTs to the fixed modules and, one in five, to a key registered
  // during the run.
  async modules(cfg, pacer, running) {
    const agent = keepAliveAgent('modules');
    while (await running(pacer)) {
      const pool = routes.fresh.length && randomInt(5) === 0 ? routes.fresh : routes.fixed;
      const [key, port] = pool[randomInt(pool.length)];
      await moduleExchange(cfg, agent, 'module', key, port);
    }
    agent.destroy();
  },

  // Requests to "swap" while the registrations move it. An answer must come from one of
  // its two ports; when no registration of it started or ran during the request, from the
  // port registered last.
  async swap(cfg, pacer, running) {
    const agent = keepAliveAgent('swap');
    const s = routes.swap;
    while (await running(pacer)) {
      const n = ++seq;
      const path = `/swap/get/${n}`;
      const before = { gen: s.gen, port: s.port, stable: !s.inFlight };
      const res = await request(cfg, agent, { path });
      const port = Number(/^port=(\d+) /.exec(res.body?.toString('latin1') ?? '')?.[1]);
      if (!res.error && res.status === 200 && !s.ports.includes(port)) {
        fail('swap GET', `answer from port ${port}, which "swap" never had`);
      } else if (!res.error && res.status === 200 && before.stable && s.gen === before.gen &&
                 port !== before.port) {
        fail('swap GET', `answer from port ${port}, but "swap" was registered to ${before.port} throughout`);
      } else {
        settle('swap GET', res, moduleAnswer(port, 'GET', '/get/' + n));
      }
    }
    agent.destroy();
  },

  // Moves "swap" between its ports; every fifth turn also registers the next n key and
  // at once sends it a request, which must reach the port just registered.
  async registrar(cfg, pacer, running) {
    const agent = keepAliveAgent('registrar');
    const s = routes.swap;
    for (let turn = 1; await running(pacer); turn++) {
      const next = s.ports[turn % 2];
      s.gen++;
      s.inFlight = true;
      if (await register(cfg, agent, 'swap', next)) s.port = next;
      s.inFlight = false;
      if (turn % 5 === 0) {
        const i = (turn / 5 - 1) % NEW_KEY_POOL;
        const entry = [`n${i}`, cfg.modulePorts[i % cfg.modulePorts.length]];
        if (await register(cfg, agent, ...entry)) {
          await moduleExchange(cfg, agent, 'new key', ...entry);
          if (routes.fresh.length < NEW_KEY_POOL && i === routes.fresh.length) routes.fresh.push(entry);
        }
      }
    }
    agent.destroy();
  },

  // Re-registers the fixed modules, unchanged, while requests to them flow.
  async reregister(cfg, pacer, running) {
    const agent = keepAliveAgent('reregister');
    for (let i = 0; await running(pacer); i++) await register(cfg, agent, ...routes.fixed[i % FIXED_MODULES]);
    agent.destroy();
  },

  // Back-end requests; nginx sets cookie s<ID> to a new value on every answer and echoes
  // the Cookie header it got. The loop's requests are sequential on one connection, and
  // the gateway takes the cookie into its jar before it reads the next request, so every
  // request must carry the value set by the answer before it.
  async cookies(cfg, pacer, running, id) {
    const agent = keepAliveAgent('cookies');
    const name = 'back-end GET';
    let last = null;
    while (await running(pacer)) {
      const path = `/${randomInt(2) ? 'api' : 'zov-server'}/c${id}/${++seq}`;
      const res = await request(cfg, agent, { path });
      if (res.error || res.status !== 200) {
        settle(name, res, null);
        continue;
      }
      const text = res.body.toString('latin1');
      const sent = /^cookie=(.*)\n$/.exec(text)?.[1].split('; ').find((c) => c.startsWith(`s${id}=`));
      const set = (res.headers['set-cookie'] ?? []).map((c) => /^(s\d+=[^;]+)/.exec(c)?.[1]).find(
        (c) => c?.startsWith(`s${id}=`));
      if (!/^cookie=/.test(text)) fail(name, `wrong answer ${firstLine(res.body)}`);
      else if ((sent ?? null) !== last) fail(name, `request carried ${sent ?? 'no'} s${id}, expected ${last}`);
      else if (!set) fail(name, `answer without Set-Cookie s${id}`);
      else kind(name).done++;
      if (set) {
        last = set;
        cookieJar.issue(id, set);
      }
    }
    agent.destroy();
  },

  // WebSocket sessions: open, send 2..5 text and binary messages at once, check that
  // they come back in order with their type, close.
  async websocket(cfg, pacer, running) {
    const keys = () => [...routes.fixed.map(([k]) => k), 'swap'];
    while (await running(pacer)) {
      const list = keys();
      const url = `ws://127.0.0.1:${cfg.gatewayPort}/${list[randomInt(list.length)]}/echo/${++seq}`;
      try {
        kind('WebSocket message').done += await wsSession(url);
        kind('WebSocket session').done++;
      } catch (e) {
        fail('WebSocket session', e.message);
      }
    }
  },
};

const randomText = (n) => Array.from({ length: n }, () => String.fromCharCode(32 + randomInt(95))).join('');

async function wsSession(url) {
  const ws = new WebSocket(url, { perMessageDeflate: false, handshakeTimeout: 10000 });
  ws.on('error', () => {});  // reported through `closed` below
  const got = [];
  let wake = () => {};
  ws.on('message', (data, isBinary) => {
    got.push([data, isBinary]);
    wake();
  });
  const closed = once(ws, 'close');
  let late = false;
  const timer = setTimeout(() => {
    late = true;
    ws.terminate();
  }, REQUEST_TIMEOUT_MS);
  try {
    await Promise.race([once(ws, 'open'), closed.then(() => { throw new Error('closed before open'); })]);
    const sent = Array.from({ length: 2 + randomInt(4) }, () => {
      const binary = randomInt(2) === 1;
      const data = binary ? randomBytes(1 + randomInt(1024)) : Buffer.from(randomText(1 + randomInt(512)));
      ws.send(data, { binary });
      return [data, binary];
    });
    while (got.length < sent.length) {
      await Promise.race([new Promise((r) => { wake = r; }),
                          closed.then(([code]) => { throw new Error(`closed (${code}) after ${got.length} of ${sent.length} echoes`); })]);
    }
    sent.forEach(([data, binary], i) => {
      const [echo, isBinary] = got[i];
      if (isBinary !== binary || !echo.equals(data)) {
        throw new Error(`echo ${i + 1} differs (${binary ? 'binary' : 'text'} ${data.length} B sent, ` +
                        `${isBinary ? 'binary' : 'text'} ${echo.length} B back)`);
      }
    });
    ws.close(1000, 'done');
    const [code] = await closed;
    closeCodes.set(code, (closeCodes.get(code) ?? 0) + 1);
    if (code === 1006) throw new Error('closing handshake did not complete (1006)');
    return sent.length;
  } catch (e) {
    throw late ? new Error(`session not done within ${REQUEST_TIMEOUT_MS / 1000} s: ${e.message}`) : e;
  } finally {
    clearTimeout(timer);
    ws.terminate();
  }
}

const closeCodes = new Map();

// ---- the cookie file -----------------------------------------------------------------------
// Values each cookie loop was given, most recent last. What the file holds for s<ID> must
// be one of them; it may also be a value whose answer is still on its way to the loop
// (the gateway saves the jar before this process reads the answer), which must then
// turn up among the values given by the next check.
const cookieJar = {
  issued: new Map(),
  unseen: [],         // [id, value] read from the file before any answer carried them
  everStored: false,  // a request carried a cookie back, so the jar was saved at least once
  issue(id, value) {
    const list = this.issued.get(id) ?? [];
    list.push(value);
    if (list.length > 5000) list.shift();
    this.issued.set(id, list);
  },
  given(id, value) {
    return this.issued.get(id)?.includes(value) ?? false;
  },
};

// Fails for each value read earlier that no answer has carried since.
function checkUnseenCookies() {
  for (const [id, value] of cookieJar.unseen) {
    if (!cookieJar.given(id, value)) fail('cookie file read', `held ${value} for s${id}, which no answer set`);
  }
  cookieJar.unseen = [];
}

function checkCookieFile(cfg) {
  const name = 'cookie file read';
  checkUnseenCookies();
  const file = `${cfg.gatewayDir}/.cookie.json`;
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    if (cookieJar.everStored) fail(name, `unreadable: ${e.code ?? e.message}`);
    return;
  }
  let doc;
  try {
    doc = JSON.parse(text);
  } catch (e) {
    return fail(name, `not JSON (${text.length} B): ${e.message}`);
  }
  const mode = fs.statSync(file).mode & 0o777;
  if (mode !== 0o600) return fail(name, `mode ${mode.toString(8)}, expected 600`);
  const stored = new Map();
  for (const cookies of Object.values(doc ?? {})) {
    for (const item of Object.values(cookies ?? {})) stored.set(item?.cookie_key, item?.key_value);
  }
  for (const [id, values] of cookieJar.issued) {
    const value = stored.get(`s${id}`);
    // The first value may be in flight still.
    if (value === undefined && values.length < 2) continue;
    if (!values.includes(value)) cookieJar.unseen.push([id, value]);
  }
  kind(name).done++;
}

// ---- sampling the gateway ---------------------------------------------------------------------
function readProc(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (f) => Number(new RegExp(`^${f}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
    return { rss: field('VmRSS'), hwm: field('VmHWM'), threads: field('Threads'),
             fds: fs.readdirSync(`/proc/${pid}/fd`).length };
  } catch {
    return null;
  }
}

const requestsDone = () => [...stats.entries()].filter(([k]) => !k.startsWith('cookie') && !k.startsWith('WebSocket'))
  .reduce((sum, [, s]) => sum + s.done + s.failed, 0);
const failures = () => [...stats.values()].reduce((sum, s) => sum + s.failed, 0);

// ---- the run ----------------------------------------------------------------------------------
async function drive() {
  const cfg = settings();
  const [a, b] = cfg.modulePorts.slice(FIXED_MODULES);
  routes.fixed = cfg.modulePorts.slice(0, FIXED_MODULES).map((port, i) => [`m${i}`, port]);
  Object.assign(routes.swap, { ports: [a, b], port: a });

  const baseline = readProc(cfg.gatewayPid);
  if (!baseline) return console.log('gateway not running'), 1;
  {
    const agent = new http.Agent({ keepAlive: false });
    for (const entry of [...routes.fixed, ['swap', a]]) {
      if (!(await register(cfg, agent, ...entry))) return console.log(`could not register ${entry[0]}`), 1;
    }
  }

  t0 = performance.now();
  const stopAt = cfg.seconds * 1000;
  let stopped = false;
  const running = async (pacer) => {
    await pacer.wait();
    return !stopped && performance.now() - t0 < stopAt;
  };
  // Loops of one kind share a pacer, so their rate holds however they take turns.
  const modulePacer = new Pacer(cfg.httpRate * 0.9);
  const cookiePacer = new Pacer(cfg.cookieRate);
  const wsPacer = new Pacer(cfg.wsRate);
  const work = [
    ...[0, 1, 2, 3].map(() => loops.modules(cfg, modulePacer, running)),
    loops.swap(cfg, new Pacer(cfg.httpRate * 0.1), running),
    loops.registrar(cfg, new Pacer(cfg.regRate / 2), running),
    loops.reregister(cfg, new Pacer(cfg.regRate), running),
    ...[0, 1].map((id) => loops.cookies(cfg, cookiePacer, running, id)),
    ...[0, 1].map(() => loops.websocket(cfg, wsPacer, running)),
  ];

  console.log(`${'t'.padStart(6)} ${'RSS kB'.padStart(9)} ${'fds'.padStart(5)} ${'thr'.padStart(4)} ` +
              `${'req/s'.padStart(7)} ${'WS/s'.padStart(6)} ${'failed'.padStart(7)}`);
  const samples = [];
  let lastShown = { t: 0, req: 0, ws: 0 };
  for (let tick = 1; tick * cfg.sample <= cfg.seconds && !stopped; tick++) {
    await sleep(Math.max(0, t0 + tick * cfg.sample * 1000 - performance.now()));
    const p = readProc(cfg.gatewayPid);
    if (!p) {
      fail('gateway', 'the process is gone');
      stopped = true;
      break;
    }
    cookieJar.everStored ||= [...cookieJar.issued.values()].some((v) => v.length > 1);
    checkCookieFile(cfg);
    const t = elapsed();
    samples.push({ t, ...p });
    // A line every 30 s (and the last) keeps a long run's output short.
    if (tick % Math.max(1, Math.round(30 / cfg.sample)) === 0 || (tick + 1) * cfg.sample > cfg.seconds) {
      const req = requestsDone(), ws = kind('WebSocket session').done;
      console.log(`${t.toFixed(0).padStart(5)}s ${String(p.rss).padStart(9)} ${String(p.fds).padStart(5)} ` +
                  `${String(p.threads).padStart(4)} ${((req - lastShown.req) / (t - lastShown.t)).toFixed(0).padStart(7)} ` +
                  `${((ws - lastShown.ws) / (t - lastShown.t)).toFixed(1).padStart(6)} ${String(failures()).padStart(7)}`);
      lastShown = { t, req, ws };
    }
  }
  stopped = true;
  await Promise.all(work);
  const loadSeconds = elapsed();

  // The loops closed their connections: the gateway must give its descriptors back.
  let quiet = readProc(cfg.gatewayPid);
  for (const deadline = performance.now() + 15000; quiet && quiet.fds > baseline.fds + FD_SLACK &&
       performance.now() < deadline;) {
    await sleep(200);
    quiet = readProc(cfg.gatewayPid);
  }
  checkCookieFile(cfg);
  checkUnseenCookies();
  const health = await request(cfg, false, { path: '/quorvel/health' });
  settle('health', health, Buffer.from('{"status":"OK"}'));

  return report(cfg, { baseline, samples, quiet, loadSeconds });
}

// ---- the summary -------------------------------------------------------------------------------
function report(cfg, { baseline, samples, quiet, loadSeconds }) {
  const verdicts = [];
  const check = (ok, text) => verdicts.push([ok, text]);
  const max = (list, f) => Math.max(...list.map(f));

  console.log(`\ntraffic over ${loadSeconds.toFixed(0)} s (${cfg.warmup} s of it warm-up)`);
  console.log(`  ${'kind'.padEnd(22)} ${'done'.padStart(9)} ${'per s'.padStart(7)} ${'failed'.padStart(7)}`);
  for (const [name, s] of [...stats.entries()].sort()) {
    console.log(`  ${name.padEnd(22)} ${String(s.done).padStart(9)} ${(s.done / loadSeconds).toFixed(1).padStart(7)} ` +
                `${String(s.failed).padStart(7)}`);
  }
  console.log(`  HTTP connections opened (modules: 4 loops, cookies: 2, others 1): ${[...connections].map(([l, n]) => `${l} ${n}`).join(', ')}`);
  console.log(`  WebSocket close codes: ${[...closeCodes].map(([c, n]) => `${c} x${n}`).join(', ') || 'none'}`);
  check(failures() === 0, `every request, session and cookie file read succeeded (${failures()} failed)`);

  const post = samples.filter((s) => s.t >= cfg.warmup);
  const third = Math.floor(post.length / 3);
  const start = post[0] ?? samples[0], end = samples.at(-1);
  console.log(`\ngateway pid ${cfg.gatewayPid}, ${samples.length} samples every ${cfg.sample} s ` +
              '(idle: before the load; warmed: first sample after the warm-up; after: once the load stopped)');
  console.log(`  ${''.padEnd(10)} ${'idle'.padStart(8)} ${'warmed'.padStart(8)} ${'end'.padStart(8)} ` +
              `${'peak'.padStart(8)} ${'1st third'.padStart(10)} ${'last third'.padStart(10)} ${'after'.padStart(8)}`);
  const row = (label, f, thirds, after) =>
    console.log(`  ${label.padEnd(10)} ${String(f(baseline)).padStart(8)} ${String(start ? f(start) : '-').padStart(8)} ` +
                `${String(end ? f(end) : '-').padStart(8)} ${String(samples.length ? max(samples, f) : '-').padStart(8)} ` +
                `${String(thirds?.[0] ?? '-').padStart(10)} ${String(thirds?.[1] ?? '-').padStart(10)} ${String(after).padStart(8)}`);
  const thirdsOf = (f) => (third >= 2 ? [max(post.slice(0, third), f), max(post.slice(-third), f)] : null);
  const rss = thirdsOf((s) => s.rss), fds = thirdsOf((s) => s.fds);
  row('RSS kB', (s) => s.rss, rss, quiet?.rss ?? '-');
  row('fds', (s) => s.fds, fds, quiet?.fds ?? '-');
  row('threads', (s) => s.threads, null, quiet?.threads ?? '-');
  console.log(`  peak resident (VmHWM) ${quiet?.hwm ?? end?.hwm} kB; RSS slope after warm-up ${slope(post).toFixed(0)} kB/min`);

  // The peak of the last third against the peak of the first: peaks are what the
  // allocator settles on, and a leak lifts them however the samples fall between
  // allocations. The slack covers the allocator's drift and the n keys added since.
  if (rss) {
    const limit = Math.round(rss[0] * 1.05 + 2048);
    check(rss[1] <= limit, `RSS bounded: last-third peak ${rss[1]} kB <= ${limit} kB (first-third peak + 5% + 2 MiB)`);
    const limitFd = fds[0] + Math.max(16, Math.round(fds[0] / 4));
    check(fds[1] <= limitFd, `descriptors bounded under load: last-third peak ${fds[1]} <= ${limitFd}`);
  } else {
    console.log(`  (too few samples after the warm-up for a growth verdict: run longer)`);
  }
  check(quiet && quiet.fds <= baseline.fds + FD_SLACK,
        `descriptors back near idle after the load: ${quiet?.fds ?? 'no process'} <= ${baseline.fds} + ${FD_SLACK}`);
  check(kind('cookie file read').done > 0 && kind('cookie file read').failed === 0,
        `.cookie.json read and parsed at every sample (${kind('cookie file read').done} reads)`);
  check(kind('health').done === 1, 'the gateway is alive and answers /quorvel/health');

  if (failureTexts.size) {
    console.log('\nfailures (most frequent first; long numbers shown as N):');
    [...failureTexts].sort((x, y) => y[1] - x[1]).slice(0, 10).forEach(([t, n]) => console.log(`  ${String(n).padStart(6)}  ${t}`));
    console.log('first failures:');
    examples.forEach((e) => console.log(`  ${e}`));
  }
  console.log('\nchecks:');
  verdicts.forEach(([ok, text]) => console.log(`  ${ok ? 'ok  ' : 'FAIL'}  ${text}`));
  return verdicts.every(([ok]) => ok) ? 0 : 1;
}

// Least-squares slope of RSS over time, in kB per minute.
function slope(samples) {
  if (samples.length < 2) return 0;
  const n = samples.length;
  const mt = samples.reduce((s, x) => s + x.t, 0) / n, mr = samples.reduce((s, x) => s + x.rss, 0) / n;
  const num = samples.reduce((s, x) => s + (x.t - mt) * (x.rss - mr), 0);
  const den = samples.reduce((s, x) => s + (x.t - mt) ** 2, 0);
  return den ? (num / den) * 60 : 0;
}

// ---- entry, last: the constants above must exist before the roles run
const [role, ...args] = process.argv.slice(2);
if (role === 'modules') await serveModules(Number(args[0]));
else if (role === 'drive') process.exitCode = await drive();
else {
  console.error('usage: node soak.mjs modules COUNT | drive');
  process.exitCode = 2;
}
