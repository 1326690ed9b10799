// Page helper: runs inside the Muse page and installs window.__zr, the object through which the
// application reads and drives the page. The application evaluates this whole script before
// every call (a download's slices excepted: they follow the rawOpen that installed it), so
// installing it again must be harmless: the object keeps working and the file handles opened by
// earlier calls stay open (their table lives on across installs).
//
// Two layers:
//   - the adapter (`muse` below) is the only code that knows the Muse application: its in-page
//     object window.muse, its page markers and its same-origin JSON interface;
//   - the contract (`zr`) checks the arguments the application passes, keeps the file handles
//     and shapes every reply as the application reads it.
// Replies are plain JSON values; functions that need the network return promises.
(function () {
  'use strict';

  var VERSION = 1;
  var prev = window.__zr;
  if (prev && prev.__version === VERSION && prev.__state) return;
  // A newer or older copy of the script may have installed itself earlier in this page load:
  // take over its handle table so that a download in progress survives the swap.
  var state = (prev && prev.__state) || { nextHandle: 1, handles: {} };

  var MAX_SLICE = 64 * 1024 * 1024;

  // ------------------------------------------------------------------ adapter

  function page() {
    return window.muse || null;
  }

  async function call(method, path, body, headers) {
    var init = { method: method, credentials: 'same-origin', cache: 'no-store', headers: headers || {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    var r = await fetch(path, init);
    var text = await r.text();
    var json = null;
    try {
      json = text ? JSON.parse(text) : null;
    } catch (e) {
      json = null;
    }
    return { status: r.status, ok: r.ok, json: json };
  }

  async function callOk(what, method, path, body) {
    var r = await call(method, path, body);
    if (!r.ok) {
      var why = r.json && (r.json.reason || r.json.error);
      throw new Error(what + ': HTTP ' + r.status + (why ? ' (' + (typeof why === 'string' ? why : JSON.stringify(why)) + ')' : ''));
    }
    return r.json;
  }

  function threadUrl(id, tail) {
    return '/api/threads/' + encodeURIComponent(id) + (tail || '');
  }

  function fileUrl(path) {
    return '/api/files?path=' + encodeURIComponent(path);
  }

  function visible(node) {
    if (!node) return false;
    var style = window.getComputedStyle(node);
    if (style.display === 'none' || style.visibility === 'hidden') return false;
    return node.getClientRects().length > 0;
  }

  var muse = {
    pageState: function () {
      var m = page();
      var machine = (m && m.machine) || {};
      return {
        connected: !!(m && m.signedIn && machine.connected),
        hasChat: visible(document.querySelector('textarea#composer')),
        loginPage: !!document.querySelector('[data-view="signin"], form#signin'),
        signedIn: !!(m && m.signedIn),
        vm: machine.state || '',
        linkOk: m ? m.linkOk !== false : false,
        route: location.pathname
      };
    },

    me: async function () {
      var m = page();
      var fallback = (m && m.machine && m.machine.state) || '';
      try {
        var r = await call('GET', '/api/me');
        return { http: r.status, vm: (r.json && r.json.vm) || fallback };
      } catch (e) {
        return { http: 0, vm: fallback, error: String(e && e.message || e) };
      }
    },

    send: async function (text, attachments, threadId) {
      var url = threadId ? threadUrl(threadId, '/messages') : '/api/threads';
      var r;
      try {
        r = await call('POST', url, { text: text, attachments: attachments });
      } catch (e) {
        // The request never got an answer: the page's link to Muse failed.
        return { ok: false, sessionId: threadId, reason: 'send_failed',
                 error: { kind: 'transport', name: (e && e.name) || 'Error' } };
      }
      var j = r.json || {};
      if (r.ok && j.ok) return { ok: true, sessionId: j.id || threadId };
      var out = { ok: false, sessionId: threadId, reason: j.reason || ('http_' + r.status) };
      if (j.error) out.error = j.error;
      return out;
    },

    threads: function (full) {
      return callOk('threads', 'GET', full ? '/api/threads?full=1' : '/api/threads');
    },

    thread: function (id) {
      return callOk('result', 'GET', threadUrl(id));
    },

    history: function (id, n) {
      return callOk('history', 'GET', threadUrl(id, '/history?n=' + n));
    },

    threadOp: function (what, id, op, body) {
      return callOk(what, 'POST', threadUrl(id, '/' + op), body || {});
    },

    deleteThread: function (id) {
      return callOk('deleteSession', 'DELETE', threadUrl(id));
    },

    deleteTurn: async function (eventId) {
      var r = await call('DELETE', '/api/turns/' + encodeURIComponent(eventId));
      return r.json || { ok: false };
    },

    approvals: function () {
      return callOk('approvals', 'GET', '/api/approvals');
    },

    decide: function (id, decision, rev) {
      return callOk('decide', 'POST', '/api/approvals/' + encodeURIComponent(id), { decision: decision, rev: rev });
    },

    fileSize: async function (path) {
      var r = await fetch(fileUrl(path), { method: 'HEAD', credentials: 'same-origin', cache: 'no-store' });
      if (!r.ok) throw new Error('rawOpen: HTTP ' + r.status);
      var len = r.headers.get('Content-Length');
      if (len !== null && /^\d+$/.test(len)) return Number(len);
      // No length on HEAD: ask for the first byte and read the total from Content-Range.
      r = await fetch(fileUrl(path), { headers: { Range: 'bytes=0-0' }, credentials: 'same-origin', cache: 'no-store' });
      var range = r.headers.get('Content-Range') || '';
      var m = /\/(\d+)$/.exec(range);
      if (r.status === 416 && /^bytes \*\/0$/.test(range)) return 0;
      if (!m) throw new Error('rawOpen: size unknown');
      return Number(m[1]);
    },

    // A link the browser itself can save the whole file from: same origin, so the page's
    // sign-in goes with it as with the slice reads.
    fileLink: function (path) {
      return fileUrl(path);
    },

    fileRange: async function (path, start, end) {
      var r = await fetch(fileUrl(path), {
        headers: { Range: 'bytes=' + start + '-' + (end - 1) }, credentials: 'same-origin', cache: 'no-store'
      });
      // Kept as a Blob: its bytes stay out of the script heap until they are encoded natively.
      if (r.status === 206) return await r.blob();
      if (r.status === 200) {
        // The server ignored the range: cut the piece out of the whole file.
        return (await r.blob()).slice(start, end);
      }
      throw new Error('rawSlice: HTTP ' + r.status);
    },

    quota: function () {
      var m = page();
      return m ? m.quota : null;
    },

    path: function () {
      var m = page();
      return (m && m.route) || location.pathname;
    },

    navigate: async function (path) {
      var m = page();
      if (m && typeof m.navigate === 'function') return (await m.navigate(path)) !== false;
      location.assign(path);
      return true;
    },

    resetChat: function () {
      var m = page();
      if (m && typeof m.resetChat === 'function') m.resetChat();
    }
  };

  // ------------------------------------------------------------------ contract

  function fail(fn, what) {
    throw new TypeError('__zr.' + fn + ': ' + what);
  }

  function checkId(fn, v, what) {
    what = what || 'thread id';
    if (typeof v !== 'string' || v === '' || v === '.' || v === '..' || /[\u0000-\u001f]/.test(v)) {
      fail(fn, what + ' must be a non-empty text');
    }
    return v;
  }

  function checkInt(fn, v, what, min, max) {
    if (typeof v !== 'number' || !Number.isInteger(v) || v < min || v > max) {
      fail(fn, what + ' must be an integer from ' + min + ' to ' + max);
    }
    return v;
  }

  function checkAttachments(list) {
    if (list === null || list === undefined) return [];
    if (!Array.isArray(list)) fail('send', 'attachments must be a list');
    return list.map(function (a, i) {
      if (!a || typeof a !== 'object') fail('send', 'attachment ' + i + ' must be an object');
      ['kind', 'filename', 'mimeType', 'dataBase64'].forEach(function (k) {
        if (typeof a[k] !== 'string') fail('send', 'attachment ' + i + ' needs the text ' + k);
      });
      return { kind: a.kind, filename: a.filename, mimeType: a.mimeType, dataBase64: a.dataBase64 };
    });
  }

  // Base64 of a Blob by the browser's own encoder (a data: URL without its head): a slice of
  // megabytes is never spread into a string one character per byte.
  function base64(blob) {
    return new Promise(function (resolve, reject) {
      var reader = new FileReader();
      reader.onload = function () {
        var url = String(reader.result);
        resolve(url.slice(url.indexOf(',') + 1));
      };
      reader.onerror = function () {
        reject(new Error('__zr.rawSlice: reading the slice failed: ' + (reader.error && reader.error.message)));
      };
      reader.readAsDataURL(blob);
    });
  }

  function handle(fn, h) {
    if (typeof h !== 'number' || !Number.isInteger(h)) fail(fn, 'handle must be an integer');
    var entry = state.handles[h];
    if (!entry) throw new Error('__zr.' + fn + ': no open file with handle ' + h);
    return entry;
  }

  var QUOTA_FIELDS = ['pct', 'resetsAt', 'status', 'tier', 'subtitle', 'label', 'topupTotal', 'topupBalance', 'topupLabel'];

  function mediaList(list) {
    return (Array.isArray(list) ? list : []).map(function (m) {
      return { path: m.path, bytes: m.bytes, kind: m.kind, mime: m.mime };
    });
  }

  var zr = {
    state: function () {
      return muse.pageState();
    },

    auth: function () {
      return muse.me();
    },

    send: async function (text, attachments, threadId) {
      if (typeof text !== 'string') fail('send', 'text must be a text');
      var atts = checkAttachments(attachments);
      var tid = threadId === null || threadId === undefined ? null : checkId('send', threadId);
      var r = await muse.send(text, atts, tid);
      var out = { ok: !!r.ok, sessionId: r.sessionId || null };
      if (r.reason) out.reason = r.reason;
      if (r.error) out.error = r.error;
      return out;
    },

    sessions: async function () {
      var list = await muse.threads(false);
      return (list || []).map(function (t) {
        return { id: t.id, status: t.status, title: t.title, updatedAt: t.updatedAt };
      });
    },

    result: async function (id) {
      checkId('result', id);
      var t = await muse.thread(id);
      return { id: t.id, status: t.status, media: mediaList(t.media), texts: Array.isArray(t.texts) ? t.texts : [] };
    },

    approvals: async function () {
      var list = await muse.approvals();
      return (list || []).map(function (a) {
        var o = { id: a.id, at: a.at || 0, rev: a.rev, label: a.label || '', thread: a.thread || null };
        if (a.options !== undefined) o.options = a.options;
        return o;
      });
    },

    decide: async function (id, decision, rev) {
      checkId('decide', id, 'prompt id');
      if (typeof decision !== 'string' || !decision) fail('decide', 'decision must be a text');
      if (typeof rev !== 'number' && typeof rev !== 'string') fail('decide', 'rev must be a number or a text');
      await muse.decide(id, decision, rev);
      return null;
    },

    cancel: async function (id) {
      checkId('cancel', id);
      return await muse.threadOp('cancel', id, 'cancel');
    },

    rawOpen: async function (path) {
      if (typeof path !== 'string' || !path) fail('rawOpen', 'path must be a non-empty text');
      var size = await muse.fileSize(path);
      var id = state.nextHandle++;
      state.handles[id] = { path: path, size: size };
      return { id: id, size: size };
    },

    rawSlice: async function (h, offset, length) {
      var entry = handle('rawSlice', h);
      checkInt('rawSlice', offset, 'offset', 0, Number.MAX_SAFE_INTEGER);
      checkInt('rawSlice', length, 'length', 1, MAX_SLICE);
      if (offset >= entry.size) return '';
      var end = Math.min(offset + length, entry.size);
      var blob = await muse.fileRange(entry.path, offset, end);
      if (blob.size !== end - offset) {
        throw new Error('__zr.rawSlice: expected ' + (end - offset) + ' bytes, got ' + blob.size);
      }
      return await base64(blob);
    },

    // Has the browser save the whole file of an open handle as a download named `name` (the
    // application watches the download and reads the file where the browser put it). Returns at
    // once; the slices of the same handle stay readable whatever becomes of the download.
    rawSave: function (h, name) {
      var entry = handle('rawSave', h);
      if (typeof name !== 'string' || !/^[A-Za-z0-9_.-]{1,64}$/.test(name)) {
        fail('rawSave', 'name must be 1 to 64 letters, digits, dots, dashes or underscores');
      }
      var a = document.createElement('a');
      a.href = muse.fileLink(entry.path);
      a.download = name;
      a.rel = 'noopener';
      a.style.display = 'none';
      (document.body || document.documentElement).appendChild(a);
      try {
        a.click();
      } finally {
        a.remove();
      }
      return { size: entry.size };
    },

    rawClose: function (h) {
      if (typeof h !== 'number' || !Number.isInteger(h)) fail('rawClose', 'handle must be an integer');
      delete state.handles[h];
      return null;
    },

    quota: function () {
      var q = muse.quota();
      if (q === null || q === undefined) return { needNav: true };
      var out = { needNav: false };
      QUOTA_FIELDS.forEach(function (k) {
        if (q[k] !== undefined) out[k] = q[k];
      });
      return out;
    },

    path: function () {
      return muse.path();
    },

    goto: async function (path) {
      // Only paths of this site: an address of another site is not a page of Muse.
      if (typeof path !== 'string' || path.charAt(0) !== '/' || path.charAt(1) === '/' || path.indexOf('\\') >= 0) {
        fail('goto', 'path must be a path on this site');
      }
      return await muse.navigate(path);
    },

    resetChat: function () {
      muse.resetChat();
      return null;
    },

    sessionsFull: function () {
      return muse.threads(true);
    },

    history: function (id, count) {
      checkId('history', id);
      checkInt('history', count, 'count', 1, 10000);
      return muse.history(id, count);
    },

    renameSession: async function (id, title) {
      checkId('renameSession', id);
      if (typeof title !== 'string') fail('renameSession', 'title must be a text');
      await muse.threadOp('renameSession', id, 'rename', { title: title });
      return null;
    },

    deleteSession: async function (id) {
      checkId('deleteSession', id);
      await muse.deleteThread(id);
      return null;
    },

    markSeen: async function (id) {
      checkId('markSeen', id);
      await muse.threadOp('markSeen', id, 'seen');
      return null;
    },

    pinSession: async function (id, pinned) {
      checkId('pinSession', id);
      if (typeof pinned !== 'boolean') fail('pinSession', 'pinned must be true or false');
      await muse.threadOp('pinSession', id, 'pin', { pinned: pinned });
      return null;
    },

    deleteTurn: async function (messageId) {
      checkId('deleteTurn', messageId, 'message id');
      var r = await muse.deleteTurn(messageId);
      return { ok: !!(r && r.ok), deleted: (r && Array.isArray(r.deleted)) ? r.deleted : [] };
    }
  };

  Object.defineProperty(zr, '__state', { value: state });
  Object.defineProperty(zr, '__version', { value: VERSION });
  window.__zr = zr;
})();
