// One WebGL2 renderer per stage: draws every glass part of the stage's controls into one
// canvas, on demand only (a frame when something changed, frames while springs move or an
// invalidation lasts), never on a timer. Its GPU context is made once the canvas is first laid
// out: each context holds buffers and compiled shaders, and stages on pages the user never
// opens should not pay for them.
import { MATERIALS, VERTEX_SHADER, FRAGMENT_SHADER, BACKDROP_SHADER } from './optics.js';

const SHADOW_MARGIN = 14;
const lease = new Set();   // every live renderer; flushed together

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
    this.art = document.createElement('canvas');
    this.gl = null;
    this.pending = true;   // no context asked for yet
    this.onFailed = new Set();
    lease.add(this);
    if (canvas.clientWidth && canvas.clientHeight) this._makeContext();
  }

  // Asks for the context; false (and `failed`, with the onFailed hooks called) when the
  // browser offers no WebGL2 or the shaders do not build.
  _makeContext() {
    this.pending = false;
    const canvas = this.canvas;
    // The frame is kept after it is shown: renderers draw only on demand, and a browser that
    // paints the page without compositing (WebKitGTK here) reads the canvas again on every
    // repaint of the page around it.
    this.gl = canvas.getContext('webgl2', { alpha: true, premultipliedAlpha: true, antialias: false,
      depth: false, stencil: false, preserveDrawingBuffer: true });
    let built = !!this.gl;
    if (built) try { this._initGl(); } catch (e) { built = false; }
    if (!built) {
      this.gl = null;
      this.failed = true;
      lease.delete(this);
      for (const hook of this.onFailed) hook(this);
      return false;
    }
    this._lost = (ev) => {
      ev.preventDefault();
      this.lost = true;
      this._cancelFrame();
      for (const hook of this.onContextLost) hook(this);
      // A restart asked for before the loss arrived; restoring is allowed once this event is over.
      if (this.restartWanted) {
        this.restartWanted = false;
        Promise.resolve().then(() => { if (this.lost && !this.suspended && this._loseExt) this._loseExt.restoreContext(); });
      }
    };
    this._restored = () => {
      this.lost = false;
      try { this._initGl(); } catch (e) { this.failed = true; return; }
      this.width = this.height = 0;
      for (const hook of this.onContextRestored) hook(this);
      this.requestRender();
    };
    canvas.addEventListener('webglcontextlost', this._lost);
    canvas.addEventListener('webglcontextrestored', this._restored);
    return true;
  }

  _initGl() {
    const gl = this.gl;
    this._loseExt = gl.getExtension('WEBGL_lose_context');
    this.lens = compile(gl, VERTEX_SHADER, FRAGMENT_SHADER);
    // Only an opaque stage paints the backdrop; a transparent one never builds that program.
    this.backdrop = this.transparentBackdrop ? null : compile(gl, VERTEX_SHADER, BACKDROP_SHADER);
    this.quad = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, this.quad);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([0, 0, 1, 0, 0, 1, 1, 1]), gl.STATIC_DRAW);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
    this.texture = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  }

  get live() { return !this.failed && !this.lost && !this.suspended && (!!this.gl || this.pending); }

  addPart(element, spec = {}) { this.parts.set(element, spec); this.requestRender(); }
  removePart(element) { if (this.parts.delete(element)) this.requestRender(); }

  // Sizes the drawing buffer to the canvas's CSS box and repaints the artwork.
  resize() {
    if (!this.live) return false;
    if (!this.canvas.clientWidth || !this.canvas.clientHeight) return false;   // not laid out
    if (this.pending && !this._makeContext()) return false;
    const ratio = window.devicePixelRatio || 1;
    const box = this.canvas.getBoundingClientRect();
    const w = Math.max(1, Math.round(this.canvas.clientWidth * ratio));
    const h = Math.max(1, Math.round(this.canvas.clientHeight * ratio));
    if (w === this.width && h === this.height && ratio === this.pixelRatio) return false;
    this.pixelRatio = ratio;
    this.width = w;
    this.height = h;
    this.canvas.width = w;
    this.canvas.height = h;
    this.art.width = w;
    this.art.height = h;
    const ctx = this.art.getContext('2d');
    ctx.clearRect(0, 0, w, h);
    if (this.artwork) this.artwork(ctx, w, h, { pixelRatio: ratio, box });
    const gl = this.gl;
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, this.art);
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
    if (!this.width) this.resize();
    this.readGeometry();
    return this.draw();
  }

  // Draws the geometry read last, without measuring again.
  draw() {
    if (!this.live || !this.gl) return false;
    const gl = this.gl;
    gl.viewport(0, 0, this.width, this.height);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.quad);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.texture);
    if (!this.transparentBackdrop) {
      const b = this.backdrop;
      gl.disable(gl.BLEND);
      gl.useProgram(b.program);
      gl.uniform4f(b.uniforms.uArea, 0, 0, this.width, this.height);
      gl.uniform2f(b.uniforms.uCanvas, this.width, this.height);
      gl.uniform1i(b.uniforms.uArt, 0);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    }
    const u = this.lens.uniforms;
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.useProgram(this.lens.program);
    gl.uniform2f(u.uCanvas, this.width, this.height);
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

  // Gives the GPU context up (hidden stages) and takes it back.
  suspend() {
    if (this.failed || this.suspended || !this._loseExt) return false;
    this.suspended = true;
    this._cancelFrame();
    if (!this.lost) this._loseExt.loseContext();
    return true;
  }

  restart() {
    if (this.failed || !this.suspended) return false;
    this.suspended = false;
    if (this.lost) this._loseExt.restoreContext();
    else this.restartWanted = true;   // the loss event is still on its way
    this.requestRender();
    return true;
  }

  // Finishes the frames asked for so far across every renderer, before the browser paints.
  flushLease() {
    for (const r of lease) {
      if (r.raf && r.live) {
        cancelAnimationFrame(r.raf);
        r._frame(performance.now());
      }
      if (r.live && r.gl) r.gl.flush();
    }
  }

  destroy() {
    this._cancelFrame();
    lease.delete(this);
    this.parts.clear();
    if (this.gl) {
      this.canvas.removeEventListener('webglcontextlost', this._lost);
      this.canvas.removeEventListener('webglcontextrestored', this._restored);
      if (!this.lost && this._loseExt) this._loseExt.loseContext();
    }
    this.gl = null;
    this.failed = true;
  }
}
