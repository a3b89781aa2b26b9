// The machine record of the cards, derived from the status document, and
// the task states and switches of each node.
import { LISTED_TASKS, taskName } from './format.js';

// Tasks all of whose model rows are on disk.
export function capableTasks(models) {
  const byTask = new Map();
  for (const m of models || []) {
    if (!byTask.has(m.task)) byTask.set(m.task, true);
    if (!m.on_disk) byTask.set(m.task, false);
  }
  return [...byTask].filter(([, ok]) => ok).map(([t]) => t);
}

const online = (conn) => conn === 'online' || conn === 'standby';

export function machineRecord(status, now = new Date()) {
  const s = status || {};
  const capabilities = capableTasks(s.models);
  const disabled = s.disabled_tasks || [];
  const nodes = (s.nodes || []).map((d) => {
    const sched = (s.schedules || []).find((x) => x.node_id === d.node_id);
    const tasks = (s.tasks || []).find((x) => x.node_id === d.node_id);
    const enforced = tasks ? tasks.allowed || [] : d.allowed_tasks || [];
    const work = s.work && s.work.node_id && s.work.node_id === d.node_id ? s.work.label || s.work.task || null : null;
    return {
      id: d.node_id,
      name: d.name,
      gpu: d.gpu || '',
      vram: d.vram_mb ?? null,
      schedule: sched && sched.local ? sched.local : d.schedule || '',
      scheduleInfo: sched || null,
      maxPages: d.max_pages_per_day ?? null,
      maxArchives: d.max_archives_per_day ?? null,
      pagesUsed: d.pages_used || 0,
      archivesUsed: d.archives_used || 0,
      enabled: !!d.enabled,
      adminDisabled: !!d.admin_disabled,
      reach: d.connection_scope || 'internet',
      deviceKind: d.device_kind || '',
      deviceIndex: d.device_index ?? 0,
      capabilities,
      enforced,
      allowed: enforced.filter((t) => !disabled.includes(t)),
      tasksLocal: !!(tasks && tasks.owned),
      pendingTasks: (tasks && tasks.pending) || [],
      deniedByAdmin: d.denied_tasks || [],
      variant: s.variant || '',
      work,
    };
  });
  return {
    id: s.machine_id || 'local',
    name: 'This computer',
    version: s.version || '',
    devices: s.devices || [],
    paired: s.conn !== 'pairing',
    lastSeen: online(s.conn) ? now : null,
    online: online(s.conn),
    modelDownload: s.model_download || null,
    server: s.server || '',
    nodes,
  };
}

// A device is free when no node uses its kind and index.
export const usesDevice = (node, dev) => node.deviceKind === dev.kind && node.deviceIndex === dev.index;

export function freeDevices(m) {
  return m.devices.filter((d) => !m.nodes.some((n) => usesDevice(n, d)));
}

// The machine card's device chip: the nodes that have a device, of the
// detected devices; full when none is free. Null when none is detected.
export function deviceChip(m) {
  if (m.devices.length === 0) return null;
  const n = m.devices.length;
  return {
    text: `${m.nodes.filter((x) => x.deviceKind).length} of ${n} device${n === 1 ? '' : 's'} in use`,
    full: freeDevices(m).length === 0,
  };
}

// The state of one task on one node: the first rule that holds.
export function taskState(node, task, modelDownload) {
  const enforced = node.enforced.includes(task);
  const allowed = node.allowed.includes(task);
  if (node.tasksLocal && enforced && !allowed) return 'machine';
  if (node.tasksLocal && allowed && !enforced) return 'offered';
  if (allowed && node.deniedByAdmin.includes(task)) return 'denied';
  if (allowed && node.capabilities.includes(task)) return 'on';
  if (allowed && modelDownload && modelDownload.task === task) return 'downloading';
  if (allowed) return 'missing';
  return 'off';
}

const stateTexts = {
  machine: [
    'set on the node only',
    (n) =>
      `${n} is switched on at the computer itself, but this node has no route for it here, so nothing will be sent. Turn it on here too.`,
  ],
  offered: [
    'accept on the node',
    (n) =>
      `${n} is offered. This node's tasks were set at the computer itself, so it decides — open Corvel there and accept it.`,
  ],
  denied: [
    'blocked by admin',
    (n) =>
      `${n} is on for this node, but an administrator has stopped this server sending it. Your setting is kept; ask them to allow it.`,
  ],
  on: [null, (n) => `${n} is on and ready — click to turn it off.`],
  downloading: [
    'downloading',
    (n) =>
      `${n} is on and its model is downloading now. Work starts by itself when the download finishes — nothing to do.`,
  ],
  missing: [
    'model missing',
    (n) =>
      `${n} is on, but its model isn't on this machine and isn't downloading. Usually this device is too small to hold the model the admin chose for it, or the download failed — check Corvel on that machine.`,
  ],
  off: [null, (n) => `${n} is off — click to turn it on.`],
};

export function stateLabel(state) {
  return stateTexts[state][0];
}

export function stateExplanation(state, task) {
  return stateTexts[state][1](taskName(task));
}

// The tasks a node card shows switches for.
export function shownTasks(node) {
  const out = [...LISTED_TASKS];
  for (const t of node.capabilities) if (!out.includes(t)) out.push(t);
  return out;
}

// The /task/set posts for a new allowed list and the note they leave.
export function taskChanges(node, wanted, status) {
  const current = node.enforced;
  const universe = new Set([...current, ...wanted, ...node.capabilities, ...((status && status.capabilities) || [])]);
  const disabled = (status && status.disabled_tasks) || [];
  const posts = [];
  let note = null;
  for (const t of universe) {
    const on = wanted.includes(t);
    if (on === current.includes(t)) continue;
    posts.push({ node_id: node.id, task: t, on });
    if (on && disabled.includes(t)) {
      note = `${taskName(t)} is on for this node, but it's still switched off for the whole computer — turn it back on under Models.`;
    }
  }
  if (posts.length > 0 && !node.tasksLocal) {
    note = 'This computer now decides its own tasks. Lumora can suggest changes; you apply them here.';
  }
  return { posts, note };
}

// The device line of a node or a detected device.
export function deviceLine(kind, index, name, vramMB) {
  let line = kind === 'cpu' ? `CPU · ${name}` : `GPU ${index} · ${name}`;
  if (vramMB) line += ` · ${Math.round(vramMB / 1024)} GB`;
  return line;
}

export function proposalText(info) {
  if (info.pending_always || (info.pending_hours_week ?? 0) >= 168) return 'always available';
  if (info.pending_hours_week) return `${info.pending_hours_week} h/week`;
  return 'different hours';
}
