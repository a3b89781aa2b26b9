// The weekly serving pattern: 168 hexadecimal digits, one per hour from
// Sunday 00:00, each digit's bits 8, 4, 2, 1 being its four quarter hours.
// The empty text means always available.

export const HOURS = 168;
export const QUARTERS = HOURS * 4;
export const DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

// One flag per quarter hour; any text that is not 168 hex digits reads as
// no hours set.
export function decodePattern(text) {
  const q = new Array(QUARTERS).fill(false);
  if (typeof text !== 'string' || text.length !== HOURS || !/^[0-9a-fA-F]*$/.test(text)) return q;
  for (let h = 0; h < HOURS; h++) {
    const d = parseInt(text[h], 16);
    for (let i = 0; i < 4; i++) q[h * 4 + i] = (d & (8 >> i)) !== 0;
  }
  return q;
}

export function encodePattern(q) {
  if (!q.some(Boolean)) return '';
  let out = '';
  for (let h = 0; h < HOURS; h++) {
    let d = 0;
    for (let i = 0; i < 4; i++) if (q[h * 4 + i]) d |= 8 >> i;
    out += d.toString(16);
  }
  return out;
}

export function hourSet(q, day, hour) {
  const base = (day * 24 + hour) * 4;
  return q[base] || q[base + 1] || q[base + 2] || q[base + 3];
}

// Sets every quarter of the hour cells in the box spanned by two cells.
export function fillBox(q, from, to, on) {
  const out = q.slice();
  const [d0, d1] = [Math.min(from.day, to.day), Math.max(from.day, to.day)];
  const [h0, h1] = [Math.min(from.hour, to.hour), Math.max(from.hour, to.hour)];
  for (let d = d0; d <= d1; d++) {
    for (let h = h0; h <= h1; h++) for (let i = 0; i < 4; i++) out[(d * 24 + h) * 4 + i] = on;
  }
  return out;
}

function hoursPattern(pick) {
  const q = new Array(QUARTERS).fill(false);
  for (let d = 0; d < 7; d++) {
    for (let h = 0; h < 24; h++) if (pick(d, h)) for (let i = 0; i < 4; i++) q[(d * 24 + h) * 4 + i] = true;
  }
  return encodePattern(q);
}

export const QUICK_SETS = [
  ['All day', hoursPattern(() => true)],
  ['Overnight', hoursPattern((d, h) => h >= 22 || h < 7)],
  ['Work hours', hoursPattern((d, h) => d >= 1 && d <= 5 && h >= 9 && h < 17)],
  ['Weekends', hoursPattern((d) => d === 0 || d === 6)],
];

export function setHourCells(q) {
  let n = 0;
  for (let c = 0; c < HOURS; c++) if (q[c * 4] || q[c * 4 + 1] || q[c * 4 + 2] || q[c * 4 + 3]) n++;
  return n;
}

// The "Availability" summary.
export function scheduleSummary(q) {
  const set = q.filter(Boolean).length;
  if (set === 0) return 'Always available';
  if (set === QUARTERS) return 'All week';
  return `${Math.round(set / 4)}h / week`;
}

// The week's total under the grid.
export function weekTotal(q) {
  const n = setHourCells(q);
  return n === 0 ? 'Always available' : `${n}h / week`;
}

export function weekHours(text) {
  return decodePattern(text).filter(Boolean).length / 4;
}

// The start of the first of the next 168 hours after the current one whose
// first quarter is set, or null.
export function nextServingHour(text, now = new Date()) {
  const q = decodePattern(text);
  const cur = now.getDay() * 24 + now.getHours();
  for (let i = 1; i <= HOURS; i++) {
    const h = (cur + i) % HOURS;
    if (q[h * 4]) {
      const t = new Date(now.getTime());
      t.setMinutes(0, 0, 0);
      t.setHours(t.getHours() + i);
      return t;
    }
  }
  return null;
}
