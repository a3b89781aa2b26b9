import { describe, expect, it } from 'vitest';
import {
  QUICK_SETS,
  decodePattern,
  encodePattern,
  fillBox,
  hourSet,
  nextServingHour,
  scheduleSummary,
  weekTotal,
} from '../../src/schedule.js';

const quick = Object.fromEntries(QUICK_SETS);

describe('pattern text', () => {
  it('reads each digit as four quarter hours, bit 8 first', () => {
    const text = `8${'0'.repeat(166)}1`;
    const q = decodePattern(text);
    expect(q.slice(0, 4)).toEqual([true, false, false, false]);
    expect(q.slice(-4)).toEqual([false, false, false, true]);
    expect(q.filter(Boolean).length).toBe(2);
    expect(encodePattern(q)).toBe(text);
  });

  it.each([
    ['empty (always available)', ''],
    ['too short', 'f'.repeat(167)],
    ['too long', 'f'.repeat(169)],
    ['not hexadecimal', `${'f'.repeat(167)}g`],
    ['not text', null],
  ])('reads %s as no hours set', (_, text) => {
    expect(decodePattern(text).some(Boolean)).toBe(false);
  });

  it('writes lower case, and the empty text when nothing is set', () => {
    expect(encodePattern(decodePattern('A'.repeat(168)))).toBe('a'.repeat(168));
    expect(encodePattern(decodePattern('0'.repeat(168)))).toBe('');
  });

  it('fills a box of hour cells in any drag direction', () => {
    const none = decodePattern('');
    const box = fillBox(none, { day: 3, hour: 10 }, { day: 1, hour: 8 }, true);
    const cells = [];
    for (let d = 0; d < 7; d++) for (let h = 0; h < 24; h++) if (hourSet(box, d, h)) cells.push(`${d}-${h}`);
    expect(cells).toEqual(['1-8', '1-9', '1-10', '2-8', '2-9', '2-10', '3-8', '3-9', '3-10']);
    // every quarter of a cell is set, and clearing the same box clears them all
    expect(encodePattern(box).slice(24 + 8, 24 + 11)).toBe('fff');
    expect(encodePattern(fillBox(box, { day: 1, hour: 8 }, { day: 3, hour: 10 }, false))).toBe('');
  });
});

describe('quick sets and summaries', () => {
  it.each([
    ['All day', 'All week', '168h / week'],
    ['Overnight', '63h / week', '63h / week'],
    ['Work hours', '40h / week', '40h / week'],
    ['Weekends', '48h / week', '48h / week'],
  ])('%s', (name, summary, total) => {
    const q = decodePattern(quick[name]);
    expect(scheduleSummary(q)).toBe(summary);
    expect(weekTotal(q)).toBe(total);
  });

  it('work hours are Monday to Friday, 09:00 to 17:00', () => {
    const q = decodePattern(quick['Work hours']);
    expect(hourSet(q, 1, 9)).toBe(true);
    expect(hourSet(q, 5, 16)).toBe(true);
    expect(hourSet(q, 1, 8)).toBe(false);
    expect(hourSet(q, 1, 17)).toBe(false);
    expect(hourSet(q, 0, 12)).toBe(false);
    expect(hourSet(q, 6, 12)).toBe(false);
  });

  it('overnight covers 22:00 to 07:00 every day', () => {
    const q = decodePattern(quick.Overnight);
    for (const h of [22, 23, 0, 6]) expect(hourSet(q, 2, h)).toBe(true);
    for (const h of [7, 12, 21]) expect(hourSet(q, 2, h)).toBe(false);
  });

  it('no hours reads as always available', () => {
    const q = decodePattern('');
    expect(scheduleSummary(q)).toBe('Always available');
    expect(weekTotal(q)).toBe('Always available');
  });

  it('a partly set hour counts its quarters in the summary', () => {
    // two hours with two quarters each: one hour of quarters, two hour cells
    const q = decodePattern(`cc${'0'.repeat(166)}`);
    expect(scheduleSummary(q)).toBe('1h / week');
    expect(weekTotal(q)).toBe('2h / week');
  });
});

describe('next serving hour', () => {
  // Wednesday 2026-03-04 10:20 local time
  const now = new Date(2026, 2, 4, 10, 20);
  const withHours = (cells) => {
    const digits = new Array(168).fill('0');
    for (const [d, h, digit] of cells) digits[d * 24 + h] = digit ?? 'f';
    return digits.join('');
  };
  it.each([
    ['the next set hour today', withHours([[3, 13]]), new Date(2026, 2, 4, 13, 0)],
    [
      'the current hour is skipped',
      withHours([
        [3, 10],
        [3, 11],
      ]),
      new Date(2026, 2, 4, 11, 0),
    ],
    ['wraps past Saturday to Sunday', withHours([[0, 2]]), new Date(2026, 2, 8, 2, 0)],
    ['the same hour a week later', withHours([[3, 10]]), new Date(2026, 2, 11, 10, 0)],
    [
      'an hour whose first quarter is unset does not count',
      withHours([
        [3, 12, '7'],
        [3, 15, '8'],
      ]),
      new Date(2026, 2, 4, 15, 0),
    ],
  ])('%s', (_, text, want) => {
    expect(nextServingHour(text, now)).toEqual(want);
  });

  it('is none without a schedule', () => {
    expect(nextServingHour('', now)).toBeNull();
  });
});
