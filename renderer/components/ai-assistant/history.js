// The signed-in account's conversations on the page: loaded from the native file and the
// browser copies, saved after each change, and set aside at an account change.
(function () {
  'use strict';

  var AC = window.AiCommon;
  var encoder = AC.encoder, wellFormedJson = AC.wellFormedJson, errText = AC.errText, site = AC.site,
    dropPrimed = AC.dropPrimed;
  var AH = window.AiHistory;
  var localHistory = AH.localHistory, chooseEnvelope = AH.chooseEnvelope, rebuildHistory = AH.rebuildHistory,
    createSaver = AH.createSaver;

  // st: the page's state. deps: bridge (aiHistoryLoad, aiHistorySave, nativeHistory), quota
  // (block(), restoreBlock(b), reset(text), due(now)), access (off(o), restore(p, recovered)),
  // info(text, error, session), active(), showSession(session), drawList(), paintControls(),
  // showRetry(shown), abandon() (lets go of a running answer), setAnswering(session),
  // forgetEditing() (empties the search and closes a rename), clearPage() (empties what the
  // page shows of the account before).
  function createHistory(st, deps) {
    var bridge = deps.bridge;

    function envelope() {
      return {
        version: 1, activeId: st.activeId, sessions: st.sessions, trash: st.trash, sessionView: st.sessionView,
        permissionPreference: st.permission, quotaBlock: deps.quota.block(), savedAt: Date.now()
      };
    }

    var saver = createSaver(function (uid, env) {
      var text = JSON.stringify(env);
      return Promise.resolve(bridge.aiHistorySave(uid, env)).then(function () {
        st.unsaved.delete(uid);
        if (bridge.nativeHistory) AH.clearLocalHistory(window.localStorage, uid);
        if (uid === st.userId && encoder.encode(text).length > 4 * 1024 * 1024) {
          deps.info('会话较多，已保存至本机文件；可在回收站导出备份', false);
        }
      }, function (e) {
        // Kept in memory so that it takes part in the merge when this account comes back.
        st.unsaved.set(uid, env);
        if (uid === st.userId) {
          deps.info((!bridge.nativeHistory ? '本机会话文件保存失败，已保留浏览器副本：' : '会话尚未保存，请保持窗口打开并导出备份：') + errText(e), true);
        }
        throw e;
      });
    });

    function save() {
      // Before its history is loaded an account shows nothing of its own: saving then would
      // write an empty list over the stored one.
      if (!st.userId || !st.ready) return;
      var env = wellFormedJson(envelope());
      if (!bridge.nativeHistory && AH.saveLocalHistory(window.localStorage, st.userId, env, st.damaged)) st.damaged = false;
      saver.request(st.userId, env);
    }

    function load() {
      if (st.loading) return st.loading;
      var epoch = st.accountEpoch;
      st.ready = false;
      deps.showRetry(false);
      deps.access.off({ stop: false });
      deps.paintControls();
      deps.quota.reset('正在读取额度…');
      var run = site('GET', '/api/auth/me').then(function (me) {
        if (epoch !== st.accountEpoch) return;
        var uid = me && me.user && me.user.uid != null && me.user.uid !== '' ? String(me.user.uid) : '';
        if (!uid) throw new Error('无法确认登录账号，请重新登录');
        st.userId = uid;
        st.sessions = []; st.trash = [];
        st.permission = { mode: 'read', enabled: false, scopeId: '', fullConsentScope: '' };
        var local = localHistory(window.localStorage, uid);
        st.damaged = local.damaged;
        return Promise.resolve(bridge.aiHistoryLoad(uid)).then(function (r) { return { ok: r }; }, function (e) { return { err: e }; })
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
            deps.quota.restoreBlock(h.quotaBlock);
            h.errors.forEach(function (e) { errors.push('部分本机会话无法读取，原记录已保留：' + e); });
            st.ready = true;
            deps.access.restore(st.permission, chosen.recovery);
            deps.showSession(deps.active());
            deps.drawList();
            if (warning) deps.info(warning, false);
            errors.forEach(function (e) { deps.info(e, true); });
            save();
            deps.quota.due(true);
          });
      }).catch(function (e) {
        if (epoch !== st.accountEpoch) return;
        deps.info(errText(e), true);
        deps.showRetry(true);
      }).then(function () { if (st.loading === run) st.loading = null; });
      st.loading = run;
      return run;
    }

    function accountChanged(detail) {
      dropPrimed();
      var uid = detail && detail.uid != null ? String(detail.uid) : '';
      if ((uid === st.userId && st.ready) || (!st.userId && uid && st.loading)) return;
      deps.abandon();
      save();
      var previous = st.loading;
      deps.forgetEditing();
      st.sessionView = 'time';
      st.accountEpoch++;
      st.ready = false;
      deps.setAnswering(null);
      deps.access.off({ stop: false });
      st.sessions = []; st.trash = []; st.userId = ''; st.activeId = '';
      deps.quota.reset('等待确认当前账号');
      deps.clearPage();
      deps.drawList();
      deps.paintControls();
      if (uid) {
        Promise.resolve(previous).catch(function () {}).then(function () { load(); });
      }
    }

    return { envelope: envelope, save: save, load: load, accountChanged: accountChanged, flush: function () { return saver.flush(); } };
  }

  (window.AiAssistantParts = window.AiAssistantParts || {}).createHistory = createHistory;
})();
