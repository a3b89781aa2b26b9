import { formatBytes } from './format.js';

// The update banner's download text; a download of unknown length shows the
// bytes so far only.
export function downloadText(u) {
  if (u.total > 0) return `Downloading… ${Math.round((u.done / u.total) * 100)}%`;
  return `Downloading… ${formatBytes(u.done)}`;
}
