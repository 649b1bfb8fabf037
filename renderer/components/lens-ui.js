// The pages' glass adapter: finds the page controls and puts glass faces over them. Every
// element, id, handler and native input or change behaviour stays the page's own; the glass
// is only a face. Without the set (or without WebGL) the controls keep working as they are.
import { createComponent, createOpticalProgress, createGlassSystem } from '../vendor/lens/runtime.js';
import { applyResizeStability } from './lens-rendering.js';
import { bindSliderMotion, syncSliders, poseSlider } from './lens-slider-motion.js';

const BUTTONS = [
  '#page-download .chip', '#page-download .btn',
  '#page-join .chip', '#page-join .btn', '#page-join .join-refresh', '#page-join .join-beammp-account',
  '#page-toolbox .tb-card .btn', '#page-toolbox .tb-tab',
  '.ai-new', '.ai-row-actions button', '.ai-submit', '.ai-dialog .btn', '.ai-quota-reset',
  '#page-guide .guide-choice', '#page-guide .guide-action', '#page-guide .guide-actions .btn', '#page-guide .btn',
  '#modal-root .btn', '#modal-root .guide-newcomer', '#modal-root .guide-choice', '#modal-root .guide-action',
  '#guide-root .btn', '#guide-root .guide-choice', '#guide-root .guide-action', '#guide-root .guide-actions .btn',
  '#page-settings .btn'
].join(', ');
const GUIDE_BUTTONS = '.guide-choice, .guide-action, .guide-actions .btn';
const SWITCHES = '[data-lens-switch]';
const SLIDER_LABELS = { 'vol-slider': '提示音音量', 'thread-slider': '下载线程数' };
const SLIDERS = '#vol-slider, #thread-slider';
const CHECKS = '#chk-all, .mods-table .check-all, .mods-table .row-check, input[data-lens-check]';
const NOTICES = '.toast, .toast-inline';
// The download page's total bar (named `dl-total` by the page).
const PROGRESS = '#dl-total-bar, #dl-total';
const SESSION_LISTS = '.ai-list';
const ALL = [BUTTONS, SWITCHES, SLIDERS, CHECKS, NOTICES, PROGRESS, SESSION_LISTS].join(', ');
const STAGES = 'dialog, .card, .modal-card, .guide-dialog, .tb-controls, .nav-items';
const FADE_PX = 22;

const widgets = new Map();   // host -> { kind, component, stage, mount?, cleanup?, value?, motion?, system? }
const systems = new Map();   // stage -> glass system
const checks = new Map();    // check-box input -> { face, wrapper, cleanup }
const fades = new Map();     // assistant session list -> scheduler

let installed = false;
let scheduled = false;
let observer = null;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

function stageOf(el) {
  if (el.matches(PROGRESS)) return el;
  if (el.closest('#page-download .dl-footer') && el.matches('.qel-glass-button, ' + BUTTONS)) return el.closest('.dl-footer');
  return el.closest(STAGES) || el.parentElement;
}

// ----------------------------------------------------------------- artwork

function paintGradient(ctx, x, y, w, h) {
  const g = ctx.createLinearGradient(x, y, x + 0.35 * w, y + h);
  g.addColorStop(0, '#e2edf4');
  g.addColorStop(0.48, '#b6ccdc');
  g.addColorStop(1, '#dce7ef');
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, ctx.canvas.width, ctx.canvas.height);
}

function artworkFor(stage) {
  return (ctx, w, h, info) => {
    const card = stage.matches(PROGRESS) ? stage.closest('.card') : null;
    if (!card) { paintGradient(ctx, 0, 0, w, h); return; }
    // The bar refracts the colours of the card around it: the card's gradient, cropped.
    const c = card.getBoundingClientRect();
    const r = info.pixelRatio;
    paintGradient(ctx, (c.left - info.box.left) * r, (c.top - info.box.top) * r, c.width * r, c.height * r);
  };
}

// --------------------------------------------------------------- geometry

function sessionFade(element, box, ratio) {
  const list = element.closest(SESSION_LISTS);
  if (!list) return null;
  const lr = list.getBoundingClientRect();
  const more = list.scrollTop + list.clientHeight < list.scrollHeight - 1;
  return [(box.bottom - lr.bottom) * ratio, (box.bottom - lr.top) * ratio,
    more ? FADE_PX * ratio : 0, list.scrollTop > 0 ? FADE_PX * ratio : 0];
}

const quarter = (v) => Math.round(v * 4) / 4;

function roundedRect(l, t, r, b, rad) {
  const k = Math.max(0, Math.min(rad, (r - l) / 2, (b - t) / 2));
  return `M${l + k} ${t}H${r - k}A${k} ${k} 0 0 1 ${r} ${t + k}V${b - k}A${k} ${k} 0 0 1 ${r - k} ${b}` +
    `H${l + k}A${k} ${k} 0 0 1 ${l} ${b - k}V${t + k}A${k} ${k} 0 0 1 ${l + k} ${t}Z`;
}

// The canvas of an opaque stage shows only inside the controls' outlines.
function clipToControls(renderer) {
  const ratio = renderer.pixelRatio || 1;
  const height = renderer.height;
  const paths = [];
  for (const g of renderer.geometry) {
    const x0 = Math.max(g.x, g.clip.x), x1 = Math.min(g.x + g.width, g.clip.x + g.clip.width);
    const y0 = Math.max(g.y, g.clip.y), y1 = Math.min(g.y + g.height, g.clip.y + g.clip.height);
    if (x1 <= x0 || y1 <= y0) continue;
    const l = quarter(x0 / ratio), r = quarter(x1 / ratio);
    const t = quarter((height - y1) / ratio), b = quarter((height - y0) / ratio);
    paths.push(roundedRect(l, t, r, b, Math.min(g.radius / ratio, g.width / ratio / 2, g.height / ratio / 2)));
  }
  setClip(renderer, paths.length ? `path('${paths.join(' ')}')` : 'inset(50%)');
}

function setClip(renderer, value) {
  if (renderer.clipValue === value) return;
  renderer.clipValue = value;
  renderer.canvas.style.clipPath = value;
}

// ------------------------------------------------------------------ systems

function needOf(stage) {
  let render = false, transparent = false;
  for (const w of widgets.values()) {
    if (w.stage !== stage) continue;
    if (w.kind !== 'notice') render = true;
    if (w.kind === 'button') transparent = true;
  }
  return { render, transparent };
}

function createSystem(stage, need) {
  const system = createGlassSystem(stage, {
    material: 'thick', motion: false, sound: false,
    render: need.render, transparentBackdrop: need.transparent,
    stageClass: 'qel-lens-stage', canvasClass: 'qel-lens-canvas',
    artwork: artworkFor(stage), fadeFor: need.transparent ? sessionFade : null
  });
  system.wantsRender = need.render;
  bindSliderMotion(system.springs);
  const r = system.renderer;
  if (r) {
    if (need.transparent) {
      r.beforeGeometry.add(() => syncSliders(system.springs));
    } else {
      r.afterGeometry.add(() => clipToControls(r));
      setClip(r, 'inset(50%)');
    }
    applyResizeStability(r, stage);
    r.requestRender();
  }
  systems.set(stage, system);
  return system;
}

function destroySystem(stage, system) {
  for (const w of widgets.values()) if (w.system === system) w.system = null;
  system.destroy();
  stage.classList.remove('qel-lens-stage');
  systems.delete(stage);
}

function syncStages() {
  const needed = new Map();
  for (const w of widgets.values()) if (!needed.has(w.stage)) needed.set(w.stage, needOf(w.stage));
  for (const [stage, system] of Array.from(systems)) {
    if (!stage.isConnected || !needed.has(stage)) destroySystem(stage, system);
  }
  for (const [stage, need] of needed) {
    let system = systems.get(stage);
    if (system && (system.wantsRender !== need.render || system.transparentBackdrop !== need.transparent)) {
      destroySystem(stage, system);
      system = null;
    }
    if (!system) system = createSystem(stage, need);
    for (const w of widgets.values()) {
      if (w.stage !== stage || w.system === system) continue;
      system.mount(w.mount || w.component);
      w.system = system;
      if (w.bind) w.bind(system);
    }
    const r = system.renderer;
    if (r) {
      // Hidden pages let their artwork go from the GPU context; their canvas keeps their look.
      const shown = stage.getClientRects().length > 0;
      if (!shown && !r.suspended && r.frames > 0) r.suspend();
      else if (shown && r.suspended) r.restart();
    }
  }
}

// ----------------------------------------------------------------- controls

function isPrimary(el) { return el.classList.contains('primary') || el.classList.contains('active') || el.getAttribute('aria-pressed') === 'true'; }

function mountButton(el) {
  const stage = stageOf(el);
  if (!stage) return;
  const danger = el.classList.contains('danger');
  const component = createComponent('button', el, {
    pointerHighlight: false, rimHighlight: 0.18, shadowStrength: 0.45, whiteWash: 0.30, rendering: 'native',
    spring: !el.matches('.join-refresh'), pressGain: el.matches(GUIDE_BUTTONS) ? 0.22 : undefined, translate: false,
    tint: () => (isPrimary(el) ? [0.23, 0.51, 0.96, 0.8] : danger ? [0.94, 0.27, 0.27, 0.14] : null)
  });
  el.classList.add('qel-glass-button');
  if (faceSizes) faceSizes.observe(el);
  widgets.set(el, { kind: 'button', component, stage, cleanup: () => {
    if (faceSizes) faceSizes.unobserve(el);
    el.classList.remove('qel-glass-button');
  } });
}

// A face is drawn where its button was when the stage last rendered: a button that appears,
// hides or changes size (and moves its neighbours) makes its stage draw again at once, before
// the frame that laid the new size out is painted (a frame later, that frame would show the
// faces where the buttons were).
const faceSizes = typeof ResizeObserver === 'function' ? new ResizeObserver((entries) => {
  for (const e of entries) redrawStageOf(e.target);
  flushFrames();
}) : null;

function redrawStageOf(node) {
  for (const [stage, system] of systems) {
    if (system.renderer && stage.contains(node)) system.renderer.requestRender();
  }
}

// A box that scrolls inside a stage (the filter chips, a dialog's body) carries its controls
// past the stage's canvas: their faces are drawn again in the same task, as after a size
// change. A box that holds whole stages (a page) carries their canvases along.
function onScroll(ev) {
  const box = ev.target;
  if (!(box instanceof Element)) return;
  let moved = false;
  for (const [stage, system] of systems) {
    if (system.renderer && stage !== box && stage.contains(box)) {
      system.renderer.requestRender();
      moved = true;
    }
  }
  if (moved) flushFrames();
}

function mountSwitch(host) {
  const input = host.querySelector('input[data-switch]');
  if (!input) return;
  const component = createComponent('switch', host, {
    label: input.getAttribute('aria-label') || '',
    checked: input.checked,
    onToggle(checked) {
      input.checked = checked;
      input.dispatchEvent(new Event('change', { bubbles: true }));
    }
  });
  component.setDisabled(input.disabled);
  const follow = () => { component.setValue(input.checked); component.setDisabled(input.disabled); };
  input.addEventListener('change', follow);
  const hadSwitch = host.classList.contains('switch');
  host.classList.remove('switch');
  host.classList.add('qel-lens-switch');
  widgets.set(host, {
    kind: 'switch', component, stage: stageOf(host), follow,
    cleanup() {
      input.removeEventListener('change', follow);
      host.classList.remove('qel-lens-switch');
      if (hadSwitch) host.classList.add('switch');
    }
  });
}

function mountSlider(input) {
  const holder = document.createElement('div');
  const label = SLIDER_LABELS[input.id] || input.getAttribute('aria-label') || '';
  const made = createComponent('slider', holder, {
    min: input.min === '' ? 0 : Number(input.min), max: input.max === '' ? 100 : Number(input.max),
    step: input.step === '' ? 1 : Number(input.step) || 1, value: Number(input.value), label
  });
  const wrap = made.element;
  const thumb = made.thumb;
  input.before(wrap);
  made.input.replaceWith(input);      // the page's own range stays the only control
  made.destroy({ keepElement: true });
  wrap.classList.add('qel-lens-slider');
  const entry = {};
  const sync = () => {
    input.dispatchEvent(new CustomEvent('lens:slider-sync', { bubbles: true }));
    // Without a renderer no spring ticks: the thumb is placed at once.
    const body = entry.system && !entry.system.renderer ? entry.system.springs.bodies.get(thumb) : null;
    if (body) poseSlider(body);
  };
  input.addEventListener('input', sync);
  // A range built on a hidden page has no width yet: its thumb is placed again once the range
  // is laid out (the first showing of the page) and whenever its track changes size.
  const resized = typeof ResizeObserver === 'function' ? new ResizeObserver(() => {
    const body = entry.system ? entry.system.springs.bodies.get(thumb) : null;
    if (!body) return;
    poseSlider(body);
    entry.system.requestRender();
  }) : null;
  if (resized) resized.observe(input);
  const mount = { kind: 'slider', element: thumb, glassParts: made.glassParts, spring: made.spring };
  widgets.set(input, Object.assign(entry, {
    kind: 'slider', component: made, mount, stage: stageOf(wrap),
    bind(system) {
      const body = system.springs.bodies.get(thumb);
      if (!body) return;
      body.input = input;
      body.thumb = thumb;
      poseSlider(body);
    },
    cleanup() {
      if (resized) resized.disconnect();
      input.removeEventListener('input', sync);
      if (wrap.isConnected) wrap.replaceWith(input);
    }
  }));
}

function mountNotice(host) {
  const text = host.textContent;
  host.textContent = '';
  const component = createComponent('notification', host, {
    title: text, dismissLabel: '关闭提示', glass: false,
    role: host.classList.contains('err') ? 'alert' : 'status',
    onDismiss: () => host.remove()
  });
  component.body.hidden = true;
  host.classList.add('qel-lens-notice');
  widgets.set(host, { kind: 'notice', component, stage: stageOf(host), cleanup: () => host.classList.remove('qel-lens-notice') });
}

function checkLabel(input) {
  const own = input.getAttribute('aria-label');
  if (own) return own;
  const label = input.closest('label');
  if (label && label.textContent.trim()) return label.textContent.trim();
  if (input.id === 'chk-all' || input.classList.contains('check-all')) return '全选当前模组列表';
  const row = input.closest('tr');
  const name = row && row.querySelector('.col-name, .mod-name');
  return '选择模组 ' + (name ? name.textContent.trim() : (input.getAttribute('data-mod') || ''));
}

function followCheck(entry, input) {
  entry.face.setPressed(input.checked);
  entry.face.setDisabled(input.disabled);
}

function mountCheck(input) {
  const wrapper = document.createElement('span');
  wrapper.className = 'qel-lens-check' + (input.id === 'chk-all' || input.classList.contains('check-all') ? ' qel-lens-check-all' : '');
  input.before(wrapper);
  wrapper.appendChild(input);
  const face = createComponent('icon-button', wrapper, { icon: 'check', label: checkLabel(input), glass: false, spring: false });
  face.element.setAttribute('aria-hidden', 'true');
  const entry = { face, wrapper };
  followCheck(entry, input);
  entry.cleanup = () => {
    face.destroy();
    if (wrapper.isConnected) wrapper.replaceWith(input);
  };
  checks.set(input, entry);
}

function followAllChecks() {
  for (const [input, entry] of checks) if (input.isConnected) followCheck(entry, input);
}

function releaseWidget(host, w) {
  widgets.delete(host);
  if (w.system) w.system.unmount(w.mount || w.component);
  try { if (w.cleanup) w.cleanup(); } finally { w.component.destroy(); }
}

// --------------------------------------------------------------- progress

function progressWidget(host) {
  let w = widgets.get(host);
  if (!w) {
    const component = createOpticalProgress(host, { label: '下载总进度', completeColor: '#10b981', completeLabel: '已完成' });
    component.element.classList.add('qel-lens-progress');
    w = { kind: 'progress', component, stage: host, value: null, motion: null };
    widgets.set(host, w);
  }
  return w;
}

function applyProgress(host, value, running) {
  const w = progressWidget(host);
  const n = Number(value);
  const v = Number.isFinite(n) ? clamp(n, 0, 100) : 0;
  const motion = (running && v > 0) || v >= 100 ? 'system' : 'off';
  if (w.value !== v) { w.component.setValue(v); w.value = v; }
  if (w.motion !== motion) { w.component.setMotion(motion); w.motion = motion; }
  if (n < 0) host.setAttribute('data-lens-idle', 'true');
  else host.removeAttribute('data-lens-idle');
  if (w.system) w.system.requestRender();
}

function setProgress(host, value, running) {
  if (!installed || !host || !host.isConnected) return;
  applyProgress(host, value, !!running);
  schedule();
}

function refreshTotalBar() {
  for (const bar of document.querySelectorAll(PROGRESS)) {
    const raw = bar.getAttribute('data-progress');
    const value = raw == null || raw === '' ? -1 : Number(raw);
    applyProgress(bar, value, bar.getAttribute('data-running') === 'true');
  }
}

// ------------------------------------------------------- session-list fades

function fadeMask(rowTop, rowBottom, listTop, listBottom, top, bottom) {
  const stops = [];
  // Rows overlapping a fade band only; rows out of view need nothing.
  if (rowBottom <= listTop || rowTop >= listBottom) return '';
  if (top && rowTop < listTop + FADE_PX) {
    const a = listTop - rowTop;
    stops.push(`transparent ${a}px`, `#000 ${a + FADE_PX}px`);
  } else stops.push('#000 0px');
  if (bottom && rowBottom > listBottom - FADE_PX) {
    const b = listBottom - rowTop;
    stops.push(`#000 ${b - FADE_PX}px`, `transparent ${b}px`);
  } else stops.push('#000 100%');
  return stops.length === 2 && stops[0] === '#000 0px' && stops[1] === '#000 100%' ? '' : `linear-gradient(to bottom, ${stops.join(', ')})`;
}

function makeFade(list) {
  let frame = 0;
  const run = () => {
    frame = 0;
    if (!list.isConnected) return;
    const top = list.scrollTop > 0;
    const bottom = list.scrollTop + list.clientHeight < list.scrollHeight - 1;
    list.toggleAttribute('data-lens-fade-top', top);
    list.toggleAttribute('data-lens-fade-bottom', bottom);
    const lr = list.getBoundingClientRect();
    for (const row of list.children) {
      const r = row.getBoundingClientRect();
      const mask = fadeMask(r.top, r.bottom, lr.top, lr.bottom, top, bottom);
      if ((row.style.maskImage || '') !== mask) {
        row.style.maskImage = mask;
        row.style.webkitMaskImage = mask;
      }
    }
    const system = systems.get(stageOf(list));
    if (system) system.requestRender();
  };
  const schedule = () => { if (!frame) frame = requestAnimationFrame(run); };
  list.addEventListener('scroll', schedule, { passive: true });
  const resize = typeof ResizeObserver === 'function' ? new ResizeObserver(schedule) : null;
  if (resize) resize.observe(list);
  const children = new MutationObserver(schedule);
  children.observe(list, { childList: true });
  schedule();
  return {
    release() {
      if (frame) cancelAnimationFrame(frame);
      list.removeEventListener('scroll', schedule);
      if (resize) resize.disconnect();
      children.disconnect();
    }
  };
}

function updateFades() {
  for (const list of document.querySelectorAll(SESSION_LISTS)) if (!fades.has(list)) fades.set(list, makeFade(list));
  for (const [list, f] of fades) if (!list.isConnected) { f.release(); fades.delete(list); }
}

// ---------------------------------------------------------------- hydration

function hydrate() {
  scheduled = false;
  if (!installed) return;
  for (const el of document.querySelectorAll(BUTTONS)) if (!widgets.has(el)) mountButton(el);
  updateFades();
  for (const [input, entry] of Array.from(checks)) {
    if (!input.isConnected) { checks.delete(input); entry.cleanup(); }
  }
  for (const [host, w] of Array.from(widgets)) if (!host.isConnected) releaseWidget(host, w);
  for (const host of document.querySelectorAll(SWITCHES)) if (!widgets.has(host)) mountSwitch(host);
  for (const w of widgets.values()) if (w.kind === 'switch') w.follow();
  for (const input of document.querySelectorAll(SLIDERS)) if (!widgets.has(input) && input.type === 'range') mountSlider(input);
  for (const host of document.querySelectorAll(NOTICES)) if (!widgets.has(host)) mountNotice(host);
  for (const input of document.querySelectorAll(CHECKS)) if (!checks.has(input) && input.type === 'checkbox') mountCheck(input);
  followAllChecks();
  refreshTotalBar();
  syncStages();
  flushFrames();
}

// Draws the frames asked for so far, across every renderer, now.
function flushFrames() {
  for (const system of systems.values()) {
    if (system.renderer) { system.renderer.flushLease(); break; }
  }
}

function schedule() {
  if (scheduled || !installed) return;
  scheduled = true;
  queueMicrotask(hydrate);
}

function registered(node) {
  if (widgets.has(node) || checks.has(node)) return true;
  for (const host of widgets.keys()) if (node.contains(host)) return true;
  for (const input of checks.keys()) if (node.contains(input)) return true;
  return false;
}

function relevant(node) {
  return node.nodeType === 1 && (node.matches(ALL) || !!node.querySelector(ALL) || registered(node));
}

function onMutations(records) {
  for (const r of records) if (r.type === 'attributes') redrawStageOf(r.target);
  if (scheduled) return;
  for (const r of records) {
    for (const n of r.addedNodes) if (relevant(n)) { schedule(); return; }
    for (const n of r.removedNodes) if (relevant(n)) { schedule(); return; }
  }
}

function teardown() {
  if (observer) observer.disconnect();
  observer = null;
  document.removeEventListener('change', followAllChecks);
  document.removeEventListener('scroll', onScroll, true);
  for (const [host, w] of Array.from(widgets)) {
    widgets.delete(host);
    try { if (w.cleanup) w.cleanup(); } finally { w.component.destroy(); }
  }
  for (const [stage, system] of Array.from(systems)) destroySystem(stage, system);
  for (const [input, entry] of Array.from(checks)) { checks.delete(input); entry.cleanup(); }
  for (const [list, f] of Array.from(fades)) { fades.delete(list); f.release(); }
  installed = false;
}

function install() {
  if (installed) return LensUI;
  installed = true;
  hydrate();
  observer = new MutationObserver(onMutations);
  observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden'] });
  // Bubbles after the pages' own handlers, which may set other boxes (the header box).
  document.addEventListener('change', followAllChecks);
  // Scroll events do not bubble: they are caught on their way down.
  document.addEventListener('scroll', onScroll, { capture: true, passive: true });
  window.addEventListener('pagehide', teardown, { once: true });
  return LensUI;
}

export const LensUI = Object.freeze({ install, flush: hydrate, setProgress });
// The adapter's bookkeeping, read by its tests.
export const state = { widgets, systems, checks, fades };
export default LensUI;
