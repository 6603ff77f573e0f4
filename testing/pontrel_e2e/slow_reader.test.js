// Back-pressure through the built Pontrel: a reader that is slower than its sender loses no byte
// of a 64 MiB stream, in either direction.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const WebSocket = require('ws');
const { startPontrel, startTarget, waitUntil } = require('./harness');

const TOTAL = 64 * 1024 * 1024;
const MESSAGE = 512 * 1024;  // below the relay's 1,000,000-byte frame limit

let relay;
before(async () => { relay = await startPontrel(); });
after(async () => {
  const { code } = await relay.stop();
  assert.equal(code, 0, relay.log());
});

// The same pseudo-random stream on both ends, made piece by piece.
function streamPiece(index, length) {
  const seed = Buffer.alloc(8);
  seed.writeUInt32LE(index, 0);
  const out = Buffer.alloc(length);
  let block = crypto.createHash('sha256').update(seed).digest();
  for (let at = 0; at < length; at += block.length) {
    block.copy(out, at, 0, Math.min(block.length, length - at));
    block = crypto.createHash('sha256').update(block).digest();
  }
  return out;
}

function expectedDigest() {
  const h = crypto.createHash('sha256');
  for (let i = 0; i * MESSAGE < TOTAL; i++) h.update(streamPiece(i, MESSAGE));
  return h.digest('hex');
}

test('browser to a slow target: every byte arrives in order', async () => {
  const seen = { bytes: 0, hash: crypto.createHash('sha256') };
  // Reads in short bursts with pauses, far slower than the client writes.
  const target = await startTarget((socket) => {
    socket.on('data', (d) => {
      seen.bytes += d.length;
      seen.hash.update(d);
      socket.pause();
      setTimeout(() => socket.resume(), 2);
    });
  });
  const ws = new WebSocket(relay.url(`target=127.0.0.1:${target.port}&encoding=binary`));
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  let maxBuffered = 0;
  for (let i = 0; i * MESSAGE < TOTAL; i++) {
    ws.send(streamPiece(i, MESSAGE));
    // The client waits while its own queue is long: the relay held it back.
    while (ws.bufferedAmount > 8 * MESSAGE) {
      maxBuffered = Math.max(maxBuffered, ws.bufferedAmount);
      await new Promise((r) => setTimeout(r, 1));
    }
  }
  await waitUntil(() => seen.bytes >= TOTAL, 'the target to read everything');
  assert.equal(seen.bytes, TOTAL);
  assert.equal(seen.hash.digest('hex'), expectedDigest());
  assert.ok(maxBuffered > 0, 'the slow target never held the client back');
  ws.close();
  await target.close();
});

test('target to a slow browser: every byte arrives in order', async () => {
  let written = 0;
  const target = await startTarget(async (socket) => {
    for (let i = 0; i * MESSAGE < TOTAL; i++) {
      const piece = streamPiece(i, MESSAGE);
      written += piece.length;
      if (!socket.write(piece)) await new Promise((r) => socket.once('drain', r));
    }
  });
  const ws = new WebSocket(relay.url(`target=127.0.0.1:${target.port}&encoding=binary`));
  const hash = crypto.createHash('sha256');
  let got = 0;
  let heldBack = false;
  ws.on('message', (data) => {
    got += data.length;
    hash.update(data);
    // Take a break now and then, as a busy page would.
    if (got % (8 * MESSAGE) < data.length) {
      ws.pause();
      setTimeout(() => {
        if (written < TOTAL) heldBack = true;
        ws.resume();
      }, 20);
    }
  });
  await waitUntil(() => got >= TOTAL, 'the client to read everything');
  assert.equal(got, TOTAL);
  assert.equal(hash.digest('hex'), expectedDigest());
  assert.ok(heldBack, 'the target was never held back');
  ws.close();
  await target.close();
});
