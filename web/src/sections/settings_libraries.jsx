// Where each Lumora library is on this computer: typed or picked in a folder
// window, linked and unlinked.
import { useEffect, useState } from 'preact/hooks';
import * as api from '../api.js';
import { Button, SettingRow } from '../ui.jsx';

export function Libraries({ status, reload }) {
  const [message, setMessage] = useState('');
  const off = !!status.folders_off;
  return (
    <div>
      <h3 class="text-lg font-semibold">Open folders</h3>
      <p class="muted">Where each Lumora library is on this computer, so Lumora can open a comic’s folder here.</p>
      {status.libraries.map((l) => (
        <LibraryRow key={l.library} lib={l} off={off} setMessage={setMessage} reload={reload} />
      ))}
      <p class="text-sm muted" data-testid="library-message">
        {off ? status.folders_off_why : message}
      </p>
    </div>
  );
}

function LibraryRow({ lib, off, setMessage, reload }) {
  const local = lib.local || '';
  const [box, setBox] = useState(local);
  const [picking, setPicking] = useState(false);
  const [noBrowse, setNoBrowse] = useState(false);
  useEffect(() => setBox(local), [local]);
  const label = `Where ${lib.library} is on this computer`;
  const link = async (path) => {
    setMessage('');
    const r = await api.setLibraryFolder(lib.library, path);
    if (!r.ok) setMessage((r.data && r.data.error) || 'Could not save that folder.');
    reload();
  };
  const browse = async () => {
    setMessage('');
    setPicking(true);
    const r = await api.pickLibraryFolder(local || box.trim(), label);
    setPicking(false);
    if (r.status === 0) return setMessage('Corvel did not answer. Type the folder’s path in the box instead.');
    if (r.status === 501 || r.status === 404) setNoBrowse(true);
    if (r.ok) {
      if (r.data && r.data.path) {
        setBox(r.data.path);
        link(r.data.path);
      }
      return undefined;
    }
    if (r.status === 409) {
      return setMessage('A folder window is already open — look for it in front of your browser or in the taskbar.');
    }
    return setMessage(
      (r.data && r.data.error) || 'The folder window could not be opened. Type the folder’s path in the box instead.',
    );
  };
  let desc = 'Not linked on this computer';
  let cls = 'muted';
  if (local && lib.found) [desc, cls] = ['Linked', 'success'];
  else if (local) [desc, cls] = ['Linked, but there is no folder there', 'warning'];
  const holdsLocal = local && box === local;
  return (
    <SettingRow title={lib.library} desc={desc} descClass={cls} testid={`library-${lib.library}`}>
      <input
        class="input"
        placeholder="Where it is on this computer"
        aria-label={label}
        value={box}
        disabled={off}
        onInput={(e) => setBox(e.currentTarget.value)}
        onKeyDown={(e) => e.key === 'Enter' && box !== local && box.trim() && link(box.trim())}
      />
      {!noBrowse && (
        <Button disabled={off || picking} onClick={browse}>
          {picking ? 'Choosing…' : 'Browse'}
        </Button>
      )}
      {holdsLocal ? (
        <Button disabled={off} onClick={() => link('')}>
          Unlink
        </Button>
      ) : (
        <Button disabled={off || !box.trim()} onClick={() => link(box.trim())}>
          Link
        </Button>
      )}
    </SettingRow>
  );
}
