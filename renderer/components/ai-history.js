// The assistant's stored conversations: their records, the browser and native
// copies, the rebuild of a loaded envelope and the paced native saves.
(function () {
  'use strict';

  var AC = window.AiCommon;
  var WEEK_MS = AC.WEEK_MS, UNSET = AC.UNSET, QUOTA_MESSAGE = AC.QUOTA_MESSAGE, str = AC.str,
    headOf = AC.headOf, quotaFailure = AC.quotaFailure, errText = AC.errText, uuid = AC.uuid;

  // ------------------------------------------------------------ history

  var ID_RE = /^[a-zA-Z0-9-]+$/;
  var SCOPE_ID_RE = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
  var UNFINISHED = '上次操作未完成，需重新检查';
  var MODES = ['read', 'workspace', 'full'];

  function isObj(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function timeOk(v) { return typeof v === 'number' && isFinite(v) && v >= 0; }
  function cutText(v, n) { return typeof v === 'string' ? headOf(v, n) : ''; }
  function normalTitle(v, n) { return headOf(str(typeof v === 'string' ? v : '').replace(/\s+/g, ' ').trim(), n); }

  function newSession(now, id) {
    return {
      id: id || uuid(), messages: [], draft: '', pinned: false, customTitle: '', createdAt: now, updatedAt: now,
      status: '', error: false, scroll: 0, followLatest: true, caseNotes: '', joinCase: null
    };
  }

  function sessionTitle(s) {
    if (s.customTitle) return normalTitle(s.customTitle, 80);
    var first = (s.messages || []).find(function (m) { return m && m.role === 'user' && str(m.content).trim(); });
    var t = first ? str(first.content) : str(s.draft).trim() ? str(s.draft) : '新会话';
    return normalTitle(t, 40) || '新会话';
  }

  function sessionMeta(stored, now) {
    var s = isObj(stored) ? stored : {};
    var t = now === undefined ? Date.now() : now;
    var msgs = Array.isArray(s.messages) ? s.messages.filter(isObj) : [];
    var created = typeof s.createdAt === 'number' && s.createdAt > 0 ? s.createdAt : 0;
    if (!created) {
      msgs.some(function (m) {
        var v = m.createdAt > 0 ? m.createdAt : m.completedAt > 0 ? m.completedAt : 0;
        if (typeof v === 'number' && isFinite(v) && v > 0) { created = v; return true; }
        return false;
      });
    }
    if (!created && !msgs.length && !str(s.draft).trim()) created = t;
    var updated = Math.max(created, timeOk(s.updatedAt) ? s.updatedAt : 0);
    msgs.forEach(function (m) {
      ['createdAt', 'startedAt', 'completedAt'].forEach(function (k) { if (timeOk(m[k])) updated = Math.max(updated, m[k]); });
    });
    return { customTitle: normalTitle(s.customTitle, 80), createdAt: created, updatedAt: updated };
  }

  function sessionBucket(session, now) {
    if (session && session.pinned) return 'pinned';
    var d = new Date(now === undefined ? Date.now() : now);
    var today = new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
    var tomorrow = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
    var yesterday = new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1).getTime();
    var u = session && typeof session.updatedAt === 'number' ? session.updatedAt : 0;
    if (u >= today && u < tomorrow) return 'today';
    if (u >= yesterday && u < today) return 'yesterday';
    return 'earlier';
  }

  function parseStored(raw) {
    if (raw == null) return { present: false, value: null, ok: true };
    try { return { present: true, value: JSON.parse(raw), ok: true }; } catch (e) { return { present: true, value: null, ok: false }; }
  }

  // The browser copies of one account: the envelope, the trash and the oldest flat list.
  function localHistory(storage, uid) {
    var get = function (k) { try { return storage ? storage.getItem(k + uid) : null; } catch (e) { return null; } };
    var env = parseStored(get('qel.ai.sessions.'));
    var envelope = env.value;
    var damaged = env.present && !(env.ok && isObj(envelope) && envelope.version === 1 && Array.isArray(envelope.sessions));
    var trash = parseStored(get('qel.ai.trash.'));
    var legacy = parseStored(get('qel.ai.chat.'));
    return {
      envelope: damaged || !env.present ? null : envelope,
      damaged: damaged,
      trash: Array.isArray(trash.value) ? trash.value : [],
      legacy: Array.isArray(legacy.value) ? legacy.value : []
    };
  }

  // Writes the browser copy of one account's envelope; a copy that did not read is kept aside
  // under a key of its own first. False when the storage is full or unavailable.
  function saveLocalHistory(storage, uid, env, damaged) {
    try {
      if (damaged) storage.setItem('qel.ai.damaged.' + uid + '.' + Date.now(), storage.getItem('qel.ai.sessions.' + uid));
      storage.setItem('qel.ai.sessions.' + uid, JSON.stringify(env));
      storage.setItem('qel.ai.trash.' + uid, JSON.stringify(env.trash));
      return true;
    } catch (e) { return false; }
  }

  // Removes every browser copy of one account, once the native file holds its conversations.
  function clearLocalHistory(storage, uid) {
    try {
      ['qel.ai.sessions.', 'qel.ai.trash.', 'qel.ai.chat.'].forEach(function (k) { storage.removeItem(k + uid); });
      for (var i = storage.length - 1; i >= 0; i--) {
        var k = storage.key(i);
        if (k && k.indexOf('qel.ai.damaged.' + uid + '.') === 0) storage.removeItem(k);
      }
    } catch (e) { /* storage unavailable */ }
  }

  function cleanStep(st) {
    if (!isObj(st) || typeof st.label !== 'string' || typeof st.status !== 'string') return null;
    var out = {
      at: timeOk(st.at) ? st.at : 0,
      textOffset: Number.isSafeInteger(st.textOffset) && st.textOffset >= 0 ? st.textOffset : 0,
      scopeId: cutText(st.scopeId, 200), actionKey: cutText(st.actionKey, 2200), operation: cutText(st.operation, 64),
      outcome: cutText(st.outcome, 64), label: cutText(st.label, 200), status: cutText(st.status, 1000),
      evidence: cutText(st.evidence, 2400), backupId: cutText(st.backupId, 200), target: cutText(st.target, 2200)
    };
    if (out.outcome === 'running' || out.outcome === 'pending' || out.status === '正在执行' || out.status === '等待你确认') {
      out.outcome = 'unknown';
      out.status = UNFINISHED;
    }
    return out;
  }

  function cleanMessages(list) {
    if (!Array.isArray(list)) return [];
    var out = [];
    list.forEach(function (m) {
      if (!isObj(m) || (m.role !== 'user' && m.role !== 'assistant') || typeof m.content !== 'string') return;
      var c = { role: m.role, content: m.content };
      ['createdAt', 'startedAt', 'completedAt', 'durationMs'].forEach(function (k) { if (timeOk(m[k])) c[k] = m[k]; });
      if (m.interrupted === true) c.interrupted = true;
      if (m.continuable === true) c.continuable = true;
      if (typeof m.chainId === 'string' && m.chainId) c.chainId = headOf(m.chainId, 80);
      if (Array.isArray(m.localSteps)) {
        var steps = m.localSteps.map(cleanStep).filter(Boolean).slice(-100);
        if (steps.length) c.localSteps = steps;
      }
      if (m.role === 'assistant' && isObj(m.scope) && typeof m.scope.id === 'string' && SCOPE_ID_RE.test(m.scope.id) &&
        (m.scope.decision === 'deny' || m.scope.decision === 'clarify')) {
        c.scope = { id: m.scope.id, decision: m.scope.decision };
      }
      out.push(c);
    });
    return out;
  }

  function rebuildSession(stored, now) {
    var s = newSession(now, stored.id);
    var meta = sessionMeta(stored, now);
    s.pinned = stored.pinned === true;
    s.messages = cleanMessages(stored.messages);
    s.customTitle = meta.customTitle;
    s.createdAt = meta.createdAt;
    s.updatedAt = meta.updatedAt;
    s.caseNotes = window.SupportCase ? window.SupportCase.text(stored.caseNotes, 2400) : cutText(stored.caseNotes, 2400);
    s.joinCase = window.SupportCase ? window.SupportCase.join(stored.joinCase) : null;
    s.draft = typeof stored.draft === 'string' ? stored.draft : '';
    if (typeof stored.status === 'string') { s.status = stored.status; s.error = stored.error === true; }
    return s;
  }

  // Picks the native copy when there is no browser copy, the browser copy is damaged, or the
  // native one was saved later; else the browser copy.
  function chooseEnvelope(local, loaded) {
    var native = loaded && isObj(loaded.envelope) ? loaded.envelope : null;
    var browser = local.envelope;
    var useNative = !!native && (!browser || local.damaged ||
      (typeof native.savedAt === 'number' && !(typeof browser.savedAt === 'number' && browser.savedAt >= native.savedAt)));
    return {
      envelope: useNative ? native : browser,
      recovery: useNative ? loaded.recovered === true : local.damaged
    };
  }

  // Rebuilds the conversations, the permission preference and the quota block from the chosen envelope.
  function rebuildHistory(chosen, local, now) {
    var t = now === undefined ? Date.now() : now;
    var env = chosen.envelope;
    var out = {
      sessions: [], trash: [], activeId: '', sessionView: 'time',
      permission: { mode: 'read', enabled: false, scopeId: '', fullConsentScope: '' },
      quotaBlock: null, errors: []
    };
    var valid = isObj(env) && env.version === 1 && Array.isArray(env.sessions);
    try {
      if (valid) {
        var p = env.permissionPreference;
        if (isObj(p) && MODES.indexOf(p.mode) >= 0) {
          out.permission = {
            mode: p.mode, enabled: p.enabled === true && !chosen.recovery,
            scopeId: cutText(p.scopeId, 200), fullConsentScope: cutText(p.fullConsentScope, 200)
          };
        }
        if (isObj(env.quotaBlock) && typeof env.quotaBlock.until === 'number' && env.quotaBlock.until > t) {
          out.quotaBlock = { remaining: typeof env.quotaBlock.remaining === 'number' ? env.quotaBlock.remaining : 0, until: env.quotaBlock.until };
        }
        var seen = new Set();
        env.sessions.forEach(function (st) {
          if (!isObj(st) || typeof st.id !== 'string' || !ID_RE.test(st.id) || seen.has(st.id)) return;
          seen.add(st.id);
          try { out.sessions.push(rebuildSession(st, t)); } catch (e) { out.errors.push(errText(e)); }
        });
        out.sessions = out.sessions.filter(function (s) { return s.pinned; })
          .concat(out.sessions.filter(function (s) { return !s.pinned; }));
        out.sessionView = env.sessionView === 'custom' ? 'custom' : 'time';
        out.activeId = typeof env.activeId === 'string' ? env.activeId : '';
        var trashSource = Array.isArray(env.trash) ? env.trash : local.trash;
        var trashSeen = new Set();
        trashSource.forEach(function (st) {
          if (!isObj(st) || typeof st.id !== 'string' || !ID_RE.test(st.id) || seen.has(st.id) || trashSeen.has(st.id)) return;
          trashSeen.add(st.id);
          try {
            var s = rebuildSession(st, t);
            s.deletedAt = timeOk(st.deletedAt) ? st.deletedAt : 0;
            s.previousIndex = Number.isSafeInteger(st.previousIndex) && st.previousIndex >= 0 ? st.previousIndex : 0;
            out.trash.push(s);
          } catch (e) { out.errors.push(errText(e)); }
        });
      } else if (local.legacy.length) {
        var legacy = newSession(t);
        legacy.messages = cleanMessages(local.legacy);
        var meta = sessionMeta(legacy, t);
        legacy.createdAt = meta.createdAt || t;
        legacy.updatedAt = Math.max(legacy.createdAt, meta.updatedAt);
        if (legacy.messages.length) out.sessions.push(legacy);
      }
      out.sessions.forEach(function (s) {
        if (!quotaFailure(s.status)) return;
        var last = null;
        for (var i = s.messages.length - 1; i >= 0 && !last; i--) if (s.messages[i].role === 'assistant') last = s.messages[i];
        if (last && last.content.length < 120 && last.content.indexOf('回答未完成') >= 0) {
          last.content = QUOTA_MESSAGE;
          if (!out.quotaBlock) out.quotaBlock = { remaining: UNSET, until: t + WEEK_MS };
        }
      });
    } catch (e) {
      out.errors.push(errText(e));
    }
    var blank = function (s) { return !s.messages.length && !str(s.draft).trim(); };
    var active = out.sessions.find(function (s) { return s.id === out.activeId; });
    var keep = active && blank(active) ? active : out.sessions.find(blank);
    out.sessions = out.sessions.filter(function (s) { return !blank(s) || s === keep; });
    if (!out.sessions.length) out.sessions.push(newSession(t));
    if (!out.sessions.some(function (s) { return s.id === out.activeId; })) out.activeId = out.sessions[0].id;
    return out;
  }

  // Native saves: per account a 60 ms pause keeps only the latest envelope;
  // writes run one after another on one chain, and a failed write does not break it.
  function createSaver(write, timers) {
    var setT = (timers && timers.setTimeout) || setTimeout;
    var clearT = (timers && timers.clearTimeout) || clearTimeout;
    var waiting = new Map();
    var chain = Promise.resolve();
    function fire(uid) {
      var w = waiting.get(uid);
      if (!w) return;
      waiting.delete(uid);
      clearT(w.timer);
      chain = chain.then(function () { return write(uid, w.envelope); }).catch(function () {});
    }
    return {
      request: function (uid, envelope) {
        var w = waiting.get(uid);
        if (w) clearT(w.timer);
        waiting.set(uid, { envelope: envelope, timer: setT(function () { fire(uid); }, 60) });
      },
      flush: function () {
        Array.from(waiting.keys()).forEach(fire);
        return chain;
      },
      idle: function () { return chain; }
    };
  }

  window.AiHistory = {
    MODES: MODES,
    isObj: isObj,
    normalTitle: normalTitle,
    newSession: newSession,
    sessionTitle: sessionTitle,
    sessionMeta: sessionMeta,
    sessionBucket: sessionBucket,
    localHistory: localHistory,
    saveLocalHistory: saveLocalHistory,
    clearLocalHistory: clearLocalHistory,
    cleanMessages: cleanMessages,
    chooseEnvelope: chooseEnvelope,
    rebuildHistory: rebuildHistory,
    createSaver: createSaver
  };
})();
