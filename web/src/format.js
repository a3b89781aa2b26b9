// Display formats shared by every section of the page.

export function formatMB(mb) {
  const n = Number(mb) || 0;
  if (n >= 1000) return `${(n / 1000).toFixed(1)} GB`;
  return `${n} MB`;
}

const byteUnits = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatBytes(bytes) {
  let n = Number(bytes);
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  let unit = 0;
  while (n >= 1024 && unit < byteUnits.length - 1) {
    n /= 1024;
    unit++;
  }
  if (unit === 0) return `${Math.round(n)} B`;
  return `${n < 10 ? n.toFixed(1) : Math.round(n)} ${byteUnits[unit]}`;
}

export function formatDuration(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

// `when` is a Date, a time text or nothing; `now` a Date.
export function relativeTime(when, now = new Date()) {
  if (!when) return 'never';
  const t = when instanceof Date ? when : new Date(when);
  if (Number.isNaN(t.getTime())) return 'never';
  const secs = (now.getTime() - t.getTime()) / 1000;
  if (secs < 45) return 'just now';
  if (secs < 3600) return `${Math.round(secs / 60)} min ago`;
  if (secs < 86400) return `${Math.round(secs / 3600)} hr ago`;
  const days = Math.round(secs / 86400);
  return `${days} day${days === 1 ? '' : 's'} ago`;
}

export function grouped(n) {
  return (Number(n) || 0).toLocaleString();
}

// The node's tasks as the page shows them, one row each: the name, what the
// task does, and whether the page lists it before any node offers it.
const tasks = {
  ocr: {
    name: 'Transcribe',
    description: 'Reads the text off a page — panels, balloons, orientation, recognition, in that order.',
    listed: true,
  },
  outline: {
    name: 'Outliner',
    description:
      'Traces the entities you tagged by hand into their real shapes. A task in its own right, not a stage of a detector — the detectors outline their own results.',
    listed: true,
  },
  embed: {
    name: 'Embeddings',
    description: 'Turns a cover into a DINOv3 vector — the signal behind cover and variant matching.',
    listed: true,
  },
  embed_text: { name: 'Text embeddings', description: 'Turns text into a vector for semantic search.', listed: false },
};

// The tasks the page lists before any node offers them, in table order.
export const LISTED_TASKS = Object.keys(tasks).filter((t) => tasks[t].listed);

export function taskName(task) {
  return Object.hasOwn(tasks, task) ? tasks[task].name : task;
}

export function taskDescription(task) {
  return Object.hasOwn(tasks, task) ? tasks[task].description : 'No description yet.';
}

const roles = {
  detector: 'panel detector',
  det: 'text detector',
  rec: 'text recogniser',
  cls: 'orientation',
  encoder: 'image encoder',
  decoder: 'mask decoder',
  weights: 'weights',
};

export function roleLabel(role) {
  return Object.hasOwn(roles, role) ? roles[role] : role;
}

const platforms = { windows: 'Windows', darwin: 'macOS', linux: 'Linux' };

export function platformName(p) {
  return Object.hasOwn(platforms, p) ? platforms[p] : p;
}

// The text of a failed answer: its body trimmed, else "HTTP <status>".
export function failureText(status, body) {
  const t = (body || '').trim();
  return t || `HTTP ${status}`;
}

// Only plain and secure web addresses may be opened from the page.
export function isWebAddress(address) {
  return /^https?:\/\/[^/\s]/i.test(String(address || '').trim());
}

// The server's My Nodes page for an address; trailing "/" removed.
export function myNodesURL(server) {
  return `${String(server).replace(/\/+$/, '')}/settings/my-nodes`;
}

// What the pairing card opens for the typed address, or null when blank.
export function pairingTarget(typed, code, port) {
  let addr = String(typed || '')
    .trim()
    .replace(/\/+$/, '');
  if (!addr) return null;
  if (!/^https?:\/\//i.test(addr)) addr = `http://${addr}`;
  const url = `${addr}/settings/my-nodes?pair=${encodeURIComponent(code || '')}&port=${encodeURIComponent(port)}`;
  return { stored: addr, url };
}

// The version row's description and whether it reports a failure. `u` is
// the update status; `checked` whether "Check for updates" ran on this page;
// `kind` the install kind shown before any check. A check that failed never
// reads as "Up to date".
export function versionRowText(u, checked, kind) {
  if (u.available) return { text: `Version ${u.latest} is available`, failed: false };
  if (checked && u.check_error) return { text: 'The update check failed', failed: true };
  if (checked) return { text: u.latest ? 'Up to date' : 'Up to date — no newer version is published', failed: false };
  return { text: kind, failed: false };
}
