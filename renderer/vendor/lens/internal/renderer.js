// Glass renderers, one per stage: each draws every glass part of its stage's controls, on
// demand only (a frame when something changed, frames while springs move or an invalidation
// lasts), never on a timer. All of them draw through one WebGL2 context: a context holds GPU
// buffers, compiled programs and driver state of its own (without a GPU, about 15 MiB), so one
// serves every stage. It draws on a canvas of its own, outside the page; a stage's frame is drawn
// there at the stage's size and copied into the stage's own 2-D canvas, which keeps it until the
// next frame (also while the stage's page is hidden or the context is lost). A stage joins the
// context once its canvas is first laid out: stages on pages the user never opens pay nothing.
import { MATERIALS, VERTEX_SHADER, FRAGMENT_SHADER, BACKDROP_SHADER } from './optics.js';

const SHADOW_MARGIN = 14;

// The one context and what it holds for every stage.
const shared = {
  canvas: null, gl: null, loseExt: null, lens: null, backdrop: null, quad: null,
  failed: false, lost: false,
  users: new Set(),   // every renderer that has not been destroyed; flushed together
  releaseTimer: 0
};

function compile(gl, vertexText, fragmentText) {
  const shader = (type, text) => {
    const s = gl.createShader(type);
    gl.shaderSource(s, text);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS) && !gl.isContextLost()) throw new Error(gl.getShaderInfoLog(s) || 'shader');
    return s;
  };
  const program = gl.createProgram();
  gl.attachShader(program, shader(gl.VERTEX_SHADER, vertexText));
  gl.attachShader(program, shader(gl.FRAGMENT_SHADER, fragmentText));
  gl.bindAttribLocation(program, 0, 'aCorner');
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS) && !gl.isContextLost()) throw new Error(gl.getProgramInfoLog(program) || 'link');
  const uniforms = {};
  const count = gl.getProgramParameter(program, gl.ACTIVE_UNIFORMS) || 0;
  for (let i = 0; i < count; i++) {
    const info = gl.getActiveUniform(program, i);
    uniforms[info.name] = gl.getUniformLocation(program, info.name);
  }
  return { program, uniforms };
}


function buildPrograms() {
  const gl = shared.gl;
  shared.lens = compile(gl, VERTEX_SHADER, FRAGMENT_SHADER);
  shared.backdrop = null;   // built when an opaque stage first draws
  shared.quad = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, shared.quad);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([0, 0, 1, 0, 0, 1, 1, 1]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
}

function onContextLost(ev) {
  ev.preventDefault();
  shared.lost = true;
  for (const r of shared.users) r._contextLost();
}

function onContextRestored() {
  shared.lost = false;
  try { buildPrograms(); } catch (e) { shared.failed = true; return; }
  for (const r of shared.users) r._contextRestored();
}

// The context, made on first use; false when the browser offers no WebGL2 or the programs do
// not build (every stage then keeps the fallback look).
function openContext() {
  if (shared.gl) return true;
  if (shared.failed) return false;
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const gl = canvas.getContext('webgl2', { alpha: true, premultipliedAlpha: true, antialias: false,
    depth: false, stencil: false, preserveDrawingBuffer: false });
  if (!gl) { shared.failed = true; return false; }
  shared.canvas = canvas;
  shared.gl = gl;
  shared.loseExt = gl.getExtension('WEBGL_lose_context');
  try { buildPrograms(); } catch (e) {
    shared.canvas = shared.gl = shared.loseExt = null;
    shared.failed = true;
    return false;
  }
  canvas.addEventListener('webglcontextlost', onContextLost);
  canvas.addEventListener('webglcontextrestored', onContextRestored);
  return true;
}

// Once no stage is left the context goes too, unless a stage comes back in the same turn (a
// stage rebuilt for another look).
function releaseSoon() {
  clearTimeout(shared.releaseTimer);
  shared.releaseTimer = setTimeout(() => {
    if (shared.users.size || !shared.gl) return;
    shared.canvas.removeEventListener('webglcontextlost', onContextLost);
    shared.canvas.removeEventListener('webglcontextrestored', onContextRestored);
    if (!shared.lost && shared.loseExt) shared.loseExt.loseContext();
    shared.canvas = shared.gl = shared.loseExt = shared.lens = shared.backdrop = shared.quad = null;
    shared.lost = false;
  }, 0);
}

// The drawing buffer holds the largest stage drawn so far.
function fitContext(width, height) {
  const c = shared.canvas;
  if (c.width < width || c.height < height) {
    c.width = Math.max(c.width, width);
    c.height = Math.max(c.height, height);
  }
}

// What a page's tests read: how many contexts the glass holds and how many stages use it.
export function glassContext() {
  return { contexts: shared.gl ? 1 : 0, lost: shared.lost, stages: shared.users.size, canvas: shared.canvas };
}

function cornerRadius(element, width, height, radius) {
  let r;
  if (radius === 'pill') r = Math.min(width, height) / 2;
  else if (typeof radius === 'number') r = radius;
  else r = parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0;
  return Math.max(0, Math.min(r, width / 2, height / 2));
}

// The part of `box` (the canvas) left visible by clipping ancestors between the element and
// the stage; the shadow may spill outside the element itself.
function visibleRect(element, stage, box) {
  let left = box.left, top = box.top, right = box.right, bottom = box.bottom;
  for (let a = element.parentElement; a && a !== stage; a = a.parentElement) {
    const cs = getComputedStyle(a);
    if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
    const r = a.getBoundingClientRect();
    const l = r.left + a.clientLeft, t = r.top + a.clientTop;
    left = Math.max(left, l); top = Math.max(top, t);
    right = Math.min(right, l + a.clientWidth); bottom = Math.min(bottom, t + a.clientHeight);
  }
  return { left, top, right: Math.max(left, right), bottom: Math.max(top, bottom) };
}

export class GlassRenderer {
  constructor(stage, canvas, options = {}) {
    this.stage = stage;
    this.canvas = canvas;
    this.material = MATERIALS[options.material] || MATERIALS.thick;
    this.artwork = typeof options.artwork === 'function' ? options.artwork : null;
    this.transparentBackdrop = !!options.transparentBackdrop;
    this.springs = options.springs || null;
    this.fadeFor = typeof options.fadeFor === 'function' ? options.fadeFor : null;
    this.parts = new Map();          // element -> { radius, look, tint }
    this.geometry = [];
    this.pixelRatio = 1;
    this.width = 0;
    this.height = 0;
    this.beforeGeometry = new Set();
    this.afterGeometry = new Set();
    this.onIdle = new Set();
    this.onFrame = new Set();
    this.onContextLost = new Set();
    this.onContextRestored = new Set();
    this.failed = false;
    this.lost = false;
    this.suspended = false;
    this.raf = 0;
    this.lastTime = 0;
    this.invalidUntil = 0;
    this.frames = 0;
    this.ctx = null;       // the stage canvas's 2-D context
    this.texture = null;   // the stage's artwork in the shared context
    this.pending = true;   // not joined to the context yet
    this.onFailed = new Set();
    shared.users.add(this);
    clearTimeout(shared.releaseTimer);
    if (canvas.clientWidth && canvas.clientHeight) this._join();
  }

  // Joins the shared context; false (and `failed`, with the onFailed hooks called) when there
  // is no WebGL2 to share.
  _join() {
    this.pending = false;
    this.ctx = this.canvas.getContext('2d');
    if (this.ctx && openContext()) {
      this.lost = shared.lost;
      return true;
    }
    this.ctx = null;
    this.failed = true;
    shared.users.delete(this);
    for (const hook of this.onFailed) hook(this);
    return false;
  }

  get joined() { return !this.pending && !this.failed; }
  get gl() { return this.joined ? shared.gl : null; }
  get live() { return !this.failed && !this.lost && !this.suspended && (this.joined || this.pending); }

  addPart(element, spec = {}) { this.parts.set(element, spec); this.requestRender(); }
  removePart(element) { if (this.parts.delete(element)) this.requestRender(); }

  // Sizes the stage canvas to its CSS box and puts the artwork into the context; true when it
  // did (the canvas then needs a frame).
  resize() {
    if (!this.live) return false;
    if (!this.canvas.clientWidth || !this.canvas.clientHeight) return false;   // not laid out
    if (this.pending && !this._join()) return false;
    const ratio = window.devicePixelRatio || 1;
    const box = this.canvas.getBoundingClientRect();
    const w = Math.max(1, Math.round(this.canvas.clientWidth * ratio));
    const h = Math.max(1, Math.round(this.canvas.clientHeight * ratio));
    if (w === this.width && h === this.height && ratio === this.pixelRatio && this.texture) return false;
    this.pixelRatio = ratio;
    this.width = w;
    this.height = h;
    // Setting a size clears the canvas, even the same size: only a new size is set.
    if (this.canvas.width !== w) this.canvas.width = w;
    if (this.canvas.height !== h) this.canvas.height = h;
    const art = document.createElement('canvas');
    art.width = w;
    art.height = h;
    const ctx = art.getContext('2d');
    if (this.artwork) this.artwork(ctx, w, h, { pixelRatio: ratio, box });
    const gl = shared.gl;
    if (!this.texture) {
      this.texture = gl.createTexture();
      gl.bindTexture(gl.TEXTURE_2D, this.texture);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    }
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, art);
    return true;
  }

  // Reads every part's position, size, radius and visible rectangle in device pixels, y
  // counted from the bottom of the canvas.
  readGeometry() {
    for (const hook of this.beforeGeometry) hook(this);
    const ratio = this.pixelRatio;
    const box = this.canvas.getBoundingClientRect();
    const out = [];
    for (const [element, spec] of this.parts) {
      if (!element.isConnected) continue;
      const r = element.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) continue;
      const v = visibleRect(element, this.stage, box);
      const body = this.springs ? this.springs.bodies.get(spec.body || element) : null;
      out.push({
        element,
        x: (r.left - box.left) * ratio,
        y: (box.bottom - r.bottom) * ratio,
        width: r.width * ratio,
        height: r.height * ratio,
        radius: cornerRadius(element, r.width, r.height, spec.radius) * ratio,
        clip: { x: (v.left - box.left) * ratio, y: (box.bottom - v.bottom) * ratio,
          width: (v.right - v.left) * ratio, height: (v.bottom - v.top) * ratio },
        look: spec.look || {},
        tint: typeof spec.tint === 'function' ? spec.tint() : (spec.tint || null),
        press: body ? Math.min(Math.max(body.optical.pressure, 0), 1) : 0,
        fade: this.fadeFor ? this.fadeFor(element, box, ratio) : null
      });
    }
    this.geometry = out;
    for (const hook of this.afterGeometry) hook(this);
    return out;
  }

  render() {
    if (!this.live) return false;
    // A stage that is not laid out (hidden page) has nothing to show.
    if (!this.canvas.clientWidth || !this.canvas.clientHeight) return false;
    if (!this.width || !this.texture) this.resize();
    this.readGeometry();
    return this.draw();
  }

  // Draws the geometry read last, without measuring again, and copies the frame into the
  // stage's canvas.
  draw() {
    if (!this.live || !this.joined || !this.texture) return false;
    const gl = shared.gl;
    const w = this.width, h = this.height;
    fitContext(w, h);
    // The frame is drawn in the bottom left corner of the context's buffer.
    gl.viewport(0, 0, w, h);
    gl.enable(gl.SCISSOR_TEST);
    gl.scissor(0, 0, w, h);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.bindBuffer(gl.ARRAY_BUFFER, shared.quad);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    if (!this.transparentBackdrop) {
      if (!shared.backdrop) shared.backdrop = compile(gl, VERTEX_SHADER, BACKDROP_SHADER);
      const b = shared.backdrop;
      gl.disable(gl.BLEND);
      gl.useProgram(b.program);
      gl.uniform4f(b.uniforms.uArea, 0, 0, w, h);
      gl.uniform2f(b.uniforms.uCanvas, w, h);
      gl.uniform1i(b.uniforms.uArt, 0);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    }
    const lens = shared.lens;
    const u = lens.uniforms;
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.useProgram(lens.program);
    gl.uniform2f(u.uCanvas, w, h);
    gl.uniform1f(u.uScale, this.pixelRatio);
    gl.uniform1f(u.uRefraction, this.material.refraction);
    gl.uniform1f(u.uThickness, this.material.thickness);
    gl.uniform1f(u.uBackdrop, this.transparentBackdrop ? 0 : 1);
    gl.uniform1i(u.uArt, 0);
    const m = SHADOW_MARGIN * this.pixelRatio;
    for (const g of this.geometry) {
      if (g.clip.width <= 0 || g.clip.height <= 0) continue;
      const look = g.look;
      const tint = g.tint || [0, 0, 0, 0];
      const fade = g.fade || [0, 0, 0, 0];
      gl.uniform4f(u.uArea, g.x - m, g.y - m, g.width + 2 * m, g.height + 2 * m);
      gl.uniform4f(u.uRect, g.x, g.y, g.width, g.height);
      gl.uniform1f(u.uRadius, g.radius);
      gl.uniform4f(u.uClip, g.clip.x, g.clip.y, g.clip.width, g.clip.height);
      gl.uniform4f(u.uLook, look.rim == null ? 0.3 : look.rim, look.shadow == null ? 0.5 : look.shadow,
        look.wash == null ? 0.3 : look.wash, g.press);
      gl.uniform4f(u.uTint, tint[0] * tint[3], tint[1] * tint[3], tint[2] * tint[3], tint[3]);
      gl.uniform4f(u.uFade, fade[0], fade[1], fade[2], fade[3]);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    }
    gl.disable(gl.SCISSOR_TEST);
    // Read in the task that drew it: the buffer is not kept past it.
    this.ctx.clearRect(0, 0, w, h);
    this.ctx.drawImage(shared.canvas, 0, shared.canvas.height - h, w, h, 0, 0, w, h);
    this.frames++;
    for (const hook of this.onFrame) hook(this);
    return true;
  }

  requestRender() {
    if (this.raf || !this.live) return;
    this.raf = requestAnimationFrame((t) => this._frame(t));
  }

  invalidate(ms) {
    this.invalidUntil = Math.max(this.invalidUntil, performance.now() + (Number(ms) || 0));
    this.requestRender();
  }

  _cancelFrame() {
    if (this.raf) cancelAnimationFrame(this.raf);
    this.raf = 0;
    this.lastTime = 0;
  }

  _frame(time) {
    this.raf = 0;
    const dt = this.lastTime ? (time - this.lastTime) / 1000 : 1 / 60;
    this.lastTime = time;
    const moving = this.springs && this.springs.bodies.size ? this.springs.tick(dt) : false;
    this.render();
    if (moving || performance.now() < this.invalidUntil) {
      this.requestRender();
    } else {
      this.lastTime = 0;
      for (const hook of this.onIdle) hook(this);
    }
  }

  _dropTexture() {
    if (this.texture && shared.gl && !shared.lost) shared.gl.deleteTexture(this.texture);
    this.texture = null;
  }

  _contextLost() {
    this.lost = true;
    this.texture = null;   // gone with the context
    this._cancelFrame();
    for (const hook of this.onContextLost) hook(this);
  }

  _contextRestored() {
    this.lost = false;
    for (const hook of this.onContextRestored) hook(this);
    this.requestRender();
  }

  // A hidden stage lets its artwork go from the context and asks for no frames; its canvas keeps
  // the last frame for the return.
  suspend() {
    if (this.failed || this.suspended) return false;
    this.suspended = true;
    this._cancelFrame();
    this._dropTexture();
    return true;
  }

  restart() {
    if (this.failed || !this.suspended) return false;
    this.suspended = false;
    this.requestRender();
    return true;
  }

  // Finishes the frames asked for so far across every stage, before the browser paints.
  flushLease() {
    for (const r of shared.users) {
      if (r.raf && r.live) {
        cancelAnimationFrame(r.raf);
        r._frame(performance.now());
      }
    }
  }

  destroy() {
    this._cancelFrame();
    this._dropTexture();
    this.parts.clear();
    if (shared.users.delete(this) && !shared.users.size) releaseSoon();
    this.ctx = null;
    this.failed = true;
  }
}
