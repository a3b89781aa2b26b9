// One function per browser test; `t` gives the node, the fake server, the
// page and checks (run.mjs).

const heartbeat = (extra = {}) => ({
  machine_id: 'm1',
  nodes: [
    {
      node_id: 'n1',
      name: 'Desk CPU',
      device_kind: 'cpu',
      device_index: 0,
      may_serve: true,
      enabled: true,
      connection_scope: 'internet',
      allowed_tasks: ['ocr'],
      schedule: '',
    },
  ],
  ...extra,
});

// A node paired with the fake server and online, and a page on it. `manifest`
// scripts the fake's answer to the node's update checks.
async function pairedPage(t, { beat = heartbeat(), extra = [], manifest } = {}) {
  const fake = await t.fake();
  await fake.answer('/api/node/heartbeat', 200, beat);
  const env = {};
  if (manifest) {
    await fake.answer('/manifest.json', manifest.status, manifest.body);
    env.CORVEL_MANIFEST_URL = `${fake.base}/manifest.json`;
  }
  const node = await t.node({ extra: ['--server', fake.base, '--token', fake.token, ...extra], env });
  await node.waitConn('online');
  const p = await t.page(`${node.url}/`);
  await p.page.getByText('Helping Lumora at').waitFor();
  return { fake, node, ...p };
}

const text = (page) => page.locator('body').innerText();

function pattern(cells) {
  const digits = new Array(168).fill('0');
  for (const [d, h] of cells) digits[d * 24 + h] = 'f';
  return digits.join('');
}

async function drag(page, from, to) {
  const a = await page.locator(`[data-cell="${from}"]`).boundingBox();
  const b = await page.locator(`[data-cell="${to}"]`).boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 8 });
  await page.mouse.up();
}

export const scenarios = {
  async not_running(t) {
    const node = await t.node();
    await node.waitConn('pairing');
    const { page } = await t.page(`${node.url}/`);
    await page.getByText('Connect this computer to Lumora').waitFor();
    await node.stop();
    // the next status poll, two seconds on, finds nobody
    await page.clock.runFor(2000);
    await page.getByText('Corvel isn’t running on this computer').waitFor();
    const body = await text(page);
    t.check(body.includes('Not running.'), 'the lead says not running');
    t.check(
      body.includes(
        'Start it from your applications menu, then reload this page. If you just uninstalled it, you can close this window.',
      ),
      'the advice',
    );
    await t.shot(page, 'not-running');
  },

  async pairing_on_9000(t) {
    const node = await t.node({ port: 9000 });
    const status = await node.waitConn('pairing');
    t.check(/^[A-Z0-9]{6}$/.test(status.code || ''), `a pairing code in /status: ${status.code}`);
    const { page, context } = await t.page(`${node.url}/`);
    await page.getByText('Connect this computer to Lumora').waitFor();
    t.equal(await page.getByTestId('pair-code').innerText(), status.code, 'the code shown');
    t.check((await page.getByTestId('port-warning').count()) === 0, 'no port warning on 9000');
    const opened = [];
    await context.route('http://lumora.example/**', (route) => {
      opened.push(route.request().url());
      return route.fulfill({ body: 'Lumora' });
    });
    const open = page.getByRole('button', { name: 'Open' });
    t.check(await open.isDisabled(), 'Open is disabled while the box is blank');
    await page.getByLabel("Lumora's address").fill('lumora.example/');
    await t.shot(page, 'pairing');
    const popup = context.waitForEvent('page');
    await page.getByLabel("Lumora's address").press('Enter');
    await (await popup).waitForLoadState();
    t.equal(opened, [`http://lumora.example/settings/my-nodes?pair=${status.code}&port=9000`], 'the page opened');
    t.equal(
      await page.evaluate(() => localStorage.getItem('corvel.lumora-address')),
      'http://lumora.example',
      'stored address',
    );
    // the stored address fills the box after a reload
    await page.reload();
    t.equal(await page.getByLabel("Lumora's address").inputValue(), 'http://lumora.example', 'address after reload');
    // Lumora's page confirms the code: the next status poll turns the card into the full page
    const fake = await t.fake();
    await fake.answer('/api/node/heartbeat', 200, heartbeat());
    const paired = await fetch(`${node.url}/pair`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ code: status.code, server_url: fake.base, token: fake.token }),
    });
    t.equal(paired.status, 200, 'the code confirmed');
    await node.waitConn('online');
    await page.clock.runFor(2000);
    await page.getByText(`Helping Lumora at ${fake.base.replace(/^http:\/\//, '')}.`).waitFor();
    t.check((await page.getByTestId('pair-code').count()) === 0, 'the pairing card is gone');
  },

  async pairing_on_another_port(t) {
    const node = await t.node();
    const status = await node.waitConn('pairing');
    const { page, context } = await t.page(`${node.url}/`);
    const port = new URL(node.url).port;
    const warning = page.getByTestId('port-warning');
    await warning.waitFor();
    t.equal(
      await warning.innerText(),
      `This Corvel is running on port ${port}. Lumora can only pair with one on port 9000 from the browser — start it without a custom port, or pair it with a code from Lumora › My Nodes › Another computer.`,
      'the warning',
    );
    const opened = [];
    await context.route('https://lumora.example:8443/**', (route) => {
      opened.push(route.request().url());
      return route.fulfill({ body: 'Lumora' });
    });
    await page.getByLabel("Lumora's address").fill('https://lumora.example:8443');
    const popup = context.waitForEvent('page');
    await page.getByRole('button', { name: 'Open' }).click();
    await (await popup).waitForLoadState();
    t.equal(
      opened,
      [`https://lumora.example:8443/settings/my-nodes?pair=${status.code}&port=${port}`],
      'the page opened',
    );
    await t.shot(page, 'pairing-other-port');
  },

  async full_page(t) {
    const { page, fake } = await pairedPage(t);
    const body = await text(page);
    const host = fake.base.replace(/^http:\/\//, '');
    for (const want of [
      `Helping Lumora at ${host}.`,
      'Activity',
      'Idle — connected and waiting for work.',
      'This computer',
      'Desk CPU',
      'Availability · Always available',
      'Tasks Lumora may run',
      'How this node connects',
      'Models on this computer',
      'Settings',
      'Paired with Lumora',
    ]) {
      t.check(body.includes(want), `the page shows "${want}"`);
    }
    t.equal(await page.locator('.badge.conn').innerText(), 'online', 'the connection badge');
    await t.shot(page, 'full-page');
    // a control settled on the server only leaves the note, which clears itself
    await page.getByRole('button', { name: 'Re-pair' }).click();
    t.equal(await page.getByTestId('note').innerText(), "That's set in Lumora → Settings → My Nodes.", 'the note');
    await page.clock.runFor(5000);
    t.equal(await page.getByTestId('note').innerText(), '', 'the note after five seconds');
  },

  async hours_drag(t) {
    const { page, posts, node } = await pairedPage(t);
    const grid = page.getByTestId('node-n1').getByTestId('schedule-grid');
    await grid.waitFor();
    await drag(page, '1-9', '3-12');
    const want = pattern([1, 2, 3].flatMap((d) => [9, 10, 11, 12].map((h) => [d, h])));
    await t.until(() => posts.some((p) => p.path === '/schedule/set'), 'the schedule post');
    t.equal(
      JSON.parse(posts.find((p) => p.path === '/schedule/set').body),
      { node_id: 'n1', schedule: want },
      'posted pattern',
    );
    await t.until(
      async () => ((await node.status()).schedules || []).some((s) => s.local === want),
      'the node keeps it',
    );
    await page.getByTestId('week-total').filter({ hasText: '12h / week' }).waitFor();
    await t.shot(page, 'hours-set');
    // a box from a set cell over the rest clears them all: the empty pattern
    posts.length = 0;
    await drag(page, '3-12', '1-9');
    await t.until(() => posts.some((p) => p.path === '/schedule/set'), 'the second post');
    t.equal(JSON.parse(posts[0].body), { node_id: 'n1', schedule: '' }, 'cleared pattern');
    await page.getByTestId('week-total').filter({ hasText: 'Always available' }).waitFor();
    // a quick set sends its pattern at once and shows as pressed
    posts.length = 0;
    await grid.getByRole('button', { name: 'Work hours' }).click();
    await t.until(() => posts.length === 1, 'the quick-set post');
    const work = pattern([1, 2, 3, 4, 5].flatMap((d) => [9, 10, 11, 12, 13, 14, 15, 16].map((h) => [d, h])));
    t.equal(JSON.parse(posts[0].body).schedule, work, 'work hours pattern');
    await grid.getByTestId('week-total').filter({ hasText: '40h / week' }).waitFor();
    t.equal(await grid.getByRole('button', { name: 'Work hours' }).getAttribute('aria-pressed'), 'true', 'pressed');
  },

  async task_switch(t) {
    const { page, posts, node } = await pairedPage(t);
    const card = page.getByTestId('node-n1').locator('[data-task="outline"]');
    t.equal(await card.getAttribute('data-state'), 'off', 'Outliner starts off');
    await card.click();
    await t.until(() => posts.some((p) => p.path === '/task/set'), 'the task post');
    t.equal(
      posts.filter((p) => p.path === '/task/set').map((p) => JSON.parse(p.body)),
      [{ node_id: 'n1', task: 'outline', on: true }],
      'one post for the changed task',
    );
    t.equal(
      await page.getByTestId('note').innerText(),
      'This computer now decides its own tasks. Lumora can suggest changes; you apply them here.',
      'the note',
    );
    await t.until(async () => {
      const s = await node.status();
      return (s.tasks || []).some((x) => x.node_id === 'n1' && x.owned && x.allowed.includes('outline'));
    }, 'the node keeps the task');
    // the page shows the node's new list on the next status answer
    await page.clock.runFor(2000);
    await t.until(async () => (await card.getAttribute('aria-pressed')) === 'true', 'the card pressed');
    await t.shot(page, 'task-switched');
  },
};

// Tests of controls whose routes other parts of the node provide.
Object.assign(scenarios, {
  async free_and_turn_on(t) {
    const fake = await t.fake();
    await fake.answer('/api/node/heartbeat', 200, heartbeat());
    const node = await t.node({ extra: ['--server', fake.base, '--token', fake.token] });
    // two 2 MiB model files of the outliner
    const { mkdirSync, writeFileSync } = await import('node:fs');
    const models = `${node.dir}/models`;
    await node.stop();
    mkdirSync(models, { recursive: true });
    for (const f of ['mobile_sam_image_encoder.onnx', 'sam_mask_decoder_single.onnx']) {
      writeFileSync(`${models}/${f}`, Buffer.alloc(2 * 1024 * 1024, 1));
    }
    const n = await t.node({
      home: node.dir,
      extra: ['--server', fake.base, '--token', fake.token, '--models', models],
    });
    await n.waitConn('online');
    const { page, posts } = await t.page(`${n.url}/`);
    const group = page.getByTestId('model-group-outline');
    await group.getByText('4 MB on disk').waitFor();
    await group.getByRole('button', { name: 'Free 4 MB' }).click();
    const dialog = group.getByRole('dialog');
    await dialog.getByText('Turn off Outliner and delete its models?').waitFor();
    t.check(
      (await dialog.innerText()).includes(
        '4 MB is freed from this computer. Outliner stops running here until you turn it back on, and its files download again the next time you do.',
      ),
      'the confirmation text',
    );
    await t.shot(page, 'free-confirm');
    await dialog.getByRole('button', { name: 'Free 4 MB' }).click();
    await t.until(() => posts.some((p) => p.path === '/task/disable'), 'the free post');
    t.equal(
      JSON.parse(posts.find((p) => p.path === '/task/disable').body),
      { task: 'outline', disabled: true, remove_files: true },
      'free',
    );
    await group.getByText('off on this computer').waitFor();
    await t.shot(page, 'task-off-here');
    posts.length = 0;
    await group.getByRole('button', { name: 'Turn on' }).click();
    await t.until(() => posts.some((p) => p.path === '/task/disable'), 'the turn-on post');
    t.equal(JSON.parse(posts[0].body), { task: 'outline', disabled: false }, 'turn on');
    await t.until(async () => !((await n.status()).disabled_tasks || []).includes('outline'), 'the node turns it on');
    await page.clock.runFor(2000);
    await t.until(async () => (await group.getByText('off on this computer').count()) === 0, 'the group no longer off');
  },

  async folder_link_error(t) {
    const { page, posts, node } = await pairedPage(t, { beat: heartbeat({ libraries: ['Comics'] }) });
    const row = page.getByTestId('library-Comics');
    await row.getByText('Not linked on this computer').waitFor();
    const box = row.getByLabel('Where Comics is on this computer');
    const message = page.getByTestId('library-message');
    await box.fill('relative/folder');
    await row.getByRole('button', { name: 'Link' }).click();
    await message.getByText('Use the folder').waitFor();
    t.equal(
      await message.innerText(),
      "Use the folder's full path, starting from the drive — for example D:\\Comics.",
      'the error of a relative path',
    );
    t.equal(
      JSON.parse(posts.find((p) => p.path === '/library/set').body),
      { library: 'Comics', local: 'relative/folder' },
      'post',
    );
    await t.shot(page, 'folder-link-error');
    await box.fill(`${node.dir}/nowhere`);
    await box.press('Enter');
    await message.getByText('There is no folder at').waitFor();
    // a folder that exists links, and the row says so after the status reload
    await box.fill(node.dir);
    await row.getByRole('button', { name: 'Link' }).click();
    await row.getByText('Linked', { exact: true }).waitFor();
    t.equal(await message.innerText(), '', 'no message after a good link');
  },

  async first_status_retry(t) {
    const node = await t.node();
    await node.waitConn('pairing');
    // The page's first status request fails; the page asks again at once,
    // not two seconds later on its poll: the clock stands still meanwhile.
    let statusAsked = 0;
    const { page, gets, settled } = await t.page(`${node.url}/`, {
      paused: true,
      setup: (context) =>
        context.route(
          (url) => url.pathname === '/status',
          (route) => (statusAsked++ === 0 ? route.abort() : route.continue()),
        ),
    });
    const card = page.getByText('Connect this computer to Lumora');
    const started = await page.evaluate(() => Date.now());
    // The page's first effects need a step of the clock; far less than a poll.
    for (let step = 0; step < 10 && !(await card.isVisible()); step++) {
      await page.clock.runFor(50);
      await t.until(settled, 'the requests of a step');
    }
    await card.waitFor({ timeout: 5_000 });
    t.check((await page.evaluate(() => Date.now())) - started < 2000, 'shown before the first poll');
    t.equal(gets.filter((p) => p === '/status').length, 2, 'the failed request and the one after it');
  },

  async update_banner(t) {
    const fake = await t.fake();
    await fake.answer('/manifest.json', 200, { corvel: { latest: '9.9.9', download_base: `${fake.base}/dl` } });
    const node = await t.node({ env: { CORVEL_MANIFEST_URL: `${fake.base}/manifest.json` } });
    await node.waitConn('pairing');
    await t.until(async () => {
      const r = await fetch(`${node.url}/update/status`);
      return r.ok && (await r.json()).available;
    }, 'the node sees the update');
    // The clock stands still until the test moves it: the page's timers,
    // its first requests included, run only on the steps below.
    const { page, gets, settled } = await t.page(`${node.url}/`, { paused: true });
    const banner = page.getByTestId('update-banner');
    const asked = () => gets.filter((p) => p === '/update/status').length;
    await t.until(async () => {
      if (asked() > 0) return true;
      await page.clock.runFor(50);
      return false;
    }, "the banner's first request");
    // Its minute counts from that first request (made within the last step).
    const first = await page.evaluate(() => Date.now());
    await banner.getByText('Version 9.9.9 is available.').waitFor();
    t.check((await banner.innerText()).includes('This computer has 0.2.2.'), 'the running version');
    // this copy was not installed: no button, the hint instead
    t.check((await banner.getByRole('button', { name: 'Update now' }).count()) === 0, 'no Update now');
    t.check((await banner.innerText()).includes('This copy was not installed'), 'the hint');
    await t.shot(page, 'update-banner');
    t.equal(asked(), 1, 'one request at load');
    t.equal(await page.evaluate(() => Date.now()), first, 'the clock stood still');
    // the banner asks again every 60 seconds, not sooner. A second at a time,
    // each step's requests answered before the next, so the status polls of
    // that minute go out one by one rather than in one burst.
    for (let s = 0; s < 59; s++) {
      await page.clock.runFor(1_000);
      await t.until(settled, 'the requests of a second');
    }
    t.equal(asked(), 1, 'no poll before a minute');
    await page.clock.runFor(1_000);
    await t.until(() => asked() === 2, 'the poll at a minute');
  },

  async update_check_failure(t) {
    const { page, context, fake } = await pairedPage(t, { manifest: { status: 503, body: { busy: true } } });
    const row = page.getByTestId('version-row');
    await row.waitFor();
    // the node's own check fails: the row says so, with the reason, never "Up to date"
    await row.getByRole('button', { name: 'Check for updates' }).click();
    await row.getByText('The update check failed', { exact: true }).waitFor();
    const reason = page.locator('.error-box', { hasText: 'answered 503' });
    await reason.waitFor();
    t.equal(await reason.innerText(), `${fake.base}/manifest.json answered 503`, 'the reason of the failed check');
    t.check(
      !(await row.innerText()).includes('Up to date'),
      `no "Up to date" after the node's check failed: ${await row.innerText()}`,
    );
    await t.shot(page, 'update-check-failed-on-the-node');
    // a check whose request fails shows the failure, never "Up to date"
    await context.route('**/update/check', (route) => route.fulfill({ status: 500, body: ' manifest unreachable \n' }));
    await row.getByRole('button', { name: 'Check for updates' }).click();
    await page.locator('.error-box', { hasText: 'manifest unreachable' }).waitFor();
    t.equal(await page.locator('.error-box').innerText(), 'manifest unreachable', 'the failure text, trimmed');
    t.check(
      !(await row.innerText()).includes('Up to date'),
      `no "Up to date" after a failed check: ${await row.innerText()}`,
    );
    await t.shot(page, 'update-check-failed');
    // a check that answers says so
    await context.unroute('**/update/check');
    const answer = { current: '0.2.2', latest: '0.2.2', available: false, can_install: false, state: 'idle' };
    await context.route('**/update/check', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) }),
    );
    await row.getByRole('button', { name: 'Check for updates' }).click();
    await row.getByText('Up to date', { exact: true }).waitFor();
    t.check((await page.locator('.error-box').count()) === 0, 'the failure cleared');
    const title = page.getByTestId('version-row-title');
    t.check(!(await title.getAttribute('class')).includes('warning'), 'an up-to-date version is not a warning');
    // a later check that fails takes back the earlier "Up to date"
    await context.unroute('**/update/check');
    await context.route('**/update/check', (route) =>
      route.fulfill({ status: 500, body: 'manifest unreachable again' }),
    );
    await row.getByRole('button', { name: 'Check for updates' }).click();
    await page.locator('.error-box', { hasText: 'manifest unreachable again' }).waitFor();
    t.check(
      !(await row.innerText()).includes('Up to date'),
      `no "Up to date" beside a later failure: ${await row.innerText()}`,
    );
    // a newer version: the row turns into a warning, with the hint under it
    await context.unroute('**/update/check');
    const newer = { ...answer, latest: '9.9.9', available: true, hint: 'Install it to update it here.' };
    await context.route('**/update/check', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(newer) }),
    );
    await row.getByRole('button', { name: 'Check for updates' }).click();
    await row.getByText('Version 9.9.9 is available', { exact: true }).waitFor();
    t.check(
      (await title.getAttribute('class')).includes('warning'),
      'the version row is a warning while an update is available',
    );
    t.check((await text(page)).includes('Install it to update it here.'), 'the hint under the row');
  },

  async update_reload_after_restart(t) {
    const { page, context } = await pairedPage(t);
    let current = '0.2.2';
    await context.route('**/update/status', (route) =>
      route.fulfill({
        status: 200,
        contentType: 'application/json',
        body: JSON.stringify({ current, latest: '9.9.9', available: true, can_install: true, state: 'installing' }),
      }),
    );
    await page.reload();
    const banner = page.getByTestId('update-banner');
    await banner.getByText('This computer has 0.2.2.').waitFor();
    // the node goes away while the installer replaces it: the page shows it not running, without the banner
    const nodeStatus = (url) => url.pathname === '/status';
    await context.route(nodeStatus, (route) => route.abort());
    await page.clock.runFor(2000);
    await page.getByText('Corvel isn’t running on this computer').waitFor();
    // it comes back as the new version: the page reloads itself
    current = '9.9.9';
    await context.unroute(nodeStatus);
    const reloaded = page.waitForEvent('load', { timeout: 20_000 });
    await page.clock.runFor(2000);
    await reloaded; // times out, failing the test, when the page keeps its old self
    await banner.getByText('This computer has 9.9.9.').waitFor();
  },

  async update_install_failure(t) {
    const { page, context } = await pairedPage(t);
    const offer = { current: '0.2.2', latest: '9.9.9', available: true, can_install: true, state: 'idle' };
    await context.route('**/update/status', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(offer) }),
    );
    await context.route('**/update/install', (route) =>
      route.fulfill({ status: 409, body: 'An update is already being installed.\n' }),
    );
    await page.reload();
    const row = page.getByTestId('version-row');
    const button = row.getByRole('button', { name: 'Update now' });
    await button.scrollIntoViewIfNeeded();
    const before = await page.evaluate(() => window.scrollY);
    t.check(before > 0, 'the version row is below the fold');
    await button.click();
    // the failure shows under the row, and the page stays where the owner is
    const box = page.locator('.error-box', { hasText: 'An update is already being installed.' });
    await box.waitFor();
    t.check(await box.isVisible(), 'the failure box');
    t.equal(await page.evaluate(() => window.scrollY), before, 'no scroll to the top on a failure');
  },

  async theme_look(t) {
    const look = {
      vars: {
        '--bokeh-pattern': 'triangles',
        '--bokeh-c1': '255, 128, 0',
        '--bokeh-c2': '0, 128, 255',
        '--bokeh-c3': '40, 200, 90',
        '--bokeh-c4': '250, 250, 250',
      },
      classes: ['surface-glass', 'plainword'],
      at: '2026-03-01T10:00:00Z',
    };
    const { page, node } = await pairedPage(t, { beat: heartbeat({ look }) });
    await t.until(async () => {
      const r = await fetch(`${node.url}/theme`);
      return r.ok && Object.keys((await r.json()).vars || {}).length > 0;
    }, 'the node keeps the look');
    // the look follows the theme on its 30-second poll
    await page.clock.runFor(30_000);
    await page.locator('#bokeh-pattern svg polygon').first().waitFor({ state: 'attached' });
    const applied = await page.evaluate(() => ({
      pattern: document.documentElement.style.getPropertyValue('--bokeh-pattern'),
      bg: document.documentElement.style.getPropertyValue('--bokeh-bg'),
      classes: [...document.body.classList],
      first: document.body.firstElementChild.id,
    }));
    t.equal(applied.pattern, 'triangles', 'the theme variable');
    t.equal(applied.bg, '#0d0514', 'a default variable kept');
    t.equal(
      applied.classes,
      ['visual-mode-colorscape', 'bokeh-pattern-drift', 'surface-glass'],
      'managed classes only',
    );
    t.equal(applied.first, 'bokeh-pattern', "the picture is the body's first child");
    await t.shot(page, 'theme');
    // switching the theme off brings the default look back at once
    await page.getByRole('switch', { name: 'Match Lumora’s theme' }).click();
    await page.locator('#bokeh-pattern').waitFor({ state: 'detached' });
    t.equal(
      await page.evaluate(() => document.documentElement.style.getPropertyValue('--bokeh-pattern')),
      'drift',
      'the default pattern',
    );
  },
});
