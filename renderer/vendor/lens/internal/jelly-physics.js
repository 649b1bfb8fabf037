// Spring bodies for glass controls: one body per control, a damped spring per body pulling
// its press amount towards its target. Ticks run only while some body still moves.

const STIFFNESS = 520;
const DAMPING = 30;
const REST = 1e-3;

function makeBody(element, options) {
  return {
    element,
    kind: options.kind || 'button',
    gain: options.gain == null ? 1 : options.gain,
    translate: options.translate === true,
    held: false,
    press: 0, pressTarget: 0, pressVelocity: 0,
    x: 0, y: 0, vx: 0, vy: 0,
    scaleY: 1, stretch: 0, bendX: 0, bendY: 0,
    optical: { bend: 0, pressure: 0, energy: 0 }
  };
}

export class SpringController {
  constructor() {
    this.bodies = new Map();
    this.beforeTick = new Set();
    this.afterTick = new Set();
  }

  add(element, options = {}) {
    let body = this.bodies.get(element);
    if (!body) {
      body = makeBody(element, options);
      this.bodies.set(element, body);
    }
    return body;
  }

  remove(element) { return this.bodies.delete(element); }

  hold(element, held) {
    const body = this.bodies.get(element);
    if (!body) return false;
    body.held = !!held;
    body.pressTarget = held ? 1 : 0;
    return true;
  }

  moving() {
    for (const b of this.bodies.values()) {
      if (Math.abs(b.press - b.pressTarget) > REST || Math.abs(b.pressVelocity) > REST) return true;
    }
    return false;
  }

  // Advances every body by dt seconds; answers whether anything still moves.
  tick(dt) {
    const step = Math.min(Math.max(Number(dt) || 0, 0), 1 / 30);
    for (const hook of this.beforeTick) hook(this, step);
    for (const b of this.bodies.values()) {
      const accel = STIFFNESS * (b.pressTarget - b.press) - DAMPING * b.pressVelocity;
      b.pressVelocity += accel * step;
      b.press += b.pressVelocity * step;
      if (Math.abs(b.press - b.pressTarget) <= REST && Math.abs(b.pressVelocity) <= REST) {
        b.press = b.pressTarget;
        b.pressVelocity = 0;
      }
      const p = Math.min(Math.max(b.press, 0), 1);
      b.optical.pressure = p * b.gain;
      b.optical.energy = Math.min(1, Math.abs(b.pressVelocity) / 20);
      b.optical.bend = p * 0.5;
    }
    for (const hook of this.afterTick) hook(this, step);
    return this.moving();
  }
}
