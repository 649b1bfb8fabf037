// A glass system per stage element: one renderer shared by every glass control inside the
// stage (every renderer draws through the one WebGL context of the page), one spring controller
// with a body per control, `mount` for controls added later.
import { GlassRenderer, glassContext } from './internal/renderer.js';
import { SpringController } from './internal/jelly-physics.js';
export { createComponent } from './components.js';
export { createOpticalProgress } from './optical-components.js';
export { SpringController, GlassRenderer, glassContext };

export function createGlassSystem(stage, options = {}) {
  const springs = new SpringController();
  const stageClass = options.stageClass || 'lens-stage';
  const mounted = new Map();   // control element -> component
  const off = [];
  const on = (target, type, fn, opts) => { target.addEventListener(type, fn, opts); off.push(() => target.removeEventListener(type, fn, opts)); };
  stage.classList.add(stageClass);
  // The canvas is laid out over the stage's box.
  if (getComputedStyle(stage).position === 'static') stage.classList.add('lens-positioned');

  const system = {
    stage, springs, renderer: null, canvas: null,
    materialEnabled: false,
    transparentBackdrop: !!options.transparentBackdrop,
    mount, unmount, requestRender, destroy
  };

  if (options.render !== false) {
    const canvas = document.createElement('canvas');
    canvas.className = options.canvasClass || 'lens-canvas';
    canvas.setAttribute('aria-hidden', 'true');
    stage.insertBefore(canvas, stage.firstChild);
    const renderer = new GlassRenderer(stage, canvas, {
      material: options.material, artwork: options.artwork, springs,
      transparentBackdrop: options.transparentBackdrop, fadeFor: options.fadeFor
    });
    // A stage first laid out later asks for its context then, and may only learn then that
    // it has none.
    const fallBack = () => {
      canvas.remove();
      stage.classList.add('lens-fallback');
      stage.removeAttribute('data-lens-backdrop');
      system.renderer = null;
      system.canvas = null;
      system.materialEnabled = false;
    };
    if (renderer.failed) {
      fallBack();
    } else {
      renderer.onFailed.add(() => { renderer.destroy(); fallBack(); });
      system.renderer = renderer;
      system.canvas = canvas;
      system.materialEnabled = true;
      if (system.transparentBackdrop) stage.setAttribute('data-lens-backdrop', 'transparent');
      // The canvas keeps its last frame, also while the context is lost: the look stays.
      renderer.onFrame.add(() => stage.setAttribute('data-lens-live', ''));
      renderer.resize();
    }
  }

  const heldControls = new Set();
  const release = () => {
    for (const el of heldControls) springs.hold(el, false);
    if (heldControls.size) requestRender();
    heldControls.clear();
  };
  on(stage, 'pointerdown', (ev) => {
    for (const [el, c] of mounted) {
      if (c.spring && el.contains(ev.target) && springs.hold(el, true)) heldControls.add(el);
    }
    if (heldControls.size) requestRender();
  }, { passive: true });
  on(window, 'pointerup', release, { passive: true });
  on(window, 'pointercancel', release, { passive: true });
  on(stage, 'lens:slider-sync', () => requestRender());
  // Faces that move by CSS transitions (switch thumbs) are followed while they move.
  on(stage, 'transitionrun', () => { if (system.renderer) system.renderer.invalidate(400); });

  function requestRender() { if (system.renderer) system.renderer.requestRender(); }

  function mount(component) {
    if (!component || mounted.has(component.element)) return component;
    mounted.set(component.element, component);
    if (system.renderer) for (const part of component.glassParts || []) system.renderer.addPart(part.element, part);
    if (component.spring) springs.add(component.element, component.spring);
    if ('onChange' in component) component.onChange = requestRender;
    requestRender();
    return component;
  }

  function unmount(component) {
    if (!component || !mounted.delete(component.element)) return;
    if (system.renderer) for (const part of component.glassParts || []) system.renderer.removePart(part.element);
    springs.remove(component.element);
    heldControls.delete(component.element);
    if ('onChange' in component) component.onChange = null;
    requestRender();
  }

  function destroy() {
    off.splice(0).forEach((f) => f());
    mounted.clear();
    springs.bodies.clear();
    if (system.renderer) system.renderer.destroy();
    if (system.canvas) system.canvas.remove();
    system.renderer = null;
    system.canvas = null;
    stage.classList.remove(stageClass, 'lens-fallback', 'lens-positioned');
    stage.removeAttribute('data-lens-live');
    stage.removeAttribute('data-lens-backdrop');
  }

  return system;
}

// Mounts one glass component into the system of its stage.
export function mount(system, component) { return system.mount(component); }
