// Troubleshooting record of one assistant conversation: redacted notes, a
// failed join handed over by the join page, the results of earlier local
// operations, and the rule that a repair is not repeated within one chain.
(function () {
  'use strict';

  var PHASES = ['idle', 'preparing', 'missing', 'downloading', 'waiting', 'waiting_game', 'switching',
    'authenticating', 'needs_login', 'joining', 'resources', 'loading_map', 'connected', 'cancelled',
    'expired', 'busy', 'error'];
  var DAY_MS = 86400000;
  var HIDDEN = '[凭据已隐藏]';
  var LIMITATIONS = 'entities仅摘自玩家描述，非独立验证。玩家笔记未独立验证；历史工具结果有时间差，' +
    '修复已执行不等于问题已解决。按需重新只读核实，勿重复已完成的修改。';
  var ALREADY_DONE = '本次连续排障已执行过这项修改，未重复执行；请先只读复查或请玩家验证。';
  var OBSERVED = { checked: 1, verify: 1, failed: 1, cancelled: 1, unknown: 1 };

  // Cuts to `limit` UTF-16 units without leaving half a surrogate pair behind.
  function cut(s, limit) {
    if (s.length <= limit) return s;
    var end = Math.max(0, limit);
    var c = s.charCodeAt(end - 1);
    if (end > 0 && c >= 0xd800 && c <= 0xdbff) end--;
    return s.slice(0, end);
  }

  function text(value, limit) {
    if (typeof value !== 'string') return '';
    var max = typeof limit === 'number' && limit >= 0 ? limit : 1200;
    var out = value
      .replace(/sk-[A-Za-z0-9_-]{12,}/gi, HIDDEN)
      .replace(/Bearer\s+[A-Za-z0-9_.-]+/gi, HIDDEN)
      .replace(/(?:auth_token|password|passwd|apikey|api_key|api-key|pk)\s*[:=]\s*[^\s,;}]+/gi, HIDDEN);
    return cut(out, max);
  }

  function isObj(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function finite(v) { return typeof v === 'number' && isFinite(v); }
  function phaseOf(v) { return PHASES.indexOf(v) >= 0 ? v : null; }

  function timingList(list) {
    if (!Array.isArray(list)) return [];
    var out = [];
    list.slice(-20).forEach(function (t) {
      if (!isObj(t) || !phaseOf(t.phase) || !finite(t.elapsedMs) || t.elapsedMs < 0 || t.elapsedMs >= DAY_MS) return;
      out.push({ phase: t.phase, elapsedMs: Math.round(t.elapsedMs) });
    });
    return out;
  }

  function join(input) {
    if (!isObj(input)) return null;
    var prep = null;
    if (isObj(input.preparation)) {
      prep = {};
      ['discoveryMs', 'verificationMs', 'helperMs', 'launcherMs', 'totalMs'].forEach(function (k) {
        var v = input.preparation[k];
        if (finite(v) && v >= 0 && v < DAY_MS) prep[k] = Math.round(v);
      });
    }
    var ver = null;
    if (isObj(input.verification)) {
      var v = input.verification;
      ver = {
        files: finite(v.files) ? v.files : 0,
        workers: v.workers === 2 ? 2 : 1,
        reused: finite(v.reused) ? v.reused : 0,
        elapsedMs: finite(v.elapsedMs) ? v.elapsedMs : 0
      };
    }
    return {
      schema: 1,
      kind: 'join',
      id: text(input.id, 80),
      serverId: text(input.serverId, 20),
      serverName: text(input.serverName, 160),
      message: text(input.message, 1200),
      phase: phaseOf(input.phase) || 'unknown',
      failedPhase: phaseOf(input.failedPhase),
      at: finite(input.at) ? input.at : 0,
      missing: Array.isArray(input.missing) ? input.missing.slice(0, 30).map(function (n) { return text(n, 220); }) : [],
      preparation: prep,
      verification: ver,
      timings: timingList(input.timings),
      gameTimings: timingList(input.gameTimings)
    };
  }

  var ENTITY = /[A-Za-z0-9_().-]+\.zip|\b[ABCQG][1-9][0-9]?\b|0x[0-9a-f]{4,16}|Invalid authentication data|\d+(?:\.\d+){1,3}/gi;

  function entities(messages) {
    var all = messages.filter(function (m) { return m && m.role === 'user'; })
      .map(function (m) { return text(m.content, 3000); }).join('\n');
    var seen = new Map();
    var m;
    ENTITY.lastIndex = 0;
    while ((m = ENTITY.exec(all)) !== null) {
      var key = m[0].toLowerCase();
      if (!seen.has(key)) seen.set(key, m[0]);
    }
    return Array.from(seen.values()).slice(-40);
  }

  function observations(messages) {
    var all = [];
    messages.forEach(function (msg, i) {
      if (!msg || !Array.isArray(msg.localSteps)) return;
      msg.localSteps.forEach(function (s) {
        if (!s || !OBSERVED[s.outcome]) return;
        var at = finite(s.at) ? s.at : finite(msg.completedAt) ? msg.completedAt : finite(msg.createdAt) ? msg.createdAt : 0;
        all.push({
          message: i + 1, at: at, operation: text(s.operation, 40), outcome: s.outcome,
          label: text(s.label, 200), result: text(s.evidence || s.status, 650)
        });
      });
    });
    var verified = all.filter(function (o) { return o.outcome === 'verify'; }).slice(-12);
    var kept = verified.concat(all.slice(-16));
    var out = [];
    var at = new Map();
    kept.forEach(function (o) {
      var key = JSON.stringify([o.message, o.operation, o.result]);
      if (at.has(key)) out[at.get(key)] = o;
      else { at.set(key, out.length); out.push(o); }
    });
    return out;
  }

  function evidence(session) {
    var s = isObj(session) ? session : {};
    var messages = Array.isArray(s.messages) ? s.messages : [];
    return {
      kind: 'historical-support-evidence',
      notes: text(s.caseNotes, 2400),
      join: join(s.joinCase),
      entities: entities(messages),
      observations: observations(messages),
      limitations: LIMITATIONS
    };
  }

  function utf8Size(value) {
    var s = typeof value === 'string' ? value : JSON.stringify(value);
    return new TextEncoder().encode(s === undefined ? '' : s).length;
  }

  function compactEvidence(session, maximum) {
    var max = typeof maximum === 'number' && maximum > 0 ? maximum : 15000;
    var ev = evidence(session);
    while (utf8Size(ev) > max) {
      if (ev.join && ev.join.missing.length) { ev.join.missing.pop(); continue; }
      if (ev.observations.length) {
        var i = ev.observations.findIndex(function (o) { return o.outcome !== 'verify'; });
        ev.observations.splice(i < 0 ? 0 : i, 1);
        continue;
      }
      if (ev.notes) { ev.notes = cut(ev.notes, Math.floor(ev.notes.length / 2)); continue; }
      break;
    }
    return ev;
  }

  function mutation(request) {
    if (!isObj(request)) return false;
    switch (request.operation) {
      case 'create_directory': case 'quarantine_file': case 'reset_config': case 'restore_backup': return true;
      case 'environment_action': return request.action !== 'network_info';
      default: return false;
    }
  }

  function normalPath(p) {
    return String(p).replace(/\\/g, '/').split('/').filter(function (x) { return x && x !== '.'; }).join('/').toLowerCase();
  }

  function actionKey(request, scopeId) {
    var r = isObj(request) ? request : {};
    var field = function (v) { return text(typeof v === 'string' ? v : v == null ? '' : String(v), 600); };
    return JSON.stringify([
      text(scopeId, 200), field(r.operation), field(r.root),
      text(normalPath(typeof r.path === 'string' ? r.path : ''), 600), field(r.backup_id), field(r.action)
    ]);
  }

  function priorMutation(session, request, scopeId, chainId) {
    if (!mutation(request) || !chainId || !isObj(session) || !Array.isArray(session.messages)) return null;
    var key = actionKey(request, scopeId);
    for (var i = session.messages.length - 1; i >= 0; i--) {
      var m = session.messages[i];
      if (!m || m.chainId !== chainId || !Array.isArray(m.localSteps)) continue;
      for (var j = m.localSteps.length - 1; j >= 0; j--) {
        var s = m.localSteps[j];
        if (s && s.actionKey === key && s.outcome === 'verify') {
          return {
            alreadyExecuted: true, verificationRequired: true,
            evidence: text(s.evidence || s.status, 1200), message: ALREADY_DONE
          };
        }
      }
    }
    return null;
  }

  window.SupportCase = {
    PHASES: PHASES,
    text: text, join: join, evidence: evidence, compactEvidence: compactEvidence,
    mutation: mutation, actionKey: actionKey, priorMutation: priorMutation
  };
})();
