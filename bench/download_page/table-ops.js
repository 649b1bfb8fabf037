// The table operations the download page benches time, run inside the page: the time from the
// input to the end of the next frame, the median of `runs`; for a search keystroke, to the end of
// the frame that shows the redrawn row count (the page redraws once the keys have rested for its
// quiet time, so that time is part of what a user waits for). Each operation starts from the
// whole catalogue: a run that turns a filter, the selection or a search on is followed by one
// that takes it off again (timed too), and an odd run count ends with it taken off untimed.
window.__qelTime = async (name, runs) => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const $ = (s) => document.querySelector(s);
  // Resolves once the row count no longer reads `before`; a redraw that never comes fails the run.
  const recounted = (before) => new Promise((resolve, reject) => {
    const count = $('#dl-count');
    if (count.textContent !== before) return resolve();
    const watch = new MutationObserver(() => {
      if (count.textContent === before) return;
      watch.disconnect();
      clearTimeout(limit);
      resolve();
    });
    const limit = setTimeout(() => { watch.disconnect(); reject(new Error('the search never redrew the row count')); }, 10000);
    watch.observe(count, { childList: true, characterData: true, subtree: true });
  });
  const settled = (before) => (name === 'keystroke' ? recounted(before) : Promise.resolve());
  const ops = {
    sort: () => $('#page-download th[data-sort="name"]').click(),
    chip: (i) => $('#page-download .chip-group[data-dim="kind"] .chip[data-value="' + (i % 2 ? '' : '地图') + '"]').click(),
    'select-all': () => $('#page-download .check-all').click(),
    keystroke: (i) => { const s = $('#dl-search'); s.value = i % 2 ? '' : '9'; s.dispatchEvent(new Event('input', { bubbles: true })); },
    scroll: (i) => { const w = $('#mods-table-wrap'); w.scrollTop = i % 2 ? 0 : w.scrollHeight / 2; },
  };
  const out = [];
  const script = [];
  for (let i = 0; i < runs; i++) {
    await frame();
    const before = $('#dl-count').textContent;
    const t0 = performance.now();
    ops[name](i);
    script.push(performance.now() - t0);
    await settled(before);
    await frame();
    out.push(performance.now() - t0);
  }
  if (runs % 2) {
    const before = $('#dl-count').textContent;
    ops[name](1);
    await settled(before);
    await frame();
  }
  const median = (a) => a.sort((x, y) => x - y)[Math.floor(a.length / 2)];
  // The handler's own share (the input's task), beside the whole time to the frame.
  (window.__qelScript = window.__qelScript || {})[name] = median(script);
  return median(out);
};
window.__qelTableOps = ['sort', 'chip', 'select-all', 'keystroke', 'scroll'];
