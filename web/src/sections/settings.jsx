// Settings: library folders, then this computer's rows.
import { isWebAddress, myNodesURL } from '../format.js';
import { openTab } from '../api.js';
import { Button, Section, SettingRow } from '../ui.jsx';
import { CarrierRows } from './settings_carrier.jsx';
import { InstallRows } from './settings_install.jsx';
import { Libraries } from './settings_libraries.jsx';
import { ThemeRow } from './settings_theme.jsx';

export function Settings({ status, reload, carrier }) {
  return (
    <Section title="Settings">
      {status.libraries && status.libraries.length > 0 && <Libraries status={status} reload={reload} />}
      <h3 class="mt-4 text-lg font-semibold">This computer</h3>
      <CarrierRows carrier={carrier} />
      <ThemeRow status={status} />
      <SettingRow title="Paired with Lumora" desc={status.server || ''}>
        {status.server && isWebAddress(status.server) && (
          <Button onClick={() => openTab(myNodesURL(status.server))}>Open Lumora</Button>
        )}
      </SettingRow>
      <InstallRows />
    </Section>
  );
}
