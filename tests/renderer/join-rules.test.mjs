// Pure rules of the join page's cards: catalogue acceptance, population order,
// titles, artwork and status.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadScripts } from './dl-support.mjs';

const { ServerCardData: D } = loadScripts(['components/server-card-data.js']);
const server = (id, over = {}) => ({ id, name: '服务器 ' + id, host: '8.8.8.8', port: 30814, ...over });

test('catalogue: one bad entry or a bad size refuses the whole list', () => {
  const many = (n) => ({ servers: Array.from({ length: n }, (_, i) => server('a' + (1 + (i % 99)))) });
  assert.equal(D.acceptCatalogue(many(100)).length, 100);
  const cases = [
    ['101 servers', many(101), false],
    ['empty', { servers: [] }, false],
    ['no list', {}, false],
    ['a0', { servers: [server('a1'), server('a0')] }, false],
    ['a100', { servers: [server('a100')] }, false],
    ['d1', { servers: [server('d1')] }, false],
    ['A1', { servers: [server('A1')] }, false],
    ['a01', { servers: [server('a01')] }, false],
    ['port as text', { servers: [server('a1', { port: '30814' })] }, false],
    ['fractional port', { servers: [server('a1', { port: 30814.5 })] }, false],
    ['name not text', { servers: [server('a1', { name: 5 })] }, false],
    ['entry not object', { servers: ['a1'] }, false],
    ['g99 and q1', { servers: [server('g99'), server('q1')] }, true],
  ];
  for (const [label, data, ok] of cases) assert.equal(!!D.acceptCatalogue(data), ok, label);
});

test('population sort: counts descending, ties and servers without data keep catalogue order', () => {
  const items = [
    { id: 'none1', current: null }, { id: 'zero', current: 0 }, { id: 'five', current: 5 },
    { id: 'neg', current: -2 }, { id: 'five2', current: 5 }, { id: 'none2' }, { id: 'nan', current: NaN },
  ];
  assert.deepEqual(D.sortServersByPopulation(items).map((x) => x.id),
    ['five', 'five2', 'zero', 'none1', 'neg', 'none2', 'nan']);
  assert.equal(D.sortServersByPopulation('x').length, 0);
});

test('titles: code prefix, bracket block, group word, server number and bracketed tail', () => {
  const cases = [
    ['A12 | 【活动】西海岸-2服（新手）', '【活动】西海岸-2服（新手）', '西海岸/2服'],
    ['B3 · B组—2服（新手）', 'B组—2服（新手）', '2服'],
    ['意大利自由跑', '意大利自由跑', '意大利自由跑'],
    ['c7: 犹他州 (夜间)', '犹他州 (夜间)', '犹他州'],
    ['q1-G组 - 工业区—13服 附加', 'G组 - 工业区—13服 附加', '工业区/13服'],
  ];
  for (const [name, title, map] of cases) {
    assert.equal(D.serverTitle(name), title, name);
    assert.equal(D.mapTitle(name), map, name);
  }
});

test('artwork: keys after trimming and lower-casing, level paths reduced to their level', () => {
  const cases = [
    ['/levels/italy/info.json?v=2', 'italy'],
    ['levels/italy/info.json#x', 'italy'],
    ['Italy ', 'italy'],
    ['西海岸', 'west-coast-usa'],
    ['River Highway', 'river-highway'],
    ['levels/ks_nord/info.json', 'nordschleife'],
    ['levels/unknown/info.json', null],
    ['unknown_map', null],
    ['levels/italy/main.json', null],
  ];
  for (const [map, file] of cases) {
    assert.equal(D.serverMapImage({ map }), file && `assets/server-map-previews/${file}.webp`, map);
  }
  assert.equal(D.serverMapImage({}), null);
  assert.equal(D.serverMapImage(null), null);
});

test('status and population only from verified records', () => {
  const cases = [
    [{ statusVerified: true, operationalStatus: 'online' }, 'good'],
    [{ statusVerified: true, status: 'Live-ok' }, 'good'],
    [{ statusVerified: true, operationalStatus: 'restarting' }, 'restarting'],
    [{ statusVerified: true, operationalStatus: 'stopped' }, 'closed'],
    [{ statusVerified: true, operationalStatus: 'ONLINE' }, 'unknown'],
    [{ statusVerified: true, operationalStatus: 'maintenance' }, 'unknown'],
    [{ statusVerified: 'true', operationalStatus: 'online' }, 'unknown'],
    [null, 'unknown'],
  ];
  for (const [rec, want] of cases) assert.equal(D.statusOf(rec), want, JSON.stringify(rec));
  assert.equal(D.populationText({ populationVerified: true, currentPlayers: 3, maxPlayers: 16 }), '3 / 16');
  assert.equal(D.populationText({ populationVerified: true, currentPlayers: 0 }), '0 / —');
  assert.equal(D.populationText({ populationVerified: false, currentPlayers: 3, maxPlayers: 16 }), '— / —');
  assert.equal(D.modeLabel('police'), '警匪');
  assert.equal(D.modeLabel('x'.repeat(40)), 'x'.repeat(32));
});
