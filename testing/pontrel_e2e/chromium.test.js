// Headless Chromium through the built Pontrel: a 4 MiB binary message (which Chromium sends in
// fragments) reaches the target intact and comes back.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startPontrel, echoTarget, sha256, WAIT_MS } = require('./harness');

let relay;
let context;
let profile;
before(async () => {
  relay = await startPontrel();
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pontrel-chromium-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});
after(async () => {
  if (context) await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  const { code } = await relay.stop();
  assert.equal(code, 0, relay.log());
});

// The bytes both sides agree on: xorshift32 from a seed (the page has no digest function of its own
// outside a secure context).
function pseudoRandom(size, seed) {
  const out = new Uint8Array(size);
  let x = seed >>> 0;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

// Runs in the page: sends the bytes, gathers what comes back and compares them.
async function roundTrip({ url, size, seed, timeoutMs, generator }) {
  const sent = new Function(`return ${generator}`)()(size, seed);
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  const back = new Uint8Array(size);
  let got = 0;
  let kinds = new Set();
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`got ${got} of ${size} bytes`)), timeoutMs);
    ws.onerror = () => reject(new Error('websocket error'));
    ws.onopen = () => ws.send(sent);
    ws.onmessage = (event) => {
      kinds.add(typeof event.data === 'string' ? 'text' : 'binary');
      const part = new Uint8Array(event.data);
      if (got + part.length <= size) back.set(part, got);
      got += part.length;
      if (got >= size) { clearTimeout(timer); resolve(); }
    };
  });
  const closed = new Promise((resolve) => { ws.onclose = (e) => resolve(e.code); });
  ws.close(1000);
  let same = got === size;
  for (let i = 0; same && i < size; i++) same = back[i] === sent[i];
  return { same, got, kinds: [...kinds], closeCode: await closed };
}

test('a 4 MiB binary message from Chromium reaches the target intact and comes back', async () => {
  const target = await echoTarget();
  const page = await context.newPage();
  const size = 4 * 1024 * 1024;
  const seed = 0x9e3779b9;
  const result = await page.evaluate(roundTrip, {
    url: relay.url(`target=127.0.0.1:${target.port}&encoding=binary`), size, seed, timeoutMs: WAIT_MS,
    generator: pseudoRandom.toString(),
  });
  assert.equal(target.seen.bytes, size);
  assert.equal(target.seen.hash.digest('hex'), sha256(Buffer.from(pseudoRandom(size, seed))));
  assert.equal(result.got, size);
  assert.ok(result.same, 'the bytes that came back differ from those sent');
  assert.deepEqual(result.kinds, ['binary']);
  assert.equal(result.closeCode, 1000);
  await page.close();
  await target.close();
});
