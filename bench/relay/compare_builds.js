#!/usr/bin/env node
// Two builds of Pontrel, before and after a change, beside the floor, in alternating rounds:
//   node bench/relay/compare_builds.js --before REV [--after DIR] [--ws-load PATH/TO/ws_load.c]
// --before is a commit (built from `git archive` into build-compare/) or a Pontrel binary; --after
// is a Release build directory with ZOL_BENCH (default: the working tree, built into
// build-compare/after). Its relay_load and relay_forwarder serve both builds.
//
// Each round (ROUNDS, default 5) runs relay_bench.js once for each build, the order turned round
// every round (round trips, one-stream echo, one connection's messages, 100 and 1,000 connections'
// messages). With --ws-load (or WS_LOAD=PATH), an outside load generator's file, it is compiled
// into a directory under the temporary one (outside this tree) and each round also runs its client
// through its own forwarder and both Pontrels in turn: 64-byte round trips, one stream of 64 KiB
// messages with four on their way, and 100 connections with two each, in front of its echo target
// with four threads and with one (where a four-thread target holds the connections, and how many on
// each thread, is printed: that target takes each new connection on its first idle thread).
//
// The relays run on RELAY_CPUS, the clients on LOAD_CPUS and the targets on TARGET_CPUS (taskset
// lists; by default the first, second and last third of the cores this process may use, and with
// fewer than six the first half for the relays and the other for clients and targets together;
// TARGET_CPUS unset beside LOAD_CPUS puts the targets with the clients; PIN=0 leaves them all to
// the scheduler). A WebSocket client masks and parses what a plain TCP client to the forwarder
// does not, so targets beside the clients meet more of the load in front of Pontrel. The
// forwarders and Pontrel run one loop per core they may use. The medians of the rounds and of the
// ratios to the floor go to standard output with the load averages, each
// round's figures to standard error and everything to build-compare/compare-TIME.json. Opens
// loopback ports: where the machine's rules ask for it, run it in their isolated runner.
'use strict';
const { spawn, execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sleep, freePort, waitListening } = require('./loopback_ports');

const ROOT = path.resolve(__dirname, '..', '..');
const OUT = path.join(ROOT, 'build-compare');
const ROUNDS = Math.max(1, Number(process.env.ROUNDS || 5));

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const BEFORE = option('--before');
const AFTER = option('--after');
const WS_LOAD = option('--ws-load') || process.env.WS_LOAD || '';
if (!BEFORE) {
  console.error('usage: compare_builds.js --before REV|PATH/TO/Pontrel [--after BUILD_DIR] [--ws-load PATH/TO/ws_load.c]');
  process.exit(2);
}

// With an even count, the mean of the middle two.
const median = (xs) => {
  const s = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  const h = s.length >> 1;
  return !s.length ? NaN : s.length % 2 ? s[h] : (s[h - 1] + s[h]) / 2;
};
const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const fmt = (x) => (!Number.isFinite(x) ? 'n/a' : x >= 100 ? x.toFixed(0) : x.toFixed(x >= 10 ? 1 : 3));

// The cores of a taskset list such as "0-3,6".
function coresOf(list) {
  const cores = [];
  for (const part of list.split(',')) {
    const [a, b] = part.split('-').map(Number);
    for (let c = a; c <= (b === undefined ? a : b); c++) cores.push(c);
  }
  return cores;
}

function cpuLists() {
  if (process.env.PIN === '0') return { relay: '', load: '', target: '' };
  if (process.env.RELAY_CPUS || process.env.LOAD_CPUS || process.env.TARGET_CPUS) {
    const load = process.env.LOAD_CPUS || '';
    return { relay: process.env.RELAY_CPUS || '', load, target: process.env.TARGET_CPUS || load };
  }
  // The cores this process may use, from taskset's own report.
  const cores = coresOf(execFileSync('taskset', ['-cp', String(process.pid)]).toString().split(':').pop().trim());
  if (cores.length < 4) return { relay: '', load: '', target: '' };
  if (cores.length < 6) {
    const half = cores.length >> 1;
    const rest = cores.slice(half).join(',');
    return { relay: cores.slice(0, half).join(','), load: rest, target: rest };
  }
  const third = Math.floor(cores.length / 3);
  return {
    relay: cores.slice(0, third).join(','), load: cores.slice(third, 2 * third).join(','),
    target: cores.slice(2 * third).join(','),
  };
}
const CPUS = cpuLists();
const relayCores = () => (CPUS.relay ? coresOf(CPUS.relay).length : os.availableParallelism());
const placement = () => `relays on cores ${CPUS.relay || 'any'}, clients on ${CPUS.load || 'any'}, targets on ${CPUS.target || 'any'}`;
const pinned = (cpus, command, argv) => (cpus ? ['taskset', ['-c', cpus, command, ...argv]] : [command, argv]);

function run(command, argv, options = {}) {
  console.error(`$ ${command} ${argv.join(' ')}`);
  execFileSync(command, argv, { stdio: ['ignore', 'inherit', 'inherit'], ...options });
}

// A Release build of `source` (with the benchmarks when `bench`), of the targets given.
function build(source, dir, targets, bench) {
  const options = bench ? ['-DZOL_BENCH=ON'] : ['-DZOL_BENCH=OFF', '-DZOL_TESTS=OFF'];
  run('cmake', ['-S', source, '-B', dir, '-DCMAKE_BUILD_TYPE=Release', ...options]);
  run('cmake', ['--build', dir, '-j', String(Math.max(1, os.availableParallelism() >> 1)), '--target', ...targets]);
}

function builds() {
  fs.mkdirSync(OUT, { recursive: true });
  let before = BEFORE;
  if (fs.existsSync(BEFORE) && fs.statSync(BEFORE).isDirectory()) {
    before = path.join(BEFORE, 'Pontrel');
  } else if (!fs.existsSync(BEFORE)) {
    const rev = execFileSync('git', ['-C', ROOT, 'rev-parse', '--short', BEFORE]).toString().trim();
    const source = path.join(OUT, `before-${rev}-src`);
    if (!fs.existsSync(source)) {
      fs.mkdirSync(source);
      execFileSync('sh', ['-c', `git -C "${ROOT}" archive ${rev} | tar -x -C "${source}"`]);
    }
    build(source, path.join(OUT, `before-${rev}`), ['Pontrel'], false);
    before = path.join(OUT, `before-${rev}`, 'Pontrel');
  }
  let after = AFTER;
  if (!after) {
    after = path.join(OUT, 'after');
    build(ROOT, after, ['Pontrel', 'relay_load', 'relay_forwarder'], true);
  }
  const tools = {
    dir: after,
    pontrel: { before, after: path.join(after, 'Pontrel') },
  };
  if (WS_LOAD) {
    // Built outside the tree: the generator is the measurer's, never a part of this project.
    tools.wsLoad = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'ws-load-')), 'ws_load');
    run('gcc', ['-O2', '-pthread', '-o', tools.wsLoad, WS_LOAD]);
  }
  return tools;
}

// ---- bench/relay's own clients

const RELAY_BENCH_FIGURES = [
  ['64-byte round trip p50', 'lower', 1.1],
  ['one-stream echo, 64 KiB messages', 'higher', 0.95],
  ['CPU per GB, one-stream echo 64 KiB', 'lower', 1.05],
  ['one connection, 64 KiB messages, 4 in flight', 'higher', 0.95],
  ["CPU per GB, one connection's messages", 'lower', 1.05],
  ['100 connections, 64 KiB messages, 2 in flight: aggregate', 'higher', 0.95],
  ["CPU per GB, 100 connections' messages", 'lower', 1.05],
  ['1000 connections, 64 KiB messages, 2 in flight: aggregate', 'higher', 0.9],
  ["CPU per GB, 1000 connections' messages", 'lower', 1.05],
];

function relayBench(tools, which) {
  const json = path.join(OUT, `relay-bench-${which}.json`);
  const env = {
    ...process.env, ONLY: 'round trips,echo 64 KiB,stream messages,messages', RELAYS: 'forwarder,Pontrel', RUNS: '1',
    JSON_OUT: json, RELAY_CPUS: CPUS.relay, LOAD_CPUS: CPUS.load, TARGET_CPUS: CPUS.target,
  };
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(__dirname, 'relay_bench.js'), tools.pontrel[which], tools.dir],
      { env, stdio: ['ignore', 'ignore', 'inherit'] });
    child.on('exit', (code) => {
      if (code !== 0) return reject(new Error(`relay_bench.js (${which}) ended with ${code}`));
      const figures = JSON.parse(fs.readFileSync(json, 'utf8')).figures;
      const out = {};
      for (const [name] of RELAY_BENCH_FIGURES) {
        const f = figures[name];
        if (f) out[name] = { forwarder: f.medians.forwarder, pontrel: f.medians.Pontrel };
      }
      resolve(out);
    });
  });
}

// ---- the outside load generator

function untilLine(proc, wanted) {
  return new Promise((resolve, reject) => {
    let text = '';
    proc.once('exit', (code) => reject(new Error(`${proc.spawnargs.join(' ')} ended (${code})`)));
    proc.stdout.on('data', (d) => {
      text += d;
      if (text.includes(wanted)) resolve();
    });
  });
}

// Sockets registered in each epoll set of a process (its listeners included), most first.
function epollSpread(pid) {
  const counts = [];
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`) !== 'anon_inode:[eventpoll]') continue;
      counts.push(fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8').split('\n').filter((l) => l.startsWith('tfd:')).length);
    } catch (_) { /* closed meanwhile */ }
  }
  return counts.sort((a, b) => b - a);
}

async function startWsLoad(tools) {
  const procs = [];
  const started = (proc) => { procs.push(proc); return proc; };
  const targets = {};
  for (const threads of [4, 1]) {
    const port = await freePort();
    const proc = started(spawn(...pinned(CPUS.target, tools.wsLoad, ['serve', `threads=${threads}`, `echo=${port}`]),
      { stdio: ['ignore', 'pipe', 'inherit'] }));
    await untilLine(proc, 'ready');
    targets[threads] = { port, pid: proc.pid };
  }
  const relays = {};
  for (const threads of [4, 1]) {
    const port = await freePort();
    const fwd = started(spawn(...pinned(CPUS.relay, tools.wsLoad, ['fwd', `threads=${relayCores()}`, `${port}=${targets[threads].port}`]),
      { stdio: ['ignore', 'pipe', 'inherit'] }));
    await untilLine(fwd, 'ready');
    relays[`forwarder ${threads}`] = { url: `tcp://127.0.0.1:${port}`, pid: fwd.pid };
  }
  const dirs = [];
  for (const which of ['before', 'after']) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontrel-compare-'));
    dirs.push(dir);
    fs.copyFileSync(tools.pontrel[which], path.join(dir, 'Pontrel'));
    fs.chmodSync(path.join(dir, 'Pontrel'), 0o755);
    const port = await freePort();
    fs.writeFileSync(path.join(dir, 'Pontrel.ini'), `[Pontrel]\nPort=${port}\n`);
    const proc = started(spawn(...pinned(CPUS.relay, path.join(dir, 'Pontrel'), []), { stdio: 'ignore' }));
    await waitListening(port);
    for (const threads of [4, 1])
      relays[`${which} ${threads}`] = {
        url: `ws://127.0.0.1:${port}/agent?target=127.0.0.1:${targets[threads].port}&encoding=binary`, pid: proc.pid,
      };
  }
  return {
    targets, relays,
    stop: () => { for (const p of procs) p.kill(); for (const d of dirs) fs.rmSync(d, { recursive: true, force: true }); },
  };
}

function client(tools, test, url, params) {
  return new Promise((resolve, reject) => {
    execFile(...pinned(CPUS.load, tools.wsLoad, ['client', test, url, ...params]), { maxBuffer: 1 << 20 }, (err, stdout) => {
      if (err) return reject(new Error(`ws_load client ${test} ${url}: ${err.message}`));
      const line = stdout.trim().split('\n').pop();
      const values = {};
      for (const m of line.matchAll(/(\w+)=("[^"]*"|\S+)/g)) values[m[1]] = m[2];
      if (values.ok === '0') return reject(new Error(`ws_load client ${test} ${url}: ${line}`));
      resolve(values);
    });
  });
}

const WS_LOAD_FIGURES = [
  ['rtt n=2000: p50 (µs)', 'lower', 1.1],
  ['echo size=65536 window=4 secs=2 (MB/s)', 'higher', 0.95],
  ['echo: relay CPU per GB (s)', 'lower', 1.05],
  ['multi conns=100 size=65536 window=2 secs=2, target threads=4 (MB/s)', 'higher', 0.95],
  ['multi, target threads=4: relay CPU per GB (s)', 'lower', 1.05],
  ['multi conns=100 size=65536 window=2 secs=2, target threads=1 (MB/s)', 'higher', 0.95],
  ['multi, target threads=1: relay CPU per GB (s)', 'lower', 1.05],
];

// One round: every workload through the three relays, their order turned round with the round.
async function wsLoadRound(tools, setup, round) {
  const out = {};
  const put = (name, relay, value) => { (out[name] = out[name] || {})[relay] = Number(value); };
  const order = ['forwarder', 'before', 'after'];
  for (let i = 0; i < round % 3; i++) order.push(order.shift());
  const spreads = {};
  for (const who of order) {
    const r4 = setup.relays[`${who} 4`];
    const rtt = await client(tools, 'rtt', r4.url, ['n=2000']);
    put(WS_LOAD_FIGURES[0][0], who, rtt.rtt_p50_us);
    const echo = await client(tools, 'echo', r4.url, ['size=65536', 'window=4', 'secs=2', `pid=${r4.pid}`]);
    put(WS_LOAD_FIGURES[1][0], who, echo.MBps);
    put(WS_LOAD_FIGURES[2][0], who, echo.relay_cpu_s_per_GB);
    for (const [threads, rate, cpu] of [[4, 3, 4], [1, 5, 6]]) {
      const r = setup.relays[`${who} ${threads}`];
      const running = client(tools, 'multi', r.url, ['conns=100', 'size=65536', 'window=2', 'secs=2', `pid=${r.pid}`]);
      if (threads === 4) {
        // Once the connections are open: how the target's threads hold them.
        await sleep(1500);
        spreads[who] = epollSpread(setup.targets[4].pid).join('/');
      }
      const multi = await running;
      put(WS_LOAD_FIGURES[rate][0], who, multi.MBps);
      put(WS_LOAD_FIGURES[cpu][0], who, multi.relay_cpu_s_per_GB);
    }
  }
  console.error(`  ws_load: the four-thread target's epoll sets during multi (listener included): ${
    order.map((w) => `${w} ${spreads[w]}`).join(', ')}`);
  return { figures: out, spreads };
}

// ---- the report

function table(title, figures, rounds, columns) {
  console.log(`\n${title}`);
  console.log(['figure', ...columns.map((c) => c.name), ...columns.slice(1).map((c) => `${c.name} / floor`), 'aim (before, after)'].join(' | '));
  for (const [name, better, aim] of figures) {
    const values = columns.map((c) => median(rounds.map((r) => c.value(r, name))));
    const ratio = (c, r) => (c.ratio ? c.ratio(r, name) : c.value(r, name) / columns[0].value(r, name));
    const ratios = columns.slice(1).map((c) => median(rounds.map((r) => ratio(c, r))));
    const met = (x) => (!Number.isFinite(x) ? 'n/a' : (better === 'higher' ? x >= aim : x <= aim) ? 'met' : 'not met');
    console.log([name, ...values.map(fmt), ...ratios.map(fmt), `${better === 'higher' ? '≥' : '≤'} ${aim}: ${ratios.map(met).join(', ')}`].join(' | '));
  }
  console.log('ratios to the floor, round by round:');
  for (const [name] of figures) {
    const ratio = (c, r) => (c.ratio ? c.ratio(r, name) : c.value(r, name) / columns[0].value(r, name));
    console.log(`  ${name}: ${columns.slice(1).map((c) => `${c.name} ${rounds.map((r) => fmt(ratio(c, r))).join(' ')}`).join('; ')}`);
  }
}

async function main() {
  const tools = builds();
  console.error(`${placement()}; ${ROUNDS} rounds`);
  const setup = tools.wsLoad ? await startWsLoad(tools) : null;
  const bench = [];
  const outside = [];
  const loads = [];
  try {
    for (let round = 0; round < ROUNDS; round++) {
      const start = loadAverage();
      const result = {};
      for (const which of round % 2 === 0 ? ['before', 'after'] : ['after', 'before']) {
        result[which] = await relayBench(tools, which);
        console.error(`round ${round + 1} relay_bench ${which}: ${JSON.stringify(result[which])}`);
      }
      bench.push(result);
      if (setup) {
        const r = await wsLoadRound(tools, setup, round);
        outside.push(r);
        console.error(`round ${round + 1} ws_load: ${JSON.stringify(r.figures)}`);
      }
      loads.push(`${start} → ${loadAverage()}`);
      console.error(`round ${round + 1} done, load average ${loads[loads.length - 1]}`);
    }
  } finally {
    if (setup) setup.stop();
    if (tools.wsLoad) fs.rmSync(path.dirname(tools.wsLoad), { recursive: true, force: true });
  }

  console.log(`compare_builds: before ${tools.pontrel.before}, after ${tools.pontrel.after}; medians of ${ROUNDS} alternating rounds`);
  console.log(placement());
  console.log(`load average (1, 5, 15 min) at each round's start → end: ${loads.join('; ')}`);
  // relay_bench measures its forwarder in each run beside that run's Pontrel: the floor column is
  // the forwarder of both runs of a round, and each build's ratio is to its own run's forwarder.
  const own = (which) => ({
    name: which,
    value: (r, n) => r[which][n]?.pontrel,
    ratio: (r, n) => r[which][n]?.pontrel / r[which][n]?.forwarder,
  });
  const benchColumns = [
    { name: 'forwarder', value: (r, n) => median([r.before[n]?.forwarder, r.after[n]?.forwarder]) },
    own('before'),
    own('after'),
  ];
  table('bench/relay (relay_bench.js, its own clients and targets)', RELAY_BENCH_FIGURES, bench, benchColumns);
  if (setup) {
    const columns = ['forwarder', 'before', 'after'].map((w) => ({ name: w, value: (r, n) => r.figures[n]?.[w] }));
    table(`ws_load (${WS_LOAD}): its forwarder with ${relayCores()} threads`, WS_LOAD_FIGURES, outside, columns);
    console.log(`the four-thread target's epoll sets during multi, per round: ${outside.map((r) =>
      Object.entries(r.spreads).map(([w, s]) => `${w} ${s}`).join(', ')).join('; ')}`);
  }
  const file = path.join(OUT, `compare-${new Date().toISOString().replace(/[:.]/g, '-')}.json`);
  fs.writeFileSync(file, JSON.stringify({ cpus: CPUS, loads, bench, outside }, null, 1));
  console.log(`all figures: ${file}`);
}

main().catch((e) => { console.error(e); process.exit(1); });
