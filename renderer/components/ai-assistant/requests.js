// The diagnosis runtime's requests during an answer, served one after another: a model turn
// streamed from the AI service into the answer, or a local step run through local access and
// recorded in the answer. Each is answered with its result or its failure's sentence.
(function (P) {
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

  // One runtime request: answered with its result, or with the sentence of its failure.
  P.onRuntimeRequest = function onRuntimeRequest(question, payload) {
    if (!isObj(payload) || payload.requestId !== question.task || !P.live(question)) return;
    var ev = payload.event;
    if (!isObj(ev) || ev.type !== 'request' || typeof ev.callId !== 'string' || !ev.callId) return;
    question.serving = question.serving.then(function () {
      if (!P.live(question)) return;
      var work = ev.kind === 'model' ? modelRequest(question, ev.payload)
        : ev.kind === 'tool' ? (P.access.enabled() ? toolRequest(question, ev.payload) : Promise.reject(new Error('本机授权已关闭')))
        : Promise.reject(new Error('不支持的 DSH 工具'));
      return work.then(function (result) { return { result: result, error: null }; }, function (e) { return { result: null, error: errText(e) }; })
        .then(function (r) {
          if (!P.live(question)) return;
          return Promise.resolve(P.bridge.dshReply(question.task, ev.callId, wellFormedJson(r.result), r.error === null ? null : wellFormed(r.error)))
            .catch(function (e) {
              if (!P.current(question)) return;
              P.info(errText(e), true, question.session);
              return Promise.resolve(P.bridge.dshCancel(question.task)).catch(function () {});
            });
        });
    });
  };

  function modelRequest(question, payload) {
    var p = isObj(payload) ? payload : {};
    var a = question.answer;
    var r = { id: uuid(), text: '', calls: null, reasoningContent: undefined, reasoningReceipt: undefined, usage: null, terminal: false, failure: '' };
    return site('GET', '/api/auth/me').then(function (me) {
      if (!P.current(question) || !me || !me.user || String(me.user.uid) !== question.uid) throw new Error('账号已变化，诊断已停止');
      question.stream = r.id;
      return P.listen('ai', function (rec) { onRecord(question, r, rec); });
    }).then(function (unlisten) {
      question.unlistenAi = unlisten;
      if (!P.live(question)) throw new Error('已停止');
      question.modelStarted = true;
      P.info('正在分析…', false, question.session);
      P.redrawAll(question.session);
      P.save();
      var previous = Array.isArray(p.previousMessages) ? p.previousMessages : [];
      var body = {
        requestId: r.id,
        messages: boundedTrace(p.messages, bytes(previous)),
        previousMessages: previous,
        reasoningProtocol: 'deepseek-high-v1',
        reasoningSessionId: question.task,
        softwareContext: window.AiProductContext.capture(),
        localTools: P.access.enabled()
      };
      if (P.access.enabled()) body.localMode = P.access.mode();
      return P.bridge.aiStream(wellFormedJson(body));
    }).then(function () {
      if (!P.live(question)) throw new Error('已停止');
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
  function onRecord(question, r, rec) {
    if (!isObj(rec) || rec.requestId !== r.id || !P.live(question)) return;
    var ev = rec.event;
    if (!isObj(ev)) return;
    var a = question.answer;
    if (ev.type === 'scope') {
      if (ev.decision === 'deny' || ev.decision === 'clarify') a.scope = { id: r.id, decision: ev.decision };
    } else if (ev.type === 'delta') {
      if (typeof ev.text !== 'string') return;
      r.text += ev.text;
      a.content += ev.text;
      P.redrawSoon(question);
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

  function toolRequest(question, payload) {
    var req = isObj(payload) ? payload.request : null;
    if (!isObj(req)) return Promise.resolve({ error: '工具参数格式无效' });
    var s = question.session;
    var a = question.answer;
    var access = P.access;
    var scopeId = str(P.st.permission.scopeId);
    var prior = window.SupportCase.priorMutation(s, req, scopeId, a.chainId);
    if (prior) return Promise.resolve(prior);
    var step = {
      at: Date.now(), textOffset: a.content.length, scopeId: scopeId, actionKey: window.SupportCase.actionKey(req, scopeId),
      operation: str(req.operation), outcome: 'running', label: stepLabel(req), status: '正在执行'
    };
    a.localSteps = (Array.isArray(a.localSteps) ? a.localSteps : []).concat([step]);
    P.info('正在分析…', false, s);
    P.redrawAll(s);
    var grant = access.grant();
    return Promise.resolve().then(function () {
      if (!access.enabled() || question.stopped) throw new Error('授权已关闭，未执行');
      return P.bridge.aiLocalExecute(grant, req);
    }).then(function (result) {
      if (!isObj(result) || !result.confirmationRequired) return result;
      step.status = '等待你确认';
      step.outcome = 'pending';
      P.redrawAll(s);
      return access.confirm(result, s, a, step).then(function (approved) {
        if (!access.enabled() || !P.live(question)) throw new Error('授权已关闭，未修改文件');
        step.status = '正在执行';
        step.outcome = 'running';
        P.redrawAll(s);
        return P.bridge.aiLocalConfirm(grant, str(result.operationId), approved === true);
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
      if (P.current(question)) { P.redrawAll(s); P.save(); }
      return reply;
    });
  }
})(window.AiAssistantParts);
