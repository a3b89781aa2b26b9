import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { get, openTab, post } from './api.js';
import { MachineCard } from './cards.jsx';
import {
  failureText,
  formatBytes,
  formatDuration,
  formatMB,
  grouped,
  isWebAddress,
  myNodesURL,
  pairingTarget,
  platformName,
  relativeTime,
  roleLabel,
  taskName,
  versionRowText,
} from './format.js';
import { downloadText } from './download.js';
import { Badge, Bar, Button, Card, ErrorBox, Section, Switch } from './ui.jsx';

export function useInterval(fn, ms) {
  const saved = useRef(fn);
  saved.current = fn;
  useEffect(() => {
    if (ms === null) return undefined;
    const id = setInterval(() => saved.current(), ms);
    return () => clearInterval(id);
  }, [ms]);
}

// Runs `fn` once the component is shown, then every `ms` milliseconds.
function usePoll(fn, ms) {
  useEffect(() => {
    fn();
  }, []);
  useInterval(fn, ms);
}

const firstLoadRetries = 2;

export function App() {
  const [status, setStatus] = useState(null);
  const [note, setNoteText] = useState('');
  const noteTimer = useRef(null);
  // Until a status has come, a failed request is tried again at once (a few
  // times) rather than only on the next poll.
  const seen = useRef(false);
  const loadStatus = useCallback(async () => {
    let r = await get('/status');
    for (let retry = 0; retry < firstLoadRetries && !seen.current && !(r.ok && r.data); retry++) {
      r = await get('/status');
    }
    if (r.ok && r.data) seen.current = true;
    setStatus(r.ok && r.data ? r.data : null);
  }, []);
  usePoll(loadStatus, 2000);
  const carrier = useCarrier();
  // The first running version the update banner saw: kept by the page, since
  // the banner goes while the node restarts into a new version.
  const firstCurrent = useRef(null);
  const setNote = useCallback((text) => {
    setNoteText(text);
    clearTimeout(noteTimer.current);
    noteTimer.current = setTimeout(() => setNoteText(''), 5000);
  }, []);

  if (!status) {
    return (
      <Page>
        <Header lead="Not running." />
        <Section title="Corvel isn’t running on this computer">
          <p class="muted">
            Start it from your applications menu, then reload this page. If you just uninstalled it, you can close this
            window.
          </p>
        </Section>
      </Page>
    );
  }
  if (status.conn === 'pairing') {
    return (
      <Page>
        <Header lead="Not connected to Lumora yet." version={status.version} />
        <UpdateBanner firstCurrent={firstCurrent} />
        <Pairing code={status.code || ''} />
      </Page>
    );
  }
  const server = status.server || '';
  const lead = server ? `Helping Lumora at ${server.replace(/^https?:\/\//, '')}.` : 'Paired.';
  return (
    <Page>
      <Header lead={lead} version={status.version} conn={status.conn} />
      <UpdateBanner firstCurrent={firstCurrent} />
      <Activity status={status} carrier={carrier.value} />
      <MachineCard status={status} setNote={setNote} reload={loadStatus} />
      <p class="note-line" data-testid="note" role="status">
        {note}
      </p>
      <Models status={status} reload={loadStatus} />
      <Settings status={status} reload={loadStatus} carrier={carrier} />
    </Page>
  );
}

function Page({ children }) {
  return <main class="mx-auto max-w-4xl space-y-4 p-4 sm:p-6">{children}</main>;
}

function Header({ lead, version, conn }) {
  return (
    <header class="flex items-start justify-between gap-4">
      <div>
        <h1 class="text-2xl font-bold">Lumora Corvel{version ? ` v${version}` : ''}</h1>
        <p class="muted" data-testid="lead">
          {lead}
        </p>
      </div>
      {conn && <Badge kind={`conn conn-${conn}`}>{conn}</Badge>}
    </header>
  );
}

function Pairing({ code }) {
  const port = window.location.port || '9000';
  const [addr, setAddr] = useState(() => {
    try {
      return localStorage.getItem('corvel.lumora-address') || '';
    } catch {
      return '';
    }
  });
  const [opened, setOpened] = useState(false);
  const open = () => {
    const t = pairingTarget(addr, code, port);
    if (!t) return;
    try {
      localStorage.setItem('corvel.lumora-address', t.stored);
    } catch {
      // storage is optional
    }
    openTab(t.url);
    setOpened(true);
  };
  return (
    <Section title="Connect this computer to Lumora">
      {port !== '9000' && (
        <p class="warning" data-testid="port-warning">
          This Corvel is running on port {port}. Lumora can only pair with one on port 9000 from the browser — start it
          without a custom port, or pair it with a code from Lumora › My Nodes › Another computer.
        </p>
      )}
      <ol class="list-decimal space-y-3 pl-5">
        <li class={`step ${opened ? '' : 'step-active'}`}>
          <h3 class="font-semibold">Open Lumora here</h3>
          <div class="flex gap-2">
            <input
              class="input flex-1"
              placeholder="Lumora's address"
              aria-label="Lumora's address"
              value={addr}
              onInput={(e) => setAddr(e.currentTarget.value)}
              onKeyDown={(e) => e.key === 'Enter' && addr.trim() && open()}
            />
            <Button disabled={!addr.trim()} onClick={open}>
              Open
            </Button>
          </div>
        </li>
        <li class={`step ${opened ? 'step-active' : ''}`}>
          <h3 class="font-semibold">Press Pair there</h3>
          <div class="code-box" data-testid="pair-code">
            {code}
          </div>
        </li>
        <li class={`step ${opened ? 'step-active' : ''}`}>
          <h3 class="font-semibold">Waiting for Lumora</h3>
          <Bar indeterminate />
        </li>
      </ol>
    </Section>
  );
}

function UpdateBanner({ firstCurrent }) {
  const [u, setU] = useState(null);
  const [err, setErr] = useState('');
  const [sawInstalling, setSawInstalling] = useState(false);
  const load = useCallback(async () => {
    const r = await get('/update/status');
    if (!r.ok || !r.data) return;
    const d = r.data;
    if (firstCurrent.current === null) firstCurrent.current = d.current;
    else if (d.current !== firstCurrent.current) window.location.reload();
    if (d.state === 'installing') setSawInstalling(true);
    setU(d);
  }, []);
  useEffect(() => {
    window.addEventListener('corvel-update-started', load);
    return () => window.removeEventListener('corvel-update-started', load);
  }, []);
  const fast = u && (u.state === 'downloading' || u.state === 'installing' || sawInstalling);
  usePoll(load, fast ? 1500 : 60_000);
  if (!u || !u.available) return null;
  const running = u.state === 'downloading' || u.state === 'installing';
  const isError = u.state === 'error' || !!err;
  const install = async () => {
    setErr('');
    const r = await post('/update/install');
    if (r.ok && r.data) setU(r.data);
    else setErr(r.status ? failureText(r.status, r.text) : 'Corvel did not answer.');
  };
  return (
    <div class={`banner ${isError ? 'banner-error' : ''}`} data-testid="update-banner">
      <p>
        <b>Version {u.latest} is available.</b> <span class="muted">This computer has {u.current}.</span>
      </p>
      {u.can_install && !running && (
        <Button onClick={install}>{u.state === 'error' ? 'Try again' : 'Update now'}</Button>
      )}
      {u.state === 'downloading' && (
        <div>
          <p data-testid="download-text">{downloadText(u)}</p>
          <Bar value={u.total > 0 ? u.done / u.total : null} />
        </div>
      )}
      {u.state === 'installing' && !isError && <p>Installing — Corvel restarts itself and this page reloads.</p>}
      {isError && <p class="error-text">{err || u.error}</p>}
      {!u.can_install && u.hint && <p class="muted">{u.hint}</p>}
    </div>
  );
}

function engineLabel(key) {
  return key.toUpperCase().replace(/:/g, ' ');
}

// The carrier status: GET /carrier at load and every 3 seconds; null while
// unknown or after a failed request.
function useCarrier() {
  const [value, set] = useState(null);
  const load = useCallback(async () => {
    const r = await get('/carrier');
    set(r.ok && r.data ? r.data : null);
  }, []);
  usePoll(load, 3000);
  return { value, set, load };
}

function Activity({ status, carrier }) {
  const work = status.work || {};
  const stats = status.stats || {};
  const gpu = status.gpu || {};
  const dl = status.model_download;
  const loading = Object.entries(status.engines || {})
    .filter(([, s]) => s === 'loading')
    .map(([k]) => engineLabel(k));
  const carrierOn = !!(carrier && carrier.on);
  const resident = (status.models || []).filter((m) => m.resident).length;
  const idle = !work.task && !gpu.installing && !dl && loading.length === 0 && !carrierOn;
  let idleText = 'Idle — not connected, so nothing can arrive.';
  if (status.conn === 'online') idleText = 'Idle — connected and waiting for work.';
  else if (status.conn === 'standby') {
    idleText = `Idle — connected. ${status.reason ? `No work is being sent: ${status.reason}.` : 'No work is being sent right now.'}`;
  }
  return (
    <Section
      title="Activity"
      lead={`${grouped(stats.served)} units served · ${stats.in_flight || 0} in flight · ${resident} models in memory`}
    >
      {idle ? (
        <p data-testid="idle">{idleText}</p>
      ) : (
        <div class="space-y-2">
          {work.task && (
            <Row
              title={taskName(work.task)}
              right={`running ${formatDuration(Math.round(work.seconds || 0))}`}
              sub={work.label}
            />
          )}
          {gpu.installing && (
            <Row title="Installing the GPU runtime" right={`step ${gpu.step} of ${gpu.total}`} sub={gpu.label}>
              <p class="muted">Runs on CPU meanwhile</p>
              <Bar value={gpu.total ? gpu.step / gpu.total : 0} />
            </Row>
          )}
          {dl && (
            <Row
              title={`Downloading ${dl.name}`}
              right={`file ${dl.done + 1} of ${dl.total} · ${dl.eta_seconds > 0 ? `${formatDuration(dl.eta_seconds)} left` : 'ETA —'}`}
              sub={`${dl.bytes_total > 0 ? `${formatBytes(dl.bytes)} of ${formatBytes(dl.bytes_total)}` : `${formatBytes(dl.bytes)} so far`}${dl.rate_bps > 0 ? ` · ${formatBytes(dl.rate_bps)}/s` : ''}`}
            >
              <Bar value={dl.bytes_total > 0 ? dl.bytes / dl.bytes_total : 0.02} />
            </Row>
          )}
          {loading.length > 0 && (
            <Row title="Loading a model" right="A cold start — it is not stuck" sub={loading.join(', ')}>
              <Bar indeterminate />
            </Row>
          )}
          {carrierOn && (
            <Row
              title="Comic Vine updates"
              right={`${grouped(carrier.calls_hour)} this hour · ${carrier.active ? 'Fetching now' : carrier.last_at ? `Last call ${relativeTime(carrier.last_at)}` : 'Waiting for Lumora to ask'}`}
              sub={carrier.last_error || carrier.last_label || `${grouped(carrier.total)} since Corvel started`}
              warn={!!carrier.last_error}
            />
          )}
        </div>
      )}
      {work.recent && work.recent.length > 0 && (
        <div class="mt-3">
          <h3 class="font-semibold">Just finished</h3>
          <ul>
            {work.recent.map((r, i) => (
              <li key={i} class="flex justify-between gap-2 text-sm">
                <span>
                  {r.error ? '✗' : '✓'} {r.label || taskName(r.task)} · {taskName(r.task)}
                </span>
                <span class={r.error ? 'error-text' : 'muted'}>
                  {r.error || `${Number(r.seconds || 0).toFixed(1)}s`}
                </span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {stats.last_error && <p class="error-text">Last error: {stats.last_error}</p>}
    </Section>
  );
}

function Row({ title, right, sub, warn, children }) {
  return (
    <div class="row">
      <div class="flex justify-between gap-2">
        <span class="font-medium">{title}</span>
        <span class="muted text-sm">{right}</span>
      </div>
      {children}
      {sub && <p class={`text-sm ${warn ? 'warning' : 'muted'}`}>{sub}</p>}
    </div>
  );
}

const MODEL_TASKS = ['ocr', 'outline', 'embed'];

function Models({ status, reload }) {
  const models = status.models || [];
  const disabled = status.disabled_tasks || [];
  return (
    <Section
      title="Models on this computer"
      lead="What each task needs on disk. Switching a task off keeps its files; Free deletes them."
    >
      {MODEL_TASKS.filter((t) => models.some((m) => m.task === t)).map((t) => (
        <ModelGroup
          key={t}
          task={t}
          rows={models.filter((m) => m.task === t)}
          off={disabled.includes(t)}
          reload={reload}
        />
      ))}
    </Section>
  );
}

function ModelGroup({ task, rows, off, reload }) {
  const name = taskName(task);
  const mb = rows.filter((r) => r.on_disk).reduce((a, r) => a + (r.size_mb || 0), 0);
  const size = formatMB(mb);
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const setDisabled = async (disabled) => {
    setBusy(true);
    setAsking(false);
    await post('/task/disable', disabled ? { task, disabled: true, remove_files: true } : { task, disabled: false });
    setBusy(false);
    reload();
  };
  return (
    <Card testid={`model-group-${task}`}>
      <div class="flex items-center justify-between gap-2">
        <div>
          <h3 class="font-semibold">{name}</h3>
          {off ? <p class="muted">off on this computer</p> : mb > 0 ? <p class="muted">{size} on disk</p> : null}
        </div>
        <div class="flex gap-2">
          {off && (
            <Button disabled={busy} onClick={() => setDisabled(false)} title={`Turn ${name} back on on this computer`}>
              Turn on
            </Button>
          )}
          {mb > 0 && (
            <Button
              danger
              disabled={busy}
              title={`Turn off ${name} and delete its model files`}
              onClick={() => setAsking(true)}
            >
              Free {size}
            </Button>
          )}
        </div>
      </div>
      {asking && (
        <div class="dialog" role="dialog" aria-modal="true">
          <h4 class="font-semibold">Turn off {name} and delete its models?</h4>
          <p>
            {size} is freed from this computer. {name} stops running here until you turn it back on, and its files
            download again the next time you do.
          </p>
          <div class="flex gap-2">
            <Button danger onClick={() => setDisabled(true)}>
              Free {size}
            </Button>
            <Button onClick={() => setAsking(false)}>Cancel</Button>
          </div>
        </div>
      )}
      <ul class="mt-2 space-y-1">
        {rows.map((r) => (
          <li key={r.file} class="flex justify-between gap-2 text-sm">
            <span>
              {r.file} {r.role && <Badge kind="role">{roleLabel(r.role)}</Badge>}
            </span>
            <span class={!r.resident && !r.on_disk && !r.auto ? 'warning' : 'muted'}>
              {r.size_mb > 0 ? `${formatMB(r.size_mb)} · ` : ''}
              {r.resident ? 'loaded' : r.on_disk ? 'on disk' : r.auto ? 'downloads when needed' : 'not installed'}
            </span>
          </li>
        ))}
      </ul>
    </Card>
  );
}

function Settings({ status, reload, carrier }) {
  return (
    <Section title="Settings">
      {status.libraries && status.libraries.length > 0 && <Libraries status={status} reload={reload} />}
      <h3 class="mt-4 text-lg font-semibold">This computer</h3>
      <CarrierRows carrier={carrier} />
      <ThemeRow status={status} />
      <SettingRow title="Paired with Lumora" desc={status.server || ''}>
        {status.server && isWebAddress(status.server) && (
          <Button onClick={() => openTab(myNodesURL(status.server))}>Open Lumora</Button>
        )}
      </SettingRow>
      <InstallRows />
    </Section>
  );
}

export function SettingRow({ title, titleClass, desc, descClass, children, testid }) {
  return (
    <div class="setting-row" data-testid={testid}>
      <div>
        <div class={`font-medium ${titleClass || ''}`} data-testid={testid && `${testid}-title`}>
          {title}
        </div>
        {desc && <div class={`text-sm ${descClass || 'muted'}`}>{desc}</div>}
      </div>
      <div class="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}

function Libraries({ status, reload }) {
  const [message, setMessage] = useState('');
  const off = !!status.folders_off;
  return (
    <div>
      <h3 class="text-lg font-semibold">Open folders</h3>
      <p class="muted">Where each Lumora library is on this computer, so Lumora can open a comic’s folder here.</p>
      {status.libraries.map((l) => (
        <LibraryRow key={l.library} lib={l} off={off} setMessage={setMessage} reload={reload} />
      ))}
      <p class="text-sm muted" data-testid="library-message">
        {off ? status.folders_off_why : message}
      </p>
    </div>
  );
}

function LibraryRow({ lib, off, setMessage, reload }) {
  const local = lib.local || '';
  const [box, setBox] = useState(local);
  const [picking, setPicking] = useState(false);
  const [noBrowse, setNoBrowse] = useState(false);
  useEffect(() => setBox(local), [local]);
  const label = `Where ${lib.library} is on this computer`;
  const link = async (path) => {
    setMessage('');
    const r = await post('/library/set', { library: lib.library, local: path });
    if (!r.ok) setMessage((r.data && r.data.error) || 'Could not save that folder.');
    reload();
  };
  const browse = async () => {
    setMessage('');
    setPicking(true);
    const r = await post('/library/pick', { start: local || box.trim(), title: label });
    setPicking(false);
    if (r.status === 0) return setMessage('Corvel did not answer. Type the folder’s path in the box instead.');
    if (r.status === 501 || r.status === 404) setNoBrowse(true);
    if (r.ok) {
      if (r.data && r.data.path) {
        setBox(r.data.path);
        link(r.data.path);
      }
      return undefined;
    }
    if (r.status === 409) {
      return setMessage('A folder window is already open — look for it in front of your browser or in the taskbar.');
    }
    return setMessage(
      (r.data && r.data.error) || 'The folder window could not be opened. Type the folder’s path in the box instead.',
    );
  };
  let desc = 'Not linked on this computer';
  let cls = 'muted';
  if (local && lib.found) [desc, cls] = ['Linked', 'success'];
  else if (local) [desc, cls] = ['Linked, but there is no folder there', 'warning'];
  const holdsLocal = local && box === local;
  return (
    <SettingRow title={lib.library} desc={desc} descClass={cls} testid={`library-${lib.library}`}>
      <input
        class="input"
        placeholder="Where it is on this computer"
        aria-label={label}
        value={box}
        disabled={off}
        onInput={(e) => setBox(e.currentTarget.value)}
        onKeyDown={(e) => e.key === 'Enter' && box !== local && box.trim() && link(box.trim())}
      />
      {!noBrowse && (
        <Button disabled={off || picking} onClick={browse}>
          {picking ? 'Choosing…' : 'Browse'}
        </Button>
      )}
      {holdsLocal ? (
        <Button disabled={off} onClick={() => link('')}>
          Unlink
        </Button>
      ) : (
        <Button disabled={off || !box.trim()} onClick={() => link(box.trim())}>
          Link
        </Button>
      )}
    </SettingRow>
  );
}

function CarrierRows({ carrier }) {
  const { value: c, set: setC, load } = carrier;
  const [key, setKey] = useState('');
  const [keyMsg, setKeyMsg] = useState('');
  const [shareMsg, setShareMsg] = useState('');
  const [saved, setSaved] = useState(false);
  const [sharing, setSharing] = useState(false);
  const [shared, setShared] = useState(false);
  if (!c) return null;
  const toggle = async (on) => {
    setC({ ...c, on });
    const r = await post('/carrier', { on });
    if (r.ok && r.data) setC(r.data);
    else load();
  };
  const save = async (text) => {
    setKeyMsg('');
    const r = await post('/carrier', { key: text });
    if (r.ok && r.data) {
      setC(r.data);
      setKey('');
      setSaved(text !== '');
      setShared(false);
      setShareMsg('');
    } else {
      setKeyMsg((r.text || '').trim() || 'Could not save the key.');
    }
  };
  const share = async () => {
    setSharing(true);
    const r = await post('/carrier/share');
    setSharing(false);
    if (r.ok) {
      setShareMsg('Saved to your Lumora account.');
      setShared(true);
    } else setShareMsg(r.status ? (r.text || '').trim() || 'Lumora did not take it.' : 'Corvel did not answer.');
  };
  return (
    <>
      <SettingRow
        title="Help keep Comic Vine up to date"
        desc="Lumora sends its Comic Vine requests out from this computer."
      >
        <Switch label="Help keep Comic Vine up to date" on={c.on} onChange={toggle} />
      </SettingRow>
      <SettingRow
        title="Comic Vine API key"
        desc={
          c.has_key
            ? `Saved on this computer${c.key_hint ? ` · ends in ${c.key_hint}` : ''}`
            : 'Kept on this computer — never sent to Lumora'
        }
      >
        <input
          class="input"
          type="password"
          autocomplete="off"
          aria-label="Comic Vine API key"
          placeholder={c.has_key ? 'Paste a new key to replace it' : 'Paste your key'}
          value={key}
          onInput={(e) => setKey(e.currentTarget.value)}
          onKeyDown={(e) => e.key === 'Enter' && key.trim() && save(key.trim())}
        />
        {c.has_key && key === '' ? (
          <Button onClick={() => save('')}>Remove</Button>
        ) : (
          <Button disabled={!key.trim()} onClick={() => save(key.trim())}>
            Save
          </Button>
        )}
        {saved && c.can_share && c.has_key && key === '' && !shared && (
          <Button disabled={sharing} onClick={share}>
            {sharing ? 'Saving…' : 'Also save to my Lumora account'}
          </Button>
        )}
      </SettingRow>
      {keyMsg && <p class="warning text-sm">{keyMsg}</p>}
      {shareMsg && <p class="text-sm muted">{shareMsg}</p>}
    </>
  );
}

function ThemeRow({ status }) {
  const [t, setT] = useState(null);
  const [syncing, setSyncing] = useState(false);
  const [msg, setMsg] = useState('');
  const load = useCallback(async () => {
    const r = await get('/theme');
    if (r.ok && r.data) setT(r.data);
  }, []);
  usePoll(load, 30_000);
  if (!t) return null;
  const changed = () => window.dispatchEvent(new Event('corvel-theme-changed'));
  const toggle = async (on) => {
    setT({ ...t, off: !on });
    await post('/theme', { off: !on });
    await load();
    changed();
  };
  const sync = async () => {
    setMsg('');
    setSyncing(true);
    const r = await post('/theme/sync');
    setSyncing(false);
    if (r.status === 0) return setMsg('Corvel did not answer.');
    if (!r.ok) setMsg((r.text || '').trim() || 'Lumora did not answer.');
    await load();
    changed();
    return undefined;
  };
  let desc;
  if (t.off) desc = 'Off — Lumora’s default look';
  else if (t.synced_at && t.vars && Object.keys(t.vars).length > 0) desc = `Synced ${relativeTime(t.synced_at)}`;
  else desc = 'Not synced yet — Lumora’s default look';
  return (
    <>
      <SettingRow title="Match Lumora’s theme" desc={desc}>
        {!t.off && (
          <Button disabled={!status.server || syncing} onClick={sync}>
            {syncing ? 'Syncing…' : 'Sync now'}
          </Button>
        )}
        <Switch label="Match Lumora’s theme" on={!t.off} onChange={toggle} />
      </SettingRow>
      {msg && <p class="warning text-sm">{msg}</p>}
    </>
  );
}

function InstallRows() {
  const [inst, setInst] = useState(null);
  const [upd, setUpd] = useState(null);
  const [auto, setAuto] = useState(null);
  const [checked, setChecked] = useState(false);
  const [checking, setChecking] = useState(false);
  const [uninstalling, setUninstalling] = useState(false);
  const [notice, setNotice] = useState('');
  const [err, setErr] = useState('');
  const fail = (r) => setErr(r.status ? failureText(r.status, r.text) : 'Corvel did not answer.');
  useEffect(() => {
    (async () => {
      const [i, u, a] = await Promise.all([get('/install/status'), get('/update/status'), get('/autostart')]);
      if (i.ok && i.data) setInst(i.data);
      if (u.ok && u.data) setUpd(u.data);
      if (a.ok && a.data) setAuto(a.data);
    })();
  }, []);
  if (!inst) return null;
  const u = upd || {};
  const updating = u.state === 'downloading' || u.state === 'installing';
  const kind = inst.installed ? 'Installed' : inst.portable ? 'Portable' : 'Running from a download';
  const desc = versionRowText(u, checked, kind);
  const check = async () => {
    setChecking(true);
    setErr('');
    const r = await post('/update/check', {});
    setChecking(false);
    // A check that failed says nothing about being up to date, nor does an
    // earlier one once a later check has failed.
    setChecked(!!(r.ok && r.data));
    if (r.ok && r.data) setUpd(r.data);
    else fail(r);
  };
  const install = async () => {
    setErr('');
    const r = await post('/update/install', {});
    if (!r.ok || !r.data) return fail(r);
    setUpd(r.data);
    window.dispatchEvent(new Event('corvel-update-started'));
    // The banner at the top follows the update from here.
    window.scrollTo(0, 0);
    return undefined;
  };
  const setAutostart = async (on) => {
    const before = auto;
    setAuto({ ...auto, on });
    const r = await post('/autostart', { on });
    if (r.ok && r.data) setAuto(r.data);
    else {
      setAuto(before);
      fail(r);
    }
  };
  const uninstall = async () => {
    setUninstalling(true);
    setErr('');
    const r = await post('/uninstall', {});
    setUninstalling(false);
    if (r.ok) setNotice('The uninstaller is open in its own window — it asks before it removes anything.');
    else fail(r);
  };
  return (
    <>
      <SettingRow
        title={`Version ${inst.version} · ${platformName(inst.platform)}`}
        titleClass={u.available ? 'warning' : ''}
        desc={desc.text}
        descClass={u.available || desc.failed ? 'warning' : 'muted'}
        testid="version-row"
      >
        {u.available && u.can_install && (
          <Button disabled={updating} onClick={install}>
            {updating ? 'Updating…' : 'Update now'}
          </Button>
        )}
        <Button disabled={checking || updating} onClick={check}>
          {checking ? 'Checking…' : 'Check for updates'}
        </Button>
      </SettingRow>
      {u.available && !u.can_install && u.hint && <p class="muted text-sm">{u.hint}</p>}
      {desc.failed && <ErrorBox>{u.check_error}</ErrorBox>}
      {u.state === 'error' && <ErrorBox>{u.error}</ErrorBox>}
      {auto && auto.supported && (
        <SettingRow title="Start when I sign in">
          <Switch label="Start when I sign in" on={auto.on} onChange={setAutostart} />
        </SettingRow>
      )}
      <SettingRow
        title={`${kind} · ${formatBytes(inst.data_bytes)} of models and settings`}
        desc={
          <>
            {inst.exe_path}
            <br />
            {inst.models_dir}
            <br />
            {inst.config_path}
          </>
        }
      >
        {inst.can_uninstall && (
          <Button danger disabled={uninstalling} onClick={uninstall}>
            Uninstall
          </Button>
        )}
      </SettingRow>
      {!inst.can_uninstall && inst.uninstall_hint && <p class="muted text-sm">{inst.uninstall_hint}</p>}
      {notice && <p class="text-sm">{notice}</p>}
      {err && <ErrorBox>{err}</ErrorBox>}
    </>
  );
}
