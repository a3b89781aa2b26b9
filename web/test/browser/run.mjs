// Browser tests of the dashboard: the real node, the fake Lumora server and
// headless chromium. Usage:
//   node run.mjs --corvel <binary> --env <fake server program> --shots <dir> [--only <name>]
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { args, check, equal, freePort, openBrowser, openPage, startFake, startNode, until } from './harness.mjs';
import { scenarios } from './scenarios.mjs';

const opt = args();
const names = opt.only ? opt.only.split(',') : Object.keys(scenarios);
mkdirSync(opt.shots, { recursive: true });

let failed = 0;
const browser = await openBrowser();
for (const name of names) {
  const scenario = scenarios[name];
  if (!scenario) {
    console.error(`no test named ${name}`);
    failed++;
    continue;
  }
  const cleanup = [];
  const t = {
    check,
    equal,
    until,
    async fake() {
      const f = await startFake(opt.env);
      cleanup.push(() => f.stop());
      return f;
    },
    async node(options = {}) {
      const port = options.port || (await freePort());
      const n = await startNode(opt.corvel, { ...options, port });
      cleanup.push(async () => {
        await n.stop();
        n.cleanup();
      });
      return n;
    },
    async page(url, options) {
      const p = await openPage(browser, url, options);
      cleanup.push(() => p.context.close());
      return p;
    },
    async shot(page, label) {
      await page.screenshot({ path: path.join(opt.shots, `${label}.png`), fullPage: true });
    },
  };
  const started = Date.now();
  try {
    await scenario(t);
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.stack || e}`);
  }
  for (const c of cleanup.reverse()) {
    try {
      await c();
    } catch {
      // best effort
    }
  }
}
await browser.close();
process.exit(failed ? 1 : 0);
