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

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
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

// Starts Pontrel from a directory of its own, with a Pontrel.ini that names a free port.
async function startPontrel() {
  const binary = process.env.PONTREL_BIN;
  if (!binary) throw new Error('PONTREL_BIN is not set');
  for (let attempt = 0; attempt < 5; attempt++) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pontrel-e2e-'));
    const program = path.join(dir, 'Pontrel');
    fs.copyFileSync(binary, program);
    fs.chmodSync(program, 0o755);
    const port = await freePort();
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
      fs.rmSync(dir, { recursive: true, force: true });
      continue;  // the port was taken in between: try another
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
        fs.rmSync(dir, { recursive: true, force: true });
        return result;
      },
    };
  }
  throw new Error('Pontrel did not start');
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

module.exports = { WAIT_MS, startPontrel, startTarget, echoTarget, sha256, waitUntil, freePort };
