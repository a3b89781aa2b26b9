// Small building blocks of the page.

export function Section({ title, lead, children }) {
  return (
    <section class="card">
      <h2 class="text-xl font-semibold">{title}</h2>
      {lead && <p class="muted mb-2">{lead}</p>}
      {children}
    </section>
  );
}

export function Card({ children, testid }) {
  return (
    <div class="card card-inner" data-testid={testid}>
      {children}
    </div>
  );
}

export function Button({ children, danger, pressed, ...rest }) {
  return (
    <button
      type="button"
      class={`btn ${danger ? 'btn-danger' : ''} ${pressed ? 'btn-pressed' : ''}`}
      aria-pressed={pressed}
      {...rest}
    >
      {children}
    </button>
  );
}

export function Badge({ kind, children }) {
  return <span class={`badge ${kind || ''}`}>{children}</span>;
}

export function Switch({ label, on, onChange, disabled }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on ? 'true' : 'false'}
      aria-label={label}
      disabled={disabled}
      class={`switch ${on ? 'switch-on' : ''}`}
      onClick={() => onChange(!on)}
    >
      <span class="switch-knob" />
    </button>
  );
}

// A progress bar at `value` (0..1), or an indeterminate one.
export function Bar({ value, indeterminate }) {
  if (indeterminate || value === null || value === undefined) {
    return (
      <div class="bar" role="progressbar">
        <div class="bar-fill bar-indeterminate" />
      </div>
    );
  }
  const pct = Math.max(0, Math.min(1, value)) * 100;
  return (
    <div class="bar" role="progressbar" aria-valuenow={Math.round(pct)} aria-valuemin="0" aria-valuemax="100">
      <div class="bar-fill" style={{ width: `${pct}%` }} />
    </div>
  );
}

export function ErrorBox({ children }) {
  return <div class="error-box">{children}</div>;
}

// The information mark, drawn inline so no icon font or file is needed.
export function InfoIcon() {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" class="inline align-[-2px]">
      <circle cx="8" cy="8" r="7" fill="none" stroke="currentColor" stroke-width="1.5" />
      <rect x="7.25" y="7" width="1.5" height="5" fill="currentColor" />
      <circle cx="8" cy="4.75" r="1" fill="currentColor" />
    </svg>
  );
}

export function SettingRow({ title, titleClass, desc, descClass, children, testid }) {
  return (
    <div class="setting-row" data-testid={testid}>
      <div>
        <div class={`font-medium ${titleClass || ''}`} data-testid={testid && `${testid}-title`}>
          {title}
        </div>
        {desc && <div class={`text-sm ${descClass || 'muted'}`}>{desc}</div>}
      </div>
      <div class="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}
