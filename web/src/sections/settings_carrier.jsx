// The Comic Vine carrier's switch and API key.
import { useState } from 'preact/hooks';
import * as api from '../api.js';
import { Button, SettingRow, Switch } from '../ui.jsx';

export function CarrierRows({ carrier }) {
  const { value: c, set: setC, load } = carrier;
  const [key, setKey] = useState('');
  const [keyMsg, setKeyMsg] = useState('');
  const [shareMsg, setShareMsg] = useState('');
  const [saved, setSaved] = useState(false);
  const [sharing, setSharing] = useState(false);
  const [shared, setShared] = useState(false);
  if (!c) return null;
  const toggle = async (on) => {
    setC({ ...c, on });
    const r = await api.setCarrierOn(on);
    if (r.ok && r.data) setC(r.data);
    else load();
  };
  const save = async (text) => {
    setKeyMsg('');
    const r = await api.setCarrierKey(text);
    if (r.ok && r.data) {
      setC(r.data);
      setKey('');
      setSaved(text !== '');
      setShared(false);
      setShareMsg('');
    } else {
      setKeyMsg((r.text || '').trim() || 'Could not save the key.');
    }
  };
  const share = async () => {
    setSharing(true);
    const r = await api.shareCarrierKey();
    setSharing(false);
    if (r.ok) {
      setShareMsg('Saved to your Lumora account.');
      setShared(true);
    } else setShareMsg(r.status ? (r.text || '').trim() || 'Lumora did not take it.' : 'Corvel did not answer.');
  };
  return (
    <>
      <SettingRow
        title="Help keep Comic Vine up to date"
        desc="Lumora sends its Comic Vine requests out from this computer."
      >
        <Switch label="Help keep Comic Vine up to date" on={c.on} onChange={toggle} />
      </SettingRow>
      <SettingRow
        title="Comic Vine API key"
        desc={
          c.has_key
            ? `Saved on this computer${c.key_hint ? ` · ends in ${c.key_hint}` : ''}`
            : 'Kept on this computer — never sent to Lumora'
        }
      >
        <input
          class="input"
          type="password"
          autocomplete="off"
          aria-label="Comic Vine API key"
          placeholder={c.has_key ? 'Paste a new key to replace it' : 'Paste your key'}
          value={key}
          onInput={(e) => setKey(e.currentTarget.value)}
          onKeyDown={(e) => e.key === 'Enter' && key.trim() && save(key.trim())}
        />
        {c.has_key && key === '' ? (
          <Button onClick={() => save('')}>Remove</Button>
        ) : (
          <Button disabled={!key.trim()} onClick={() => save(key.trim())}>
            Save
          </Button>
        )}
        {saved && c.can_share && c.has_key && key === '' && !shared && (
          <Button disabled={sharing} onClick={share}>
            {sharing ? 'Saving…' : 'Also save to my Lumora account'}
          </Button>
        )}
      </SettingRow>
      {keyMsg && <p class="warning text-sm">{keyMsg}</p>}
      {shareMsg && <p class="text-sm muted">{shareMsg}</p>}
    </>
  );
}
