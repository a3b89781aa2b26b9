// The weekly hours grid of a node: click a cell or drag a box to set hours,
// or pick a quick set.
import { useEffect, useRef, useState } from 'preact/hooks';
import { DAYS, QUICK_SETS, decodePattern, encodePattern, fillBox, hourSet, weekTotal } from '../schedule.js';
import { Button } from '../ui.jsx';

const HEADER_HOURS = { 0: '12a', 6: '6a', 12: '12p', 18: '6p' };

export function ScheduleGrid({ pattern, onChange }) {
  const [q, setQ] = useState(() => decodePattern(pattern));
  const [drag, setDrag] = useState(null);
  const dragRef = useRef(null);
  dragRef.current = drag;
  useEffect(() => setQ(decodePattern(pattern)), [pattern]);
  const qRef = useRef(q);
  qRef.current = q;
  const commit = (next) => {
    setQ(next);
    onChange(encodePattern(next));
  };
  useEffect(() => {
    const up = () => {
      const d = dragRef.current;
      if (!d) return;
      setDrag(null);
      commit(fillBox(qRef.current, d.from, d.to, d.target));
    };
    window.addEventListener('mouseup', up);
    return () => window.removeEventListener('mouseup', up);
    // Deliberate: `commit` is made anew each render but uses only `setQ`
    // (stable) and `onChange`, so the listener is renewed when `onChange` is.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [onChange]);
  const shown = drag ? fillBox(q, drag.from, drag.to, drag.target) : q;
  const current = encodePattern(q);
  return (
    <div class="grid-wrap select-none" data-testid="schedule-grid">
      <table class="hours">
        <thead>
          <tr>
            <th />
            {Array.from({ length: 24 }, (_, h) => (
              <th key={h} class="text-xs font-normal muted">
                {HEADER_HOURS[h] || ''}
              </th>
            ))}
            <th />
          </tr>
        </thead>
        <tbody>
          {DAYS.map((day, d) => {
            let count = 0;
            for (let h = 0; h < 24; h++) if (hourSet(shown, d, h)) count++;
            return (
              <tr key={day}>
                <th class="pr-1 text-left text-xs font-normal">{day}</th>
                {Array.from({ length: 24 }, (_, h) => (
                  <td
                    key={h}
                    data-cell={`${d}-${h}`}
                    class={`cell ${hourSet(shown, d, h) ? 'cell-on' : ''}`}
                    onMouseDown={(e) => {
                      e.preventDefault();
                      setDrag({ from: { day: d, hour: h }, to: { day: d, hour: h }, target: !hourSet(q, d, h) });
                    }}
                    onMouseEnter={() => drag && setDrag({ ...drag, to: { day: d, hour: h } })}
                  />
                ))}
                <td class="pl-1 text-xs muted">{count ? `${count}h` : ''}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
      <div class="mt-1 flex flex-wrap items-center gap-1 text-sm">
        <span class="muted">Quick set</span>
        {QUICK_SETS.map(([label, p]) => (
          <Button key={label} pressed={current === p} onClick={() => commit(decodePattern(p))}>
            {label}
          </Button>
        ))}
        <Button onClick={() => commit(decodePattern(''))}>Clear all</Button>
      </div>
      <div class="mt-1 flex justify-between gap-2 text-xs muted">
        <span>
          Click a cell, or <b>drag a box</b> over a block of hours to select it. Changes save as you make them. Empty
          means always available.
        </span>
        <span class="whitespace-nowrap" data-testid="week-total">
          {weekTotal(q)}
        </span>
      </div>
    </div>
  );
}
