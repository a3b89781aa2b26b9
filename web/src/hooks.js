// Timers and polls the page's sections share.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import * as api from './api.js';

export function useInterval(fn, ms) {
  const saved = useRef(fn);
  saved.current = fn;
  useEffect(() => {
    if (ms === null) return undefined;
    const id = setInterval(() => saved.current(), ms);
    return () => clearInterval(id);
  }, [ms]);
}

// Runs `fn` once the component is shown, then every `ms` milliseconds.
export function usePoll(fn, ms) {
  useEffect(() => {
    fn();
    // Deliberate: the first call only, when the component is shown; later
    // calls come from the interval, which always takes the newest `fn`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useInterval(fn, ms);
}

// The carrier status: GET /carrier at load and every 3 seconds; null while
// unknown or after a failed request.
export function useCarrier() {
  const [value, set] = useState(null);
  const load = useCallback(async () => {
    const r = await api.getCarrier();
    set(r.ok && r.data ? r.data : null);
  }, []);
  usePoll(load, 3000);
  return { value, set, load };
}
