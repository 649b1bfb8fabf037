// Pure rules of the join page's server cards: map artwork, population order,
// titles, status and the catalogue check. No DOM and no native calls, so the
// node tests load this file as it is.
(function (root) {
  'use strict';

  var ARTWORK = [
    ['west-coast-usa', ['west_coast_usa', '西海岸', '美国西海岸']],
    ['east-coast-usa', ['east_coast_usa', '东海岸', '美国东海岸']],
    ['industrial', ['industrial', '工业区']],
    ['jungle-rock-island', ['jungle_rock_island', '森石岛']],
    ['italy', ['italy', '意大利']],
    ['utah', ['utah', '犹他州']],
    ['johnson-valley', ['johnson_valley', '约翰逊山谷']],
    ['derby', ['derby', '德比竞技场', '挑战赛竞技场']],
    ['hirochi-raceway', ['hirochi_raceway', 'hirochi赛道']],
    ['automation-test-track', ['automation_test_track', 'automation赛道']],
    ['c1', ['c1', 'c1首都高']],
    ['flood-escape-crater', ['floodescapecrater', '洪水逃脱']],
    ['floodrunner', ['floodrunner', '新洪水逃脱']],
    ['laguna-seca', ['ks_laguna_seca', '拉古纳塞卡']],
    ['nordschleife', ['ks_nord', '纽博格林赛道']],
    ['motorsports', ['motorsports_playground', 'motorsports']],
    ['spa', ['spa2024', 'spa']],
    ['polish-roads', ['polish_roads_v2', '波兰路']],
    ['river-highway', ['river_highway', 'river highway', '河流高速']],
    ['argentina', ['proyectx', 'argentina', '阿根廷']]
  ];
  var ARTWORK_BY_KEY = Object.create(null);
  ARTWORK.forEach(function (row) {
    row[1].forEach(function (key) { ARTWORK_BY_KEY[key] = 'assets/server-map-previews/' + row[0] + '.webp'; });
  });

  // "levels/<name>/info.json", with or without a leading slash, query or fragment.
  var LEVEL_PATH = /^\/?levels\/([^/?#]+)\/info\.json(?:[?#].*)?$/;

  function serverMapImage(server) {
    if (!server || typeof server.map !== 'string') return null;
    var key = server.map.trim().toLowerCase();
    var level = LEVEL_PATH.exec(key);
    if (level) key = level[1];
    return Object.prototype.hasOwnProperty.call(ARTWORK_BY_KEY, key) ? ARTWORK_BY_KEY[key] : null;
  }

  function populationOf(item) {
    var n = item ? item.current : null;
    return typeof n === 'number' && Number.isFinite(n) && n >= 0 ? n : -1;
  }

  // Stable: servers without data keep their order below every server with data.
  function sortServersByPopulation(items) {
    if (!Array.isArray(items)) return [];
    return items
      .map(function (item, i) { return { item: item, i: i, n: populationOf(item) }; })
      .sort(function (a, b) { return b.n - a.n || a.i - b.i; })
      .map(function (x) { return x.item; });
  }

  var SERVER_ID = /^[abcqg][1-9]\d?$/;

  // The whole list or nothing: one bad entry refuses the catalogue.
  function acceptCatalogue(data) {
    var list = data && Array.isArray(data.servers) ? data.servers : null;
    if (!list || list.length < 1 || list.length > 100) return null;
    for (var i = 0; i < list.length; i++) {
      var s = list[i];
      if (!s || typeof s !== 'object' || Array.isArray(s)) return null;
      if (typeof s.id !== 'string' || !SERVER_ID.test(s.id)) return null;
      if (typeof s.name !== 'string' || typeof s.host !== 'string') return null;
      if (typeof s.port !== 'number' || !Number.isInteger(s.port)) return null;
    }
    return list.slice();
  }

  var LEADING_CODE = /^[A-Za-z]+\d+\s*[·：:|-]\s*/;
  var LEADING_BRACKETS = /^【[^】]*】\s*/;
  var LEADING_GROUP = /^[abcqgABCQG]组[-—·.\s]*/;
  var SERVER_NUMBER = /[-—](\d+)服[\s\S]*$/;
  var PAREN_TAIL = /\s*[(（][\s\S]*$/;

  function serverTitle(name) {
    return String(name == null ? '' : name).replace(LEADING_CODE, '');
  }

  function mapTitle(name) {
    return serverTitle(name)
      .replace(LEADING_BRACKETS, '')
      .replace(LEADING_GROUP, '')
      .replace(SERVER_NUMBER, '/$1服')
      .replace(PAREN_TAIL, '');
  }

  var STATUS_RULES = [
    ['good', ['online', 'live', 'ready', 'healthy', 'running', 'ok']],
    ['restarting', ['restart', 'start', 'boot']],
    ['closed', ['offline', 'closed', 'stopped']]
  ];
  var STATUS_LABELS = { good: '状态良好', restarting: '重启中', closed: '已关闭', unknown: '状态未知' };

  function statusOf(record) {
    if (!record || record.statusVerified !== true) return 'unknown';
    var text = typeof record.operationalStatus === 'string' ? record.operationalStatus
      : (typeof record.status === 'string' ? record.status : '');
    for (var i = 0; i < STATUS_RULES.length; i++) {
      if (STATUS_RULES[i][1].some(function (w) { return text.indexOf(w) >= 0; })) return STATUS_RULES[i][0];
    }
    return 'unknown';
  }

  function populationText(record) {
    if (!record || record.populationVerified !== true) return '— / —';
    function part(v) { return v == null ? '—' : String(v); }
    return part(record.currentPlayers) + ' / ' + part(record.maxPlayers);
  }

  var MODES = {
    police: '警匪', mafia: '黑手党', flood: '洪水逃脱', free: '自由模式',
    'legacy-multi': '综合玩法', race: '赛事', trackday: '练习赛'
  };

  function modeLabel(value) {
    var text = String(value);
    return Object.prototype.hasOwnProperty.call(MODES, text) ? MODES[text] : Array.from(text).slice(0, 32).join('');
  }

  root.ServerCardData = {
    serverMapImage: serverMapImage,
    sortServersByPopulation: sortServersByPopulation,
    acceptCatalogue: acceptCatalogue,
    serverTitle: serverTitle,
    mapTitle: mapTitle,
    statusOf: statusOf,
    STATUS_LABELS: STATUS_LABELS,
    populationText: populationText,
    modeLabel: modeLabel
  };
})(typeof window !== 'undefined' ? window : globalThis);
