// Matching Lumora's theme: the switch and a sync on demand.
import { useCallback, useState } from 'preact/hooks';
import * as api from '../api.js';
import { relativeTime } from '../format.js';
import { usePoll } from '../hooks.js';
import { Button, SettingRow, Switch } from '../ui.jsx';

export function ThemeRow({ status }) {
  const [t, setT] = useState(null);
  const [syncing, setSyncing] = useState(false);
  const [msg, setMsg] = useState('');
  const load = useCallback(async () => {
    const r = await api.getTheme();
    if (r.ok && r.data) setT(r.data);
  }, []);
  usePoll(load, 30_000);
  if (!t) return null;
  const changed = () => window.dispatchEvent(new Event('corvel-theme-changed'));
  const toggle = async (on) => {
    setT({ ...t, off: !on });
    await api.setThemeOff(!on);
    await load();
    changed();
  };
  const sync = async () => {
    setMsg('');
    setSyncing(true);
    const r = await api.syncTheme();
    setSyncing(false);
    if (r.status === 0) return setMsg('Corvel did not answer.');
    if (!r.ok) setMsg((r.text || '').trim() || 'Lumora did not answer.');
    await load();
    changed();
    return undefined;
  };
  let desc;
  if (t.off) desc = 'Off — Lumora’s default look';
  else if (t.synced_at && t.vars && Object.keys(t.vars).length > 0) desc = `Synced ${relativeTime(t.synced_at)}`;
  else desc = 'Not synced yet — Lumora’s default look';
  return (
    <>
      <SettingRow title="Match Lumora’s theme" desc={desc}>
        {!t.off && (
          <Button disabled={!status.server || syncing} onClick={sync}>
            {syncing ? 'Syncing…' : 'Sync now'}
          </Button>
        )}
        <Switch label="Match Lumora’s theme" on={!t.off} onChange={toggle} />
      </SettingRow>
      {msg && <p class="warning text-sm">{msg}</p>}
    </>
  );
}
