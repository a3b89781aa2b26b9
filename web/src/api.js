// The local server's routes as the page calls them: one function per route,
// and components call only these. Every call resolves to { ok, status, data,
// text }, with status 0 when no answer came; `data` is the parsed JSON answer
// or null.

// The answers' shapes, as the node writes them. Fields marked optional are
// left out when empty.

/**
 * @template T
 * @typedef {object} Answer
 * @property {boolean} ok true for a 2xx answer
 * @property {number} status the HTTP status, 0 when no answer came
 * @property {T | null} data the parsed JSON answer, null when it is not JSON
 * @property {string} text the answer's body as text
 */

/**
 * One unit of work: running now, or finished.
 * @typedef {object} WorkItem
 * @property {string} [node_id]
 * @property {string} [task] a task name as the server gives it (format.js's task table)
 * @property {string} [label] what the page shows for it
 * @property {number} seconds how long it ran (or has run so far)
 * @property {string} [error] why it failed
 * @property {WorkItem[]} [recent] on the current item only: the last finished ones
 */

/**
 * A model download in progress.
 * @typedef {object} ModelDownload
 * @property {number} done files done
 * @property {number} total files in all
 * @property {string} name the file now downloading
 * @property {string} [task]
 * @property {number} bytes
 * @property {number} bytes_total
 * @property {number} rate_bps
 * @property {number} eta_seconds
 */

/**
 * GET /status: the node's whole state.
 * @typedef {object} Status
 * @property {string} app
 * @property {string} version
 * @property {string} conn "pairing", "connecting", "online", "standby", "offline" or "removed"
 * @property {string} [code] the pairing confirmation code (this computer's own page only)
 * @property {string} [server] the paired server's address
 * @property {string} [reason] why the node is not online
 * @property {{ready: boolean, runtime: string, error?: string}} engine the relay's OCR engine
 * @property {object[]} devices the compute devices (index, name, vram_mb, provider, kind, ...)
 * @property {{served: number, in_flight: number, last_error?: string}} stats
 * @property {{installing: boolean, step: number, total: number, label: string}} gpu the GPU runtime's set-up
 * @property {Object<string, string>} [schedules] each node's serving-hours pattern
 * @property {object} [tasks] each node's task lists and proposals
 * @property {object} [engines] each device engine's state, by device key ("cpu:0")
 * @property {object[]} [models] the model files and their state
 * @property {string[]} [disabled_tasks] tasks switched off on this computer
 * @property {ModelDownload | null} [model_download]
 * @property {object[]} [libraries] the server's libraries and their folders here
 * @property {string} [folders_off] why folders cannot be opened (a reason code)
 * @property {string} [folders_off_why] the same as a sentence
 * @property {string} [machine_id]
 * @property {object[]} [nodes] the nodes the server lists for this machine
 * @property {object} [capabilities] the tasks this machine can run
 * @property {string} [variant] the GPU runtime variant in use
 * @property {WorkItem} work the current and recent work
 */

/**
 * GET /update/status (also the answer of /update/check and /update/install).
 * @typedef {object} UpdateStatus
 * @property {string} current this copy's version
 * @property {string} latest the newest published version, "" before a check
 * @property {boolean} available a newer version is published
 * @property {boolean} can_install this copy can install it (an installed copy)
 * @property {string} hint what to do instead, when it cannot
 * @property {string} state "idle", "checking", "downloading", "installing" or "error"
 * @property {number} done bytes downloaded
 * @property {number} total bytes to download, -1 when unknown
 * @property {string} error why the last installation failed
 * @property {string} checked_at when the last check ended (RFC 3339)
 * @property {string} check_error why the last check failed
 */

/**
 * GET /install/status.
 * @typedef {object} InstallStatus
 * @property {boolean} installed an installed copy (its uninstaller beside it)
 * @property {boolean} portable a portable copy (models or node.config beside it)
 * @property {string} platform "windows" or "linux"
 * @property {string} exe_path
 * @property {string} data_dir
 * @property {string} models_dir
 * @property {string} config_path
 * @property {number} data_bytes
 * @property {string} version
 * @property {boolean} can_uninstall
 * @property {string} uninstall_hint
 * @property {boolean} models_inside_data
 */

/**
 * GET /carrier: the Comic Vine carrier.
 * @typedef {object} CarrierStatus
 * @property {boolean} on
 * @property {boolean} has_key
 * @property {string} [key_hint] the key's last four characters
 * @property {boolean} can_share
 * @property {boolean} active
 * @property {number} calls_hour fetches in the last hour
 * @property {number} total
 * @property {string} [last_label]
 * @property {string} [last_at]
 * @property {string} [last_error]
 */

/**
 * GET /theme: Lumora's look as kept on this computer.
 * @typedef {object} Theme
 * @property {Object<string, string>} vars CSS variables
 * @property {string[]} classes class names
 * @property {string} [synced_at]
 * @property {string} [server_at]
 * @property {boolean} [off] the owner switched the look off
 */

/**
 * The answers of /library/set (the folder taken) and /library/pick (a folder
 * chosen, the window cancelled, or why it could not open); a refusal has
 * `error` and, where there is one, `reason`.
 * @typedef {object} LibraryAnswer
 * @property {string} [library]
 * @property {string} [local]
 * @property {string} [path]
 * @property {boolean} [cancelled]
 * @property {string} [error]
 * @property {string} [reason]
 */

/**
 * @param {string} method
 * @param {string} path
 * @param {object} [body]
 * @returns {Promise<Answer<any>>}
 */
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
/** @returns {Promise<Answer<Status>>} */
export const getStatus = () => get('/status');

// Self-update.
/** @returns {Promise<Answer<UpdateStatus>>} */
export const getUpdateStatus = () => get('/update/status');
/** @returns {Promise<Answer<UpdateStatus>>} */
export const checkForUpdate = () => post('/update/check');
/** @returns {Promise<Answer<UpdateStatus>>} */
export const installUpdate = () => post('/update/install');

// Installation and start at sign-in.
/** @returns {Promise<Answer<InstallStatus>>} */
export const getInstallStatus = () => get('/install/status');
export const uninstall = () => post('/uninstall');
/** @returns {Promise<Answer<{supported: boolean, on: boolean}>>} */
export const getAutostart = () => get('/autostart');
export const setAutostart = (on) => post('/autostart', { on });

// The Comic Vine carrier.
/** @returns {Promise<Answer<CarrierStatus>>} */
export const getCarrier = () => get('/carrier');
export const setCarrierOn = (on) => post('/carrier', { on });
// An empty key removes the saved one.
export const setCarrierKey = (key) => post('/carrier', { key });
export const shareCarrierKey = () => post('/carrier/share');

// Lumora's theme.
/** @returns {Promise<Answer<Theme>>} */
export const getTheme = () => get('/theme');
export const setThemeOff = (off) => post('/theme', { off });
export const syncTheme = () => post('/theme/sync');

// Where each Lumora library is on this computer.
/** @returns {Promise<Answer<LibraryAnswer>>} */
export const setLibraryFolder = (library, local) => post('/library/set', { library, local });
/** @returns {Promise<Answer<LibraryAnswer>>} */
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
