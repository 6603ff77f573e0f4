#!/usr/bin/env node
// Runs Pontrel and websockify side by side, with the same clients and the same TCP targets on
// loopback, and prints each figure for both and their ratio. Not part of the tests.
//   node bench/relay/relay_bench.js PATH/TO/Pontrel   (a build without sanitizers)
'use strict';
const { spawn, fork, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require(path.join(__dirname, '../../testing/node_modules/ws'));

const CLIENTS = 4;  // client processes: one Node process cannot drive a C++ relay to its limit
// Idle connections held open for the CPU and memory figures (websockify forks a process for each).
const IDLE = Number(process.env.IDLE || 1000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- roles run in child processes -------------------------------------------------------------
async function targetRole() {
  // echo on one port, sink (counts) on another, source (sends `n` bytes then ends) on a third
  const listen = (handler) => new Promise((r) => {
    const s = net.createServer(handler);
    s.listen(0, '127.0.0.1', () => r(s.address().port));
  });
  const echo = await listen((c) => { c.on('error', () => {}); c.pipe(c); });
  let sinkBytes = 0;
  const sink = await listen((c) => { c.on('error', () => {}); c.on('data', (d) => { sinkBytes += d.length; }); });
  process.on('message', () => process.send({ sinkBytes }));
  const source = await listen((c) => {
    c.on('error', () => {});
    const chunk = Buffer.alloc(65536, 7);
    let left = 64 * 1024 * 1024;
    const pump = () => {
      while (left > 0) {
        left -= chunk.length;
        if (!c.write(chunk)) return c.once('drain', pump);
      }
      c.end();
    };
    pump();
  });
  process.send({ echo, sink, source });
}

async function clientRole() {
  process.on('message', async (job) => {
    const result = await jobs[job.kind](job);
    process.send(result);
  });
}

const jobs = {
  // Sends `total` bytes in messages of `size`, keeping the send queue short.
  async upload({ url, size, total }) {
    const ws = await openWs(url);
    const message = Buffer.alloc(size, 1);
    const start = process.hrtime.bigint();
    for (let sent = 0; sent < total; sent += size) {
      ws.send(message);
      while (ws.bufferedAmount > 4 * size) await sleep(0);
    }
    while (ws.bufferedAmount > 0) await sleep(1);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    return { bytes: total, seconds, ws: undefined };
  },
  async download({ url }) {
    const ws = await openWs(url);
    let bytes = 0;
    const start = process.hrtime.bigint();
    ws.on('message', (d) => { bytes += d.length; });
    await new Promise((r) => ws.once('close', r));
    return { bytes, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
  },
  async handshakes({ url, seconds }) {
    const end = Date.now() + seconds * 1000;
    let count = 0;
    while (Date.now() < end) {
      const ws = await openWs(url);
      count++;
      ws.terminate();
    }
    return { count };
  },
};

function openWs(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    ws.binaryType = 'nodebuffer';
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// ---- the driver -------------------------------------------------------------------------------
function freePort() {
  return new Promise((r) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); });
  });
}

async function waitListening(port) {
  for (let i = 0; i < 500; i++) {
    const ok = await new Promise((r) => {
      const c = net.connect(port, '127.0.0.1');
      c.on('connect', () => { c.destroy(); r(true); });
      c.on('error', () => r(false));
    });
    if (ok) return;
    await sleep(20);
  }
  throw new Error(`nothing listens on ${port}`);
}

// CPU seconds and resident memory of a process and its children.
function usage(pid) {
  const pids = [pid];
  try {
    pids.push(...execFileSync('pgrep', ['-P', String(pid)]).toString().trim().split('\n').filter(Boolean).map(Number));
  } catch (_) { /* no children */ }
  let cpu = 0;
  let rss = 0;
  const tick = 100;
  for (const p of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
      cpu += (Number(stat[11]) + Number(stat[12])) / tick;
      const status = fs.readFileSync(`/proc/${p}/status`, 'utf8');
      rss += Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
    } catch (_) { /* gone */ }
  }
  return { cpu, rssKiB: rss };
}

async function startRelays(pontrel, ports) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontrel-bench-'));
  fs.copyFileSync(pontrel, path.join(dir, 'Pontrel'));
  fs.chmodSync(path.join(dir, 'Pontrel'), 0o755);
  const pPort = await freePort();
  fs.writeFileSync(path.join(dir, 'Pontrel.ini'), `[Pontrel]\nPort=${pPort}\n`);
  const p = spawn(path.join(dir, 'Pontrel'), [], { stdio: 'ignore' });
  const relays = { pontrel: { proc: p, port: pPort, url: (t) => `ws://127.0.0.1:${pPort}/agent?target=127.0.0.1:${t}&encoding=binary` } };
  // websockify relays to one fixed target: one instance per target port.
  for (const [name, t] of Object.entries(ports)) {
    const w = await freePort();
    const proc = spawn('websockify', [`127.0.0.1:${w}`, `127.0.0.1:${t}`], { stdio: 'ignore' });
    relays[`websockify_${name}`] = { proc, port: w };
  }
  await waitListening(pPort);
  for (const name of Object.keys(ports)) await waitListening(relays[`websockify_${name}`].port);
  return { relays, dir };
}

async function inClients(make) {
  const kids = Array.from({ length: CLIENTS }, () => fork(__filename, ['client']));
  const results = await Promise.all(kids.map((k, i) => new Promise((r) => { k.once('message', r); k.send(make(i)); })));
  for (const k of kids) k.kill();
  return results;
}

function sinkCount(targetProc) {
  return new Promise((r) => { targetProc.once('message', (m) => r(m.sinkBytes)); targetProc.send('count'); });
}

async function roundTrip(url) {
  const ws = await openWs(url);
  const message = Buffer.alloc(64, 3);
  const times = [];
  for (let i = 0; i < 3000; i++) {
    const start = process.hrtime.bigint();
    await new Promise((r) => { ws.once('message', r); ws.send(message); });
    times.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  ws.terminate();
  times.sort((a, b) => a - b);
  return { p50: times[Math.floor(times.length * 0.5)], p99: times[Math.floor(times.length * 0.99)] };
}

async function idle(url, pid) {
  const sockets = [];
  for (let i = 0; i < IDLE; i++) sockets.push(await openWs(url));
  await sleep(2000);
  const before = usage(pid);
  await sleep(5000);
  const after = usage(pid);
  for (const s of sockets) s.terminate();
  return { cpuPercent: ((after.cpu - before.cpu) / 5) * 100, rssMiB: after.rssKiB / 1024 };
}

async function main() {
  const pontrel = process.argv[2];
  if (!pontrel) throw new Error('usage: relay_bench.js PATH/TO/Pontrel');
  const targetProc = fork(__filename, ['target']);
  const ports = await new Promise((r) => targetProc.once('message', r));
  const { relays, dir } = await startRelays(pontrel, ports);
  const urlOf = (relay, kind) => (relay === 'pontrel' ? relays.pontrel.url(ports[kind]) : `ws://127.0.0.1:${relays[`websockify_${kind}`].port}/`);
  const rows = [];
  const row = (name, unit, p, w, better) => {
    rows.push({ name, unit, p, w, better });
    console.error(`${name}: Pontrel ${p.toFixed(1)}, websockify ${w.toFixed(1)} ${unit}`);
  };
  const mb = (rs) => rs.reduce((a, r) => a + r.bytes, 0) / Math.max(...rs.map((r) => r.seconds)) / 1e6;

  for (const relay of ['pontrel', 'websockify']) {
    const rt = await roundTrip(urlOf(relay, 'echo'));
    relays[relay] = { ...(relays[relay] || {}), rt };
  }
  row('64-byte round trip p50', 'µs', relays.pontrel.rt.p50, relays.websockify.rt.p50, 'lower');
  row('64-byte round trip p99', 'µs', relays.pontrel.rt.p99, relays.websockify.rt.p99, 'lower');

  // The largest message stays below the relay's 1,000,000-byte frame limit.
  for (const size of [64 * 1024, 960 * 1024]) {
    const total = 256 * 1024 * 1024 / CLIENTS;
    const up = {};
    const down = {};
    for (const relay of ['pontrel', 'websockify']) {
      // Counted where the bytes arrive: at the sink.
      const before = await sinkCount(targetProc);
      const start = process.hrtime.bigint();
      const clients = inClients(() => ({ kind: 'upload', url: urlOf(relay, 'sink'), size, total }));
      const deadline = Date.now() + 60000;
      while ((await sinkCount(targetProc)) - before < total * CLIENTS && Date.now() < deadline) await sleep(2);
      // A relay that does not deliver everything within a minute gets no figure.
      up[relay] = Date.now() < deadline ? (total * CLIENTS) / (Number(process.hrtime.bigint() - start) / 1e9) / 1e6 : NaN;
      if (up[relay] === up[relay]) await clients;
    }
    row(`upload, ${size >> 10} KiB messages`, 'MB/s', up.pontrel, up.websockify, 'higher');
    if (size === 64 * 1024) {
      for (const relay of ['pontrel', 'websockify']) {
        down[relay] = mb(await inClients(() => ({ kind: 'download', url: urlOf(relay, 'source') })));
      }
      row('download (target reads framed as sent)', 'MB/s', down.pontrel, down.websockify, 'higher');
    }
  }

  const hs = {};
  for (const relay of ['pontrel', 'websockify']) {
    const rs = await inClients(() => ({ kind: 'handshakes', url: urlOf(relay, 'echo'), seconds: 5 }));
    hs[relay] = rs.reduce((a, r) => a + r.count, 0) / 5;
  }
  row('handshakes per second', '/s', hs.pontrel, hs.websockify, 'higher');

  const idleP = await idle(urlOf('pontrel', 'echo'), relays.pontrel.proc.pid);
  const idleW = await idle(urlOf('websockify', 'echo'), relays.websockify_echo.proc.pid);
  row(`${IDLE} idle connections: CPU`, '% of a core', idleP.cpuPercent, idleW.cpuPercent, 'lower');
  row(`${IDLE} idle connections: memory`, 'MiB', idleP.rssMiB, idleW.rssMiB, 'lower');

  console.log('figure | Pontrel | websockify | ratio (Pontrel better by)');
  for (const r of rows) {
    const ratio = r.better === 'higher' ? r.p / r.w : r.w / Math.max(r.p, 1e-9);
    console.log(`${r.name} (${r.unit}) | ${r.p.toFixed(1)} | ${r.w.toFixed(1)} | ${ratio.toFixed(1)}x`);
  }
  relays.pontrel.proc.kill('SIGTERM');
  for (const [k, v] of Object.entries(relays)) if (k.startsWith('websockify_')) v.proc.kill('SIGTERM');
  targetProc.kill();
  fs.rmSync(dir, { recursive: true, force: true });
}

if (process.argv[2] === 'target') targetRole();
else if (process.argv[2] === 'client') clientRole();
else main().catch((e) => { console.error(e); process.exit(1); });
