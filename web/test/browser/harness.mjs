// Starts the real node binary and the fake Lumora server for one browser
// test, and a headless chromium page on the node's dashboard.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

export function args() {
  const out = {};
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i += 2) out[a[i].replace(/^--/, '')] = a[i + 1];
  return out;
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The fake server: answer(path, status, body) scripts an answer.
export async function startFake(envBinary) {
  const proc = spawn(envBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout });
  const queue = [];
  const waiting = [];
  lines.on('line', (l) => (waiting.length ? waiting.shift()(l) : queue.push(l)));
  const next = () => new Promise((resolve) => (queue.length ? resolve(queue.shift()) : waiting.push(resolve)));
  const [base, token] = (await next()).split(' ');
  const send = async (line) => {
    proc.stdin.write(`${line}\n`);
    return next();
  };
  return {
    base,
    token,
    answer: (p, status, body) => send(`answer ${p} ${status} ${JSON.stringify(body)}`),
    count: async (p) => Number(await send(`count ${p}`)),
    stop: () => proc.stdin.end(),
  };
}

export async function startNode(corvel, { port, extra = [], home, env = {} }) {
  const dir = home || mkdtempSync(path.join(os.tmpdir(), 'corvel-browser-'));
  mkdirSync(path.join(dir, 'cfg'), { recursive: true });
  const argv = ['--service', '--addr', `127.0.0.1:${port}`, '--config', path.join(dir, 'cfg', 'node.config'), ...extra];
  const proc = spawn(corvel, argv, {
    env: { ...process.env, HOME: dir, XDG_DATA_HOME: '', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  proc.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const url = `http://127.0.0.1:${port}`;
  const node = {
    dir,
    url,
    log: () => err,
    async status() {
      const r = await fetch(`${url}/status`);
      return r.json();
    },
    async waitConn(conn, ms = 60_000) {
      const end = Date.now() + ms;
      let last = null;
      while (Date.now() < end) {
        try {
          last = await node.status();
          if (last.conn === conn) return last;
        } catch {
          // not listening yet
        }
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error(`conn never became ${conn}: ${JSON.stringify(last)}\n${err}`);
    },
    async stop() {
      if (proc.exitCode === null) proc.kill('SIGKILL');
      await exited;
    },
    cleanup() {
      rmSync(dir, { recursive: true, force: true });
    },
  };
  return node;
}

export async function openBrowser() {
  return chromium.launch({
    executablePath: process.env.CORVEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// A page on `url` whose clock the test drives; records every request the
// POST the page sends as { path, body }, and the path of every GET. With
// `paused` the clock stands still from before the page loads: the page's
// timers run only when the test moves the clock. `setup(context)` runs
// before the page loads (to route its requests).
export async function openPage(browser, url, { clockAt, paused, setup } = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 1400 } });
  const page = await context.newPage();
  const posts = [];
  const gets = [];
  let open = 0;
  page.on('request', (r) => {
    open++;
    const p = new URL(r.url()).pathname;
    if (r.method() === 'POST') posts.push({ path: p, body: r.postData() });
    if (r.method() === 'GET') gets.push(p);
  });
  page.on('requestfinished', () => open--);
  page.on('requestfailed', () => open--);
  const start = clockAt ? new Date(clockAt).getTime() : Date.now();
  await page.clock.install({ time: start });
  // A second on from the start, past whatever real time the install took.
  if (paused) await page.clock.pauseAt(start + 1000);
  if (setup) await setup(context);
  await page.goto(url);
  // settled(): every request the page made has been answered or has failed.
  return { context, page, posts, gets, settled: () => open === 0 };
}

export function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

export function equal(got, want, what) {
  const a = JSON.stringify(got);
  const b = JSON.stringify(want);
  if (a !== b) throw new Error(`${what}: got ${a}, want ${b}`);
}

// Waits until `fn` holds, letting the page's own requests finish; real
// time only bounds the wait, the page's timers run on its fake clock.
export async function until(fn, what, ms = 15_000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
