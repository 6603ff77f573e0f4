#!/usr/bin/env node
// Runs Pontrel and websockify side by side, with the same clients and the same TCP targets on
// loopback, and prints each figure for both and their ratio. Not part of the tests.
//   node bench/relay/relay_bench.js PATH/TO/Pontrel [PATH/TO/relay_load]   (a Release build)
// The TCP targets and the round-trip and throughput clients are the C++ relay_load (built with
// -DZOL_BENCH=ON, found beside Pontrel by default), so those figures are the relay's; handshakes
// and idle connections use the npm ws client in several processes.
'use strict';
const { spawn, fork, execFileSync, execFile } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
// Debian's node-ws; a node of another vendor finds it with NODE_PATH=/usr/share/nodejs.
const WebSocket = require('ws');

const CLIENTS = 4;  // client processes: one Node process cannot drive a C++ relay to its limit
// Idle connections held open for the CPU and memory figures (websockify forks a process for each).
const IDLE = Number(process.env.IDLE || 1000);
// Round trips and throughput are measured this many times, alternating the relays; the median counts.
const RUNS = Math.max(1, Number(process.env.RUNS || 3));
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- roles run in child processes -------------------------------------------------------------
async function clientRole() {
  process.on('message', async (job) => {
    const result = await jobs[job.kind](job);
    process.send(result);
  });
}

const jobs = {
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

// Bytes the C++ sink has received so far, from its count port.
function sinkCount(countPort) {
  return new Promise((resolve, reject) => {
    let text = '';
    const c = net.connect(countPort, '127.0.0.1');
    c.on('data', (d) => { text += d; });
    c.on('end', () => resolve(Number(text)));
    c.on('error', reject);
  });
}

// Runs relay_load and returns its JSON line.
function load(loadBin, args) {
  return new Promise((resolve, reject) => {
    execFile(loadBin, args.map(String), { maxBuffer: 1 << 20 }, (err, stdout, stderr) => {
      if (err) return reject(new Error(`relay_load ${args.join(' ')}: ${stderr || err.message}`));
      resolve(JSON.parse(stdout));
    });
  });
}

function startTargets(loadBin) {
  return new Promise((resolve, reject) => {
    const proc = spawn(loadBin, ['serve'], { stdio: ['ignore', 'pipe', 'inherit'] });
    proc.once('error', reject);
    proc.stdout.once('data', (d) => {
      const [echo, sink, source, count, forward] = d.toString().trim().split(' ').map(Number);
      resolve({ proc, ports: { echo, sink, source }, count, forward });
    });
  });
}

async function idle(url, pid) {
  const sockets = [];
  for (let i = 0; i < IDLE; i++) sockets.push(await openWs(url));
  await sleep(2000);
  const before = usage(pid);
  // CPU time is counted in 10 ms ticks: a long window resolves 0.1 % of a core.
  await sleep(10000);
  const after = usage(pid);
  for (const s of sockets) s.terminate();
  return { cpuPercent: ((after.cpu - before.cpu) / 10) * 100, rssMiB: after.rssKiB / 1024 };
}

async function main() {
  const pontrel = process.argv[2];
  if (!pontrel) throw new Error('usage: relay_bench.js PATH/TO/Pontrel [PATH/TO/relay_load]');
  const loadBin = process.argv[3] || path.join(path.dirname(pontrel), 'relay_load');
  const targets = await startTargets(loadBin);
  const { ports } = targets;
  const { relays, dir } = await startRelays(pontrel, ports);
  const urlOf = (relay, kind) => (relay === 'pontrel' ? relays.pontrel.url(ports[kind]) : `ws://127.0.0.1:${relays[`websockify_${kind}`].port}/`);
  // Port and resource for relay_load.
  const at = (relay, kind) => (relay === 'pontrel'
    ? [relays.pontrel.port, `/agent?target=127.0.0.1:${ports[kind]}&encoding=binary`]
    : [relays[`websockify_${kind}`].port, '/']);
  const rows = [];
  const row = (name, unit, p, w, better) => {
    rows.push({ name, unit, p, w, better });
    console.error(`${name}: Pontrel ${p.toFixed(1)}, websockify ${w.toFixed(1)} ${unit}`);
  };
  const relayNames = ['pontrel', 'websockify'];

  const started = Date.now();
  const stamp = (what) => console.error(`[${((Date.now() - started) / 1000).toFixed(0)} s] ${what}`);
  // What loopback and this machine's scheduler allow: no relay between, and a minimal forwarder
  // (raw bytes, two blocking threads per connection) that any relay's round trip is bounded by.
  const floors = { direct: [], forward: [] };
  for (let run = 0; run < RUNS; run++) {
    floors.direct.push((await load(loadBin, ['tcprtt', ports.echo, 10000])));
    floors.forward.push((await load(loadBin, ['tcprtt', targets.forward, 10000])));
  }
  const floor = { p50: median(floors.direct.map((f) => f.p50)), p99: median(floors.direct.map((f) => f.p99)) };
  const fwd = { p50: median(floors.forward.map((f) => f.p50)), p99: median(floors.forward.map((f) => f.p99)) };
  console.error(`plain TCP 64-byte round trip: p50 ${floor.p50} µs, p99 ${floor.p99} µs; through a minimal forwarder: p50 ${fwd.p50} µs, p99 ${fwd.p99} µs`);
  for (const conns of [1, CLIENTS]) {
    const rt = { pontrel: [], websockify: [] };
    for (let run = 0; run < RUNS; run++)
      for (const relay of relayNames) rt[relay].push(await load(loadBin, ['rtt', ...at(relay, 'echo'), conns, 5000]));
    const label = conns === 1 ? '64-byte round trip' : `64-byte round trip, ${conns} connections`;
    for (const q of ['p50', 'p99']) {
      const [p, w] = relayNames.map((r) => median(rt[r].map((x) => x[q])));
      console.error(`  ${label} ${q} runs: Pontrel ${rt.pontrel.map((x) => x[q]).join(' ')}; websockify ${rt.websockify.map((x) => x[q]).join(' ')}`);
      row(`${label} ${q}`, 'µs', p, w, 'lower');
    }
  }
  stamp('round trips');

  // Bytes per second counted where they arrive, at the sink; a sender that does not deliver
  // everything within a minute gets no figure.
  async function upload(args, total) {
    const before = await sinkCount(targets.count);
    const start = process.hrtime.bigint();
    const clients = spawn(loadBin, args.map(String), { stdio: 'ignore' });
    const ended = new Promise((r) => clients.once('exit', r));
    const deadline = Date.now() + 60000;
    while ((await sinkCount(targets.count)) - before < total * CLIENTS && Date.now() < deadline) await sleep(1);
    const rate = Date.now() < deadline ? (total * CLIENTS) / (Number(process.hrtime.bigint() - start) / 1e9) / 1e6 : NaN;
    clients.kill('SIGTERM');
    await ended;
    return rate;
  }
  // The largest message stays below the relay's 1,000,000-byte frame limit.
  for (const size of [64 * 1024, 960 * 1024]) {
    const total = Math.floor(1024 * 1024 * 1024 / CLIENTS / size) * size;
    const up = { pontrel: [], websockify: [], tcp: [] };
    for (let run = 0; run < RUNS; run++) {
      for (const relay of relayNames) up[relay].push(await upload(['up', ...at(relay, 'sink'), CLIENTS, size, total], total));
      up.tcp.push(await upload(['tcpup', ports.sink, CLIENTS, size, total], total));
    }
    console.error(`  upload ${size >> 10} KiB runs: Pontrel ${up.pontrel.map((x) => x.toFixed(0)).join(' ')}; websockify ${up.websockify.map((x) => x.toFixed(0)).join(' ')}; plain TCP ${up.tcp.map((x) => x.toFixed(0)).join(' ')}`);
    row(`upload, ${size >> 10} KiB messages`, 'MB/s', median(up.pontrel), median(up.websockify), 'higher');
    floors[`up${size >> 10}`] = median(up.tcp);
  }
  stamp('uploads');
  const down = { pontrel: [], websockify: [] };
  for (let run = 0; run < RUNS; run++)
    for (const relay of relayNames) {
      const r = await load(loadBin, ['down', ...at(relay, 'source'), CLIENTS]);
      down[relay].push(r.bytes / r.seconds / 1e6);
    }
  console.error(`  download runs: Pontrel ${down.pontrel.map((x) => x.toFixed(0)).join(' ')}; websockify ${down.websockify.map((x) => x.toFixed(0)).join(' ')}`);
  row('download (target reads framed as sent)', 'MB/s', median(down.pontrel), median(down.websockify), 'higher');
  stamp('downloads');

  const hs = {};
  for (const relay of relayNames) {
    const rs = await inClients(() => ({ kind: 'handshakes', url: urlOf(relay, 'echo'), seconds: 5 }));
    hs[relay] = rs.reduce((a, r) => a + r.count, 0) / 5;
  }
  row('handshakes per second', '/s', hs.pontrel, hs.websockify, 'higher');
  stamp('handshakes');

  const idleP = await idle(urlOf('pontrel', 'echo'), relays.pontrel.proc.pid);
  const idleW = await idle(urlOf('websockify', 'echo'), relays.websockify_echo.proc.pid);
  row(`${IDLE} idle connections: CPU`, '% of a core', idleP.cpuPercent, idleW.cpuPercent, 'lower');
  row(`${IDLE} idle connections: memory`, 'MiB', idleP.rssMiB, idleW.rssMiB, 'lower');
  stamp('idle connections');

  console.log(`medians of ${RUNS} runs (idle and handshakes: one run)`);
  console.log(`plain TCP 64-byte round trip on this machine: p50 ${floor.p50} µs, p99 ${floor.p99} µs`);
  console.log(`through a minimal forwarder (the floor of any relay): p50 ${fwd.p50} µs, p99 ${fwd.p99} µs`);
  console.log(`plain TCP upload, no relay: 64 KiB writes ${floors.up64.toFixed(0)} MB/s, 960 KiB writes ${floors.up960.toFixed(0)} MB/s`);
  console.log('figure | Pontrel | websockify | ratio (Pontrel better by)');
  for (const r of rows) {
    // A figure of 0 is below what the measurement resolves: no ratio can be given.
    const ratio = r.better === 'higher' ? r.p / r.w : r.p > 0 ? r.w / r.p : NaN;
    console.log(`${r.name} (${r.unit}) | ${r.p.toFixed(1)} | ${r.w.toFixed(1)} | ${Number.isNaN(ratio) ? 'n/a' : `${ratio.toFixed(1)}x`}`);
  }
  relays.pontrel.proc.kill('SIGTERM');
  for (const [k, v] of Object.entries(relays)) if (k.startsWith('websockify_')) v.proc.kill('SIGTERM');
  targets.proc.kill();
  fs.rmSync(dir, { recursive: true, force: true });
}

if (process.argv[2] === 'client') clientRole();
else main().catch((e) => { console.error(e); process.exit(1); });
