// The signed-in account's conversations on the page: loaded from the native file and the
// browser copies, saved after each change, and set aside at an account change.
(function (P) {
  'use strict';

  var AC = window.AiCommon;
  var encoder = AC.encoder, wellFormedJson = AC.wellFormedJson, errText = AC.errText, site = AC.site,
    dropPrimed = AC.dropPrimed;
  var AH = window.AiHistory;
  var localHistory = AH.localHistory, chooseEnvelope = AH.chooseEnvelope, rebuildHistory = AH.rebuildHistory,
    createSaver = AH.createSaver;

  P.envelope = function envelope() {
    var st = P.st;
    return {
      version: 1, activeId: st.activeId, sessions: st.sessions, trash: st.trash, sessionView: st.sessionView,
      permissionPreference: st.permission, quotaBlock: P.quota.block(), savedAt: Date.now()
    };
  };

  P.createPageSaver = function createPageSaver() {
    var st = P.st, bridge = P.bridge;
    return createSaver(function (uid, env) {
      var text = JSON.stringify(env);
      return Promise.resolve(bridge.aiHistorySave(uid, env)).then(function () {
        st.unsaved.delete(uid);
        if (bridge.nativeHistory) AH.clearLocalHistory(window.localStorage, uid);
        if (uid === st.userId && encoder.encode(text).length > 4 * 1024 * 1024) {
          P.info('会话较多，已保存至本机文件；可在回收站导出备份', false);
        }
      }, function (e) {
        // Kept in memory so that it takes part in the merge when this account comes back.
        st.unsaved.set(uid, env);
        if (uid === st.userId) {
          P.info((!bridge.nativeHistory ? '本机会话文件保存失败，已保留浏览器副本：' : '会话尚未保存，请保持窗口打开并导出备份：') + errText(e), true);
        }
        throw e;
      });
    });
  };

  P.save = function save() {
    var st = P.st;
    // Before its history is loaded an account shows nothing of its own: saving then would
    // write an empty list over the stored one.
    if (!st.userId || !st.ready) return;
    var env = wellFormedJson(P.envelope());
    if (!P.bridge.nativeHistory && AH.saveLocalHistory(window.localStorage, st.userId, env, st.damaged)) st.damaged = false;
    P.saver.request(st.userId, env);
  };

  P.load = function load() {
    var st = P.st, E = P.els;
    if (st.loading) return st.loading;
    var epoch = st.accountEpoch;
    st.ready = false;
    E.retry.hidden = true;
    P.access.off({ stop: false });
    P.paintControls();
    P.quota.reset('正在读取额度…');
    var run = site('GET', '/api/auth/me').then(function (me) {
      if (epoch !== st.accountEpoch) return;
      var uid = me && me.user && me.user.uid != null && me.user.uid !== '' ? String(me.user.uid) : '';
      if (!uid) throw new Error('无法确认登录账号，请重新登录');
      st.userId = uid;
      st.sessions = []; st.trash = [];
      st.permission = { mode: 'read', enabled: false, scopeId: '', fullConsentScope: '' };
      var local = localHistory(window.localStorage, uid);
      st.damaged = local.damaged;
      return Promise.resolve(P.bridge.aiHistoryLoad(uid)).then(function (r) { return { ok: r }; }, function (e) { return { err: e }; })
        .then(function (res) {
          if (epoch !== st.accountEpoch) return;
          var errors = [];
          if (res.err) errors.push('本机会话读取失败：' + errText(res.err));
          var loaded = res.ok || null;
          var warning = loaded && typeof loaded.warning === 'string' ? loaded.warning : '';
          var chosen = chooseEnvelope(local, loaded);
          var kept = st.unsaved.get(uid);
          if (kept && (!chosen.envelope || !(chosen.envelope.savedAt >= kept.savedAt))) chosen = { envelope: kept, recovery: chosen.recovery };
          var h = rebuildHistory(chosen, local, Date.now());
          st.sessions = h.sessions;
          st.trash = h.trash;
          st.activeId = h.activeId;
          st.sessionView = h.sessionView;
          st.permission = h.permission;
          P.quota.restoreBlock(h.quotaBlock);
          h.errors.forEach(function (e) { errors.push('部分本机会话无法读取，原记录已保留：' + e); });
          st.ready = true;
          P.access.restore(st.permission, chosen.recovery);
          P.showSession(P.active());
          P.drawList();
          if (warning) P.info(warning, false);
          errors.forEach(function (e) { P.info(e, true); });
          P.save();
          P.quota.due(true);
        });
    }).catch(function (e) {
      if (epoch !== st.accountEpoch) return;
      P.info(errText(e), true);
      E.statusLine.hidden = true;
      E.retry.hidden = false;
    }).then(function () { if (st.loading === run) st.loading = null; });
    st.loading = run;
    return run;
  };

  P.accountChanged = function accountChanged(detail) {
    var st = P.st, E = P.els;
    dropPrimed();
    var uid = detail && detail.uid != null ? String(detail.uid) : '';
    if ((uid === st.userId && st.ready) || (!st.userId && uid && st.loading)) return;
    P.abandon();
    P.save();
    var previous = st.loading;
    st.search = ''; E.search.value = ''; st.sessionView = 'time';
    if (P.renaming) { P.renaming = null; E.renameDialog.close(); }
    st.accountEpoch++;
    st.ready = false;
    P.setAnswering(null);
    P.access.off({ stop: false });
    st.sessions = []; st.trash = []; st.userId = ''; st.activeId = '';
    P.quota.reset('等待确认当前账号');
    if (E.trashDialog.open) E.trashDialog.close();
    P.view.clear();
    P.support.draw(null);
    E.composer.value = '';
    P.sizeComposer();
    E.title.textContent = 'AI 问题助手';
    P.drawList();
    P.paintControls();
    if (uid) {
      Promise.resolve(previous).catch(function () {}).then(function () { P.load(); });
    }
  };
})(window.AiAssistantParts);
