// The models on this computer, by task, with switching a task off and freeing
// its files.
import { useState } from 'preact/hooks';
import * as api from '../api.js';
import { LISTED_TASKS, formatMB, roleLabel, taskName } from '../format.js';
import { Badge, Button, Card, Section } from '../ui.jsx';

export function Models({ status, reload }) {
  const models = status.models || [];
  const disabled = status.disabled_tasks || [];
  return (
    <Section
      title="Models on this computer"
      lead="What each task needs on disk. Switching a task off keeps its files; Free deletes them."
    >
      {LISTED_TASKS.filter((t) => models.some((m) => m.task === t)).map((t) => (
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
    await api.setTaskDisabled(task, disabled);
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
