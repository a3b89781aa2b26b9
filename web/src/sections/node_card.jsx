// A node card: its device, hours, usage, current work, tasks and reach.
import { useState } from 'preact/hooks';
import * as api from '../api.js';
import { formatMB, grouped, taskDescription, taskName } from '../format.js';
import {
  deviceLine,
  freeDevices,
  proposalText,
  shownTasks,
  stateExplanation,
  stateLabel,
  taskChanges,
  taskState,
  usesDevice,
} from '../nodes.js';
import { decodePattern, nextServingHour, scheduleSummary } from '../schedule.js';
import { Badge, Bar, Button, InfoIcon } from '../ui.jsx';
import { ScheduleGrid } from './schedule_grid.jsx';

export const SET_IN_LUMORA = "That's set in Lumora → Settings → My Nodes.";

function nodeDeviceLine(node, machine) {
  const dev = machine.devices.find((d) => usesDevice(node, d));
  if (!node.deviceKind) return 'No device selected';
  const name = node.deviceKind === 'gpu' ? node.gpu || (dev && dev.name) || '' : (dev && dev.name) || 'CPU';
  let line = deviceLine(node.deviceKind, node.deviceIndex, name, node.vram);
  if (node.deviceKind === 'gpu' && node.variant) line += ` · ${node.variant === 'cuda13' ? 'CUDA 13' : 'CUDA 12'}`;
  return line;
}

const REACH = [
  [
    'browser',
    'Browser',
    'this browser tab',
    'Your hardware is shared only while a Lumora tab is open on this computer. Nothing of its own leaves the machine.',
    false,
    true,
  ],
  [
    'lan',
    'LAN only',
    'your local network',
    'Any Lumora on your network can send this node work. It never reaches out to the internet.',
    false,
    true,
  ],
  [
    'internet',
    'Internet',
    'anywhere',
    "The node connects out to Lumora itself, so it keeps working when you're away — no browser open and no port to forward.",
    true,
    false,
  ],
];

export function NodeCard({ node, machine, status, setNote, reload }) {
  const [menu, setMenu] = useState(false);
  const [taskInfo, setTaskInfo] = useState(false);
  const [reachInfo, setReachInfo] = useState(false);
  const note = () => setNote(SET_IN_LUMORA);
  const dev = machine.devices.find((d) => usesDevice(node, d));
  const next = nextServingHour(node.schedule);
  const thenReload = async (request) => {
    await request;
    reload();
  };
  const setTasks = async (wanted) => {
    const { posts, note: text } = taskChanges(node, wanted, status);
    if (text) setNote(text);
    await Promise.all(posts.map((p) => api.setNodeTask(p.node_id, p.task, p.on)));
    if (posts.length) reload();
  };
  const info = node.scheduleInfo;
  const capped = (used, max) => (max ? Math.min(1, used / max) : used > 0 ? 0.06 : 0);
  let current = `${node.work}`;
  if (!machine.online) current = 'Offline — not connected';
  else if (!node.enabled || node.adminDisabled) current = "Disabled — Lumora won't send it work";
  else if (!node.work) current = 'Idle — nothing in the queue';
  const reachAt = Math.max(
    0,
    REACH.findIndex((r) => r[0] === node.reach),
  );
  const tasks = shownTasks(node);
  return (
    <div class="card card-inner" data-testid={`node-${node.id}`}>
      <div class="flex flex-wrap items-center gap-2">
        <span class="icon" aria-hidden="true">
          ◆
        </span>
        <div class="flex-1">
          <h3 class="font-semibold">{node.name}</h3>
          <p class="muted text-sm">{nodeDeviceLine(node, machine)}</p>
        </div>
        <div class="relative">
          <Button title="Enable, pause, or disable this node" onClick={() => setMenu(!menu)}>
            {node.enabled ? 'Enabled' : 'Disabled'}
          </Button>
          {node.adminDisabled && (
            <span class="badge warning" title="An administrator has stopped this instance sending it work">
              admin-disabled
            </span>
          )}
          {menu && (
            <div class="menu" role="menu">
              {[
                ['Enabled', 'Takes work whenever the schedule allows.'],
                [
                  'Pause until the next window',
                  next ? `Stops now, resumes ${next.toLocaleString()}.` : 'This node has no schedule to resume with.',
                  !next,
                ],
                ['Pause for 1 hour', 'Resumes on its own.'],
                ['Pause until tomorrow', 'Resumes at midnight.'],
                ['Disabled', 'Off until you turn it back on. Keeps its settings.'],
              ].map(([t, d, off]) => (
                <button
                  type="button"
                  role="menuitem"
                  key={t}
                  class="menu-item"
                  disabled={off}
                  onClick={() => (setMenu(false), note())}
                >
                  <span class="font-medium">{t}</span>
                  <span class="muted block text-xs">{d}</span>
                </button>
              ))}
            </div>
          )}
        </div>
      </div>
      {!node.deviceKind ? (
        <DeviceChooser machine={machine} note={note} />
      ) : (
        <div class="mt-2 space-y-3">
          <div>
            <h4 class="font-medium">Availability · {scheduleSummary(decodePattern(node.schedule))}</h4>
            <ScheduleGrid pattern={node.schedule} onChange={(p) => thenReload(api.setNodeSchedule(node.id, p))} />
            {info && info.pending_change && (
              <p class="text-sm">
                Lumora asks for {proposalText(info)}{' '}
                <Button onClick={() => thenReload(api.acceptNodeSchedule(node.id))}>Accept</Button>
              </p>
            )}
          </div>
          <div>
            <h4 class="font-medium">Today's usage</h4>
            {[
              ['Pages', node.pagesUsed, node.maxPages],
              ['Archives', node.archivesUsed, node.maxArchives],
            ].map(([label, used, max]) => (
              <div key={label} class="text-sm">
                {label} {grouped(used)}
                {max ? ` / ${grouped(max)}` : ' today'}
                <Bar value={capped(used, max)} />
              </div>
            ))}
          </div>
          <div>
            <h4 class="font-medium">Current work</h4>
            <p class="text-sm" data-testid="current-work">
              {current}
              {machine.online && node.enabled && !node.adminDisabled && node.work && (
                <Badge>{taskName(node.allowed[0] || 'ocr')}</Badge>
              )}
            </p>
          </div>
          <div>
            <h4 class="font-medium">
              Tasks Lumora may run{' '}
              <button type="button" class="info" aria-label="About the tasks" onClick={() => setTaskInfo(!taskInfo)}>
                <InfoIcon />
              </button>
            </h4>
            {taskInfo && (
              <ul class="text-sm muted">
                {tasks.map((t) => (
                  <li key={t}>
                    <b>{taskName(t)}</b> — {taskDescription(t)}
                  </li>
                ))}
              </ul>
            )}
            <div class="flex flex-wrap gap-2">
              {tasks.map((t) => {
                const st = taskState(node, t, machine.modelDownload);
                const label = stateLabel(st);
                const on = node.allowed.includes(t);
                return (
                  <button
                    type="button"
                    key={t}
                    class={`task-card task-${st}`}
                    aria-pressed={on ? 'true' : 'false'}
                    data-task={t}
                    data-state={st}
                    title={stateExplanation(st, t)}
                    disabled={st === 'denied'}
                    onClick={() => setTasks(on ? node.allowed.filter((x) => x !== t) : [...node.allowed, t])}
                  >
                    <span class="font-medium">{taskName(t)}</span>
                    {label && <span class="block text-xs">{label}</span>}
                  </button>
                );
              })}
            </div>
            {node.pendingTasks.length > 0 && (
              <p class="text-sm">
                Lumora asks for {node.pendingTasks.map(taskName).join(', ')}{' '}
                <Button onClick={() => thenReload(api.acceptNodeTasks(node.id))}>Accept</Button>
              </p>
            )}
          </div>
          <div>
            <h4 class="font-medium">
              How this node connects{' '}
              <button
                type="button"
                class="info"
                aria-label="About how this node connects"
                onClick={() => setReachInfo(!reachInfo)}
              >
                <InfoIcon />
              </button>
            </h4>
            <div class="flex gap-2">
              {REACH.map((r, i) => (
                <button
                  type="button"
                  key={r[0]}
                  class={`reach ${i === reachAt ? 'reach-on' : i < reachAt ? 'reach-reached' : ''}`}
                  onClick={note}
                >
                  {r[1]}
                </button>
              ))}
            </div>
            {reachInfo && (
              <div class="text-sm">
                <p>
                  Reaches {REACH[reachAt][2]}. {REACH[reachAt][3]}
                </p>
                <ul>
                  <li>Works while you're away: {REACH[reachAt][4] ? 'yes' : 'no'}</li>
                  <li>Stays on your network: {REACH[reachAt][5] ? 'yes' : 'no'}</li>
                  <li>No ports to open: yes</li>
                </ul>
              </div>
            )}
          </div>
          {node.deviceKind === 'gpu' && dev && !dev.runtime_ready && (
            <p class="warning text-sm">
              Needs the {(dev.provider || '').toUpperCase()} GPU runtime
              {dev.runtime_mb ? ` · ~${formatMB(dev.runtime_mb)}` : ''} — enable this node to download it and run on GPU
              (it runs on CPU until then).
            </p>
          )}
        </div>
      )}
    </div>
  );
}

function DeviceChooser({ machine, note }) {
  const free = freeDevices(machine);
  return (
    <div class="mt-2 text-sm">
      {machine.devices.length === 0 ? (
        <p>Pair and start this computer to detect its devices.</p>
      ) : (
        <label>
          Device{' '}
          <select class="input" onChange={note}>
            <option>Select a device…</option>
            {free.map((d) => (
              <option key={`${d.kind}${d.index}`}>
                {deviceLine(d.kind, d.index, d.name, d.kind === 'gpu' ? d.vram_mb : 0)}
              </option>
            ))}
          </select>
        </label>
      )}
      <p class="muted">Pick a device and this node's hours, tasks, limits and reach appear here.</p>
    </div>
  );
}
