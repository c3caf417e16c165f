// The admin page. It carries everything it needs (no fonts, scripts or images from
// elsewhere, so it works offline and under the page's own Content-Security-Policy), asks
// /status once a second and draws its chart itself. Every text from the gateway goes into
// the page as text (textContent), never as markup.
#include "admin.hpp"

namespace gateway {

// The script fetches /status, redraws everything from the JSON and only then sets a one-second
// timer, so a slow answer delays the next request instead of overlapping it. An error in the fetch
// or in the drawing marks the page stale, leaves what was already drawn in place and still
// schedules the next try. The field names the script reads, such as recent_errors or chart.p99_ms,
// must match the status JSON: a renamed field shows up here only at run time, as a blank, a wrong
// figure or a page marked stale.
std::string_view adminPage() {
  // A raw string ends at its closing parenthesis followed by PAGE and a quote, so that sequence
  // must not appear in the document; quotes and backslashes need no escaping. In the chart, points
  // are aligned to the right edge: with 60 of 300 points the first bar starts 240 steps in, under
  // the one-minute mark. Axis tops are rounded up to 1, 2, 2.5, 5 or 10 times a power of ten, so a
  // peak of 130 gives 200. A null p99 breaks the line instead of being drawn as zero.
  static constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>route-gateway</title>
<link rel="icon" href="data:,">
<style>
:root {
  --bg: #f4f6f9; --card: #fff; --ink: #1d2430; --muted: #687385; --line: #e3e7ee;
  --blue: #2f6fdf; --orange: #e07a1f; --red: #d13438; --red-bg: #fdecec; --amber: #9a6700;
  --amber-bg: #fff6dd; --green: #1a7f37;
  font: 14px/1.4 system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif;
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--ink); }
header { display: flex; align-items: baseline; gap: 16px; flex-wrap: wrap; padding: 14px 24px;
  background: #1d2430; color: #fff; }
header h1 { font-size: 18px; margin: 0; font-weight: 600; }
header .facts { color: #b8c1cf; font-size: 13px; display: flex; gap: 14px; flex-wrap: wrap; }
header .facts b { color: #fff; font-weight: 500; }
#live { margin-left: auto; font-size: 13px; color: #b8c1cf; }
#live::before { content: ""; display: inline-block; width: 9px; height: 9px; border-radius: 50%;
  margin-right: 6px; background: var(--green); vertical-align: 0; }
#live.stale::before { background: var(--red); }
main { padding: 16px 24px 32px; max-width: 1400px; margin: 0 auto; }
#alerts:empty { display: none; }
#alerts { background: var(--red-bg); border: 1px solid #f3b7b8; border-left: 6px solid var(--red);
  border-radius: 8px; padding: 10px 14px; margin-bottom: 16px; }
#alerts div { font-weight: 600; color: #8e1b1e; }
#alerts div + div { margin-top: 4px; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(128px, 1fr)); gap: 12px; margin-bottom: 16px; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: 12px 14px; }
.card .label { color: var(--muted); font-size: 12px; text-transform: uppercase; letter-spacing: .04em; }
.card .value { font-size: 24px; font-weight: 600; margin-top: 2px; font-variant-numeric: tabular-nums; }
.card .value.bad { color: var(--red); }
section { background: var(--card); border: 1px solid var(--line); border-radius: 8px; padding: 14px 16px;
  margin-bottom: 16px; }
section h2 { font-size: 14px; margin: 0 0 10px; font-weight: 600; }
section h2 small { color: var(--muted); font-weight: 400; margin-left: 8px; }
.legend { display: flex; gap: 18px; font-size: 12px; color: var(--muted); margin-bottom: 6px; }
.legend span::before { content: ""; display: inline-block; width: 12px; height: 3px; margin-right: 6px;
  vertical-align: middle; background: var(--blue); }
.legend span.p99::before { background: var(--orange); }
canvas { width: 100%; height: 200px; display: block; }
table { width: 100%; border-collapse: collapse; font-variant-numeric: tabular-nums; }
th { text-align: left; font-size: 12px; color: var(--muted); font-weight: 500; padding: 6px 8px;
  border-bottom: 1px solid var(--line); white-space: nowrap; }
td { padding: 7px 8px; border-bottom: 1px solid var(--line); vertical-align: top; white-space: nowrap; }
td.num, th.num { text-align: right; }
tr:last-child td { border-bottom: none; }
td.key { font-family: ui-monospace, "SFMono-Regular", Menlo, Consolas, monospace; font-weight: 600; }
td.target { font-family: ui-monospace, "SFMono-Regular", Menlo, Consolas, monospace; color: var(--muted);
  font-size: 12px; white-space: normal; word-break: break-all; }
td.target div + div { opacity: .75; }
td small, td .age { color: var(--muted); font-size: 12px; }
tr.bad td { background: var(--red-bg); }
tr.bad td.key { color: var(--red); box-shadow: inset 4px 0 0 var(--red); }
tr.warn td { background: var(--amber-bg); }
tr.warn td.key { box-shadow: inset 4px 0 0 #d4a72c; }
tr.shared td.key { color: var(--muted); font-style: italic; }
.status { display: inline-block; min-width: 38px; text-align: center; border-radius: 4px; padding: 0 6px;
  font-weight: 600; background: #e8f4ec; color: var(--green); }
.status.s4 { background: var(--amber-bg); color: var(--amber); }
.status.s5 { background: var(--red); color: #fff; }
.muted { color: var(--muted); }
.grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(240px, 1fr)); gap: 16px; }
.grid section { margin-bottom: 0; }
.kv td:first-child { color: var(--muted); white-space: normal; }
.pill { display: inline-block; background: #eef2f8; border-radius: 10px; padding: 0 8px; margin: 1px 4px 1px 0;
  font-size: 12px; font-family: ui-monospace, Menlo, Consolas, monospace; }
</style>
</head>
<body>
<header>
  <h1>route-gateway</h1>
  <div class="facts" id="facts"></div>
  <div id="live">connecting…</div>
</header>
<main>
  <div id="alerts"></div>
  <div class="cards" id="cards"></div>
  <section>
    <h2>Traffic <small>last 5 minutes, one point per second</small></h2>
    <div class="legend"><span>requests / s</span><span class="p99">p99 latency (ms)</span></div>
    <canvas id="chart" data-points="0" data-requests="0"></canvas>
  </section>
  <section>
    <h2>Routes <small>the key that fails is red; recent = last 5 minutes</small></h2>
    <table id="routes"><thead><tr>
      <th>Key</th><th>Target</th><th>Since</th><th class="num">Requests</th><th class="num">Errors</th>
      <th class="num">Recent error rate</th><th>Last status</th><th class="num">p50</th><th class="num">p99</th>
      <th class="num">Sessions open</th><th class="num">Messages ⇄</th>
    </tr></thead><tbody></tbody></table>
  </section>
  <div class="grid">
    <section><h2>Forwarding</h2><table class="kv" id="forwarding"></table></section>
    <section><h2>Connections</h2><table class="kv" id="connections"></table></section>
    <section><h2>Cookie jar</h2><table class="kv" id="jar"></table><div id="domains"></div></section>
    <section><h2>Log and process</h2><table class="kv" id="process"></table></section>
  </div>
</main>
<script>
'use strict';
const $ = (id) => document.getElementById(id);

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === 'class') node.className = v; else if (k.startsWith('data-')) node.setAttribute(k, v); else node[k] = v;
  }
  for (const child of children) node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  return node;
}

const number = (n) => n.toLocaleString('en-US');
function ms(v) {
  if (v === null || v === undefined) return '–';
  if (v < 1) return `${(v * 1000).toFixed(0)} µs`;
  if (v < 100) return `${v.toFixed(1)} ms`;
  if (v < 1000) return `${v.toFixed(0)} ms`;
  return `${(v / 1000).toFixed(1)} s`;
}
function bytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  return `${i ? n.toFixed(1) : n} ${units[i]}`;
}
function ago(seconds) {
  if (seconds === null || seconds === undefined) return '';
  if (seconds < 60) return `${Math.max(0, Math.round(seconds))} s ago`;
  if (seconds < 3600) return `${Math.round(seconds / 60)} min ago`;
  return `${Math.round(seconds / 3600)} h ago`;
}
function duration(seconds) {
  const s = Math.floor(seconds), d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600);
  const m = Math.floor(s % 3600 / 60);
  if (d) return `${d}d ${h}h`;
  if (h) return `${h}h ${m}m`;
  return m ? `${m}m ${s % 60}s` : `${s % 60}s`;
}
const clock = (date) => date.toLocaleTimeString('en-GB');
const time = (text) => text ? clock(new Date(text)) : '';

function health(route) {
  const recentRate = route.recent_requests ? route.recent_errors / route.recent_requests : (route.recent_errors ? 1 : 0);
  if (route.recent_errors > 0 || route.last_status >= 500) return ['bad', recentRate];
  if (route.last_status >= 400) return ['warn', recentRate];
  return ['', recentRate];
}

function kv(table, rows) {
  table.replaceChildren(...rows.map(([k, v]) => el('tr', {}, el('td', {}, k), el('td', { class: 'num' }, v))));
}

function card(label, value, bad) {
  return el('div', { class: 'card' }, el('div', { class: 'label' }, label),
    el('div', { class: bad ? 'value bad' : 'value' }, value));
}

function render(s) {
  $('facts').replaceChildren(
    el('span', {}, 'version ', el('b', {}, s.version)),
    el('span', {}, 'up ', el('b', {}, duration(s.uptime_seconds))),
    el('span', {}, 'port ', el('b', {}, s.options.port)),
    el('span', {}, 'back end ', el('b', {}, `${s.options.httpProtocol} / ${s.options.wsProtocol} → ${s.options.remoteHost}`)),
    el('span', {}, 'loops ', el('b', {}, s.process.loops)));

  const failing = [];
  const rows = s.routes.map((route) => {
    const [state, rate] = health(route);
    if (state === 'bad') failing.push(route);
    const shared = route.source === 'shared';
    const name = shared ? (route.label === '/other' ? 'other keys' : 'health & registry') : (route.key === '' ? '(empty key) /' : route.key);
    const status = route.last_status === null ? el('span', { class: 'muted' }, '–')
      : el('span', {}, el('span', { class: `status s${Math.floor(route.last_status / 100)}` }, route.last_status), ' ',
        el('span', { class: 'age' }, ago(route.seconds_since_last)));
    const target = shared ? [] : [route.http_target, route.ws_target].filter(Boolean).map((t) => el('div', {}, t));
    return el('tr', { class: [state, shared ? 'shared' : ''].join(' ').trim(), 'data-key': route.label },
      el('td', { class: 'key' }, name),
      el('td', { class: 'target' }, ...target),
      el('td', {}, shared ? '' : time(route.since), shared ? '' : el('small', {}, ` ${route.source}`)),
      el('td', { class: 'num', 'data-field': 'requests' }, number(route.requests)),
      el('td', { class: 'num' }, number(route.errors)),
      el('td', { class: 'num' }, route.recent_requests || route.recent_errors ? `${(rate * 100).toFixed(rate > 0 && rate < 0.1 ? 1 : 0)} %` : '–'),
      el('td', {}, status),
      el('td', { class: 'num' }, ms(route.p50_ms)),
      el('td', { class: 'num' }, ms(route.p99_ms)),
      el('td', { class: 'num' }, number(route.sessions_open)),
      el('td', { class: 'num muted' }, route.sessions_total ? `${number(route.messages_to_target)} / ${number(route.messages_to_client)}` : '–'));
  });
  $('routes').tBodies[0].replaceChildren(...rows);

  $('alerts').replaceChildren(...failing.map((route) => {
    const name = route.source === 'shared' ? (route.label === '/other' ? 'requests for unknown keys' : 'health & registry') : `“${route.key}”`;
    const what = route.recent_requests ? `${number(route.recent_errors)} of ${number(route.recent_requests)} recent requests failed`
      : `${number(route.errors)} errors`;
    const last = route.last_status ? `, last status ${route.last_status} ${ago(route.seconds_since_last)}` : '';
    return el('div', {}, `⚠ ${name}: ${what}${last}`);
  }));

  const rps = s.chart.requests_per_second, p99 = s.chart.p99_ms;
  const lastRps = rps.length ? rps[rps.length - 1] : 0;
  const lastP99 = p99.length ? p99[p99.length - 1] : null;
  const failures = Object.values(s.forwarding.failures).reduce((a, b) => a + b, 0);
  $('cards').replaceChildren(
    card('Requests / s', lastRps.toFixed(lastRps < 10 ? 1 : 0)),
    card('p99 now', ms(lastP99)),
    card('Requests', number(s.totals.requests)),
    card('Errors', number(s.totals.errors), s.totals.errors > 0),
    card('Open sessions', number(s.sessions.open)),
    card('Retries', number(s.forwarding.http_retries + s.forwarding.websocket_retries)),
    card('Failures', number(failures), failures > 0),
    card('Connections', number(s.connections.open)));

  kv($('forwarding'), [
    ['HTTP attempts', number(s.forwarding.http_attempts)], ['HTTP retries', number(s.forwarding.http_retries)],
    ['WebSocket dials', number(s.forwarding.websocket_attempts)], ['WebSocket retries', number(s.forwarding.websocket_retries)],
    ...Object.entries(s.forwarding.failures).map(([kind, n]) => [`failed: ${kind.replace('_', ' ')}`, number(n)])]);
  kv($('connections'), [
    ['open now', number(s.connections.open)], ['accepted', number(s.connections.total)],
    ['closed for room: idle', number(s.connections.idle_evictions)],
    ['closed for room: in a head', number(s.connections.head_evictions)],
    ['408 (slow head)', number(s.connections.head_timeouts)],
    ['idle timeouts', number(s.connections.idle_timeouts)], ['stalled bodies', number(s.connections.body_timeouts)],
    ['refused framings', number(s.connections.refused_framings)], ['WebSocket sessions', number(s.sessions.total)],
    ['modules registered', number(s.registrations.stored)],
    ['registrations refused', number(s.registrations.refused + s.registrations.invalid)]]);
  kv($('jar'), [
    ['cookies', `${number(s.jar.cookies)} (${bytes(s.jar.bytes)})`], ['captured', number(s.jar.captures)],
    ['file saves', number(s.jar.saves)], ['save failures', number(s.jar.save_failures)]]);
  $('domains').replaceChildren(...s.jar.domains.map((d) => el('div', { style: 'margin-top:8px' },
    el('div', { class: 'key', style: 'font-weight:600' }, d.domain),
    ...d.cookies.map((c) => el('span', { class: 'pill', title: `${c.size} bytes` }, `${c.name} · ${c.size} B`)))));
  kv($('process'), [
    ['log records', number(s.log.records)], ['access lines', number(s.log.access_lines)],
    ['log written', bytes(s.log.bytes)], ['log write failures', number(s.log.write_failures)],
    ['console lines dropped', number(s.log.console_lines_dropped)],
    ['resident memory', bytes(s.process.resident_bytes)], ['open descriptors', number(s.process.open_descriptors)]]);

  drawChart(rps, p99);
}

function niceMax(v) {
  if (v <= 0) return 1;
  const p = Math.pow(10, Math.floor(Math.log10(v)));
  for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

function drawChart(rps, p99) {
  const canvas = $('chart');
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth, height = canvas.clientHeight;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, width, height);
  const left = 48, right = 56, top = 8, bottom = 22;
  const w = width - left - right, h = height - top - bottom;
  const points = 300;
  const maxRps = niceMax(Math.max(0, ...rps));
  const maxP99 = niceMax(Math.max(0, ...p99.filter((v) => v !== null)));
  g.font = '11px system-ui, sans-serif';
  g.strokeStyle = '#e3e7ee';
  g.lineWidth = 1;
  g.fillStyle = '#687385';
  for (let i = 0; i <= 4; i++) {
    const y = top + h - (h * i) / 4 + 0.5;
    g.beginPath(); g.moveTo(left, y); g.lineTo(left + w, y); g.stroke();
    g.textAlign = 'right'; g.fillText(String(+(maxRps * i / 4).toPrecision(3)), left - 6, y + 4);
    g.textAlign = 'left'; g.fillText(ms(maxP99 * i / 4), left + w + 6, y + 4);
  }
  g.textAlign = 'center';
  for (const minutes of [5, 4, 3, 2, 1, 0]) {
    g.fillText(minutes ? `-${minutes} min` : 'now', left + w - (w * minutes * 60) / points, height - 6);
  }
  const step = w / points;
  const x0 = left + w - rps.length * step;
  g.fillStyle = 'rgba(47, 111, 223, 0.75)';
  rps.forEach((v, i) => {
    const bh = (v / maxRps) * h;
    if (bh > 0) g.fillRect(x0 + i * step, top + h - bh, Math.max(1, step - 0.5), bh);
  });
  g.strokeStyle = '#e07a1f';
  g.lineWidth = 2;
  g.lineJoin = 'round';
  g.beginPath();
  let drawing = false;
  p99.forEach((v, i) => {
    if (v === null) { drawing = false; return; }
    const x = x0 + i * step + step / 2, y = top + h - (v / maxP99) * h;
    if (drawing) g.lineTo(x, y); else g.moveTo(x, y);
    drawing = true;
  });
  g.stroke();
  // A lone second between gaps has no line: a dot marks it.
  g.fillStyle = '#e07a1f';
  p99.forEach((v, i) => {
    if (v === null || (p99[i - 1] ?? null) !== null || (p99[i + 1] ?? null) !== null) return;
    g.beginPath();
    g.arc(x0 + i * step + step / 2, top + h - (v / maxP99) * h, 2.5, 0, 2 * Math.PI);
    g.fill();
  });
  canvas.dataset.points = String(rps.filter((v) => v > 0).length);
  canvas.dataset.requests = String(Math.round(rps.reduce((a, b) => a + b, 0)));
}

let updates = 0;
async function refresh() {
  try {
    const response = await fetch('/status', { cache: 'no-store' });
    if (!response.ok) throw new Error(`status ${response.status}`);
    render(await response.json());
    updates++;
    document.body.dataset.updates = String(updates);
    $('live').className = '';
    $('live').textContent = `live · ${clock(new Date())}`;
  } catch (e) {
    $('live').className = 'stale';
    $('live').textContent = 'not answering';
  }
  setTimeout(refresh, 1000);
}
refresh();
</script>
</body>
</html>
)PAGE";
  // The view points at a string literal, which lives as long as the program, so callers may keep
  // it across suspensions without copying.
  return kPage;
}

}  // namespace gateway
