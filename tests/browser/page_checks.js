// Checks of the page as people see and hear it: axe-core's WCAG 2.1 A/AA
// rules, the contrast of text and of the focus ring against what lies
// behind them, sideways scrolling, and what each live region said.
'use strict';

const fs = require('node:fs');

const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];

// The violations axe-core finds in the page as it is now, one line each
// ("rule: target, target"); [] when clean. Evaluated, not added as a
// script, so that the page's own Content-Security-Policy stays as it is.
async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    await page.evaluate(AXE_SOURCE);
  }
  const violations = await page.evaluate(
      (tags) => window.axe.run(document, {runOnly: {type: 'tag', values: tags}})
                    .then((result) => result.violations.map((v) => ({
                                                               id: v.id,
                                                               targets: v.nodes.map(
                                                                   (n) => `${n.target.join(' ')} (${
                                                                       (n.failureSummary || '').replace(/\s+/g, ' ')})`),
                                                             }))),
      AXE_TAGS);
  return violations.map((v) => `${v.id}: ${v.targets.join(', ')}`);
}

// Runs in the page: colour arithmetic shared by the checks below.
function installColourMath() {
  if (window.orvaColours) return;
  const parse = (text) => {
    const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(text);
    if (!m) return null;
    return [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])];
  };
  const over = (top, below) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + below[i] * (1 - a)).concat([1]);
  };
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  // The opaque colour behind `element`: its own background and its
  // ancestors', composed over the canvas.
  const background = (element) => {
    const layers = [];
    for (let e = element; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c[3] > 0) layers.push(c);
      if (c && c[3] === 1) break;
    }
    const dark = matchMedia('(prefers-color-scheme: dark)').matches;
    let colour = dark ? [0, 0, 0, 1] : [255, 255, 255, 1];
    for (const layer of layers.reverse()) colour = over(layer, colour);
    return colour;
  };
  const opacity = (element) => {
    let value = 1;
    for (let e = element; e; e = e.parentElement) value *= Number(getComputedStyle(e).opacity);
    return value;
  };
  const describe = (e) => e.id ? `#${e.id}` :
      `${e.tagName.toLowerCase()}${e.className ? `.${String(e.className).split(' ')[0]}` : ''}` +
          ` "${(e.textContent || '').trim().slice(0, 30)}"`;
  window.orvaColours = {parse, over, ratio, background, opacity, describe};
}

// Every visible text (element with text of its own, or an input's value)
// below 4.5:1 against its background, or faded: disabled buttons, read-only
// and disabled fields included.
async function textContrastProblems(page) {
  await page.evaluate(installColourMath);
  return page.evaluate(() => {
    const {parse, over, ratio, background, opacity, describe} = window.orvaColours;
    const problems = [];
    const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
    for (const e of document.body.querySelectorAll('*')) {
      if (!visible(e) || e.closest('.visually-hidden')) continue;
      const isField = e.matches('input[type="text"], input[type="password"], select');
      const ownText = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!isField && !ownText) continue;
      const fade = opacity(e);
      const bg = background(e);
      const fg = over(parse(getComputedStyle(e).color), bg);
      const fill = getComputedStyle(e).webkitTextFillColor;
      const shown = fill && parse(fill) ? over(parse(fill), bg) : fg;
      const r = ratio(shown, bg);
      if (r < 4.5 || fade < 1) problems.push(`${describe(e)}: ${r.toFixed(2)}:1, opacity ${fade}`);
    }
    return problems;
  });
}

// Every visible switch, check box and radio button, enabled or not, whose
// border is below 3:1 against the background around it or that is faded
// (its state must be seen where it cannot be changed too), and every
// enabled one drawn as read-only.
async function controlContrastProblems(page) {
  await page.evaluate(installColourMath);
  return page.evaluate(() => {
    const {parse, over, ratio, background, opacity, describe} = window.orvaColours;
    const problems = [];
    for (const e of document.querySelectorAll('input[type="checkbox"], input[type="radio"]')) {
      if (e.getClientRects().length === 0) continue;
      const style = getComputedStyle(e);
      if (style.appearance !== 'none') {
        // Drawn by the browser, which fades it when disabled.
        if (e.disabled) problems.push(`${describe(e)}: disabled, drawn faded by the browser`);
        continue;
      }
      const behind = background(e.parentElement);
      const border = parseFloat(style.borderTopWidth) > 0 ? parse(style.borderTopColor) : null;
      const r = border ? ratio(over(border, behind), behind) : 0;
      const fade = opacity(e);
      if (r < 3 || fade < 1) problems.push(`${describe(e)}: border ${r.toFixed(2)}:1, opacity ${fade}`);
      // A dashed border says "cannot be changed".
      if (!e.disabled && style.borderTopStyle === 'dashed') {
        problems.push(`${describe(e)}: enabled, but drawn read-only`);
      }
    }
    return problems;
  });
}

// Every focusable element, focused from the keyboard, whose ring is missing
// or below 3:1 against what lies behind the ring (the parent's background,
// as the ring sits outside the element).
async function focusRingProblems(page) {
  await page.evaluate(installColourMath);
  await page.keyboard.press('Shift');  // keyboard modality: :focus-visible applies
  const problems = await page.evaluate(() => {
    const {parse, over, ratio, background, describe} = window.orvaColours;
    const problems = [];
    const focusable = document.querySelectorAll(
        'button, input, select, [tabindex="-1"], a[href], dialog[open] *');
    for (const e of focusable) {
      if (e.getClientRects().length === 0 || e.disabled) continue;
      e.focus();
      if (document.activeElement !== e) continue;
      const style = getComputedStyle(e);
      const width = parseFloat(style.outlineWidth);
      if (style.outlineStyle === 'none' || width < 2) {
        problems.push(`${describe(e)}: no visible focus ring (${style.outlineStyle} ${width}px)`);
        continue;
      }
      const behind = background(e.parentElement);
      const r = ratio(over(parse(style.outlineColor), behind), behind);
      if (r < 3) problems.push(`${describe(e)}: focus ring ${r.toFixed(2)}:1`);
    }
    document.activeElement.blur();
    return problems;
  });
  return problems;
}

// The stylesheet's colour pairs, [foreground, background, least ratio]:
// text 4.5:1, borders, knobs and focus rings 3:1.
const PALETTE_PAIRS = [
  ['--text', '--card', 4.5], ['--text', '--bg', 4.5], ['--text', '--readonly-bg', 4.5],
  ['--text', '--note-bg', 4.5], ['--text', '--field-bg', 4.5],
  ['--muted', '--card', 4.5], ['--muted', '--bg', 4.5], ['--muted', '--note-bg', 4.5],
  ['--muted', '--readonly-bg', 4.5],
  ['--accent', '--card', 4.5], ['--accent', '--quiet-hover', 4.5],
  ['--on-accent', '--accent', 4.5], ['--on-accent', '--accent-dark', 4.5],
  ['--error', '--card', 4.5], ['--error', '--error-bg', 4.5], ['--bar-text', '--bar-bg', 4.5],
  ['--field-line', '--card', 3], ['--field-line', '--field-bg', 3],
  ['--focus', '--card', 3], ['--focus', '--bg', 3], ['--bar-focus', '--bar-bg', 3],
  ['--knob-off', '--switch-off', 3], ['--knob-on', '--accent', 3], ['--accent', '--bg', 3],
  ['--warning', '--note-bg', 3],
];

// Each pair's ratio in the scheme the page shows now:
// [{pair: "--text on --card", ratio, least}], and every placeholder's
// against its field as "placeholder #id".
async function paletteRatios(page) {
  await page.evaluate(installColourMath);
  return page.evaluate((pairs) => {
    const {parse, over, ratio, background} = window.orvaColours;
    const probe = document.createElement('div');
    document.body.append(probe);
    const colourOf = (name) => {
      probe.style.color = `var(${name})`;
      return over(parse(getComputedStyle(probe).color), [0, 0, 0, 1]);
    };
    const found = pairs.map(([fg, bg, least]) => ({
      pair: `${fg} on ${bg}`,
      ratio: ratio(colourOf(fg), colourOf(bg)),
      least,
    }));
    probe.remove();
    for (const e of document.querySelectorAll('input[placeholder]')) {
      const bg = background(e);
      const fg = over(parse(getComputedStyle(e, '::placeholder').color), bg);
      found.push({pair: `placeholder #${e.id}`, ratio: ratio(fg, bg), least: 4.5});
    }
    return found;
  }, PALETTE_PAIRS);
}

async function sidewaysOverflow(page) {
  return page.evaluate(
      () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
}

// The elements that reach past the right edge of the viewport, for a
// failure's message.
async function pastTheRightEdge(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    return [...document.body.querySelectorAll('*')]
        .filter((e) => e.getClientRects().length > 0 && e.getBoundingClientRect().right > width + 0.5)
        .map((e) => `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ''}.${e.className} ` +
                    `${Math.round(e.getBoundingClientRect().right)}`)
        .slice(0, 12);
  });
}

// Starts recording every text put into the live regions of `selectors`;
// liveTexts(page, selector) returns them in order (empty texts left out).
async function recordLiveRegions(page, selectors) {
  await page.evaluate((list) => {
    window.orvaLive = window.orvaLive || {};
    for (const selector of list) {
      const region = document.querySelector(selector);
      const said = (window.orvaLive[selector] = []);
      const note = () => {
        const text = region.textContent.trim();
        if (text && said[said.length - 1] !== text) said.push(text);
      };
      new MutationObserver(note).observe(
          region, {childList: true, characterData: true, subtree: true});
    }
  }, selectors);
}

function liveTexts(page, selector) {
  return page.evaluate((s) => (window.orvaLive && window.orvaLive[s]) || [], selector);
}

module.exports = {
  installColourMath,
  axeViolations,
  textContrastProblems,
  controlContrastProblems,
  focusRingProblems,
  paletteRatios,
  sidewaysOverflow,
  pastTheRightEdge,
  recordLiveRegions,
  liveTexts,
};
