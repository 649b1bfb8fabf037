// Review dialog of the local mod cleanup: lists stray files, deletes only what the user confirms.
(function (root) {
  'use strict';

  let open = false;

  function lib() { return root.Lib; }

  function show(opts) {
    if (open) return Promise.resolve();
    open = true;
    const o = opts || {};
    const doc = root.document;
    const L = lib();
    const esc = L.escHtml;
    let files = (o.files || []).map((f) => ({ path: f.path, name: f.name, size: Number(f.size) || 0 }));
    const checked = new Set(files.map((f) => f.path));
    let deleting = false;
    let finished = false;
    const before = doc.activeElement;

    return new Promise((resolve) => {
      const mask = doc.createElement('div');
      mask.className = 'modal-mask cleanup-mask';
      const dirText = o.directory ? L.displayPath(o.directory) : '系统下载文件夹';
      mask.innerHTML =
        '<div class="modal-card cleanup-card" role="dialog" aria-modal="true" aria-labelledby="cleanup-title">' +
          '<h3 class="modal-title" id="cleanup-title">删除无用模组</h3>' +
          '<div class="modal-body cleanup-body">' +
          '<p class="cleanup-desc">以下文件不在当前服务器清单中。自行保留的模组请取消勾选；删除后无法在本软件内恢复。<br>模组复制是BeamMP的原因，可放心删除。</p>' +
          '<div class="cleanup-dir"><span class="cleanup-dir-label">清理目录</span><span class="cleanup-dir-path"></span></div>' +
          '<div class="cleanup-toolbar"><label class="cleanup-all"><input type="checkbox" aria-label="全选待清理文件"> 全选</label><span class="cleanup-count"></span></div>' +
          '<div class="cleanup-list-wrap"><div class="cleanup-list" role="list"></div></div>' +
          '<div class="cleanup-result" aria-live="polite"></div>' +
          '</div>' +
          '<div class="modal-foot cleanup-footer"><span class="cleanup-summary"></span>' +
            '<button type="button" class="btn cleanup-cancel">取消</button>' +
            '<button type="button" class="btn danger cleanup-delete"></button></div>' +
        '</div>';
      const q = (s) => mask.querySelector(s);
      q('.cleanup-dir-path').textContent = dirText;
      const all = q('.cleanup-all input');
      const count = q('.cleanup-count');
      const list = q('.cleanup-list');
      const result = q('.cleanup-result');
      const summary = q('.cleanup-summary');
      const cancel = q('.cleanup-cancel');
      const del = q('.cleanup-delete');
      let scroll = null;

      function drawList() {
        list.innerHTML = files.map((f, i) =>
          '<label class="cleanup-row" role="listitem"><input type="checkbox" data-i="' + i + '" aria-label="' + esc('选择 ' + f.name) + '"' +
          (checked.has(f.path) ? ' checked' : '') + (deleting ? ' disabled' : '') + '>' +
          '<span class="cleanup-name" title="' + esc(f.name) + '">' + esc(f.name) + '</span>' +
          '<span class="cleanup-path" title="' + esc(L.displayPath(f.path)) + '">' + esc(L.displayPath(f.path)) + '</span>' +
          '<span class="cleanup-size">' + esc(L.formatMB(f.size / 1048576)) + '</span></label>').join('');
        update();
      }

      function update() {
        const k = files.filter((f) => checked.has(f.path));
        const bytes = k.reduce((a, f) => a + f.size, 0);
        all.checked = files.length > 0 && k.length === files.length;
        all.indeterminate = k.length > 0 && k.length < files.length;
        all.disabled = deleting || files.length === 0;
        count.textContent = '共 ' + files.length + ' 项';
        summary.textContent = '已选 ' + k.length + ' 项 · ' + L.formatMB(bytes / 1048576);
        del.disabled = deleting || k.length === 0;
        del.textContent = deleting ? '正在删除…' : '删除所选（' + k.length + '）';
        cancel.disabled = deleting;
        if (scroll && scroll.sync) { try { scroll.sync(); } catch (_) { /* ignore */ } }
      }

      let slot = null;
      let closed = false;
      function close() {
        if (deleting || closed) return;
        closed = true;
        doc.removeEventListener('keydown', onKey, true);
        if (scroll && scroll.destroy) { try { scroll.destroy(); } catch (_) { /* ignore */ } }
        if (slot) slot.close();
        open = false;
        if (before && typeof before.focus === 'function') { try { before.focus(); } catch (_) { /* ignore */ } }
        resolve();
      }

      function onKey(ev) {
        if (ev.key === 'Escape') { ev.preventDefault(); close(); }
      }

      async function run() {
        const picked = files.filter((f) => checked.has(f.path));
        if (!picked.length || deleting) return;
        deleting = true;
        result.textContent = '正在处理所选文件，请稍候。';
        drawList();
        try {
          const answer = await o.remove(picked);
          const gone = new Set((answer && answer.removed) || []);
          files = files.filter((f) => !gone.has(f.path));
          for (const p of gone) checked.delete(p);
          result.textContent = (answer && answer.message) || '';
          finished = true;
        } catch (e) {
          result.textContent = '未能完成删除：' + ((e && e.message) || String(e));
        }
        deleting = false;
        if (finished) cancel.textContent = files.length ? '关闭' : '完成';
        drawList();
        (files.length ? del : cancel).focus();
      }

      list.addEventListener('change', (ev) => {
        const i = Number(ev.target.getAttribute('data-i'));
        const f = files[i];
        if (!f) return;
        if (ev.target.checked) checked.add(f.path); else checked.delete(f.path);
        update();
      });
      all.addEventListener('change', () => {
        if (all.checked) files.forEach((f) => checked.add(f.path)); else checked.clear();
        drawList();
      });
      cancel.addEventListener('click', close);
      del.addEventListener('click', run);
      mask.addEventListener('click', (ev) => { if (ev.target === mask) close(); });
      drawList();
      slot = root.UI.showModal(mask, {
        shown() {
          if (root.OverlayScroll && root.OverlayScroll.mount) {
            try { scroll = root.OverlayScroll.mount(list, q('.cleanup-list-wrap')); } catch (_) { scroll = null; }
          }
          doc.addEventListener('keydown', onKey, true);
          update();
          cancel.focus();
        },
        // Thrown away while deleting still ends the dialog: the button must not stay dead.
        dismissed() { deleting = false; close(); }
      });
    });
  }

  root.ModCleanup = { show };
})(typeof window !== 'undefined' ? window : globalThis);
