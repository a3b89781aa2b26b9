import { describe, expect, it } from 'vitest';
import {
  DEFAULT_CLASSES,
  DEFAULT_VARS,
  circumcircle,
  isManagedClass,
  labAt,
  labToHex,
  lookToApply,
  mergeTheme,
  mulberry32,
  parseRGB,
  patternSVG,
  rgbToLab,
  triangulate,
} from '../../src/look.js';

describe('theme merge', () => {
  it.each([
    ['no theme', null],
    ['off', { off: true, vars: { '--x': '1' }, classes: ['surface-glass'] }],
    ['empty', { vars: {}, classes: [] }],
  ])('%s gives the default look', (_, theme) => {
    expect(mergeTheme(theme)).toEqual({ vars: DEFAULT_VARS, classes: DEFAULT_CLASSES });
  });

  it('overlays variables and keeps the default mode classes in front', () => {
    const look = mergeTheme({ vars: { '--bokeh-c1': '1, 2, 3', '--accent': '#fff' }, classes: ['surface-glass'] });
    expect(look.vars['--bokeh-c1']).toBe('1, 2, 3');
    expect(look.vars['--accent']).toBe('#fff');
    expect(look.vars['--bokeh-bg']).toBe('#0d0514');
    expect(look.classes).toEqual(['visual-mode-colorscape', 'bokeh-pattern-drift', 'surface-glass']);
  });

  it('a theme with a visual mode replaces the classes entirely', () => {
    expect(mergeTheme({ vars: {}, classes: ['visual-mode-plain', 'accent-tint-blue'] }).classes).toEqual([
      'visual-mode-plain',
      'accent-tint-blue',
    ]);
  });

  it('applies only managed classes, with artwork shown as colorscape, and the theme colours', () => {
    const applied = lookToApply({
      vars: { '--bokeh-c1': '1, 1, 1', '--theme-bokeh-c1': '9, 9, 9', '--theme-bokeh-c2': '' },
      classes: [
        'visual-mode-artwork',
        'plain',
        'no-price-colorcode',
        'no-Price-colorcode',
        'card-colorscape',
        'bokeh-pattern-drift-slow',
      ],
    });
    expect(applied.classes).toEqual([
      'visual-mode-colorscape',
      'no-price-colorcode',
      'card-colorscape',
      'bokeh-pattern-drift-slow',
    ]);
    expect(applied.vars['--bokeh-c1']).toBe('9, 9, 9');
    expect(applied.vars['--bokeh-c2']).toBeUndefined();
  });

  it('knows its managed classes', () => {
    for (const c of [
      'surface-x',
      'accent-tint-red',
      'visual-mode-y',
      'card-colorscape',
      'no-abc-colorcode',
      'bokeh-pattern-drift',
    ]) {
      expect(isManagedClass(c)).toBe(true);
    }
    for (const c of ['card', 'no-a1-colorcode', 'bokeh-pattern-triangles', 'dark'])
      expect(isManagedClass(c)).toBe(false);
  });
});

describe('background picture', () => {
  const colours = [
    [200, 0, 255],
    [255, 0, 128],
    [128, 0, 255],
    [0, 255, 255],
  ];

  it('reads colours leniently', () => {
    expect(parseRGB('1,2 , 3')).toEqual([1, 2, 3]);
    expect(parseRGB('7, x')).toEqual([7, 0, 0]);
  });

  it('draws the same picture for the same colours', () => {
    for (const p of ['triangles', 'bokeh']) expect(patternSVG(p, colours, 0.5)).toBe(patternSVG(p, colours, 0.5));
    expect(patternSVG('triangles', colours, 0.5)).not.toBe(
      patternSVG('triangles', [[0, 0, 0], ...colours.slice(1)], 0.5),
    );
  });

  it('draws 80 blurred discs, and a mosaic of triangles', () => {
    const bokeh = patternSVG('bokeh', colours, 0.35);
    expect(bokeh.match(/<circle /g)).toHaveLength(80);
    expect(bokeh).toContain('id="bokeh-blur"');
    expect(bokeh).toContain('<g opacity="0.35">');
    expect(bokeh).toContain('viewBox="0 0 178 100" preserveAspectRatio="xMidYMid slice"');
    const tri = patternSVG('triangles', colours, 0.5);
    // 13 rows of 21 points cover the box; a triangulation of n points has about 2n triangles
    const n = tri.match(/<polygon /g).length;
    expect(n).toBeGreaterThan(400);
    expect(n).toBeLessThan(600);
  });

  it('the seeded generator repeats', () => {
    const a = mulberry32(42);
    const b = mulberry32(42);
    const first = [a(), a(), a()];
    expect([b(), b(), b()]).toEqual(first);
    for (const x of first) expect(x >= 0 && x < 1).toBe(true);
  });

  it('colour corners: c4 top left, c2 top right, c3 bottom left, c1 bottom right', () => {
    const c = [
      [255, 0, 0],
      [0, 255, 0],
      [0, 0, 255],
      [255, 255, 255],
    ];
    expect(labToHex(labAt(c, 0, 0))).toBe('#ffffff');
    expect(labToHex(labAt(c, 1, 0))).toBe('#00ff00');
    expect(labToHex(labAt(c, 0, 1))).toBe('#0000ff');
    expect(labToHex(labAt(c, 1, 1))).toBe('#ff0000');
    expect(labToHex(rgbToLab([18, 52, 86]))).toBe('#123456');
  });

  it.each([
    // twice the area of each triangle
    [
      'collinear',
      [
        [0, 0],
        [1, 1],
        [2, 2],
      ],
      0,
    ],
    [
      'under the bound',
      [
        [0, 0],
        [1, 0],
        [0, 7.5e-11],
      ],
      7.5e-11,
    ],
    [
      'negative, under the bound',
      [
        [0, 0],
        [0, 7.5e-11],
        [1, 0],
      ],
      -7.5e-11,
    ],
  ])('%s corners have an infinite circumcircle', (_, [a, b, c]) => {
    expect(circumcircle(a, b, c)).toBeNull();
  });

  it('finds the circumcircle of a right triangle and of a thin one above the bound', () => {
    expect(circumcircle([0, 0], [2, 0], [0, 2])).toEqual([1, 1, 2]);
    expect(circumcircle([0, 0], [1, 0], [0, 2e-10])).not.toBeNull();
  });

  it('triangulates a square into two triangles', () => {
    const tris = triangulate([
      [0, 0],
      [10, 0],
      [0, 10],
      [10, 11],
    ]);
    expect(tris).toHaveLength(2);
  });
});
