// The diagnosis runtime's requests during an answer, served one after another: a model turn
// streamed from the AI service into the answer, or a local step run through local access and
// recorded in the answer. Each is answered with its result or its failure's sentence.
(function () {
  'use strict';

  var AC = window.AiCommon;
  var str = AC.str, bytes = AC.bytes, wellFormed = AC.wellFormed, wellFormedJson = AC.wellFormedJson,
    byteExcerpt = AC.byteExcerpt, boundedTrace = AC.boundedTrace, errText = AC.errText, site = AC.site, uuid = AC.uuid;
  var isObj = window.AiHistory.isObj;

  var VERIFY_HINT = '仅确认修复操作已执行，尚未确认问题解决。请让玩家重新启动或复现原场景验证。';
  var STEP_LABELS = {
    environment: '检查环境', list_files: '查看相关目录', read_file: '读取相关文件', search_file: '搜索相关日志',
    hash_file: '校验模组', create_directory: '创建缺失目录', quarantine_file: '隔离问题模组', reset_config: '重置游戏配置',
    list_backups: '查看修复备份', restore_backup: '恢复备份'
  };
  var ACTION_LABELS = { network_info: '读取网络信息', flush_dns: '清除 DNS 缓存', reset_winsock: '重置网络套接字' };

  function stepLabel(req) {
    if (req.operation === 'environment_action') return ACTION_LABELS[req.action] || '环境检查';
    return Object.prototype.hasOwnProperty.call(STEP_LABELS, req.operation) ? STEP_LABELS[req.operation] : '本机检查';
  }

  function hideSecrets(text) {
    return text.replace(/sk-[A-Za-z0-9_-]{12,}/g, '[敏感信息已隐藏]').replace(/Bearer\s+[A-Za-z0-9._-]+/g, '[敏感信息已隐藏]');
  }

  // st: the page's state. deps: bridge (dshReply, dshCancel, aiListen, aiStream,
  // aiLocalExecute, aiLocalConfirm), access (enabled(), mode(), grant(), confirm(...)),
  // info(text, error, session), redrawAll(session), save().
  function createRequests(st, deps) {
    var bridge = deps.bridge, access = deps.access;

    // One runtime request of `question`: answered with its result, or with the sentence of its
    // failure. `run` tells whether the question is still current (its account's, not replaced)
    // and live (current and not stopped), and redraws its answer soon.
    function serve(question, payload, run) {
      if (!isObj(payload) || payload.requestId !== question.task || !run.live()) return;
      var ev = payload.event;
      if (!isObj(ev) || ev.type !== 'request' || typeof ev.callId !== 'string' || !ev.callId) return;
      question.serving = question.serving.then(function () {
        if (!run.live()) return;
        var work = ev.kind === 'model' ? modelRequest(question, ev.payload, run)
          : ev.kind === 'tool' ? (access.enabled() ? toolRequest(question, ev.payload, run) : Promise.reject(new Error('本机授权已关闭')))
          : Promise.reject(new Error('不支持的 DSH 工具'));
        return work.then(function (result) { return { result: result, error: null }; }, function (e) { return { result: null, error: errText(e) }; })
          .then(function (r) {
            if (!run.live()) return;
            return Promise.resolve(bridge.dshReply(question.task, ev.callId, wellFormedJson(r.result), r.error === null ? null : wellFormed(r.error)))
              .catch(function (e) {
                if (!run.current()) return;
                deps.info(errText(e), true, question.session);
                return Promise.resolve(bridge.dshCancel(question.task)).catch(function () {});
              });
          });
      });
    }

    function modelRequest(question, payload, run) {
      var p = isObj(payload) ? payload : {};
      var a = question.answer;
      var r = { id: uuid(), text: '', calls: null, reasoningContent: undefined, reasoningReceipt: undefined, usage: null, terminal: false, failure: '' };
      return site('GET', '/api/auth/me').then(function (me) {
        if (!run.current() || !me || !me.user || String(me.user.uid) !== question.uid) throw new Error('账号已变化，诊断已停止');
        question.stream = r.id;
        return Promise.resolve(bridge.aiListen(function (rec) { onRecord(question, r, rec, run); }));
      }).then(function (unlisten) {
        question.unlistenAi = unlisten;
        if (!run.live()) throw new Error('已停止');
        question.modelStarted = true;
        deps.info('正在分析…', false, question.session);
        deps.redrawAll(question.session);
        deps.save();
        var previous = Array.isArray(p.previousMessages) ? p.previousMessages : [];
        var body = {
          requestId: r.id,
          messages: boundedTrace(p.messages, bytes(previous)),
          previousMessages: previous,
          reasoningProtocol: 'deepseek-high-v1',
          reasoningSessionId: question.task,
          softwareContext: window.AiProductContext.capture(),
          localTools: access.enabled()
        };
        if (access.enabled()) body.localMode = access.mode();
        return bridge.aiStream(wellFormedJson(body));
      }).then(function () {
        if (!run.live()) throw new Error('已停止');
        if (r.failure) throw new Error(r.failure);
        if (!r.terminal) throw new Error('回答未完整结束，请稍后重试');
        var calls = r.calls || [];
        if (calls.length && a.content && !/\n\n$/.test(a.content)) a.content += '\n\n';
        var reply = { text: r.text, calls: calls, usage: r.usage };
        if (calls.length) { reply.reasoningContent = r.reasoningContent; reply.reasoningReceipt = r.reasoningReceipt; }
        return reply;
      }).then(function (reply) {
        stopListening(question, r);
        return reply;
      }, function (e) {
        stopListening(question, r);
        throw e;
      });
    }

    function stopListening(question, r) {
      if (typeof question.unlistenAi === 'function' && question.stream === r.id) {
        try { question.unlistenAi(); } catch (e) { /* gone */ }
        question.unlistenAi = null;
      }
    }

    // One record of the AI service for the model request `r`.
    function onRecord(question, r, rec, run) {
      if (!isObj(rec) || rec.requestId !== r.id || !run.live()) return;
      var ev = rec.event;
      if (!isObj(ev)) return;
      var a = question.answer;
      if (ev.type === 'scope') {
        if (ev.decision === 'deny' || ev.decision === 'clarify') a.scope = { id: r.id, decision: ev.decision };
      } else if (ev.type === 'delta') {
        if (typeof ev.text !== 'string') return;
        r.text += ev.text;
        a.content += ev.text;
        run.redrawSoon();
      } else if (ev.type === 'tool_calls') {
        r.calls = Array.isArray(ev.calls) ? ev.calls : [];
        r.reasoningContent = ev.reasoningContent;
        r.reasoningReceipt = ev.reasoningReceipt;
      } else if (ev.type === 'done') {
        r.terminal = true;
        r.usage = ev.usage === undefined ? null : ev.usage;
      } else if (ev.type === 'error') {
        r.terminal = true;
        r.failure = (ev.code === 'QUOTA_EXHAUSTED' ? '[QUOTA_EXHAUSTED] ' : '') + str(ev.message) +
          (ev.usagePending === true ? '；预留额度等待核对' : '');
      }
    }

    function toolRequest(question, payload, run) {
      var req = isObj(payload) ? payload.request : null;
      if (!isObj(req)) return Promise.resolve({ error: '工具参数格式无效' });
      var s = question.session;
      var a = question.answer;
      var scopeId = str(st.permission.scopeId);
      var prior = window.SupportCase.priorMutation(s, req, scopeId, a.chainId);
      if (prior) return Promise.resolve(prior);
      var step = {
        at: Date.now(), textOffset: a.content.length, scopeId: scopeId, actionKey: window.SupportCase.actionKey(req, scopeId),
        operation: str(req.operation), outcome: 'running', label: stepLabel(req), status: '正在执行'
      };
      a.localSteps = (Array.isArray(a.localSteps) ? a.localSteps : []).concat([step]);
      deps.info('正在分析…', false, s);
      deps.redrawAll(s);
      var grant = access.grant();
      return Promise.resolve().then(function () {
        if (!access.enabled() || question.stopped) throw new Error('授权已关闭，未执行');
        return bridge.aiLocalExecute(grant, req);
      }).then(function (result) {
        if (!isObj(result) || !result.confirmationRequired) return result;
        step.status = '等待你确认';
        step.outcome = 'pending';
        deps.redrawAll(s);
        return access.confirm(result, s, a, step).then(function (approved) {
          if (!access.enabled() || !run.live()) throw new Error('授权已关闭，未修改文件');
          step.status = '正在执行';
          step.outcome = 'running';
          deps.redrawAll(s);
          return bridge.aiLocalConfirm(grant, str(result.operationId), approved === true);
        });
      }).then(function (result) {
        var state = window.AiChatDetails.resultState(req, result);
        step.status = state.status;
        step.outcome = state.outcome;
        var r = isObj(result) ? result : {};
        if (typeof r.backupId === 'string') step.backupId = r.backupId;
        if (typeof r.target === 'string') step.target = r.target;
        if (state.outcome !== 'verify') return result;
        return Object.assign({}, r, { verificationRequired: true, verificationHint: VERIFY_HINT });
      }).catch(function (e) {
        var why = errText(e);
        step.status = '未完成：' + why;
        step.outcome = 'failed';
        return { error: why };
      }).then(function (reply) {
        step.evidence = hideSecrets(byteExcerpt(str(JSON.stringify(reply === undefined ? null : reply)), 1800));
        if (run.current()) { deps.redrawAll(s); deps.save(); }
        return reply;
      });
    }

    return { serve: serve };
  }

  (window.AiAssistantParts = window.AiAssistantParts || {}).createRequests = createRequests;
})();
