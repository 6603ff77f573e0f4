#!/usr/bin/env node
// Runs the same workloads through three relays on loopback, beside the same TCP targets and with
// the same C++ clients, and prints each figure with its ratio to the floor:
//   forwarder   relay_forwarder, a minimal epoll forwarder that copies bytes (no WebSocket at all):
//               the floor of this machine, what moving the bytes costs
//   Pontrel     the build given
//   websockify  Debian's websockify, the peer
//     node bench/relay/relay_bench.js PATH/TO/Pontrel [PATH/TO/DIR_OF_relay_load]   (Release builds)
// relay_load and relay_forwarder are found beside Pontrel unless a directory is given. Figures
// that are measured more than once (RUNS, default 3) take turns between the relays and print the
// median; each run's figures go to standard error. RELAY_CPUS, LOAD_CPUS and TARGET_CPUS hold the
// relays, the clients and the targets to cores, JSON_OUT writes the medians to a file (see below).
// Not part of the tests.
'use strict';
const { spawn, execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sleep, freePort, waitListening } = require('./loopback_ports');

const RUNS = Math.max(1, Number(process.env.RUNS || 3));
const IDLE = Number(process.env.IDLE || 1000);        // connections held for the idle figures
const STREAM_BYTES = 1 << 30;                          // per one-stream workload
const MANY = 100;                                      // connections of the many-connection workload
const MANY_BYTES = 32 << 20;                           // per connection there
const HANDSHAKE_THREADS = Number(process.env.HANDSHAKE_THREADS || 8);
const HANDSHAKE_SECONDS = 3;
const LIMIT_SECONDS = 30;                              // a relay that takes longer gets its rate so far
const TICK = 100;                                      // clock ticks per second in /proc
const MESSAGE_SECONDS = Number(process.env.MESSAGE_SECONDS || 4);  // per message workload
// Workloads to run (names as in the list below, comma-separated; default all) and the relays to
// run them through: `ONLY=messages,round\ trips,echo\ 64\ KiB RELAYS=forwarder,Pontrel`.
const ONLY = process.env.ONLY ? process.env.ONLY.split(',') : null;
const RELAYS = process.env.RELAYS ? process.env.RELAYS.split(',') : ['forwarder', 'Pontrel', 'websockify'];
if (RELAYS[0] !== 'forwarder') throw new Error('RELAYS: the forwarder, the floor, comes first');
// Cores (taskset lists) for the relays, the clients and the targets: `RELAY_CPUS=0-3 LOAD_CPUS=4-7
// TARGET_CPUS=8-11`. The targets share the clients' cores unless TARGET_CPUS is given; on cores of
// their own they do not compete with a WebSocket client's masking, which a plain TCP client to the
// forwarder does not do. Unset, the scheduler places everything. The forwarder and Pontrel run one
// loop per core they may use.
const RELAY_CPUS = process.env.RELAY_CPUS || '';
const LOAD_CPUS = process.env.LOAD_CPUS || '';
const TARGET_CPUS = process.env.TARGET_CPUS || LOAD_CPUS;
// The medians as JSON, for scripts that compare builds: `JSON_OUT=FILE`.
const JSON_OUT = process.env.JSON_OUT || '';
// A command and its arguments, held to `cpus` when given.
const pinned = (cpus, command, args) => (cpus ? ['taskset', ['-c', cpus, command, ...args]] : [command, args]);

const median = (xs) => { if (!xs) return undefined; const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// The process and its live children (websockify forks one for each connection).
function tree(pid) {
  const pids = [pid];
  try {
    pids.push(...execFileSync('pgrep', ['-P', String(pid)]).toString().trim().split('\n').filter(Boolean).map(Number));
  } catch (_) { /* no children */ }
  return pids;
}

// CPU seconds of a process, its live children and the children it has reaped.
function cpuSeconds(pid) {
  let ticks = 0;
  for (const p of tree(pid)) {
    try {
      const f = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
      ticks += Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);
    } catch (_) { /* gone */ }
  }
  return ticks / TICK;
}

// Resident memory of a process; of a process with children (websockify forks one for each
// connection) the sum of their proportional set sizes, which divides shared pages among sharers.
function memoryMiB(pid) {
  const pids = tree(pid);
  let kib = 0;
  for (const p of pids) {
    try {
      const text = pids.length === 1 ? fs.readFileSync(`/proc/${p}/status`, 'utf8') : fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      kib += Number((pids.length === 1 ? /VmRSS:\s+(\d+)/ : /Pss:\s+(\d+)/).exec(text)[1]);
    } catch (_) { /* gone */ }
  }
  return kib / 1024;
}

function firstLine(proc) {
  return new Promise((resolve, reject) => {
    let text = '';
    proc.once('error', reject);
    proc.once('exit', (code) => reject(new Error(`${proc.spawnfile} ended (${code}) before its first line`)));
    proc.stdout.on('data', (d) => {
      text += d;
      const end = text.indexOf('\n');
      if (end >= 0) resolve(text.slice(0, end).trim());
    });
  });
}

async function startPontrel(binary) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontrel-bench-'));
  fs.copyFileSync(binary, path.join(dir, 'Pontrel'));
  fs.chmodSync(path.join(dir, 'Pontrel'), 0o755);
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'Pontrel.ini'), `[Pontrel]\nPort=${port}\n`);
  const proc = spawn(...pinned(RELAY_CPUS, path.join(dir, 'Pontrel'), []), { stdio: 'ignore' });
  await waitListening(port);
  return { proc, stop: () => { proc.kill('SIGTERM'); fs.rmSync(dir, { recursive: true, force: true }); }, port };
}

// The three relays, each in a process of its own, in front of the echo, the sink and the source.
async function startRelays(bin, pontrelBinary, targets) {
  const kinds = ['echo', 'sink', 'source'];
  const fwd = spawn(...pinned(RELAY_CPUS, bin.forwarder, kinds.map((k) => String(targets[k]))),
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const fports = (await firstLine(fwd)).split(' ').map(Number);
  const p = await startPontrel(pontrelBinary);
  const relays = {
    forwarder: { proto: 'raw', pids: { echo: fwd.pid, sink: fwd.pid, source: fwd.pid },
      at: (k) => [fports[kinds.indexOf(k)], '-'], stop: () => fwd.kill() },
    Pontrel: { proto: 'ws', pids: { echo: p.proc.pid, sink: p.proc.pid, source: p.proc.pid },
      at: (k) => [p.port, `/agent?target=127.0.0.1:${targets[k]}&encoding=binary`], stop: p.stop },
    websockify: { proto: 'ws', pids: {}, ports: {}, procs: [] },
  };
  // websockify relays to one fixed target: one instance for each. Each is listening before the
  // next port is picked: a port just freed can be handed out again, and two instances on one
  // port would send one workload to another's target.
  const w = relays.websockify;
  for (const k of RELAYS.includes('websockify') ? kinds : []) {
    const port = await freePort();
    const proc = spawn(...pinned(RELAY_CPUS, 'websockify', [`127.0.0.1:${port}`, `127.0.0.1:${targets[k]}`]),
      { stdio: 'ignore' });
    w.pids[k] = proc.pid;
    w.ports[k] = port;
    w.procs.push(proc);
    await waitListening(port);
  }
  w.at = (k) => [w.ports[k], '/'];
  w.stop = () => { for (const proc of w.procs) proc.kill('SIGTERM'); };
  return relays;
}

// Runs relay_load; returns its JSON line and the CPU the relay spent meanwhile.
function load(bin, relay, kind, mode, args) {
  const pid = relay.pids[kind];
  const before = cpuSeconds(pid);
  return new Promise((resolve, reject) => {
    execFile(...pinned(LOAD_CPUS, bin.load, [mode, relay.proto, ...relay.at(kind), ...args].map(String)), { maxBuffer: 1 << 20 },
      (err, stdout, stderr) => {
        if (err) return reject(new Error(`relay_load ${mode}: ${stderr || err.message}`));
        resolve({ ...JSON.parse(stdout), cpu: cpuSeconds(pid) - before });
      });
  });
}

// Holds connections open; resolves once they are, with a function that closes them.
function hold(bin, relay, count) {
  const proc = spawn(...pinned(LOAD_CPUS, bin.load, ['hold', relay.proto, ...relay.at('echo'), String(count)]),
    { stdio: ['pipe', 'pipe', 'inherit'] });
  return firstLine(proc).then((line) => ({
    ...JSON.parse(line),
    close: () => new Promise((r) => { proc.once('exit', r); proc.stdin.end(); }),
  }));
}


async function main() {
  const pontrelBinary = process.argv[2];
  if (!pontrelBinary) throw new Error('usage: relay_bench.js PATH/TO/Pontrel [DIR_OF_relay_load]');
  const dir = process.argv[3] || path.dirname(pontrelBinary);
  const bin = { load: path.join(dir, 'relay_load'), forwarder: path.join(dir, 'relay_forwarder') };
  const started = Date.now();
  const stamp = (what) => console.error(`[${((Date.now() - started) / 1000).toFixed(0)} s, load ${loadAverage()}] ${what}`);
  const loads = [loadAverage()];

  const serve = spawn(...pinned(TARGET_CPUS, bin.load, ['serve']), { stdio: ['ignore', 'pipe', 'inherit'] });
  const [echo, sink, source, count] = (await firstLine(serve)).split(' ').map(Number);
  const targets = { echo, sink, source };
  let relays = await startRelays(bin, pontrelBinary, targets);

  // name -> { unit, better, aim, values: { relay: [runs] } }
  const rows = new Map();
  const notes = [];
  const record = (name, unit, better, aim, relay, value) => {
    console.error(`  ${name}: ${relay} ${value.toFixed(2)} ${unit}`);
    if (!rows.has(name)) rows.set(name, { unit, better, aim, values: {} });
    const r = rows.get(name);
    (r.values[relay] = r.values[relay] || []).push(value);
  };
  const rate = (r) => r.bytes / r.seconds / 1e6;
  const cpuPerGB = (r, bytes) => (r.cpu / (bytes / 1e9));

  // Each workload: for every run, each relay in turn.
  const workloads = [
    // The three in turn, round trip by round trip: each run once, not once for each relay.
    ['round trips', async (name) => {
      if (name !== RELAYS[0]) return;
      const args = ['rtts', 5000];
      for (const n of RELAYS) args.push(relays[n].proto, ...relays[n].at('echo'));
      const rs = await new Promise((resolve, reject) => {
        execFile(...pinned(LOAD_CPUS, bin.load, args.map(String)),
          (err, stdout, stderr) => (err ? reject(new Error(stderr)) : resolve(JSON.parse(stdout))));
      });
      RELAYS.forEach((n, i) => {
        record('64-byte round trip p50', 'µs', 'lower', 1.1, n, rs[i].p50);
        record('64-byte round trip p99', 'µs', 'lower', 1.1, n, rs[i].p99);
      });
    }],
    ...[65536, 524288].map((size) => [`echo ${size >> 10} KiB`, async (name, relay) => {
      const r = await load(bin, relays[name], 'echo', 'echo', [1, size, STREAM_BYTES, LIMIT_SECONDS]);
      record(`one-stream echo, ${size >> 10} KiB messages`, 'MB/s', 'higher', 0.95, name, rate(r));
      // Each byte crosses the relay twice.
      record(`CPU per GB, one-stream echo ${size >> 10} KiB`, 's', 'lower', null, name, cpuPerGB(r, 2 * r.bytes));
    }]),
    // One connection that keeps four 64 KiB messages on their way, as a browser streaming
    // messages does: the four frames are a little more than a relay's read of 256 KiB, so a
    // relay that reads in such pieces meets the last few bytes of a message on their own.
    ['stream messages', async (name) => {
      const r = await load(bin, relays[name], 'echo', 'messages', [1, 65536, 4, MESSAGE_SECONDS, 1]);
      record('one connection, 64 KiB messages, 4 in flight', 'MB/s', 'higher', 0.95, name, rate(r));
      record('CPU per GB, one connection\'s messages', 's', 'lower', 1.05, name, cpuPerGB(r, 2 * r.bytes));
    }],
    ['upload', async (name) => {
      const r = await load(bin, relays[name], 'sink', 'up', [65536, STREAM_BYTES, count]);
      record('upload only, 64 KiB messages', 'MB/s', 'higher', 0.95, name, rate(r));
      record('CPU per GB, upload', 's', 'lower', null, name, cpuPerGB(r, r.bytes));
    }],
    ['download', async (name) => {
      const r = await load(bin, relays[name], 'source', 'down', [STREAM_BYTES]);
      record('download only', 'MB/s', 'higher', 0.95, name, rate(r));
      record('CPU per GB, download', 's', 'lower', null, name, cpuPerGB(r, r.bytes));
    }],
    [`${MANY} connections`, async (name) => {
      const r = await load(bin, relays[name], 'echo', 'echo', [MANY, 65536, MANY_BYTES, LIMIT_SECONDS]);
      record(`${MANY} connections echoing 64 KiB: aggregate`, 'MB/s', 'higher', 0.9, name, rate(r));
      record(`${MANY} connections echoing 64 KiB: slowest connection`, 'MB/s', 'higher', 0.9, name, r.slowest);
      record(`CPU per GB, ${MANY} connections`, 's', 'lower', null, name, cpuPerGB(r, 2 * r.bytes));
    }],
    // Message traffic as browsers make it, each connection with two 64 KiB messages on their way
    // and the next sent when an echo is whole: bound by each hop's latency, where a stream is
    // bound by its copies. websockify holds about 500 connections (its select()), so it is left out
    // of the thousand.
    ...[MANY, 1000].map((conns) => [`messages ${conns}`, async (name) => {
      if (conns > 500 && name === 'websockify') return;
      const r = await load(bin, relays[name], 'echo', 'messages', [conns, 65536, 2, MESSAGE_SECONDS]);
      record(`${conns} connections, 64 KiB messages, 2 in flight: aggregate`, 'MB/s', 'higher',
        conns > 500 ? 0.9 : 0.95, name, rate(r));
      record(`CPU per GB, ${conns} connections' messages`, 's', 'lower', 1.05, name, cpuPerGB(r, 2 * r.bytes));
      record(`load average during ${conns} connections' messages`, '', 'lower', null, name, r.load);
    }]),
    ['handshakes', async (name) => {
      const r = await load(bin, relays[name], 'echo', 'handshakes', [HANDSHAKE_THREADS, HANDSHAKE_SECONDS]);
      record('connections per second (Pontrel, websockify: handshake and one echo)', '/s', 'higher', 0.8, name,
        r.count / r.seconds);
      record('relay CPU per connection', 'µs', 'lower', null, name, (r.cpu / r.count) * 1e6);
    }],
  ];
  for (const [what, run] of workloads) {
    if (ONLY && !ONLY.some((w) => what === w || (w === 'messages' && what.startsWith('messages ')))) continue;
    for (let i = 0; i < RUNS; i++)
      for (const name of RELAYS) await run(name);
    stamp(what);
  }

  const idleAndBurst = !ONLY || ONLY.includes('idle');
  // Idle connections: CPU over ten seconds (counted in 10 ms ticks) and memory.
  for (const name of idleAndBurst ? RELAYS : []) {
    const relay = relays[name];
    const h = await hold(bin, relay, IDLE);
    if (h.failed > 0) {
      console.error(`${name}: holds ${h.open} of ${IDLE} connections (${h.error})`);
      notes.push(`${name} held ${h.open} of the ${IDLE} idle connections (the next one failed: ${h.error}); its idle figures are for ${h.open}`);
    }
    await sleep(2000);
    const before = cpuSeconds(relay.pids.echo);
    await sleep(10000);
    const cpu = cpuSeconds(relay.pids.echo) - before;
    record(`${IDLE} idle connections: CPU`, '% of a core', 'lower', null, name, (cpu / 10) * 100);
    record(`${IDLE} idle connections: memory`, 'MiB', 'lower', null, name, memoryMiB(relay.pids.echo));
    await h.close();
  }
  if (idleAndBurst) stamp('idle connections');

  // Memory after a burst: fresh relays, then 100 connections echoing 8 MiB each, then all gone.
  const burst = {};
  if (idleAndBurst) {
    for (const name of RELAYS) relays[name].stop();
    await sleep(500);
    relays = await startRelays(bin, pontrelBinary, targets);
    await sleep(1000);
  }
  for (const name of idleAndBurst ? RELAYS : []) {
    const relay = relays[name];
    const fresh = memoryMiB(relay.pids.echo);
    await load(bin, relay, 'echo', 'echo', [MANY, 65536, 8 << 20, LIMIT_SECONDS]);
    await sleep(3000);
    burst[name] = { fresh, after: memoryMiB(relay.pids.echo) };
  }
  if (idleAndBurst) stamp('memory after a burst');
  loads.push(loadAverage());
  for (const name of RELAYS) relays[name].stop();
  serve.kill();

  console.log(`relay_bench: medians of ${RUNS} runs (idle and burst figures: one run); load average ${loads.join(' at the start, ')} at the end`);
  console.log('figure | forwarder (floor) | Pontrel | websockify | Pontrel / floor | websockify / floor | aim');
  const fmt = (x) => (x === undefined || Number.isNaN(x) ? 'n/a' : x >= 100 ? x.toFixed(0) : x.toFixed(x >= 10 ? 1 : 2));
  for (const [name, r] of rows) {
    const m = Object.fromEntries(RELAYS.map((n) => [n, median(r.values[n])]));
    const ratio = (n) => (m.forwarder > 0 ? m[n] / m.forwarder : NaN);
    let aim = '';
    if (r.aim !== null) {
      const met = r.better === 'higher' ? ratio('Pontrel') >= r.aim : ratio('Pontrel') <= r.aim;
      aim = `${r.better === 'higher' ? '≥' : '≤'} ${r.aim}: ${met ? 'met' : 'not met'}`;
    }
    console.log(`${name} (${r.unit}) | ${fmt(m.forwarder)} | ${fmt(m.Pontrel)} | ${fmt(m.websockify)} | ${fmt(ratio('Pontrel'))} | ${fmt(ratio('websockify'))} | ${aim}`);
  }
  for (const note of notes) console.log(`note: ${note}`);
  if (JSON_OUT) {
    const figures = {};
    for (const [name, r] of rows) {
      const m = Object.fromEntries(RELAYS.map((n) => [n, median(r.values[n])]));
      figures[name] = { unit: r.unit, better: r.better, aim: r.aim, medians: m, runs: r.values };
    }
    fs.writeFileSync(JSON_OUT, JSON.stringify({ runs: RUNS, load: loads, figures }, null, 1));
  }
  for (const name of idleAndBurst ? RELAYS : []) {
    const b = burst[name];
    const ratio = b.after / b.fresh;
    const aim = name === 'Pontrel' ? `≤ 2× fresh: ${ratio <= 2 ? 'met' : 'not met'}` : '';
    console.log(`memory after a burst of ${MANY} connections, ${name} (MiB) | fresh ${fmt(b.fresh)} | after ${fmt(b.after)} | ${fmt(ratio)}× fresh | | | ${aim}`);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
