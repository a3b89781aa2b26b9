// Activity: what the node is doing now (work, downloads, loading models, the
// carrier) and what it just finished.
import { formatBytes, formatDuration, grouped, relativeTime, taskName } from '../format.js';
import { Bar, Section } from '../ui.jsx';

function engineLabel(key) {
  return key.toUpperCase().replace(/:/g, ' ');
}

export function Activity({ status, carrier }) {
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
