// The user-agreement gate: a modal dialog that must be accepted before the
// application opens. The text is shown as text; line breaks are kept by CSS.
(function () {
  'use strict';

  var BUILTIN = [
    '岚途客模组下载器使用协议',
    '',
    '在使用本下载器之前，请仔细阅读以下条款。勾选下方的同意选项，即表示您已阅读、理解并接受本协议的全部条款。',
    '',
    '关于岚途客：岚途客社区服务器由社区成员自发组建并维护，长期为玩家提供联机服务与模组下载。本协议旨在保护社区成员与模组作者的合法权益，防止服务器资源被倒卖或用于牟利。社区的日常运营、服务器租用与模组采购均依靠成员的支持，每一份资源都来之不易。',
    '',
    '本下载器提供的模组分为以下三类，下载器会在每个模组旁显示对应的标识：',
    '',
    '公开模组：作者公开发布、允许自由传播的模组，标识为“公开”。',
    '非公开付费模组：社区通过付费或授权方式获得、仅供社区成员使用的模组，标识为“非公开”。',
    '原创模组/插件：由岚途客社区成员原创制作的模组或插件，标识为“原创”。',
    '使用限制：',
    '',
    '公开模组可以在遵守原作者许可的前提下自由使用与分享，但不得冒用作者名义或声称为本人作品，转载时请保留原作者信息与出处。',
    '',
    '非公开付费模组仅限本人在岚途客社区服务器及个人游戏中使用，不得转发、分享、上传至其他平台，不得以任何形式出售或转让。',
    '',
    '原创模组/插件的著作权归原作者及岚途客社区所有，未经书面许可不得修改后再发布、二次打包、出售或用于任何商业用途。',
    '',
    '标识说明：模组的分类标识由社区根据来源与授权情况标注，仅供参考；如对某个模组的标识有疑问，请在使用前向社区管理员确认，以管理员的答复为准。标识可能随授权情况的变化而调整，请以下载时显示的标识为准。',
    '',
    '责任声明：',
    '',
    '因违反本协议而产生的一切纠纷与法律责任由使用者本人承担，与岚途客社区无关。下载器仅作为社区资源的获取工具，不对模组在您设备上的运行效果作任何保证，安装前请自行备份游戏存档与配置文件。',
    '',
    '违规认定与处理：',
    '',
    '经核实存在倒卖、外传非公开资源或侵犯原创作者权益等行为的，社区有权视情节轻重采取警告、限制下载、封禁账号直至追究法律责任等措施，相关资源的下载权限可能被永久收回。',
    '',
    '其他：',
    '',
    '岚途客社区可根据实际情况修改本协议，修改后的协议将在下载器中重新展示；继续使用即表示您接受修改后的条款，重新勾选同意后方可继续下载。'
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
      var slot = null;
      function close(result) {
        if (done) return;
        done = true;
        if (scroll) scroll.destroy();
        if (slot) slot.close();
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

      slot = window.UI.showModal(mask, {
        shown: function () { if (window.OverlayScroll) scroll = window.OverlayScroll.mount(area, card); },
        // Thrown away unanswered: neither agreed nor declined.
        dismissed: function () { close(null); }
      });
    }).then(function (ok) {
      if (ok === false && !readOnly) window.bridge.quit().catch(function () {});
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
