// Resize stability for a stage's glass renderer: every render measures the stage first, and a
// size change draws in the same task, so no cleared or stretched frame reaches the screen. The
// stage's canvas keeps its last frame by itself while its page is hidden.

const ANIMATION_MS = 600;

export function applyResizeStability(renderer, stage) {
  const base = { render: renderer.render, destroy: renderer.destroy };

  renderer.render = function () {
    if (renderer.live) renderer.resize();
    return base.render.call(renderer);
  };

  // A context that comes back draws at once what the stage shows now.
  const onRestored = () => {
    renderer.resize();
    renderer.readGeometry();
    base.render.call(renderer);
  };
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
    renderer.onContextRestored.delete(onRestored);
    return base.destroy.call(renderer);
  };
  return renderer;
}
