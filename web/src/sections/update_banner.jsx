// The banner at the top while a newer version is available, downloading or
// installing; the page reloads once the node runs the new version.
import { useCallback, useEffect, useState } from 'preact/hooks';
import * as api from '../api.js';
import { downloadText } from '../download.js';
import { failureText } from '../format.js';
import { usePoll } from '../hooks.js';
import { Bar, Button } from '../ui.jsx';

export function UpdateBanner({ firstCurrent }) {
  const [u, setU] = useState(null);
  const [err, setErr] = useState('');
  const [sawInstalling, setSawInstalling] = useState(false);
  const load = useCallback(async () => {
    const r = await api.getUpdateStatus();
    if (!r.ok || !r.data) return;
    const d = r.data;
    if (firstCurrent.current === null) firstCurrent.current = d.current;
    else if (d.current !== firstCurrent.current) window.location.reload();
    if (d.state === 'installing') setSawInstalling(true);
    setU(d);
    // Deliberate: `firstCurrent` is a ref the shell keeps for the page's life,
    // so `load` never needs to be made anew.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    window.addEventListener('corvel-update-started', load);
    return () => window.removeEventListener('corvel-update-started', load);
    // Deliberate: `load` is made once (above), so the listener is added once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const fast = u && (u.state === 'downloading' || u.state === 'installing' || sawInstalling);
  usePoll(load, fast ? 1500 : 60_000);
  if (!u || !u.available) return null;
  const running = u.state === 'downloading' || u.state === 'installing';
  const isError = u.state === 'error' || !!err;
  const install = async () => {
    setErr('');
    const r = await api.installUpdate();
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
