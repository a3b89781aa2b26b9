// The machine card: this computer, its devices and its node cards.
import { openTab } from '../api.js';
import { isWebAddress, myNodesURL, relativeTime } from '../format.js';
import { deviceChip, freeDevices, machineRecord } from '../nodes.js';
import { Badge, Button } from '../ui.jsx';
import { NodeCard, SET_IN_LUMORA } from './node_card.jsx';

export function MachineCard({ status, setNote, reload }) {
  const m = machineRecord(status);
  const free = freeDevices(m);
  const gpu = m.devices.find((d) => d.kind === 'gpu');
  const chip = deviceChip(m);
  const recent = m.lastSeen && Date.now() - m.lastSeen.getTime() < 90_000;
  const server = m.server;
  let addTitle = `${free.length} device${free.length === 1 ? '' : 's'} left — add a node for one of them`;
  if (m.devices.length === 0) addTitle = 'Pair and start this computer — its devices appear here to add as nodes';
  else if (free.length === 0) addTitle = 'Every device on this computer is already a node';
  const note = () => setNote(SET_IN_LUMORA);
  return (
    <section class="card" data-testid="machine-card">
      <div class="flex flex-wrap items-center gap-3">
        <span class="icon" aria-hidden="true">
          ▣
        </span>
        <div class="flex-1">
          <h2 class="text-lg font-semibold">{m.name}</h2>
          {gpu && <p class="muted text-sm">{gpu.name}</p>}
        </div>
        <Badge kind={recent ? 'chip-online' : 'chip-offline'}>
          {recent ? 'Online' : m.paired ? 'Offline' : 'Not paired'}
        </Badge>
        {chip && (
          <span
            class={`badge ${chip.full ? 'chip-full' : ''}`}
            title="Every GPU and the CPU on this computer can each be its own node"
          >
            {chip.text}
          </span>
        )}
        <span class="muted text-sm">seen {relativeTime(m.lastSeen)}</span>
      </div>
      <div class="mt-2 flex flex-wrap gap-2">
        <Button onClick={note}>Re-pair</Button>
        <Button
          disabled={!server || !isWebAddress(server)}
          title={server ? `Open My Nodes in Lumora (${server})` : "This computer hasn't paired with a Lumora yet"}
          onClick={() => openTab(myNodesURL(server))}
        >
          Lumora {!server && <small>not paired</small>}
        </Button>
        <Button disabled={free.length === 0} title={addTitle} onClick={note}>
          Add a node
        </Button>
      </div>
      <div class="mt-3 space-y-3">
        {m.nodes.map((n) => (
          <NodeCard key={n.id} node={n} machine={m} status={status} setNote={setNote} reload={reload} />
        ))}
      </div>
    </section>
  );
}
