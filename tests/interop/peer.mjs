// A WebSocket peer of another implementation, for the interoperability tests.
//
//   node peer.mjs client URL   connects, checks echoes of text, binary and 1 MiB, a ping
//                              and a close with code 1000
//   node peer.mjs server       listens on 127.0.0.1 (prints "PORT <n>"), echoes messages,
//                              answers "ping-me" with a ping of its own and then
//                              "pong-received", and expects the client to close with 1000
//
// Prints "ok" and exits 0 on success; exits 1 with the reason otherwise. A minute at most.
import { once } from 'node:events';
import { randomBytes } from 'node:crypto';
import { WebSocket, WebSocketServer } from 'ws';

const [mode, url] = process.argv.slice(2);

function fail(reason) {
  console.log(`FAIL ${reason}`);
  process.exit(1);
}
setTimeout(() => fail('timed out'), 60000).unref();

function check(condition, what) {
  if (!condition) throw new Error(what);
}

async function echoed(ws, data, binary) {
  ws.send(data, { binary });
  const [message, isBinary] = await once(ws, 'message');
  check(isBinary === binary, `binary flag for ${binary ? 'binary' : 'text'}`);
  check(Buffer.compare(message, Buffer.from(data)) === 0, `echo of ${data.length} bytes`);
}

async function client() {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  await once(ws, 'open');
  await echoed(ws, 'hello', false);
  await echoed(ws, Buffer.from(Array.from({ length: 256 }, (_, i) => i)), true);
  await echoed(ws, randomBytes(1 << 20), true);
  ws.ping('ping-data');
  const [pong] = await once(ws, 'pong');
  check(pong.toString() === 'ping-data', 'pong payload');
  ws.close(1000, 'done');
  const [code] = await once(ws, 'close');
  check(code === 1000, `close code ${code}`);
}

async function server() {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
  await once(wss, 'listening');
  console.log(`PORT ${wss.address().port}`);
  const [ws] = await once(wss, 'connection');
  const closed = once(ws, 'close');
  ws.on('message', (data, isBinary) => {
    if (!isBinary && data.toString() === 'ping-me') {
      ws.once('pong', (payload) => ws.send(payload.toString() === 'from-server' ? 'pong-received' : 'bad pong'));
      ws.ping('from-server');
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
  const [code] = await closed;
  wss.close();
  check(code === 1000, `close code ${code}`);
}

const run = mode === 'client' && url ? client : mode === 'server' ? server : null;
if (!run) fail('usage: peer.mjs client URL | peer.mjs server');
run().then(() => {
  console.log('ok');
  process.exit(0);
}, (e) => fail(e.message));
