// Requests to the local server. Every call resolves: { ok, status, data,
// text }, with status 0 when no answer came.

export async function request(method, path, body) {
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

export const get = (path) => request('GET', path);
export const post = (path, body) => request('POST', path, body);

// Opens an address in a new tab that gets no reference to this page.
export function openTab(url) {
  window.open(url, '_blank', 'noopener,noreferrer');
}
