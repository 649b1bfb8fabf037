// Glass components over existing elements. Each answers its kind, its element, the parts the
// stage's renderer draws (`glassParts`), its spring options (null: no spring) and a destroy.
const SVG = 'http://www.w3.org/2000/svg';

function icon(kind) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', kind === 'close' ? 'M4 4l8 8M12 4l-8 8' : 'M3.5 8.5l3 3 6-7');
  svg.appendChild(path);
  return svg;
}

function node(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}

function listen(list, target, type, fn, opts) {
  target.addEventListener(type, fn, opts);
  list.push(() => target.removeEventListener(type, fn, opts));
}

function look(options) {
  return {
    rim: options.rimHighlight == null ? 0.3 : options.rimHighlight,
    shadow: options.shadowStrength == null ? 0.5 : options.shadowStrength,
    wash: options.whiteWash == null ? 0.3 : options.whiteWash
  };
}

function button(element, options) {
  const off = [];
  element.classList.add('lens-button');
  const c = {
    kind: 'button', element,
    glassParts: [{ element, radius: 'pill', look: look(options), tint: options.tint || null }],
    spring: options.spring === false ? null : { gain: options.pressGain == null ? 0.12 : options.pressGain, translate: !!options.translate },
    setPressed(v) { element.classList.toggle('lens-pressed', !!v); },
    destroy() { off.splice(0).forEach((f) => f()); element.classList.remove('lens-button', 'lens-pressed'); }
  };
  return c;
}

function switchFace(element, options) {
  const off = [];
  const face = node('button', 'lens-switch');
  face.type = 'button';
  face.setAttribute('role', 'switch');
  if (options.label) face.setAttribute('aria-label', options.label);
  const thumb = node('span', 'lens-switch-thumb');
  thumb.appendChild(icon('check'));
  face.appendChild(thumb);
  element.appendChild(face);
  let checked = false;
  const c = {
    kind: 'switch', element: face,
    glassParts: [
      { element: face, radius: 'pill', look: look(options), body: face,
        tint: () => (checked ? [0.23, 0.51, 0.96, 0.55] : [0.62, 0.70, 0.80, 0.25]) },
      { element: thumb, radius: 'pill', look: { rim: 0.35, shadow: 0.6, wash: 0.7 }, body: face }
    ],
    spring: { gain: 0.2 },
    get value() { return checked; },
    setValue(v) {
      checked = !!v;
      face.setAttribute('aria-checked', checked ? 'true' : 'false');
      face.classList.toggle('lens-on', checked);
      if (c.onChange) c.onChange();
    },
    setDisabled(v) { face.disabled = !!v; },
    onChange: null,
    destroy() { off.splice(0).forEach((f) => f()); face.remove(); }
  };
  listen(off, face, 'click', () => {
    c.setValue(!checked);
    if (typeof options.onToggle === 'function') options.onToggle(checked);
  });
  c.setValue(options.checked);
  return c;
}

function slider(element, options) {
  const off = [];
  const wrap = node('div', 'lens-slider');
  if (options.label) wrap.appendChild(node('span', 'lens-slider-label', options.label));
  const row = node('div', 'lens-slider-row');
  const input = node('input', 'lens-slider-input');
  input.type = 'range';
  input.min = String(options.min == null ? 0 : options.min);
  input.max = String(options.max == null ? 100 : options.max);
  input.step = String(options.step || 1);
  input.value = String(options.value == null ? 0 : options.value);
  if (options.label) input.setAttribute('aria-label', options.label);
  const thumb = node('span', 'lens-slider-thumb');
  thumb.setAttribute('aria-hidden', 'true');
  row.append(input, thumb);
  wrap.appendChild(row);
  element.appendChild(wrap);
  const sync = () => input.dispatchEvent(new CustomEvent('lens:slider-sync', { bubbles: true }));
  listen(off, input, 'input', sync);
  return {
    kind: 'slider', element: wrap, input, thumb,
    glassParts: [{ element: thumb, radius: 'pill', look: { rim: 0.35, shadow: 0.55, wash: 0.85 } }],
    spring: { kind: 'slider', gain: 0.12 },
    setValue(v) { input.value = String(v); sync(); },
    // `keepElement` leaves the built wrapper in the page for its new owner.
    destroy(opts = {}) {
      off.splice(0).forEach((f) => f());
      if (!opts.keepElement) wrap.remove();
    }
  };
}

function iconButton(element, options) {
  const face = node('span', 'lens-icon-button');
  face.appendChild(icon(options.icon || 'check'));
  if (options.label) face.setAttribute('aria-label', options.label);
  element.appendChild(face);
  return {
    kind: 'icon-button', element: face,
    glassParts: options.glass === false ? [] : [{ element: face, radius: 'pill', look: look(options) }],
    spring: options.spring === false ? null : { gain: 0.15 },
    setPressed(v) { face.classList.toggle('lens-pressed', !!v); },
    setDisabled(v) { face.classList.toggle('lens-disabled', !!v); },
    destroy() { face.remove(); }
  };
}

function notification(element, options) {
  const off = [];
  const box = node('div', 'lens-notification');
  if (options.role) box.setAttribute('role', options.role);
  const text = node('div', 'lens-notification-text');
  const title = node('div', 'lens-notification-title');
  title.textContent = options.title == null ? '' : String(options.title);   // text, never markup
  const body = node('p', 'lens-notification-body');
  body.textContent = options.body == null ? '' : String(options.body);
  text.append(title, body);
  const close = node('button', 'lens-notification-close');
  close.type = 'button';
  close.setAttribute('aria-label', options.dismissLabel || 'Dismiss');
  close.appendChild(icon('close'));
  box.append(text, close);
  element.appendChild(box);
  listen(off, close, 'click', (ev) => {
    ev.stopPropagation();
    if (typeof options.onDismiss === 'function') options.onDismiss();
  });
  return {
    kind: 'notification', element: box, title, body, close,
    glassParts: options.glass === false ? [] : [{ element: box, look: look(options) }],
    spring: null,
    setValue(v) { title.textContent = v == null ? '' : String(v); },
    destroy() { off.splice(0).forEach((f) => f()); box.remove(); }
  };
}

const KINDS = { button, switch: switchFace, slider, 'icon-button': iconButton, notification };

// Turns `element` into a glass component of `kind`.
export function createComponent(kind, element, options = {}) {
  const make = KINDS[kind];
  if (!make) throw new Error('unknown glass component: ' + kind);
  if (!element || element.nodeType !== 1) throw new Error('a glass component needs an element');
  return make(element, options);
}
