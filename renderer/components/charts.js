// Small inline-SVG charts of the download page: quota ring and bar, speed gauge, speed line.
// Every call draws from its arguments; the gauge keeps its built dial per container and the
// line what it drew, so that an unchanged drawing is not built again.
(function (root) {
  'use strict';
  const NS = 'http://www.w3.org/2000/svg';
  const caches = { legacy: new WeakMap(), speedtest: new WeakMap() };
  let gaugeStyle = 'legacy';

  function docOf(container) {
    return (container && container.ownerDocument) || root.document;
  }
  function svgEl(doc, tag, attrs) {
    const el = doc.createElementNS(NS, tag);
    if (attrs) for (const k of Object.keys(attrs)) el.setAttribute(k, String(attrs[k]));
    return el;
  }
  function clear(container) {
    while (container.firstChild) container.removeChild(container.firstChild);
  }
  function num(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  }
  function ratio(used, quota) {
    const u = num(used), q = num(quota);
    return q > 0 ? Math.max(0, Math.min(1, u / q)) : 0;
  }
  function stop(doc, offset, color, opacity) {
    const s = svgEl(doc, 'stop', { offset, 'stop-color': color });
    if (opacity !== undefined) s.setAttribute('stop-opacity', String(opacity));
    return s;
  }
  function linear(doc, id, x1, y1, x2, y2, stops) {
    const g = svgEl(doc, 'linearGradient', { id, x1, y1, x2, y2 });
    for (const s of stops) g.appendChild(stop(doc, s[0], s[1], s[2]));
    return g;
  }
  function text(doc, x, y, content, attrs) {
    const t = svgEl(doc, 'text', Object.assign({ x, y }, attrs));
    t.textContent = content;
    return t;
  }

  function trafficRing(container, used, quota) {
    if (!container) return;
    const doc = docOf(container);
    const r = ratio(used, quota);
    const C = 2 * Math.PI * 60;
    const svg = svgEl(doc, 'svg', { width: 150, height: 150, viewBox: '0 0 150 150' });
    const defs = svgEl(doc, 'defs');
    defs.appendChild(linear(doc, 'ringGrad', '0%', '0%', '100%', '100%', [['0%', '#7CB3FF'], ['100%', '#2563EB']]));
    svg.appendChild(defs);
    svg.appendChild(svgEl(doc, 'circle', { cx: 75, cy: 75, r: 60, fill: 'none', stroke: '#E3F0FF', 'stroke-width': 13 }));
    svg.appendChild(svgEl(doc, 'circle', {
      cx: 75, cy: 75, r: 60, fill: 'none', stroke: 'url(#ringGrad)', 'stroke-width': 13,
      'stroke-linecap': 'round', 'stroke-dasharray': (r * C) + ' ' + C, transform: 'rotate(-90 75 75)'
    }));
    svg.appendChild(text(doc, 75, 73, num(used).toFixed(1) + 'G', {
      'text-anchor': 'middle', 'font-size': 22, 'font-weight': 700, fill: '#fff'
    }));
    svg.appendChild(text(doc, 75, 93, '/ ' + num(quota) + 'G 上限', {
      'text-anchor': 'middle', 'font-size': 11, fill: 'rgba(255,255,255,0.8)'
    }));
    clear(container);
    container.appendChild(svg);
  }

  // The quota as the caller gives it (50 reads "50", 12.5 "12.5"); a limit the site counts in
  // bytes arrives as a long fraction of GiB, which reads to two decimals at most.
  function quotaFigure(q) {
    return String(Number(q.toFixed(2)));
  }

  // `opts.unavailable`: the figures could not be read; the bar stays empty and says so rather
  // than reading as nothing left today.
  function trafficBar(container, used, quota, opts) {
    if (!container) return;
    const doc = docOf(container);
    const u = num(used), q = num(quota);
    const left = Math.max(0, q - u);
    const bar = doc.createElement('div');
    bar.className = 'quota-bar';
    const fill = doc.createElement('div');
    fill.className = 'quota-fill';
    fill.style.width = (ratio(u, q) * 100).toFixed(1) + '%';
    bar.appendChild(fill);
    const label = doc.createElement('div');
    label.className = 'quota-text';
    if (opts && opts.unavailable) {
      label.classList.add('quota-unavailable');
      label.textContent = '今日流量暂时无法读取';
    } else {
      // Wrapped, the line breaks between its phrases: "剩余" stays with its figure, the quota
      // with its slash.
      root.Lib.setPhrases(label, u.toFixed(1) + 'G / ' + quotaFigure(q) + 'G · 剩余 ' + left.toFixed(1) + 'G');
    }
    clear(container);
    container.appendChild(bar);
    container.appendChild(label);
  }

  // Gauge geometry shared by both styles.
  const CX = 100, CY = 110, R = 84;
  const ARC = 'M 16.0 110.0 A 84 84 0 0 1 184.0 110.0';
  function polar(radius, a) {
    return [CX + radius * Math.cos(a), CY - radius * Math.sin(a)];
  }
  function labelAngle(i) {
    return Math.PI - (i / 4) * Math.PI;
  }
  function mbpsOf(speedMBs) {
    return Math.min(200, Math.max(0, num(speedMBs) * 8));
  }
  function arc(doc, attrs) {
    return svgEl(doc, 'path', Object.assign({ d: ARC, fill: 'none', pathLength: 100 }, attrs));
  }

  function buildLegacy(doc, container) {
    const svg = svgEl(doc, 'svg', { width: 200, height: 144, viewBox: '0 0 200 144' });
    const defs = svgEl(doc, 'defs');
    const grad = linear(doc, 'gaugeGrad', '0%', '0%', '100%', '0%', [['0%', '#4E8CDE'], ['100%', '#A8D8FA']]);
    defs.appendChild(grad);
    defs.appendChild(linear(doc, 'gaugeNeedle', '0%', '0%', '100%', '0%', [
      ['0%', '#5389ED', 0.95], ['45%', '#6499F0', 0.62], ['80%', '#74A6F2', 0.30], ['100%', '#74A6F2', 0]]));
    svg.appendChild(defs);
    svg.appendChild(arc(doc, { stroke: '#EFF4FF', 'stroke-width': 12, 'stroke-linecap': 'butt' }));
    const glow = arc(doc, { stroke: 'rgba(79, 141, 255, 0.14)', 'stroke-width': 12, 'stroke-linecap': 'butt', 'stroke-dasharray': '0 100' });
    const value = arc(doc, { stroke: 'url(#gaugeGrad)', 'stroke-width': 12, 'stroke-linecap': 'butt', 'stroke-dasharray': '0 100' });
    svg.appendChild(glow);
    svg.appendChild(value);
    const texts = [];
    for (let i = 0; i <= 4; i++) {
      const p = polar(R - 20, labelAngle(i));
      const t = text(doc, p[0].toFixed(1), (p[1] + 4).toFixed(1), String(i * 50), {
        'text-anchor': 'middle', 'font-size': 9, fill: '#4A6480'
      });
      svg.appendChild(t);
      texts.push([t, 9, LABEL_GROWTH]);
    }
    const needle = svgEl(doc, 'g', { transform: 'rotate(0.00 100 110)' });
    needle.appendChild(svgEl(doc, 'polygon', { points: '100,103.6 100,116.4 42,114 42,106', fill: 'url(#gaugeNeedle)' }));
    svg.appendChild(needle);
    const label = text(doc, 100, 138, '', { 'text-anchor': 'middle', 'font-size': 15, 'font-weight': 700, fill: '#1E3A5F' });
    svg.appendChild(label);
    texts.push([label, 15, VALUE_GROWTH]);
    clear(container);
    container.appendChild(svg);
    return { svg, arc: value, glow, grad, needle, text: label, texts };
  }

  function buildSpeedtest(doc, container) {
    const svg = svgEl(doc, 'svg', { width: 200, height: 144, viewBox: '0 0 200 144' });
    const defs = svgEl(doc, 'defs');
    defs.appendChild(linear(doc, 'stGrad', '0%', '0%', '100%', '0%', [['0%', '#4F8DFF'], ['100%', '#2563EB']]));
    defs.appendChild(linear(doc, 'stNeedle', '0%', '0%', '100%', '0%', [
      ['0%', '#5389ED', 0.95], ['45%', '#6499F0', 0.62], ['80%', '#74A6F2', 0.30], ['100%', '#74A6F2', 0]]));
    const dotGrad = svgEl(doc, 'radialGradient', { id: 'stDot' });
    dotGrad.appendChild(stop(doc, '0%', '#DCE8FE', 0.55));
    dotGrad.appendChild(stop(doc, '40%', '#6C9CF0', 0.26));
    dotGrad.appendChild(stop(doc, '100%', '#4F8DFF', 0));
    defs.appendChild(dotGrad);
    svg.appendChild(defs);
    svg.appendChild(arc(doc, { stroke: 'rgba(227, 240, 255, 0.95)', 'stroke-width': 10, 'stroke-linecap': 'round' }));
    const glow = arc(doc, { stroke: 'rgba(140, 190, 230, 0.15)', 'stroke-width': 12, 'stroke-linecap': 'round', 'stroke-dasharray': '0 100' });
    const value = arc(doc, { stroke: 'url(#stGrad)', 'stroke-width': 10, 'stroke-linecap': 'round', 'stroke-dasharray': '0 100' });
    svg.appendChild(glow);
    svg.appendChild(value);
    const dot = svgEl(doc, 'circle', { cx: 16, cy: 110, r: 5, fill: 'url(#stDot)', opacity: 0 });
    svg.appendChild(dot);
    const texts = [];
    for (let i = 0; i <= 4; i++) {
      const a = labelAngle(i);
      const o = polar(R - 16, a), n = polar(R - 24, a), l = polar(R - 32, a);
      svg.appendChild(svgEl(doc, 'line', {
        x1: o[0].toFixed(1), y1: o[1].toFixed(1), x2: n[0].toFixed(1), y2: n[1].toFixed(1), stroke: '#5A7394', 'stroke-width': 2
      }));
      const t = text(doc, l[0].toFixed(1), (l[1] + 4).toFixed(1), String(i * 50), {
        'text-anchor': 'middle', 'font-size': 9, fill: '#5A7394'
      });
      svg.appendChild(t);
      texts.push([t, 9, LABEL_GROWTH]);
    }
    const needle = svgEl(doc, 'g', { transform: 'rotate(0.00 100 110)' });
    needle.appendChild(svgEl(doc, 'polygon', { points: '100,102 100,118 42,114 42,106', fill: 'url(#stNeedle)' }));
    svg.appendChild(needle);
    const label = text(doc, 100, 88, '0', { 'text-anchor': 'middle', 'font-size': 26, 'font-weight': 700, fill: '#1E3A5F' });
    svg.appendChild(label);
    const unit = text(doc, 100, 106, 'Mbps', { 'text-anchor': 'middle', 'font-size': 10, fill: '#5A7394' });
    svg.appendChild(unit);
    clear(container);
    container.appendChild(svg);
    return { svg, arc: value, glow, dot, needle, text: label, texts: texts.concat([[label, 26, 1], [unit, 10, LABEL_GROWTH]]) };
  }

  function formatMbps(v) {
    const L = root.Lib;
    if (L && typeof L.formatMbps === 'function') return L.formatMbps(v);
    return (v >= 100 ? v.toFixed(0) : v.toFixed(1)) + ' Mbps';
  }

  // A dial drawn smaller than its own size keeps its words readable: each text grows back
  // towards its own size on screen, by at most its growth (the value text, under the needle,
  // has less room to grow than the scale's figures inside the arc).
  const LABEL_GROWTH = 1.5, VALUE_GROWTH = 1.3;
  function fitDialText(dial) {
    const box = dial.svg.getBoundingClientRect ? dial.svg.getBoundingClientRect() : null;
    const scale = box && box.width > 0 && box.height > 0 ? Math.min(box.width / 200, box.height / 144) : 1;
    const grow = scale > 0 && scale < 1 ? 1 / scale : 1;
    for (const [t, size, most] of dial.texts) {
      const want = (size * Math.min(grow, most)).toFixed(2).replace(/\.?0+$/, '');
      if (t.getAttribute('font-size') !== want) t.setAttribute('font-size', want);
    }
  }
  const dialBoxes = new WeakMap();
  const dialResized = typeof root.ResizeObserver === 'function' ? new root.ResizeObserver((entries) => {
    for (const e of entries) {
      const dial = dialBoxes.get(e.target);
      if (dial && dial.svg.parentNode === e.target) fitDialText(dial);
    }
  }) : null;

  function speedGauge(container, speedMBs) {
    if (!container) return;
    const doc = docOf(container);
    const style = gaugeStyle;
    const cache = caches[style];
    let dial = cache.get(container);
    // A container that another style drew into last needs its own dial again.
    if (!dial || !dial.arc.parentNode || dial.arc.parentNode.parentNode !== container) {
      dial = style === 'legacy' ? buildLegacy(doc, container) : buildSpeedtest(doc, container);
      cache.set(container, dial);
      if (!dialBoxes.has(container) && dialResized) dialResized.observe(container);
      dialBoxes.set(container, dial);
      fitDialText(dial);
    }
    const mbps = mbpsOf(speedMBs);
    const frac = mbps / 200;
    const dash = (frac * 100).toFixed(2) + ' 100';
    dial.arc.setAttribute('stroke-dasharray', dash);
    dial.glow.setAttribute('stroke-dasharray', dash);
    dial.needle.setAttribute('transform', 'rotate(' + (frac * 180).toFixed(2) + ' 100 110)');
    if (style === 'legacy') {
      dial.grad.setAttribute('x2', Math.max(3, frac * 100).toFixed(1) + '%');
      dial.text.textContent = formatMbps(mbps);
    } else {
      const p = polar(R, Math.PI - frac * Math.PI);
      dial.dot.setAttribute('cx', p[0].toFixed(1));
      dial.dot.setAttribute('cy', p[1].toFixed(1));
      dial.dot.setAttribute('opacity', frac > 0.02 ? '1' : '0');
      dial.text.textContent = String(Math.round(mbps));
    }
  }

  function setGaugeStyle(s) {
    gaugeStyle = s === 'legacy' ? 'legacy' : 'speedtest';
  }

  // What each container's line shows, beside its caption: a call whose drawing is the same
  // (an idle minute of zeros is one flat line) only writes the caption, so the once-a-second
  // sampler repaints a few words instead of the whole chart.
  const lines = new WeakMap();
  // A box that changes size draws its line again from the samples it last showed: an idle
  // page draws nothing on its own, and a drawing made for the old box would be stretched.
  const resized = typeof root.ResizeObserver === 'function' ? new root.ResizeObserver((entries) => {
    for (const e of entries) {
      const drawn = lines.get(e.target);
      if (drawn) lineChart(e.target, drawn.samples);
    }
  }) : null;
  // Below this height (in pixels) the line keeps its box and the caption is left out.
  const CAPTION_ROOM = 36;
  // The chart's own size, where its box has none yet (not laid out).
  const LINE_W = 236, LINE_H = 172;

  // The line is drawn in its box's own pixels: the margins, the caption's room under the zero
  // line and the caption itself keep their sizes in any box, so the line never runs through
  // the words. In a box of the chart's own size this is the 236 × 172 drawing.
  function lineChart(container, samples) {
    if (!container) return;
    const doc = docOf(container);
    const list = (Array.isArray(samples) ? samples : []).slice(-60).map(num);
    const n = list.length;
    let peak = 0;
    for (const v of list) if (v > peak) peak = v;
    const max = Math.max(10, peak);
    const w = container.clientWidth > 0 ? container.clientWidth : LINE_W;
    const h = container.clientHeight > 0 ? container.clientHeight : LINE_H;
    const captioned = h >= CAPTION_ROOM;
    const top = 10, base = h - (captioned ? 18 : 4);
    const plot = Math.max(0, base - top), span = Math.max(0, w - 8);
    const pts = list.map((v, i) => [
      n === 1 ? 4 + span : 4 + (i / (n - 1)) * span,
      base - (Math.min(max, v) / max) * plot
    ]);
    const xy = n >= 2 ? pts.map((p) => p[0].toFixed(1) + ',' + p[1].toFixed(1)) : [];
    // The caption names the highest sample actually seen, not the scale's floor.
    const caption = n > 1 ? '近 ' + n + ' 秒 · 峰值 ' + (peak * 8).toFixed(0) + ' Mbps' : '采集网速中…';
    // A level line looks the same through any number of points.
    const level = n >= 2 && list.every((v) => v === list[0]);
    const drawing = (level ? 'level ' + xy[0].split(',')[1] : xy.join(' ')) + '|' + w + 'x' + h;
    const drawn = lines.get(container);
    if (drawn && drawn.drawing === drawing && drawn.svg.parentNode === container) {
      drawn.samples = list;
      if (drawn.label && drawn.label.textContent !== caption) drawn.label.textContent = caption;
      return;
    }
    const svg = svgEl(doc, 'svg', { width: '100%', height: h, viewBox: '0 0 ' + w + ' ' + h, preserveAspectRatio: 'none' });
    const defs = svgEl(doc, 'defs');
    defs.appendChild(linear(doc, 'lineGrad', '0%', '0%', '0%', '100%', [['0%', '#4F8DFF', 0.35], ['100%', '#4F8DFF', 0]]));
    svg.appendChild(defs);
    if (n >= 2) {
      const first = pts[0], last = pts[n - 1];
      const d = 'M ' + first[0].toFixed(1) + ' ' + base.toFixed(1) + ' L ' + xy.map((p) => p.replace(',', ' ')).join(' L ') +
        ' L ' + last[0].toFixed(1) + ' ' + base.toFixed(1) + ' Z';
      svg.appendChild(svgEl(doc, 'path', { d, fill: 'url(#lineGrad)', stroke: 'none' }));
      svg.appendChild(svgEl(doc, 'polyline', {
        points: xy.join(' '), fill: 'none', stroke: '#2563EB', 'stroke-width': 2, 'stroke-linejoin': 'round'
      }));
      svg.appendChild(svgEl(doc, 'circle', { cx: last[0].toFixed(1), cy: last[1].toFixed(1), r: 3, fill: '#2563EB' }));
    }
    let label = null;
    if (captioned) {
      label = text(doc, 4, h - 6, caption, { 'font-size': 11, fill: '#5A7394' });
      svg.appendChild(label);
    }
    clear(container);
    container.appendChild(svg);
    if (!lines.has(container) && resized) resized.observe(container);
    lines.set(container, { drawing, svg, label, samples: list });
  }

  root.Charts = { trafficRing, trafficBar, speedGauge, setGaugeStyle, lineChart };
})(typeof window !== 'undefined' ? window : globalThis);
