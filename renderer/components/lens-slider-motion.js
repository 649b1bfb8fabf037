// Keeps each glass slider thumb on its native range input: before and after every spring
// tick the thumb's body is set from the input's value, so fast drags, keyboard changes and a
// shrinking track never leave the glass behind or outside its row.

const MAX_LIFT = 1.5;        // px of vertical play while the thumb is held
const MAX_LIFT_SPEED = 30;
const bound = new WeakSet();

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// Where the thumb sits along a track: 0 when the range is empty or the value is not a number.
export function sliderX(value, min, max, trackWidth, thumbWidth) {
  const v = Number(value), lo = Number(min), hi = Number(max);
  if (!Number.isFinite(v) || !Number.isFinite(lo) || !Number.isFinite(hi) || hi <= lo) return 0;
  const fraction = clamp((v - lo) / (hi - lo), 0, 1);
  return fraction * Math.max(0, (Number(trackWidth) || 0) - (Number(thumbWidth) || 0));
}

export function thumbMatrix(x, y, scaleY) {
  return 'matrix(1, 0, 0, ' + scaleY.toFixed(5) + ', ' + x.toFixed(3) + ', ' + y.toFixed(3) + ')';
}

function reducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// Sets one slider body from its input and writes the thumb's matrix when it changed.
export function poseSlider(body, dt = 0) {
  const input = body.input;
  const thumb = body.thumb || body.element;
  if (!input || !thumb) return;
  const press = clamp(Number(body.press) || 0, 0, 1);
  body.x = sliderX(input.value, input.min === '' ? 0 : input.min, input.max === '' ? 100 : input.max,
    input.clientWidth, thumb.offsetWidth);
  body.vx = 0;
  body.stretch = 0;
  body.bendX = 0;
  body.bendY = 0;
  if (body.held && !reducedMotion()) {
    const target = -MAX_LIFT * press;
    body.vy = clamp((body.vy || 0) + ((target - (body.y || 0)) * 400 - (body.vy || 0) * 25) * dt, -MAX_LIFT_SPEED, MAX_LIFT_SPEED);
    body.y = clamp((body.y || 0) + body.vy * dt, -MAX_LIFT, MAX_LIFT);
  } else {
    body.y = 0;
    body.vy = 0;
  }
  body.scaleY = 1 + 0.025 * press;
  body.optical.bend = 0;
  body.optical.pressure = Math.min(body.optical.pressure || 0, 0.12);
  body.optical.energy = 0;
  const fill = sliderX(input.value, input.min === '' ? 0 : input.min, input.max === '' ? 100 : input.max, 100, 0).toFixed(2) + '%';
  if (body.fill !== fill) {
    body.fill = fill;
    input.style.setProperty('--qel-fill', fill);
  }
  const matrix = thumbMatrix(body.x, body.y, body.scaleY);
  if (body.matrix !== matrix) {
    body.matrix = matrix;
    thumb.style.transform = matrix;
  }
}

export function syncSliders(springs, dt = 0) {
  for (const body of springs.bodies.values()) if (body.kind === 'slider') poseSlider(body, dt);
}

// Binds the slider poses to a spring controller's ticks, once per controller.
export function bindSliderMotion(springs) {
  if (bound.has(springs)) return;
  bound.add(springs);
  springs.beforeTick.add((s, dt) => syncSliders(s, dt));
  springs.afterTick.add((s) => syncSliders(s, 0));
}
