// The page's look: CSS custom properties on the root element and managed
// classes on the body, with the server's theme merged over a default.

export const DEFAULT_CLASSES = [
  'visual-mode-colorscape',
  'bokeh-pattern-drift',
  'card-colorscape',
  'surface-buttons-flat',
  'surface-badges-flat',
];

export const DEFAULT_VARS = {
  '--bokeh-bg': '#0d0514',
  '--bokeh-c1': '200, 0, 255',
  '--bokeh-c2': '255, 0, 128',
  '--bokeh-c3': '128, 0, 255',
  '--bokeh-c4': '0, 255, 255',
  '--bokeh-intensity': '0.5',
  '--bokeh-grain-alpha': '0.125',
  '--bokeh-pattern': 'drift',
  '--bokeh-pattern-opacity': '0.5',
};

export function isManagedClass(c) {
  return (
    c.startsWith('surface-') ||
    c.startsWith('accent-tint-') ||
    c.startsWith('visual-mode-') ||
    c === 'card-colorscape' ||
    /^no-[a-z]+-colorcode$/.test(c) ||
    c.startsWith('bokeh-pattern-drift')
  );
}

// The look a theme answer gives: { vars, classes }.
export function mergeTheme(theme) {
  const vars = (theme && theme.vars) || {};
  const classes = (theme && theme.classes) || [];
  const used = theme && !theme.off && (Object.keys(vars).length > 0 || classes.length > 0);
  if (!used) return { vars: { ...DEFAULT_VARS }, classes: [...DEFAULT_CLASSES] };
  const merged = { ...DEFAULT_VARS, ...vars };
  if (classes.some((c) => c.startsWith('visual-mode-'))) return { vars: merged, classes: [...classes] };
  const kept = DEFAULT_CLASSES.filter((c) => c.startsWith('visual-mode-') || c.startsWith('bokeh-pattern-'));
  return { vars: merged, classes: [...kept, ...classes] };
}

// The properties and classes actually written for a look.
export function lookToApply(look) {
  const vars = { ...look.vars };
  for (const c of ['c1', 'c2', 'c3', 'c4']) {
    const v = vars[`--theme-bokeh-${c}`];
    if (v !== undefined && v !== '') vars[`--bokeh-${c}`] = v;
  }
  const classes = look.classes
    .map((c) => (c === 'visual-mode-artwork' ? 'visual-mode-colorscape' : c))
    .filter(isManagedClass);
  return { vars, classes };
}

// Applies a look to a document; `previous` is the set of property names
// the last application wrote. Returns the names written now.
export function applyLook(doc, look, previous = []) {
  const { vars, classes } = lookToApply(look);
  const root = doc.documentElement.style;
  for (const name of previous) if (!(name in vars)) root.removeProperty(name);
  for (const [name, value] of Object.entries(vars)) root.setProperty(name, value);
  const body = doc.body;
  for (const c of [...body.classList]) if (isManagedClass(c)) body.classList.remove(c);
  for (const c of classes) body.classList.add(c);
  drawPattern(doc, vars, classes);
  return Object.keys(vars);
}

function drawPattern(doc, vars, classes) {
  const pattern = vars['--bokeh-pattern'] || 'none';
  const existing = doc.getElementById('bokeh-pattern');
  if (!classes.includes('visual-mode-colorscape') || (pattern !== 'triangles' && pattern !== 'bokeh')) {
    if (existing) existing.remove();
    return;
  }
  let opacity = parseFloat(vars['--bokeh-pattern-opacity']);
  if (!opacity) opacity = 0.35;
  const colours = ['--bokeh-c1', '--bokeh-c2', '--bokeh-c3', '--bokeh-c4'].map((n) => vars[n]);
  if (colours.some((c) => c === undefined || c === '')) return;
  let el = existing;
  if (!el) {
    el = doc.createElement('div');
    el.id = 'bokeh-pattern';
  }
  el.className = 'bokeh-pattern';
  if (doc.body.firstChild !== el) doc.body.insertBefore(el, doc.body.firstChild);
  el.innerHTML = patternSVG(pattern, colours.map(parseRGB), opacity);
}

export function parseRGB(text) {
  const parts = String(text).split(',');
  return [0, 1, 2].map((i) => {
    const n = parseFloat(parts[i]);
    return Number.isFinite(n) ? n : 0;
  });
}

export function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const toLinear = (c) => {
  const v = c / 255;
  return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
};
const fromLinear = (v) => 255 * (v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055);
const white = [0.95047, 1, 1.08883];
const eps = 0.008856;
const kappa = 903.3;

export function rgbToLab([r, g, b]) {
  const [lr, lg, lb] = [toLinear(r), toLinear(g), toLinear(b)];
  const xyz = [
    0.4124564 * lr + 0.3575761 * lg + 0.1804375 * lb,
    0.2126729 * lr + 0.7151522 * lg + 0.072175 * lb,
    0.0193339 * lr + 0.119192 * lg + 0.9503041 * lb,
  ];
  const f = xyz.map((v, i) => {
    const t = v / white[i];
    return t > eps ? Math.cbrt(t) : (kappa * t + 16) / 116;
  });
  return [116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])];
}

export function labToHex([L, a, b]) {
  const fy = (L + 16) / 116;
  const fx = fy + a / 500;
  const fz = fy - b / 200;
  const inv = (f) => (f ** 3 > eps ? f ** 3 : (116 * f - 16) / kappa);
  const yr = L > kappa * eps ? fy ** 3 : L / kappa;
  const [x, y, z] = [inv(fx) * white[0], yr * white[1], inv(fz) * white[2]];
  const lin = [
    3.2404542 * x - 1.5371385 * y - 0.4985314 * z,
    -0.969266 * x + 1.8760108 * y + 0.041556 * z,
    0.0556434 * x - 0.2040259 * y + 1.0572252 * z,
  ];
  return `#${lin
    .map((v) =>
      Math.min(255, Math.max(0, Math.round(fromLinear(Math.max(0, v)))))
        .toString(16)
        .padStart(2, '0'),
    )
    .join('')}`;
}

const mix = (p, q, t) => p.map((v, i) => v + (q[i] - v) * t);

// Colour at (u, v) in 0..1: c4 top left, c2 top right, c3 bottom left, c1
// bottom right, mixed in L*a*b*.
export function labAt(colours, u, v) {
  const [c1, c2, c3, c4] = colours.map(rgbToLab);
  return mix(mix(c4, c2, u), mix(c3, c1, u), v);
}

const W = 178;
const H = 100;
const clamp01 = (x) => Math.min(1, Math.max(0, x));

// The circumcircle of a triangle as [x, y, r²], or null when its corners
// are collinear (twice its area under 1e-10): an infinite circle.
export function circumcircle(a, b, c) {
  const area2 = a[0] * (b[1] - c[1]) + b[0] * (c[1] - a[1]) + c[0] * (a[1] - b[1]);
  if (Math.abs(area2) < 1e-10) return null;
  const d = 2 * area2;
  const a2 = a[0] ** 2 + a[1] ** 2;
  const b2 = b[0] ** 2 + b[1] ** 2;
  const c2 = c[0] ** 2 + c[1] ** 2;
  const x = (a2 * (b[1] - c[1]) + b2 * (c[1] - a[1]) + c2 * (a[1] - b[1])) / d;
  const y = (a2 * (c[0] - b[0]) + b2 * (a[0] - c[0]) + c2 * (b[0] - a[0])) / d;
  return [x, y, (a[0] - x) ** 2 + (a[1] - y) ** 2];
}

function inCircle(tri, p) {
  const cc = circumcircle(...tri);
  if (cc === null) return true; // an infinite circumcircle holds every point
  return (p[0] - cc[0]) ** 2 + (p[1] - cc[1]) ** 2 < cc[2];
}

export function triangulate(points) {
  const sup = [
    [-200, -200],
    [500, -200],
    [100, 500],
  ];
  let tris = [sup];
  for (const p of points) {
    const bad = [];
    const kept = [];
    for (const t of tris) (inCircle(t, p) ? bad : kept).push(t);
    const edges = [];
    for (const t of bad) edges.push([t[0], t[1]], [t[1], t[2]], [t[2], t[0]]);
    const same = (e, f) => (e[0] === f[0] && e[1] === f[1]) || (e[0] === f[1] && e[1] === f[0]);
    const fresh = [];
    edges.forEach((e, i) => {
      if (!edges.some((f, j) => j !== i && same(e, f))) fresh.push([e[0], e[1], p]);
    });
    tris = [...kept, ...fresh];
  }
  return tris.filter((t) => !t.some((v) => sup.includes(v)));
}

export function patternSVG(pattern, colours, opacity) {
  const rand = mulberry32(42);
  let shapes = '';
  let defs = '';
  if (pattern === 'triangles') {
    const pts = [];
    for (let y = -10; y <= 110; y += 10) {
      for (let x = -10; x <= 188; x += 10) {
        const dx = (rand() - 0.5) * 6;
        const dy = (rand() - 0.5) * 6;
        pts.push([x + dx, y + dy]);
      }
    }
    for (const t of triangulate(pts)) {
      const cx = (t[0][0] + t[1][0] + t[2][0]) / 3;
      const cy = (t[0][1] + t[1][1] + t[2][1]) / 3;
      const u = clamp01(cx / W + (rand() - 0.5) * 0.15);
      const v = clamp01(cy / H + (rand() - 0.5) * 0.15);
      const lab = labAt(colours, u, v);
      lab[0] += (rand() - 0.5) * 12;
      const hex = labToHex(lab);
      const corners = t.map((q) => `${q[0].toFixed(1)},${q[1].toFixed(1)}`).join(' ');
      shapes += `<polygon points="${corners}" fill="${hex}" stroke="${hex}" stroke-width="0.3"/>`;
    }
  } else {
    defs =
      '<defs><filter id="bokeh-blur" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="2.5"/></filter></defs>';
    for (let i = 0; i < 80; i++) {
      const x = rand() * W;
      const y = rand() * H;
      const r = 3 + rand() * 12;
      const o = 0.25 + rand() * 0.45;
      const hex = labToHex(labAt(colours, x / W, y / H));
      shapes += `<circle cx="${x.toFixed(1)}" cy="${y.toFixed(1)}" r="${r.toFixed(1)}" fill="${hex}" opacity="${o.toFixed(2)}" filter="url(#bokeh-blur)"/>`;
    }
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${W} ${H}" preserveAspectRatio="xMidYMid slice">${defs}<g opacity="${opacity}">${shapes}</g></svg>`;
}
