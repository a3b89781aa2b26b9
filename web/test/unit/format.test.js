import { describe, expect, it } from 'vitest';
import {
  failureText,
  formatBytes,
  formatDuration,
  formatMB,
  isWebAddress,
  myNodesURL,
  pairingTarget,
  relativeTime,
  roleLabel,
  taskDescription,
  taskName,
  versionRowText,
} from '../../src/format.js';
import { downloadText } from '../../src/download.js';

describe('display formats', () => {
  it.each([
    [0, '0 MB'],
    [999, '999 MB'],
    [1000, '1.0 GB'],
    [2345, '2.3 GB'],
  ])('megabytes %s', (mb, want) => expect(formatMB(mb)).toBe(want));

  it.each([
    [undefined, '0 B'],
    [-5, '0 B'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [5.25 * 1024 * 1024, '5.3 MB'],
    [3 * 1024 ** 4, '3.0 TB'],
    [2048 * 1024 ** 4, '2048 TB'],
  ])('bytes %s', (n, want) => expect(formatBytes(n)).toBe(want));

  it.each([
    [0, '0s'],
    [59, '59s'],
    [60, '1m'],
    [3599, '59m'],
    [3600, '1h 0m'],
    [7380, '2h 3m'],
  ])('duration %s', (s, want) => expect(formatDuration(s)).toBe(want));

  const now = new Date('2026-03-04T12:00:00Z');
  it.each([
    [null, 'never'],
    ['2026-03-04T11:59:20Z', 'just now'],
    ['2026-03-04T11:59:00Z', '1 min ago'],
    ['2026-03-04T11:01:00Z', '59 min ago'],
    ['2026-03-04T09:00:00Z', '3 hr ago'],
    ['2026-03-03T12:00:00Z', '1 day ago'],
    ['2026-02-25T12:00:00Z', '7 days ago'],
  ])('relative time %s', (t, want) => expect(relativeTime(t, now)).toBe(want));

  it('names tasks and roles, passing unknown ones through', () => {
    expect(taskName('ocr')).toBe('Transcribe');
    expect(taskName('embed_text')).toBe('Text embeddings');
    expect(taskName('toString')).toBe('toString');
    expect(taskDescription('zzz')).toBe('No description yet.');
    expect(roleLabel('rec')).toBe('text recogniser');
    expect(roleLabel('other')).toBe('other');
  });

  it('failure text is the body trimmed, else the status', () => {
    expect(failureText(500, '  disk full \n')).toBe('disk full');
    expect(failureText(502, '')).toBe('HTTP 502');
  });
});

describe('addresses', () => {
  it.each([
    ['http://lumora.lan', true],
    ['HTTPS://lumora.lan:8443/x', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['lumora.lan', false],
    ['http://', false],
  ])('only web addresses open: %s', (a, want) => expect(isWebAddress(a)).toBe(want));

  it('the My Nodes page drops trailing slashes', () => {
    expect(myNodesURL('http://lumora.lan//')).toBe('http://lumora.lan/settings/my-nodes');
  });

  it.each([
    [
      'lumora.lan:8080/',
      'ABC123',
      '9000',
      'http://lumora.lan:8080',
      'http://lumora.lan:8080/settings/my-nodes?pair=ABC123&port=9000',
    ],
    [
      ' HTTPS://x.example/ ',
      'a b',
      '8080',
      'HTTPS://x.example',
      'HTTPS://x.example/settings/my-nodes?pair=a%20b&port=8080',
    ],
  ])('pairing opens %s', (typed, code, port, stored, url) => {
    expect(pairingTarget(typed, code, port)).toEqual({ stored, url });
  });

  it('a blank address opens nothing', () => {
    expect(pairingTarget('  / ', 'X', '9000')).toBeNull();
  });
});

describe('update download text', () => {
  it.each([
    [{ done: 512, total: 1024 }, 'Downloading… 50%'],
    [{ done: 2048, total: 0 }, 'Downloading… 2.0 KB'],
    [{ done: 3 * 1024 * 1024, total: -1 }, 'Downloading… 3.0 MB'],
  ])('%j', (u, want) => expect(downloadText(u)).toBe(want));
});

describe('version row', () => {
  const failed = {
    current: '0.2.2',
    latest: '',
    available: false,
    check_error: 'https://h.example/m.json answered 503',
  };
  it.each([
    ['before a check: the install kind', {}, false, { text: 'Installed', failed: false }],
    ['a failed check is a failure, never up to date', failed, true, { text: 'The update check failed', failed: true }],
    [
      'a failed check after a good one',
      { ...failed, latest: '0.2.2' },
      true,
      { text: 'The update check failed', failed: true },
    ],
    ['a failed background check before any on this page', failed, false, { text: 'Installed', failed: false }],
    [
      'a good check without a published version',
      { latest: '', check_error: '' },
      true,
      { text: 'Up to date — no newer version is published', failed: false },
    ],
    ['a good check', { latest: '0.2.2', check_error: '' }, true, { text: 'Up to date', failed: false }],
    [
      'an update',
      { latest: '9.9.9', available: true, check_error: 'x' },
      true,
      { text: 'Version 9.9.9 is available', failed: false },
    ],
  ])('%s', (_, u, checked, want) => expect(versionRowText(u, checked, 'Installed')).toEqual(want));
});
