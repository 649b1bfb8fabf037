import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts, fakeDocument } from './dl-support.mjs';

function setup() {
  const doc = fakeDocument();
  const ctx = loadScripts(['lib.js', 'components/charts.js'], { document: doc });
  return { Charts: ctx.Charts, doc };
}

test('quota ring and bar: ratio, empty quota and overfull quota', () => {
  const { Charts, doc } = setup();
  const C = 2 * Math.PI * 60;
  const cases = [
    { used: 10, quota: 50, ratio: 0.2, fill: '20.0%', text: '10.0G / 50G · 剩余 40.0G', phrases: ['10.0G / 50G', '剩余 40.0G'] },
    { used: 2.2, quota: 12.5, ratio: 2.2 / 12.5, fill: '17.6%', text: '2.2G / 12.5G · 剩余 10.3G' },
    { used: 0, quota: 0, ratio: 0, fill: '0.0%', text: '0.0G / 0G · 剩余 0.0G' },
    { used: 1.5, quota: 0, ratio: 0, fill: '0.0%', text: '1.5G / 0G · 剩余 0.0G' },
    { used: 60, quota: 50, ratio: 1, fill: '100.0%', text: '60.0G / 50G · 剩余 0.0G' },
    // A quota the site gives in bytes comes out as a long fraction of GiB.
    { used: 0.5, quota: 46.566128730773926, ratio: 0.5 / 46.566128730773926, fill: '1.1%', text: '0.5G / 46.57G · 剩余 46.1G' },
  ];
  for (const c of cases) {
    const ring = doc.container();
    Charts.trafficRing(ring, c.used, c.quota);
    const circles = ring.all('circle');
    assert.equal(circles.length, 2);
    assert.equal(circles[1].getAttribute('stroke-dasharray'), (c.ratio * C) + ' ' + C);
    assert.equal(ring.all('text')[0].textContent, c.used.toFixed(1) + 'G');
    assert.equal(ring.all('text')[1].textContent, '/ ' + c.quota + 'G 上限');

    const bar = doc.container();
    Charts.trafficBar(bar, c.used, c.quota);
    Charts.trafficBar(bar, c.used, c.quota); // replaces, never appends
    assert.equal(bar.childNodes.length, 2);
    assert.equal(bar.childNodes[0].className, 'quota-bar');
    assert.equal(bar.childNodes[0].childNodes[0].style.width, c.fill);
    assert.equal(bar.childNodes[1].textContent, c.text);
    if (c.phrases) assert.deepEqual(bar.childNodes[1].childNodes.filter((n) => n.className === 'phrase').map((n) => n.textContent), c.phrases);
  }
});

test('speed gauge: needle angle, cap at 200 Mbps, non-numbers, dial built once', () => {
  const { Charts, doc } = setup();
  Charts.setGaugeStyle('legacy');
  const box = doc.container();
  const cases = [
    [30, 'rotate(180.00 100 110)', '200 Mbps'],
    [-2, 'rotate(0.00 100 110)', '0.0 Mbps'],
    ['x', 'rotate(0.00 100 110)', '0.0 Mbps'],
    [6.25, 'rotate(45.00 100 110)', '50.0 Mbps'],
    [12.5, 'rotate(90.00 100 110)', '100 Mbps'],
  ];
  Charts.speedGauge(box, 0);
  const svg = box.firstChild;
  for (const [v, rot, label] of cases) {
    Charts.speedGauge(box, v);
    assert.equal(box.firstChild, svg, 'the dial is reused');
    assert.equal(box.all('g')[0].getAttribute('transform'), rot);
    const texts = box.all('text');
    assert.equal(texts[texts.length - 1].textContent, label);
  }
  Charts.speedGauge(box, 6.25);
  const grad = box.all('linearGradient').find((g) => g.getAttribute('id') === 'gaugeGrad');
  assert.equal(grad.getAttribute('x2'), '25.0%');
  Charts.speedGauge(box, 0);
  assert.equal(grad.getAttribute('x2'), '3.0%');
});

test('speedtest gauge: end dot hidden at 4 Mbps, shown at 5 Mbps; style switch rebuilds', () => {
  const { Charts, doc } = setup();
  const box = doc.container();
  Charts.setGaugeStyle('legacy');
  Charts.speedGauge(box, 1);
  const legacySvg = box.firstChild;
  Charts.setGaugeStyle('anything');
  Charts.speedGauge(box, 4 / 8);
  assert.notEqual(box.firstChild, legacySvg);
  const dot = () => box.all('circle')[0];
  assert.equal(dot().getAttribute('opacity'), '0');
  Charts.speedGauge(box, 5 / 8);
  assert.equal(dot().getAttribute('opacity'), '1');
  assert.equal(box.all('text').find((t) => t.getAttribute('y') === '88').textContent, '5');
  Charts.setGaugeStyle('legacy');
});

test('line chart: flat zeros, real peak in caption, one sample, only the last 60', () => {
  const { Charts, doc } = setup();
  const box = doc.container();
  Charts.lineChart(box, new Array(60).fill(0));
  let pts = box.all('polyline')[0].getAttribute('points').split(' ');
  assert.equal(pts.length, 60);
  assert.ok(pts.every((p) => p.endsWith(',154.0')));
  assert.equal(pts[0], '4.0,154.0');
  assert.equal(pts[59], '232.0,154.0');
  assert.equal(box.all('text')[0].textContent, '近 60 秒 · 峰值 0 Mbps');

  Charts.lineChart(box, [1, 3.2, 'bad']);
  pts = box.all('polyline')[0].getAttribute('points').split(' ');
  assert.equal(pts[1], '118.0,107.9'); // scale stays at 10 MiB/s
  assert.equal(box.all('text')[0].textContent, '近 3 秒 · 峰值 26 Mbps');
  assert.equal(box.all('path').length, 1);
  assert.equal(box.all('circle')[0].getAttribute('cx'), '232.0');

  Charts.lineChart(box, [5]);
  assert.equal(box.all('polyline').length, 0);
  assert.equal(box.all('path').length, 0);
  assert.equal(box.all('text')[0].textContent, '采集网速中…');

  const many = Array.from({ length: 75 }, (_, i) => (i < 15 ? 50 : 1));
  Charts.lineChart(box, many);
  assert.equal(box.all('text')[0].textContent, '近 60 秒 · 峰值 8 Mbps');
  assert.equal(box.all('polyline')[0].getAttribute('points').split(' ').length, 60);
});

test('line chart: a call that draws the same line writes only its caption', () => {
  const { Charts, doc } = setup();
  const box = doc.container();
  const flat = (n) => new Array(n).fill(0);
  Charts.lineChart(box, flat(2));
  const svg = box.firstChild;
  // One more idle second is the same flat line: the drawing stays, the caption counts on.
  Charts.lineChart(box, flat(3));
  assert.equal(box.firstChild, svg);
  assert.equal(box.childNodes.length, 1);
  assert.equal(box.all('text')[0].textContent, '近 3 秒 · 峰值 0 Mbps');
  const cases = [
    ['a speed moves the line', () => Charts.lineChart(box, [0, 0, 1]), '232.0,139.6'],
    ['a resized box draws again in its own pixels', () => { box.clientWidth = 118; box.clientHeight = 86; Charts.lineChart(box, [0, 0, 1]); }, '114.0,62.2'],
    ['a box emptied by its owner is drawn again', () => { box.removeChild(box.firstChild); Charts.lineChart(box, [0, 0, 1]); }, '114.0,62.2'],
  ];
  for (const [name, step, third] of cases) {
    const before = box.firstChild;
    step();
    assert.notEqual(box.firstChild, before, name);
    assert.equal(box.childNodes.length, 1, name);
    assert.equal(box.all('polyline')[0].getAttribute('points').split(' ')[2], third, name);
  }
});

// The zero line and the caption keep their distance in pixels in any box, so that a short or
// wide box never draws the line through the words; a box too low for words keeps the line.
test('line chart: in a box of any size the caption keeps its room under the zero line', () => {
  const { Charts, doc } = setup();
  const cases = [
    // width, height, zero line, caption baseline (null: no caption)
    [236, 172, 154, 166],
    [212, 56, 38, 50],
    [176, 80, 62, 74],
    [480, 120, 102, 114],
    [200, 30, 26, null],
  ];
  for (const [w, h, zero, caption] of cases) {
    const box = doc.container();
    box.clientWidth = w;
    box.clientHeight = h;
    Charts.lineChart(box, new Array(60).fill(0));
    const svg = box.firstChild;
    assert.equal(svg.getAttribute('viewBox'), `0 0 ${w} ${h}`, `${w}×${h}: drawn in the box's pixels`);
    const pts = box.all('polyline')[0].getAttribute('points').split(' ');
    assert.ok(pts.every((p) => p.endsWith(',' + zero.toFixed(1))), `${w}×${h}: the zero line at ${zero}`);
    assert.equal(pts[59], (w - 4).toFixed(1) + ',' + zero.toFixed(1));
    const texts = box.all('text');
    if (caption === null) {
      assert.equal(texts.length, 0, `${w}×${h}: no room for the caption`);
    } else {
      assert.equal(texts[0].getAttribute('y'), String(caption), `${w}×${h}: the caption's baseline`);
      assert.equal(texts[0].getAttribute('transform'), null, `${w}×${h}: the caption at its own size`);
    }
  }
});
