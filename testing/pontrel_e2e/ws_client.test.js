// The npm `ws` client through the built Pontrel to TCP targets on loopback.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const net = require('node:net');
const WebSocket = require('ws');
const { startPontrel, startTarget, echoTarget, waitUntil, WAIT_MS } = require('./harness');

let relay;
before(async () => { relay = await startPontrel(); });
after(async () => {
  const { code } = await relay.stop();
  assert.equal(code, 0, relay.log());
});

// Opens a client whose messages are kept from the first one on: a message can arrive in the same
// read as the handshake answer, before a test could listen for it.
function open(url, protocols) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, protocols);
    ws.inbox = [];
    ws.waiters = [];
    ws.on('message', (data, isBinary) => {
      ws.inbox.push({ data: Buffer.from(data), isBinary });
      for (const w of ws.waiters.splice(0)) w();
    });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

function nextMessage(ws) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no message')), WAIT_MS);
    const take = () => {
      if (ws.inbox.length === 0) return ws.waiters.push(take);
      clearTimeout(timer);
      resolve(ws.inbox.shift());
    };
    take();
  });
}

function closed(ws) {
  return new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
}

// Collects messages until their bytes add up to `length` (each target read is one message).
async function collect(ws, length) {
  const parts = [];
  let total = 0;
  const kinds = new Set();
  while (total < length) {
    const { data, isBinary } = await nextMessage(ws);
    kinds.add(isBinary ? 'binary' : 'text');
    parts.push(data);
    total += data.length;
  }
  return { data: Buffer.concat(parts), kinds };
}

test('binary: a message reaches the target and comes back byte for byte', async () => {
  const target = await echoTarget();
  const ws = await open(relay.url(`target=127.0.0.1:${target.port}&encoding=binary`));
  const sent = crypto.randomBytes(300000);
  const got = collect(ws, sent.length);
  ws.send(sent);
  const { data, kinds } = await got;
  assert.ok(data.equals(sent));
  assert.deepEqual([...kinds], ['binary']);
  ws.close();
  await closed(ws);
  await target.close();
});

test('text: characters split across the target\'s reads arrive whole', async () => {
  const target = await echoTarget();
  const ws = await open(relay.url(`target=127.0.0.1:${target.port}&encoding=text`));
  const sent = 'Grüße € 😀 ж '.repeat(20000);
  const got = collect(ws, Buffer.byteLength(sent));
  ws.send(sent);
  const { data, kinds } = await got;
  assert.equal(data.toString('utf8'), sent);
  assert.deepEqual([...kinds], ['text']);
  ws.close();
  await target.close();
});

test('text: bytes that are no UTF-8 become U+FFFD', async () => {
  const target = await startTarget((s) => s.end(Buffer.from([0x41, 0xff, 0x42, 0xc3])));
  const ws = await open(relay.url(`target=127.0.0.1:${target.port}`));
  const end = await closed(ws);
  // The target's close first ends a character it left unfinished.
  assert.ok(ws.inbox.every((m) => !m.isBinary));
  assert.equal(ws.inbox.map((m) => m.data.toString()).join(''), 'A\uFFFDB\uFFFD');
  assert.equal(end.code, 1005);
  await target.close();
});

test('hextext: the bytes 41 0F arrive as the text 410F', async () => {
  const target = await startTarget((s) => s.write(Buffer.from([0x41, 0x0f])));
  const ws = await open(relay.url(`target=127.0.0.1:${target.port}&encoding=hextext`));
  const { data, isBinary } = await nextMessage(ws);
  assert.equal(isBinary, false);
  assert.equal(data.toString(), '410F');
  ws.close();
  await target.close();
});

test('close from the client is echoed and ends the target connection', async () => {
  const target = await echoTarget();
  const ws = await open(relay.url(`target=127.0.0.1:${target.port}&encoding=binary`));
  const end = closed(ws);
  ws.close(4000, 'done');
  assert.deepEqual(await end, { code: 4000, reason: 'done' });
  await waitUntil(() => target.seen.ended, 'the target connection to end');
  await target.close();
});

test('close from the target reaches the client as a close frame', async () => {
  const target = await startTarget((s) => setTimeout(() => s.end(), 50));
  const ws = await open(relay.url(`target=127.0.0.1:${target.port}&encoding=binary`));
  const end = await closed(ws);
  assert.equal(end.code, 1005);  // a close frame without status
  await target.close();
});

test('ping is answered with a pong that carries its payload', async () => {
  const target = await echoTarget();
  const ws = await open(relay.url(`target=127.0.0.1:${target.port}`));
  const pong = new Promise((r) => ws.once('pong', (d) => r(d.toString())));
  ws.ping('are you there');
  assert.equal(await pong, 'are you there');
  ws.close();
  await target.close();
});

test('of several offered subprotocols the first is answered', async () => {
  const target = await echoTarget();
  const ws = await open(relay.url(`target=127.0.0.1:${target.port}`), ['chat', 'superchat']);
  assert.equal(ws.protocol, 'chat');
  ws.close();
  await target.close();
});

test('a message too large to hold is refused with close 1009', async () => {
  const target = await echoTarget();
  const ws = await open(relay.url(`target=127.0.0.1:${target.port}&encoding=binary`));
  ws.on('error', () => {});
  ws.send(Buffer.alloc(1000001));
  const end = await closed(ws);
  assert.equal(end.code, 1009);
  assert.equal(target.seen.bytes, 0);
  await target.close();
});

// A raw TCP client: bytes as written, no WebSocket library in between.
function rawClient(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const state = { data: Buffer.alloc(0), ended: false };
    socket.on('data', (d) => { state.data = Buffer.concat([state.data, d]); });
    socket.on('end', () => { state.ended = true; });
    socket.on('close', () => { state.ended = true; });
    socket.on('error', () => { state.ended = true; });
    socket.on('connect', () => resolve({ socket, state }));
    socket.once('error', reject);
  });
}

test('header names in lower case, as Node sends them, complete the handshake', async () => {
  const target = await echoTarget();
  const { socket, state } = await rawClient(relay.port);
  socket.write(`GET /agent?target=127.0.0.1:${target.port} HTTP/1.1\r\nhost: 127.0.0.1\r\n` +
    'connection: upgrade\r\nupgrade: websocket\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
    'sec-websocket-version: 13\r\n\r\n');
  await waitUntil(() => state.data.includes('\r\n\r\n'), 'the answer');
  const answer = state.data.toString();
  assert.match(answer, /^HTTP\/1\.1 101 /);
  assert.match(answer, /\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK\+xOo=\r\n/);
  socket.destroy();
  await target.close();
});

test('more than 1,000,000 unparsed bytes close the connection', async () => {
  const target = await echoTarget();
  const { socket, state } = await rawClient(relay.port);
  // A hixie-76 connection, then a text frame whose end byte never comes.
  socket.write(`GET /agent?target=127.0.0.1:${target.port} HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
    'Upgrade: WebSocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n' +
    'Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U');
  await waitUntil(() => state.data.length > 16 && state.data.includes('\r\n\r\n'), 'the answer');
  const open = Buffer.alloc(1000001, 0x61);
  open[0] = 0x00;
  socket.write(open);
  await waitUntil(() => state.ended, 'the relay to close');
  assert.ok(await relay.waitForLog('] Received message exceed 1000000!'), relay.log());
  assert.equal(target.seen.bytes, 0);
  await target.close();
});

// The port is decimal digits, 1 to 65535, and a resource names one target: every other spelling
// that once reached the target's port is refused before anything is connected.
test('a target port spelled other than its digits, or a second target, is refused', async () => {
  let connections = 0;
  const target = await startTarget((s) => { connections++; s.on('data', (d) => s.write(d)); });
  const p = target.port;
  const refused = [
    `target=127.0.0.1:${p + 65536}`,
    `target=127.0.0.1:-${65536 - p}`,
    `target=127.0.0.1:+${p}`,
    `target=127.0.0.1:${p}abc`,
    `target=127.0.0.1:${p};encoding=binary`,
    `target=127.0.0.2:9&target=127.0.0.1:${p}`,
    `target=127.0.0.1:${p}&target=127.0.0.1:${p}`,
  ];
  for (const query of refused) {
    const ws = new WebSocket(relay.url(query));
    const outcome = await new Promise((resolve) => {
      ws.once('open', () => resolve('open'));
      ws.once('error', () => resolve('refused'));
    });
    assert.equal(outcome, 'refused', query);
    assert.ok(await relay.waitForLog(`] Invalid URIs[/agent?${query}]!`), query);
  }
  // A blank before the digits, which no URL keeps as it is.
  const { socket, state } = await rawClient(relay.port);
  socket.write(`GET /agent?target=127.0.0.1: ${p} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n` +
    'Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
  await waitUntil(() => state.ended, 'the relay to close');
  assert.equal(state.data.length, 0);
  assert.ok(await relay.waitForLog(`] Invalid URIs[/agent?target=127.0.0.1: ${p}]!`));
  // Every refusal came before a connect: the target has seen nothing, and its own port reaches it.
  assert.equal(connections, 0);
  const ws = await open(relay.url(`target=127.0.0.1:${p}&encoding=binary`));
  const got = nextMessage(ws);
  ws.send(Buffer.from('ping'));
  assert.equal((await got).data.toString(), 'ping');
  assert.equal(connections, 1);
  ws.close();
  await closed(ws);
  await target.close();
});
