// Resize stability for a stage's glass renderer: a 2-D snapshot stands in for the canvas
// while the GPU context is given up, every render measures the stage first, and a size
// change draws in the same task, so no cleared, black or stretched frame reaches the screen.

const ANIMATION_MS = 600;

export function applyResizeStability(renderer, stage) {
  const base = { render: renderer.render, suspend: renderer.suspend, destroy: renderer.destroy };
  let snapshot = null;

  function removeSnapshot() {
    if (snapshot) snapshot.remove();
    snapshot = null;
    renderer.keepLook = false;
  }

  function takeSnapshot() {
    const source = renderer.canvas;
    const copy = document.createElement('canvas');
    copy.className = source.className + ' qel-lens-snapshot';
    copy.setAttribute('aria-hidden', 'true');
    copy.width = source.width;
    copy.height = source.height;
    copy.style.clipPath = source.style.clipPath;
    copy.getContext('2d').drawImage(source, 0, 0);
    removeSnapshot();
    snapshot = copy;
    source.after(copy);
    renderer.keepLook = true;
  }

  renderer.render = function () {
    if (renderer.live) renderer.resize();
    return base.render.call(renderer);
  };

  // The drawing buffer is only readable in the task that drew it: draw, copy, then let go.
  // A stage is suspended once its page is hidden, so the last frame's geometry is drawn again
  // rather than measured.
  renderer.suspend = function () {
    if (renderer.live && renderer.frames > 0 && renderer.draw()) takeSnapshot();
    return base.suspend.call(renderer);
  };

  const onLost = () => { if (snapshot) renderer.keepLook = true; };
  const onRestored = () => {
    renderer.readGeometry();
    renderer.render();
    removeSnapshot();
  };
  renderer.onContextLost.add(onLost);
  renderer.onContextRestored.add(onRestored);

  const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(() => {
    if (renderer.live && renderer.resize()) base.render.call(renderer);
  }) : null;
  if (observer) observer.observe(stage);

  const animate = () => renderer.invalidate(ANIMATION_MS);
  const events = ['animationstart', 'animationend', 'animationcancel'];
  for (const e of events) stage.addEventListener(e, animate);
  renderer.invalidate(ANIMATION_MS);

  renderer.destroy = function () {
    if (observer) observer.disconnect();
    for (const e of events) stage.removeEventListener(e, animate);
    renderer.onContextLost.delete(onLost);
    renderer.onContextRestored.delete(onRestored);
    removeSnapshot();
    return base.destroy.call(renderer);
  };
  return renderer;
}
