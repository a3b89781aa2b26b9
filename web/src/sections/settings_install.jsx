// The version and its updates, start at sign-in, and where Corvel and its
// files are, with uninstalling.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api.js';
import { failureText, formatBytes, platformName, versionRowText } from '../format.js';
import { Button, ErrorBox, SettingRow, Switch } from '../ui.jsx';

export function InstallRows() {
  const [inst, setInst] = useState(null);
  const [upd, setUpd] = useState(null);
  const [auto, setAuto] = useState(null);
  const [checked, setChecked] = useState(false);
  const [checking, setChecking] = useState(false);
  const [uninstalling, setUninstalling] = useState(false);
  const [notice, setNotice] = useState('');
  const [err, setErr] = useState('');
  const fail = (r) => setErr(r.status ? failureText(r.status, r.text) : 'Corvel did not answer.');
  useEffect(() => {
    (async () => {
      const [i, u, a] = await Promise.all([api.getInstallStatus(), api.getUpdateStatus(), api.getAutostart()]);
      if (i.ok && i.data) setInst(i.data);
      if (u.ok && u.data) setUpd(u.data);
      if (a.ok && a.data) setAuto(a.data);
    })();
  }, []);
  if (!inst) return null;
  const u = upd || {};
  const updating = u.state === 'downloading' || u.state === 'installing';
  const kind = inst.installed ? 'Installed' : inst.portable ? 'Portable' : 'Running from a download';
  const desc = versionRowText(u, checked, kind);
  const check = async () => {
    setChecking(true);
    setErr('');
    const r = await api.checkForUpdate();
    setChecking(false);
    // A check that failed says nothing about being up to date, nor does an
    // earlier one once a later check has failed.
    setChecked(!!(r.ok && r.data));
    if (r.ok && r.data) setUpd(r.data);
    else fail(r);
  };
  const install = async () => {
    setErr('');
    const r = await api.installUpdate();
    if (!r.ok || !r.data) return fail(r);
    setUpd(r.data);
    window.dispatchEvent(new Event('corvel-update-started'));
    // The banner at the top follows the update from here.
    window.scrollTo(0, 0);
    return undefined;
  };
  const setAutostart = async (on) => {
    const before = auto;
    setAuto({ ...auto, on });
    const r = await api.setAutostart(on);
    if (r.ok && r.data) setAuto(r.data);
    else {
      setAuto(before);
      fail(r);
    }
  };
  const uninstall = async () => {
    setUninstalling(true);
    setErr('');
    const r = await api.uninstall();
    setUninstalling(false);
    if (r.ok) setNotice('The uninstaller is open in its own window — it asks before it removes anything.');
    else fail(r);
  };
  return (
    <>
      <SettingRow
        title={`Version ${inst.version} · ${platformName(inst.platform)}`}
        titleClass={u.available ? 'warning' : ''}
        desc={desc.text}
        descClass={u.available || desc.failed ? 'warning' : 'muted'}
        testid="version-row"
      >
        {u.available && u.can_install && (
          <Button disabled={updating} onClick={install}>
            {updating ? 'Updating…' : 'Update now'}
          </Button>
        )}
        <Button disabled={checking || updating} onClick={check}>
          {checking ? 'Checking…' : 'Check for updates'}
        </Button>
      </SettingRow>
      {u.available && !u.can_install && u.hint && <p class="muted text-sm">{u.hint}</p>}
      {desc.failed && <ErrorBox>{u.check_error}</ErrorBox>}
      {u.state === 'error' && <ErrorBox>{u.error}</ErrorBox>}
      {auto && auto.supported && (
        <SettingRow title="Start when I sign in">
          <Switch label="Start when I sign in" on={auto.on} onChange={setAutostart} />
        </SettingRow>
      )}
      <SettingRow
        title={`${kind} · ${formatBytes(inst.data_bytes)} of models and settings`}
        desc={
          <>
            {inst.exe_path}
            <br />
            {inst.models_dir}
            <br />
            {inst.config_path}
          </>
        }
      >
        {inst.can_uninstall && (
          <Button danger disabled={uninstalling} onClick={uninstall}>
            Uninstall
          </Button>
        )}
      </SettingRow>
      {!inst.can_uninstall && inst.uninstall_hint && <p class="muted text-sm">{inst.uninstall_hint}</p>}
      {notice && <p class="text-sm">{notice}</p>}
      {err && <ErrorBox>{err}</ErrorBox>}
    </>
  );
}
