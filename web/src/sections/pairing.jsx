// Pairing: the steps to connect this computer to a Lumora, with the code to
// confirm there.
import { useState } from 'preact/hooks';
import { openTab } from '../api.js';
import { pairingTarget } from '../format.js';
import { Bar, Button, Section } from '../ui.jsx';

export function Pairing({ code }) {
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
