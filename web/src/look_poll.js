// Applies the default look at load and follows the theme of GET /theme.
import * as api from './api.js';
import { applyLook, mergeTheme } from './look.js';

export function startLook() {
  let previous = applyLook(document, mergeTheme(null));
  let lastText = null;
  const poll = async () => {
    const r = await api.getTheme();
    if (!r.ok || !r.data) return;
    if (r.text === lastText) return;
    lastText = r.text;
    previous = applyLook(document, mergeTheme(r.data), previous);
  };
  poll();
  setInterval(poll, 30_000);
  window.addEventListener('corvel-theme-changed', poll);
}
