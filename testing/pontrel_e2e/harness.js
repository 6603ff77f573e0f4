// Runs the built Pontrel program on loopback for an end-to-end test, beside TCP targets of the
// test's own. Each test gets its own program copy, port and targets.
'use strict';
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

// Every wait is bounded by this, so a fault fails the test instead of hanging it.
const WAIT_MS = 30000;

// A port held from its choice until release(): a socket bound to it with SO_REUSEADDR that never
// listens, so that no other socket is given it while the relay's listener binds beside it. Node
// binds only to listen, so a small Python process holds it; it lets go when its input closes (at
// release, or when this process ends).
const HOLDER = `
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 0))
print(s.getsockname()[1], flush=True)
sys.stdin.read()
`;

function holdPort() {
  return new Promise((resolve, reject) => {
    const holder = spawn('/usr/bin/python3', ['-c', HOLDER], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    holder.on('error', reject);
    holder.on('exit', (code) => reject(new Error(`the port holder ended with ${code}`)));
    holder.stdout.on('data', (d) => {
      out += d.toString();
      if (!out.includes('\n')) return;
      // Held: it keeps this process alive no longer than the tests do.
      holder.unref();
      holder.stdout.unref();
      holder.stdin.unref();
      resolve({ port: Number(out.trim()), release: () => holder.stdin.end() });
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.on('connect', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
}

// Starts Pontrel from a directory of its own, with a Pontrel.ini that names a port held for it
// until it stops.
async function startPontrel() {
  const binary = process.env.PONTREL_BIN;
  if (!binary) throw new Error('PONTREL_BIN is not set');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontrel-e2e-'));
  const program = path.join(dir, 'Pontrel');
  fs.copyFileSync(binary, program);
  fs.chmodSync(program, 0o755);
  const hold = await holdPort();
  const { port } = hold;
  fs.writeFileSync(path.join(dir, 'Pontrel.ini'), `[Pontrel]\nPort=${port}\n`);
  const child = spawn(program, [], {
    cwd: '/',
    env: { ...process.env, PONTREL_LOG_STDERR: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => { log += d.toString(); });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const until = Date.now() + WAIT_MS;
  let up = false;
  while (Date.now() < until && child.exitCode === null) {
    if (await canConnect(port)) { up = true; break; }
    await new Promise((r) => setTimeout(r, 20));
  }
  if (!up) {
    child.kill('SIGKILL');
    await exited;
    hold.release();
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`Pontrel did not start: ${log}`);
  }
  return {
    port,
    url: (query) => `ws://127.0.0.1:${port}/agent?${query}`,
    log: () => log,
    async waitForLog(text) {
      const end = Date.now() + WAIT_MS;
      while (!log.includes(text) && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
      return log.includes(text);
    },
    // Stops it as the service manager would; resolves with its exit code.
    async stop() {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), WAIT_MS);
      const result = await exited;
      clearTimeout(timer);
      hold.release();
      fs.rmSync(dir, { recursive: true, force: true });
      return result;
    },
  };
}

// A TCP target on loopback; `serve(socket)` runs for each connection.
function startTarget(serve) {
  return new Promise((resolve) => {
    const sockets = new Set();
    const server = net.createServer((socket) => {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      socket.on('error', () => {});
      serve(socket);
    });
    server.listen(0, '127.0.0.1', () => {
      resolve({
        port: server.address().port,
        close: () => new Promise((r) => {
          for (const s of sockets) s.destroy();
          server.close(() => r());
        }),
      });
    });
  });
}

// Echo target that also keeps a digest of what it received.
function echoTarget() {
  const seen = { bytes: 0, hash: crypto.createHash('sha256'), ended: false };
  return startTarget((socket) => {
    socket.on('data', (d) => { seen.bytes += d.length; seen.hash.update(d); socket.write(d); });
    socket.on('end', () => { seen.ended = true; socket.end(); });
  }).then((t) => Object.assign(t, { seen }));
}

function sha256(buffer) {
  return crypto.createHash('sha256').update(buffer).digest('hex');
}

function waitUntil(condition, what) {
  return new Promise((resolve, reject) => {
    const end = Date.now() + WAIT_MS;
    const tick = () => {
      if (condition()) return resolve();
      if (Date.now() > end) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 5);
    };
    tick();
  });
}

module.exports = { WAIT_MS, startPontrel, startTarget, echoTarget, sha256, waitUntil };
