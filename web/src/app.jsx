// The page's shell: the status poll, and which sections show for the node's
// state (not running, pairing, paired).
import { useCallback, useRef, useState } from 'preact/hooks';
import * as api from './api.js';
import { useCarrier, usePoll } from './hooks.js';
import { Activity } from './sections/activity.jsx';
import { MachineCard } from './sections/machine_card.jsx';
import { Models } from './sections/models.jsx';
import { Pairing } from './sections/pairing.jsx';
import { Settings } from './sections/settings.jsx';
import { UpdateBanner } from './sections/update_banner.jsx';
import { Badge, Section } from './ui.jsx';

const firstLoadRetries = 2;

export function App() {
  const [status, setStatus] = useState(null);
  const [note, setNoteText] = useState('');
  const noteTimer = useRef(null);
  // Until a status has come, a failed request is tried again at once (a few
  // times) rather than only on the next poll.
  const seen = useRef(false);
  const loadStatus = useCallback(async () => {
    let r = await api.getStatus();
    for (let retry = 0; retry < firstLoadRetries && !seen.current && !(r.ok && r.data); retry++) {
      r = await api.getStatus();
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
