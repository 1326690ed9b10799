// The Muse page the stand-in serves on every path: a small single-page application that keeps
// window.muse current. Data from the server is only ever put into the page as text nodes.
'use strict';

function pageHtml({ loadId, signedIn, pollMs }) {
  const boot = JSON.stringify({ loadId, signedIn, pollMs }).replace(/</g, '\\u003c');
  return `<!doctype html>
<html lang="vi">
<head>
<meta charset="utf-8">
<title>Muse</title>
<style>
body { font-family: sans-serif; margin: 0; background: #f6f6f8; }
main { max-width: 760px; margin: 24px auto; background: #fff; padding: 16px; border-radius: 8px; }
#messages div { margin: 6px 0; white-space: pre-wrap; }
textarea#composer { width: 100%; height: 80px; box-sizing: border-box; }
.plan { font-size: 14px; }
</style>
</head>
<body>
<main id="app"></main>
<script>
(function () {
  var BOOT = ${boot};
  var LOAD = BOOT.loadId;

  // Every same-origin request of this page load carries its load id, so that the server can
  // tell which load's link is broken.
  var nativeFetch = window.fetch.bind(window);
  window.fetch = function (input, init) {
    try {
      var url = new URL(typeof input === 'string' ? input : input.url, location.href);
      if (url.origin === location.origin) {
        init = Object.assign({}, init || {});
        var h = new Headers(init.headers || (typeof input === 'string' ? undefined : input.headers));
        h.set('X-Muse-Load', LOAD);
        init.headers = h;
        if (!init.credentials) init.credentials = 'same-origin';
      }
    } catch (e) { /* leave the request as it is */ }
    return nativeFetch(input, init);
  };

  var drafts = {};
  var muse = {
    route: location.pathname,
    signedIn: !!BOOT.signedIn,
    machine: { state: 'sleeping', connected: false },
    linkOk: true,
    quota: null,
    navigate: function (path) {
      var from = location.pathname;
      history.pushState({}, '', path);
      muse.route = location.pathname;
      fetch('/api/events', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ type: 'navigate', from: from, to: location.pathname })
      }).catch(function () {});
      return render().then(function () { return true; });
    },
    resetChat: function () {
      drafts[muse.route] = '';
      var box = document.querySelector('textarea#composer');
      if (box) box.value = '';
      return true;
    }
  };
  window.muse = muse;

  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function composer() {
    var box = el('textarea', { id: 'composer', placeholder: 'Nhắn cho Muse…' });
    box.value = drafts[muse.route] || '';
    box.addEventListener('input', function () { drafts[muse.route] = box.value; });
    return box;
  }

  function render() {
    var app = document.getElementById('app');
    app.textContent = '';
    var path = location.pathname;
    if (!muse.signedIn) {
      app.setAttribute('data-view', 'signin');
      app.appendChild(el('h1', {}, 'Đăng nhập Muse'));
      var form = el('form', { id: 'signin', method: 'get', action: '/__control/signin' });
      form.appendChild(el('input', { name: 'account', placeholder: 'Tài khoản' }));
      form.appendChild(el('button', { type: 'submit' }, 'Đăng nhập'));
      app.appendChild(form);
      return Promise.resolve();
    }
    if (path === '/' || path === '/thread/new') {
      app.setAttribute('data-view', 'thread');
      app.appendChild(el('h1', {}, 'Cuộc trò chuyện mới'));
      app.appendChild(el('div', { id: 'messages' }));
      app.appendChild(composer());
      return Promise.resolve();
    }
    var m = /^\\/thread\\/([0-9a-f-]{36})$/.exec(path);
    if (m) {
      app.setAttribute('data-view', 'thread');
      app.appendChild(el('h1', {}, 'Cuộc trò chuyện'));
      var list = el('div', { id: 'messages' });
      app.appendChild(list);
      app.appendChild(composer());
      fetch('/api/threads/' + m[1] + '/history?n=50').then(function (r) {
        return r.ok ? r.json() : { events: [] };
      }).then(function (h) {
        (h.events || []).forEach(function (ev) {
          list.appendChild(el('div', { 'data-type': ev.type }, ev.text || ''));
        });
      }).catch(function () {});
      return Promise.resolve();
    }
    if (path === '/subscriptions') {
      app.setAttribute('data-view', 'subscriptions');
      app.appendChild(el('h1', {}, 'Gói đăng ký'));
      var box = el('div', { class: 'plan' }, 'Đang tải…');
      app.appendChild(box);
      fetch('/api/plan', { cache: 'no-store' }).then(function (r) { return r.json(); }).then(function (plan) {
        muse.quota = plan;
        box.textContent = (plan.label || '') + ' ' + (plan.pct !== undefined ? plan.pct + '%' : '');
      }).catch(function () { box.textContent = 'Không tải được gói'; });
      return Promise.resolve();
    }
    app.setAttribute('data-view', 'notfound');
    app.appendChild(el('h1', {}, 'Không tìm thấy trang'));
    return Promise.resolve();
  }

  function pollMachine() {
    if (!muse.signedIn) return;
    fetch('/api/machine', { cache: 'no-store' }).then(function (r) {
      return r.ok ? r.json() : null;
    }).then(function (m) {
      if (!m) return;
      muse.machine = { state: m.state, connected: !!m.connected };
      if (m.linkOk === false) muse.linkOk = false;
    }).catch(function () {}).then(function () {
      setTimeout(pollMachine, BOOT.pollMs);
    });
  }

  window.addEventListener('popstate', function () {
    muse.route = location.pathname;
    render();
  });

  render();
  pollMachine();
})();
</script>
</body>
</html>
`;
}

module.exports = { pageHtml };
