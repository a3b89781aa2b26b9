// The local server's routes as the page calls them: one function per route,
// and components call only these. Every call resolves to { ok, status, data,
// text }, with status 0 when no answer came; `data` is the parsed JSON answer
// or null.

async function request(method, path, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  try {
    const res = await fetch(path, init);
    const text = await res.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = null;
    }
    return { ok: res.ok, status: res.status, data, text };
  } catch {
    return { ok: false, status: 0, data: null, text: '' };
  }
}

const get = (path) => request('GET', path);
// An action without parameters is posted with no body.
const post = (path, body) => request('POST', path, body);

// The node: connection, pairing code, work, models, libraries.
export const getStatus = () => get('/status');

// Self-update.
export const getUpdateStatus = () => get('/update/status');
export const checkForUpdate = () => post('/update/check');
export const installUpdate = () => post('/update/install');

// Installation and start at sign-in.
export const getInstallStatus = () => get('/install/status');
export const uninstall = () => post('/uninstall');
export const getAutostart = () => get('/autostart');
export const setAutostart = (on) => post('/autostart', { on });

// The Comic Vine carrier.
export const getCarrier = () => get('/carrier');
export const setCarrierOn = (on) => post('/carrier', { on });
// An empty key removes the saved one.
export const setCarrierKey = (key) => post('/carrier', { key });
export const shareCarrierKey = () => post('/carrier/share');

// Lumora's theme.
export const getTheme = () => get('/theme');
export const setThemeOff = (off) => post('/theme', { off });
export const syncTheme = () => post('/theme/sync');

// Where each Lumora library is on this computer.
export const setLibraryFolder = (library, local) => post('/library/set', { library, local });
export const pickLibraryFolder = (start, title) => post('/library/pick', { start, title });

// Tasks: one switched off on this computer (and its files freed), or one a
// node may run switched on or off.
export const setTaskDisabled = (task, disabled) =>
  post('/task/disable', disabled ? { task, disabled: true, remove_files: true } : { task, disabled: false });
export const setNodeTask = (nodeId, task, on) => post('/task/set', { node_id: nodeId, task, on });
export const acceptNodeTasks = (nodeId) => post('/task/accept', { node_id: nodeId });

// A node's weekly serving hours.
export const setNodeSchedule = (nodeId, schedule) => post('/schedule/set', { node_id: nodeId, schedule });
export const acceptNodeSchedule = (nodeId) => post('/schedule/accept', { node_id: nodeId });

// Opens an address in a new tab that gets no reference to this page.
export function openTab(url) {
  window.open(url, '_blank', 'noopener,noreferrer');
}
