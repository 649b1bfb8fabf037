// The user-agreement gate: a modal dialog that must be accepted before the
// application opens. The text is shown as text; line breaks are kept by CSS.
(function () {
  'use strict';

  var BUILTIN = [
    '岚途客模组下载器使用协议',
    '使用本软件即表示您已阅读、理解并同意遵守以下全部条款；如不同意，请退出并停止使用。',
    '',
    '关于岚途客：',
    '岚途客是由 BeamNG.drive 与 BeamMP 玩家自发组织的非营利社区。本软件仅用于社区成员下载、整理社区提供的模组，以及一键加入社区服务器。',
    '',
    '本站模组分为三类：',
    '1. 公开模组：作者已公开发布、允许自由传播的模组，本站仅提供镜像下载，版权归原作者所有。',
    '2. 非公开付费模组：由社区成员购买或经作者授权供社区服务器使用的模组，仅限在社区服务器内使用，禁止转售、转载或二次分发。',
    '3. 原创模组/插件：由社区成员原创制作的模组与插件，著作权归制作者所有，未经许可不得修改后再发布。',
    '',
    '使用限制：',
    '1. 下载的文件仅供个人在游戏中使用，不得用于任何商业用途。',
    '2. 不得将本软件或下载的文件提供给非社区成员，不得公开分享账号。',
    '3. 不得以脚本、抓包等方式绕过本软件批量获取文件，或干扰服务器正常运行。',
    '',
    '标识说明：',
    '模组列表中的“公开”“非公开”“自制”标识表示文件来源类型；标识仅供参考，具体授权以原作者声明为准。',
    '',
    '责任声明：',
    '1. 模组由各自作者制作，本站不对其质量、兼容性或对游戏存档造成的影响作任何保证。',
    '2. 因违反本协议造成的纠纷与损失，由使用者自行承担。',
    '',
    '违规认定与处理：',
    '经核实存在倒卖、外传非公开模组、共享账号或恶意占用带宽等行为的，社区管理员有权视情节给予警告、限制下载流量或封禁账号的处理。',
    '',
    '其他：',
    '本协议可能随社区规则更新，更新后首次登录时需重新阅读并同意。本协议的解释权归岚途客社区管理组所有。'
  ].join('\n');

  async function agreementText() {
    try {
      var t = await window.bridge.getAgreement();
      if (typeof t === 'string' && t.trim()) return t.replace(/\r\n?/g, '\n');
    } catch (e) { /* the built-in copy is the same agreement */ }
    return BUILTIN;
  }

  async function open(options) {
    var readOnly = !!(options && options.readOnly);
    var body = await agreementText();
    return new Promise(function (resolve) {
      var root = document.getElementById('modal-root');
      var mask = document.createElement('div');
      mask.className = 'modal-mask agreement-mask';
      var card = document.createElement('div');
      card.className = 'modal-card agreement-card';
      card.setAttribute('role', 'dialog');
      card.setAttribute('aria-modal', 'true');
      var title = document.createElement('h3');
      title.className = 'modal-title';
      title.textContent = '用户协议';
      card.setAttribute('aria-label', '用户协议');
      var area = document.createElement('div');
      area.className = 'agreement-area';
      var text = document.createElement('div');
      text.className = 'agreement-text';
      text.textContent = body;
      area.appendChild(text);
      var foot = document.createElement('div');
      foot.className = 'modal-foot agreement-foot';
      card.appendChild(title);
      card.appendChild(area);
      card.appendChild(foot);
      mask.appendChild(card);

      var scroll = null;
      var done = false;
      function close(result) {
        if (done) return;
        done = true;
        if (scroll) scroll.destroy();
        if (mask.parentNode) mask.parentNode.removeChild(mask);
        resolve(result);
      }

      if (readOnly) {
        var closeBtn = document.createElement('button');
        closeBtn.type = 'button';
        closeBtn.className = 'btn primary';
        closeBtn.textContent = '关闭';
        closeBtn.addEventListener('click', function () { close(true); });
        foot.appendChild(closeBtn);
      } else {
        var label = document.createElement('label');
        label.className = 'agree-check';
        var chk = document.createElement('input');
        chk.type = 'checkbox';
        chk.id = 'agree-chk';
        chk.setAttribute('aria-label', '我已阅读并同意用户协议');
        chk.setAttribute('data-lens-check', '');
        var span = document.createElement('span');
        span.textContent = '我已阅读并同意《岚途客下载站用户协议》';
        label.appendChild(chk);
        label.appendChild(span);
        var spacer = document.createElement('span');
        spacer.className = 'foot-spacer';
        var quitBtn = document.createElement('button');
        quitBtn.type = 'button';
        quitBtn.className = 'btn';
        quitBtn.textContent = '退出';
        var enterBtn = document.createElement('button');
        enterBtn.type = 'button';
        enterBtn.className = 'btn primary';
        enterBtn.textContent = '进入';
        enterBtn.disabled = true;
        chk.addEventListener('change', function () { enterBtn.disabled = !chk.checked; });
        quitBtn.addEventListener('click', function () { close(false); });
        enterBtn.addEventListener('click', async function () {
          if (!chk.checked || enterBtn.disabled) return;
          enterBtn.disabled = true;
          try {
            window.CFG = await window.bridge.setConfig('agreed', true);
          } catch (e) {
            enterBtn.disabled = false;
            if (window.UI) window.UI.toast(e && e.message ? e.message : String(e), 'err');
            return;
          }
          close(true);
        });
        foot.appendChild(label);
        foot.appendChild(spacer);
        foot.appendChild(quitBtn);
        foot.appendChild(enterBtn);
      }
      mask.addEventListener('click', function (ev) {
        if (ev.target === mask) close(readOnly);
      });

      root.innerHTML = '';
      root.appendChild(mask);
      if (window.OverlayScroll) scroll = window.OverlayScroll.mount(area, card);
    }).then(function (ok) {
      if (!ok && !readOnly) window.bridge.quit().catch(function () {});
      return ok;
    });
  }

  window.Agreement = {
    BUILTIN: BUILTIN,
    open: open,
    gate: async function () {
      if (window.CFG && window.CFG.agreed === true) return true;
      return open({ readOnly: false });
    }
  };
})();
