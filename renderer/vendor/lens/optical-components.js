// The optical progress bar: a glass track with a light fibre for the value, a heading and a
// label that screen readers hear, a completion colour and text.
export function createOpticalProgress(element, options = {}) {
  const root = document.createElement('div');
  root.className = 'lens-progress';
  root.setAttribute('role', 'progressbar');
  root.setAttribute('aria-valuemin', '0');
  root.setAttribute('aria-valuemax', '100');
  const label = options.label || '';
  if (label) root.setAttribute('aria-label', label);
  const heading = document.createElement('div');
  heading.className = 'lens-progress-heading';
  heading.textContent = label;
  const hidden = document.createElement('span');
  hidden.className = 'lens-progress-label';
  const track = document.createElement('div');
  track.className = 'lens-progress-track';
  const fibre = document.createElement('div');
  fibre.className = 'lens-progress-fibre';
  track.appendChild(fibre);
  root.append(heading, track, hidden);
  if (options.completeColor) root.style.setProperty('--lens-progress-complete', options.completeColor);
  element.appendChild(root);
  let value = 0;
  let motion = 'off';
  const c = {
    kind: 'progress', element: root, track, fibre,
    glassParts: [{ element: track, radius: 'pill', look: { rim: 0.25, shadow: 0.3, wash: 0.35 } }],
    spring: null,
    get value() { return value; },
    get motion() { return motion; },
    setValue(v) {
      const n = Number(v);
      value = Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0;
      const done = value >= 100;
      fibre.style.width = value + '%';
      root.classList.toggle('lens-complete', done);
      root.setAttribute('aria-valuenow', String(Math.round(value)));
      hidden.textContent = done && options.completeLabel ? options.completeLabel : Math.round(value) + '%';
    },
    setMotion(m) {
      motion = m === 'system' ? 'system' : 'off';
      root.setAttribute('data-motion', motion);
    },
    destroy() { root.remove(); }
  };
  c.setValue(0);
  c.setMotion('off');
  return c;
}
