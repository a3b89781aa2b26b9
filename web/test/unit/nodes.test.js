import { describe, expect, it } from 'vitest';
import {
  capableTasks,
  deviceChip,
  machineRecord,
  shownTasks,
  stateExplanation,
  stateLabel,
  taskChanges,
  taskState,
} from '../../src/nodes.js';

function node(over) {
  return {
    id: 'n1',
    enforced: [],
    allowed: [],
    tasksLocal: false,
    capabilities: ['ocr'],
    deniedByAdmin: [],
    ...over,
  };
}

describe('task states', () => {
  it.each([
    ['machine', node({ tasksLocal: true, enforced: ['ocr'], allowed: [] }), 'ocr', null, 'set on the node only'],
    ['offered', node({ tasksLocal: true, enforced: [], allowed: ['ocr'] }), 'ocr', null, 'accept on the node'],
    ['denied', node({ enforced: ['ocr'], allowed: ['ocr'], deniedByAdmin: ['ocr'] }), 'ocr', null, 'blocked by admin'],
    ['on', node({ enforced: ['ocr'], allowed: ['ocr'] }), 'ocr', null, null],
    ['downloading', node({ enforced: ['embed'], allowed: ['embed'] }), 'embed', { task: 'embed' }, 'downloading'],
    ['missing', node({ enforced: ['embed'], allowed: ['embed'] }), 'embed', { task: 'ocr' }, 'model missing'],
    ['off', node({ enforced: ['ocr'], allowed: ['ocr'] }), 'outline', null, null],
  ])('%s', (want, n, task, download, label) => {
    expect(taskState(n, task, download)).toBe(want);
    expect(stateLabel(want)).toBe(label);
  });

  it('explains a state with the task name', () => {
    expect(stateExplanation('on', 'ocr')).toBe('Transcribe is on and ready — click to turn it off.');
    expect(stateExplanation('off', 'custom')).toBe('custom is off — click to turn it on.');
  });
});

const status = {
  conn: 'online',
  version: '0.2.2',
  machine_id: 'm1',
  server: 'http://lumora.lan',
  models: [
    { task: 'ocr', file: 'det.onnx', on_disk: true },
    { task: 'ocr', file: 'rec.onnx', on_disk: true },
    { task: 'embed', file: 'enc.onnx', on_disk: false },
    { task: 'custom', file: 'x.onnx', on_disk: true },
  ],
  disabled_tasks: ['outline'],
  schedules: [{ node_id: 'n1', local: 'f'.repeat(168) }],
  tasks: [{ node_id: 'n1', allowed: ['ocr', 'outline'], owned: true }],
  nodes: [
    {
      node_id: 'n1',
      name: 'GPU node',
      schedule: '0'.repeat(168),
      allowed_tasks: ['embed'],
      device_kind: 'gpu',
      device_index: 0,
    },
    { node_id: 'n2', name: 'CPU node', schedule: 'a'.repeat(168), allowed_tasks: ['ocr'], connection_scope: '' },
  ],
  work: { node_id: 'n2', task: 'ocr', label: 'page 3' },
};

describe('machine record', () => {
  const m = machineRecord(status);
  const [n1, n2] = m.nodes;

  it('takes the local schedule before the directive', () => {
    expect(n1.schedule).toBe('f'.repeat(168));
    expect(n2.schedule).toBe('a'.repeat(168));
  });

  it('takes the task entry before the directive and removes tasks off on this computer', () => {
    expect(n1.enforced).toEqual(['ocr', 'outline']);
    expect(n1.allowed).toEqual(['ocr']);
    expect(n1.tasksLocal).toBe(true);
    expect(n2.enforced).toEqual(['ocr']);
    expect(n2.tasksLocal).toBe(false);
  });

  it('is capable of the tasks whose every model is on disk', () => {
    expect(capableTasks(status.models)).toEqual(['ocr', 'custom']);
    expect(shownTasks(n1)).toEqual(['ocr', 'outline', 'embed', 'custom']);
  });

  it('places the current work on its node only, and defaults the reach', () => {
    expect(n1.work).toBeNull();
    expect(n2.work).toBe('page 3');
    expect(n2.reach).toBe('internet');
    expect(m.online).toBe(true);
    expect(m.id).toBe('m1');
  });

  it('is not online while pairing', () => {
    const p = machineRecord({ conn: 'pairing' });
    expect(p.paired).toBe(false);
    expect(p.lastSeen).toBeNull();
    expect(p.id).toBe('local');
  });
});

describe('device chip', () => {
  const cpu = { kind: 'cpu', index: 0, name: 'CPU' };
  const gpu0 = { kind: 'gpu', index: 0, name: 'RTX' };
  const on = (kind, index) => ({ node_id: `${kind}${index}`, device_kind: kind, device_index: index });
  it.each([
    ['no device detected', [], [on('cpu', 0)], null],
    ['one of two', [cpu, gpu0], [on('cpu', 0)], { text: '1 of 2 devices in use', full: false }],
    [
      'a node without a device is not counted',
      [cpu, gpu0],
      [on('cpu', 0), { node_id: 'x' }],
      { text: '1 of 2 devices in use', full: false },
    ],
    // every node that has a device counts, even two on one device or one on a device not detected
    [
      'two nodes on one device',
      [cpu, gpu0],
      [on('cpu', 0), on('cpu', 0)],
      { text: '2 of 2 devices in use', full: false },
    ],
    ['a device not detected', [cpu], [on('cpu', 0), on('gpu', 3)], { text: '2 of 1 device in use', full: true }],
    ['all used', [cpu, gpu0], [on('cpu', 0), on('gpu', 0)], { text: '2 of 2 devices in use', full: true }],
  ])('%s', (_, devices, nodes, want) => {
    expect(deviceChip(machineRecord({ conn: 'online', devices, nodes }))).toEqual(want);
  });
});

describe('task switch requests', () => {
  const m = machineRecord(status);
  const [n1, n2] = m.nodes;

  it('a task off for the whole computer posts nothing when switched on again', () => {
    // outline is still in n1's list (state "machine"), so asking for it changes nothing
    expect(taskState(n1, 'outline', null)).toBe('machine');
    expect(taskChanges(n1, [...n1.allowed, 'outline'], status)).toEqual({ posts: [], note: null });
  });

  it('posts one change per task whose membership differs', () => {
    expect(taskChanges(n1, ['ocr', 'outline', 'custom'], status).posts).toEqual([
      { node_id: 'n1', task: 'custom', on: true },
    ]);
    const off = taskChanges(n1, ['outline'], status);
    expect(off.posts).toEqual([{ node_id: 'n1', task: 'ocr', on: false }]);
    expect(off.note).toBeNull();
  });

  it('notes that this computer now decides, when the node was not owned here', () => {
    const r = taskChanges(n2, ['ocr', 'outline'], status);
    expect(r.posts).toEqual([{ node_id: 'n2', task: 'outline', on: true }]);
    expect(r.note).toBe('This computer now decides its own tasks. Lumora can suggest changes; you apply them here.');
  });

  it('warns when a task turned on is off for the whole computer', () => {
    const owned = { ...n2, tasksLocal: true };
    expect(taskChanges(owned, ['ocr', 'outline'], status).note).toBe(
      "Outliner is on for this node, but it's still switched off for the whole computer — turn it back on under Models.",
    );
  });
});
