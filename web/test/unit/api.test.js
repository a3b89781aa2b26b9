import { afterEach, describe, expect, it, vi } from 'vitest';
import * as api from '../../src/api.js';

// fetch replaced by one that records the request and gives `answer`.
function stubFetch(answer = () => new Response('{}', { status: 200 })) {
  const calls = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (path, init) => {
      calls.push({ path, init });
      return answer();
    }),
  );
  return calls;
}

afterEach(() => vi.unstubAllGlobals());

describe('routes', () => {
  // [call, method, path, JSON body or undefined for none]; named by the
  // route and the row.
  const cases = [
    [() => api.getStatus(), 'GET', '/status', undefined],
    [() => api.getUpdateStatus(), 'GET', '/update/status', undefined],
    [() => api.checkForUpdate(), 'POST', '/update/check', undefined],
    [() => api.installUpdate(), 'POST', '/update/install', undefined],
    [() => api.getInstallStatus(), 'GET', '/install/status', undefined],
    [() => api.uninstall(), 'POST', '/uninstall', undefined],
    [() => api.getAutostart(), 'GET', '/autostart', undefined],
    [() => api.setAutostart(false), 'POST', '/autostart', { on: false }],
    [() => api.getCarrier(), 'GET', '/carrier', undefined],
    [() => api.setCarrierOn(true), 'POST', '/carrier', { on: true }],
    [() => api.setCarrierKey('abc123'), 'POST', '/carrier', { key: 'abc123' }],
    [() => api.setCarrierKey(''), 'POST', '/carrier', { key: '' }],
    [() => api.shareCarrierKey(), 'POST', '/carrier/share', undefined],
    [() => api.getTheme(), 'GET', '/theme', undefined],
    [() => api.setThemeOff(true), 'POST', '/theme', { off: true }],
    [() => api.syncTheme(), 'POST', '/theme/sync', undefined],
    [
      () => api.setLibraryFolder('Comics', '/home/me/Comics'),
      'POST',
      '/library/set',
      { library: 'Comics', local: '/home/me/Comics' },
    ],
    [() => api.setLibraryFolder('Comics', ''), 'POST', '/library/set', { library: 'Comics', local: '' }],
    [
      () => api.pickLibraryFolder('/home/me', 'Where Comics is'),
      'POST',
      '/library/pick',
      { start: '/home/me', title: 'Where Comics is' },
    ],
    [
      () => api.setTaskDisabled('outline', true),
      'POST',
      '/task/disable',
      { task: 'outline', disabled: true, remove_files: true },
    ],
    [() => api.setTaskDisabled('outline', false), 'POST', '/task/disable', { task: 'outline', disabled: false }],
    [() => api.setNodeTask('n1', 'embed', false), 'POST', '/task/set', { node_id: 'n1', task: 'embed', on: false }],
    [() => api.acceptNodeTasks('n1'), 'POST', '/task/accept', { node_id: 'n1' }],
    [() => api.setNodeSchedule('n1', 'ff00'), 'POST', '/schedule/set', { node_id: 'n1', schedule: 'ff00' }],
    [() => api.acceptNodeSchedule('n1'), 'POST', '/schedule/accept', { node_id: 'n1' }],
  ];
  for (const [row, [call, method, path, body]] of cases.entries()) {
    it(`${method} ${path} (row ${row})`, async () => {
      const calls = stubFetch();
      await call();
      expect(calls).toHaveLength(1);
      const { init } = calls[0];
      expect(calls[0].path).toBe(path);
      expect(init.method).toBe(method);
      if (body === undefined) {
        expect(init.body).toBeUndefined();
        expect(init.headers['Content-Type']).toBeUndefined();
      } else {
        // Byte for byte, keys in this order.
        expect(init.body).toBe(JSON.stringify(body));
        expect(init.headers['Content-Type']).toBe('application/json');
      }
    });
  }
});

describe('answers', () => {
  // [what, fetch's behaviour, the result every call resolves to]
  const cases = [
    [
      'a JSON answer',
      () => new Response('{"conn":"online"}', { status: 200 }),
      { ok: true, status: 200, data: { conn: 'online' }, text: '{"conn":"online"}' },
    ],
    ['an empty answer', () => new Response('', { status: 200 }), { ok: true, status: 200, data: null, text: '' }],
    [
      'a text answer keeps its text',
      () => new Response('saved', { status: 200 }),
      { ok: true, status: 200, data: null, text: 'saved' },
    ],
    [
      'a refusal keeps its status and text',
      () => new Response('this can only be done from this computer\n', { status: 403 }),
      { ok: false, status: 403, data: null, text: 'this can only be done from this computer\n' },
    ],
    [
      'a failure with a JSON error',
      () => new Response('{"error":"no such folder"}', { status: 400 }),
      { ok: false, status: 400, data: { error: 'no such folder' }, text: '{"error":"no such folder"}' },
    ],
    [
      'no answer at all',
      () => {
        throw new TypeError('Failed to fetch');
      },
      { ok: false, status: 0, data: null, text: '' },
    ],
    [
      'an answer cut off while its body is read',
      () => ({
        ok: true,
        status: 200,
        text: () => Promise.reject(new TypeError('network error')),
      }),
      { ok: false, status: 0, data: null, text: '' },
    ],
  ];
  it.each(cases)('%s', async (_, answer, want) => {
    stubFetch(answer);
    expect(await api.getStatus()).toEqual(want);
    expect(await api.setCarrierOn(true)).toEqual(want);
  });
});
