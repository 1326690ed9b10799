/* Tarvo Video Forvex — the page's behaviour over the fixed markup of index.html.
 * Sections: helpers · shell (splash, navigation, menus, toast, dialogs) · projects and run state ·
 * log footer · studio composer · queue · detail · task dialogs · settings · other views · start.
 * Outside text (prompts, file names, replies, log lines, errors) only ever goes in as text. */
'use strict';
(() => {
  // ================================================================== helpers
  const $ = (id) => document.getElementById(id);
  const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));
  const T = (s, vars) => (window.I18N ? window.I18N.t(s, vars) : fill(s, vars));
  // A fixed text of the server (a refusal, a task or account message) in the page's language.
  const srvText = (s) => (window.I18N && window.I18N.server ? window.I18N.server(String(s)) : String(s));
  function fill(s, vars) {
    return vars ? s.replace(/\{(\w+)\}/g, (m, k) => (k in vars ? String(vars[k]) : m)) : s;
  }
  // Builds an element; `text` always goes in as text.
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function icon(name, cls) {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('class', 'ic' + (cls ? ' ' + cls : ''));
    const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
    use.setAttribute('href', '#' + name);
    svg.appendChild(use);
    return svg;
  }
  function btn(cls, label, ic) {
    const b = el('button', cls);
    if (ic) b.appendChild(icon(ic));
    if (label) b.appendChild(el('span', null, label));
    return b;
  }
  const enc = encodeURIComponent;
  const relUrl = (rel) => '/files/' + String(rel).split('/').map(enc).join('/');
  const thumbUrl = (rel, w) => '/thumb/' + String(rel).split('/').map(enc).join('/') + '?w=' + (w || 160);
  const localImg = (path, w) => '/api/local-image?path=' + enc(path) + (w ? '&w=' + w : '');
  const VIDEO_RE = /\.(mp4|mov|webm|m4v|mkv|avi)$/i;
  const isVideo = (name) => VIDEO_RE.test(String(name || ''));
  const baseName = (p) => String(p || '').split(/[\\/]/).pop();
  function fmtTime(sec) {
    if (!sec) return '';
    const d = new Date(sec * 1000);
    const p = (n) => String(n).padStart(2, '0');
    const now = new Date();
    const hm = p(d.getHours()) + ':' + p(d.getMinutes());
    return d.toDateString() === now.toDateString() ? hm : p(d.getDate()) + '/' + p(d.getMonth() + 1) + ' ' + hm;
  }

  class ApiError extends Error {
    constructor(status, detail) { super(detail); this.status = status; }
  }
  // Every request with a body is JSON; a refusal carries the server's `detail` text.
  async function api(method, path, body) {
    const opt = { method, headers: {} };
    if (body !== undefined) {
      opt.headers['Content-Type'] = 'application/json';
      opt.body = JSON.stringify(body);
    }
    let res;
    try { res = await fetch(path, opt); } catch (e) { linkFailed(); throw new ApiError(0, T('Không kết nối được tới app')); }
    linkAnswered();
    const text = await res.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
    if (!res.ok) {
      let detail = data && data.detail;
      // Each issue of a refused body is one server text of its own.
      if (Array.isArray(detail)) detail = detail.map((d) => srvText(d && d.msg ? d.msg : JSON.stringify(d))).join('\n');
      else if (detail) detail = srvText(detail);
      throw new ApiError(res.status, detail || T('Lỗi {s}', { s: res.status }));
    }
    return data;
  }
  const get = (p) => api('GET', p);
  const post = (p, b) => api('POST', p, b === undefined ? {} : b);

  // ================================================================== link to the program
  // While the program does not answer (stopped, or starting again) a notice says so; once it
  // answers again the notice goes and the page reloads what it shows.
  const LINK_LOST_AFTER = 2;  // failed requests in a row; the status poll alone makes one every 1.5 s
  const link = { fails: 0, lost: false };
  function linkFailed() {
    link.fails++;
    if (link.lost || link.fails < LINK_LOST_AFTER) return;
    link.lost = true;
    linkNotice(true);
  }
  function linkAnswered() {
    link.fails = 0;
    if (!link.lost) return;
    link.lost = false;
    linkNotice(false);
    setTimeout(() => { linkRefresh().catch(() => {}); }, 0);
  }
  function linkNotice(on) {
    let n = $('link-lost');
    if (!n) {
      n = el('div', 'link-lost');
      n.id = 'link-lost';
      n.setAttribute('role', 'alert');
      n.appendChild(icon('i-info'));
      const tx = el('div', 'lt');
      tx.appendChild(el('b', null, T('Mất kết nối tới chương trình')));
      tx.appendChild(el('span', null, T('Chương trình đã dừng hoặc đang mở lại. Trang sẽ tự cập nhật khi chương trình chạy lại.')));
      n.appendChild(tx);
      document.body.appendChild(n);
    }
    n.classList.toggle('on', on);
    document.body.classList.toggle('link-down', on);
  }
  // The program may have been started again: its log starts afresh, so the footer is read anew.
  async function linkRefresh() {
    logSince = 0;
    $('console-body').textContent = '';
    $('console-last').textContent = '';
    await Promise.allSettled([loadProjects(), pollStatus(), pollLogs(), updStatus()]);
    await refreshTasks();
    const loader = VIEW_LOAD[state.entry];
    if (loader) await loader();
  }

  // ================================================================== web font
  // The font's style sheet comes from an outside host. It is linked for print only, so that
  // neither the page's drawing nor its scripts wait on it, and is used on screen once it has come.
  // A host that never answers is given up after a while; the page stays in the system fonts.
  const FONT_WAIT_MS = 20000;
  function fontSheet() {
    const l = $('font-css');
    if (!l) return;
    const use = () => { l.media = 'all'; };
    if (l.sheet) { use(); return; }
    const t = setTimeout(() => l.remove(), FONT_WAIT_MS);
    l.addEventListener('load', () => { clearTimeout(t); use(); }, { once: true });
    l.addEventListener('error', () => clearTimeout(t), { once: true });
  }
  fontSheet();

  // ================================================================== pictures on demand
  // The server can take a while over a thumbnail (a video's poster frame, a large picture). A long
  // list that asked for every picture at once would hold all the connections the browser keeps to
  // this host, and the page's own requests (status, log, joins) would wait behind them. A picture
  // is therefore asked for only once its element comes near the view, and only a few at a time.
  const PIC_AT_ONCE = 3;
  const PIC_NEAR = '600px';
  const PIC_GIVE_UP_MS = 60000;
  const pics = { want: [], busy: 0, watched: new Set(), peak: 0, asked: 0 };
  const picObserver = typeof IntersectionObserver === 'function'
    ? new IntersectionObserver(onPicsSeen, { rootMargin: PIC_NEAR, scrollMargin: PIC_NEAR }) : null;
  // Gives `img` its address once it is near the view.
  function lazyPic(img, url) {
    img.dataset.pic = url;
    if (!picObserver) { img.src = url; return; }
    picObserver.observe(img);
    pics.watched.add(img);
    // Lists are rebuilt often: forget pictures whose element has gone without being seen.
    if (pics.watched.size > 4000) {
      for (const x of pics.watched) if (!x.isConnected) { picObserver.unobserve(x); pics.watched.delete(x); }
    }
  }
  function onPicsSeen(entries) {
    for (const e of entries) {
      const img = e.target;
      if (img.picStarted) continue;
      if (e.isIntersecting) {
        if (!img.picWanted) { img.picWanted = true; pics.want.push(img); }
      } else img.picWanted = false;  // scrolled away before its turn
    }
    pumpPics();
  }
  function pumpPics() {
    while (pics.busy < PIC_AT_ONCE && pics.want.length) {
      const img = pics.want.shift();
      if (!img.picWanted || img.picStarted || !img.isConnected) { img.picWanted = false; continue; }
      img.picStarted = true;
      picObserver.unobserve(img);
      pics.watched.delete(img);
      pics.busy++;
      pics.asked++;
      pics.peak = Math.max(pics.peak, pics.busy);
      let timer = 0;
      const end = () => {
        if (!timer) return;
        clearTimeout(timer);
        timer = 0;
        pics.busy--;
        pumpPics();
      };
      // A picture the server never finishes gives its place up (and its request) after a while.
      timer = setTimeout(() => { img.removeAttribute('src'); end(); }, PIC_GIVE_UP_MS);
      img.addEventListener('load', end, { once: true });
      img.addEventListener('error', end, { once: true });
      img.src = img.dataset.pic;
    }
  }

  // ================================================================== toast
  let toastTimer = 0;
  function toast(msg, err) {
    const t = $('toast');
    t.textContent = String(msg);
    t.classList.toggle('err', !!err);
    t.classList.add('on');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => t.classList.remove('on'), err ? 6000 : 3200);
  }
  const fail = (e) => toast(e && e.message ? e.message : String(e), true);
  // Runs an action from a control; failures end in a toast, never in an unhandled rejection.
  const act = (fn) => (...a) => Promise.resolve().then(() => fn(...a)).catch(fail);

  // ================================================================== menus
  function closeMenus(except) {
    $$('.menu.on').forEach((m) => { if (m !== except) m.classList.remove('on'); });
    $$('.rmenu').forEach((m) => { if (m !== except) m.remove(); });
  }
  document.addEventListener('click', (e) => {
    // The main button of a split button acts by itself; only its caret opens the menu.
    const trig = e.target.closest('.menu-wrap > button:not(#add-run)');
    if (trig) {
      const menu = trig.parentElement.querySelector('.menu');
      const open = !menu.classList.contains('on');
      closeMenus(menu);
      menu.classList.toggle('on', open);
      if (open && menu.id === 'tpl-menu') renderTemplates();
      e.stopPropagation();
      return;
    }
    // A row's menu button opens its own menu: that click must not close it again.
    if (!e.target.closest('.menu, .rmenu, [data-menu]')) closeMenus();
  });

  // ================================================================== dialogs
  const openModal = (id) => $(id).classList.add('on');
  const closeModal = (id) => $(id).classList.remove('on');
  let dlgDone = null;
  // Confirmation or question; resolves true/false, 'alt', or the typed text when `input` is set.
  function ask({ title, text, ok, cancel, alt, input, value, danger }) {
    if (dlgDone) dlgDone(false);
    $('dlg-title').textContent = title || '';
    $('dlg-text').textContent = text || '';
    $('dlg-ok').textContent = ok || T('Đồng ý');
    $('dlg-ok').classList.toggle('danger', !!danger);
    $('dlg-cancel').textContent = cancel || T('Huỷ');
    $('dlg-alt').textContent = alt || '';
    $('dlg-alt').classList.toggle('hide', !alt);
    const inp = $('dlg-input');
    inp.classList.toggle('hide', input === undefined);
    inp.value = value || '';
    inp.placeholder = input || '';
    openModal('dlg');
    setTimeout(() => (input !== undefined ? inp.focus() : $('dlg-ok').focus()), 30);
    return new Promise((resolve) => {
      dlgDone = (v) => { dlgDone = null; closeModal('dlg'); resolve(v); };
    });
  }
  $('dlg-ok').addEventListener('click', () => dlgDone && dlgDone($('dlg-input').classList.contains('hide') ? true : $('dlg-input').value));
  $('dlg-cancel').addEventListener('click', () => dlgDone && dlgDone(false));
  $('dlg-alt').addEventListener('click', () => dlgDone && dlgDone('alt'));
  $('dlg-input').addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); $('dlg-ok').click(); } });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && $('dlg').classList.contains('on') && e.target.tagName !== 'TEXTAREA' && e.target.id !== 'dlg-input'
      && !e.target.closest('#dlg-cancel, #dlg-alt')) {
      e.preventDefault();
      $('dlg-ok').click();
      return;
    }
    if (e.key !== 'Escape') return;
    if ($('dlg').classList.contains('on')) { dlgDone && dlgDone(false); return; }
    if ($('viewer').classList.contains('on')) { closeViewer(); return; }
    const open = $$('.modal.on');
    if (open.length) { closeModal(open[open.length - 1].id); return; }
    if ($('detail').classList.contains('float')) { closeFloat(); return; }
    closeMenus();
  });
  // Clicking the dimmed ground closes a dialog, except the confirmation (it needs an answer).
  $$('.modal').forEach((m) => m.addEventListener('mousedown', (e) => {
    if (e.target === m && m.id !== 'dlg') closeModal(m.id);
  }));
  for (const [b, m] of [['cont-cancel', 'contm'], ['charm-cancel', 'charm'], ['m-cancel', 'mergem'],
    ['u-later', 'updm'], ['px-close', 'proxies'], ['wr-close', 'wrm'], ['am-fclose', 'am-framem'], ['am-fcancel', 'am-facem']]) {
    $(b).addEventListener('click', () => closeModal(m));
  }

  // ================================================================== viewer
  const viewer = { items: [], i: 0 };
  function showViewer(items, i) {
    viewer.items = items; viewer.i = i || 0;
    drawViewer();
    $('viewer').classList.add('on');
  }
  function drawViewer() {
    const it = viewer.items[viewer.i];
    if (!it) return;
    const img = $('v-img'), vid = $('v-video');
    // A plain true or false: toggle() with undefined flips the class instead of setting it.
    const video = !!(isVideo(it.src) || it.video);
    img.classList.toggle('show', !video);
    vid.classList.toggle('show', video);
    if (video) { img.removeAttribute('src'); vid.src = it.src; vid.play().catch(() => {}); } else { vid.pause(); vid.removeAttribute('src'); img.src = it.src; }
    const cap = $('v-cap');
    cap.textContent = '';
    cap.appendChild(el('b', null, (viewer.i + 1) + '/' + viewer.items.length));
    cap.appendChild(document.createTextNode(' ' + (it.caption || '')));
    $('v-prev').classList.toggle('hide', viewer.items.length < 2);
    $('v-next').classList.toggle('hide', viewer.items.length < 2);
  }
  function closeViewer() { $('viewer').classList.remove('on'); $('v-video').pause(); }
  $('v-close').addEventListener('click', closeViewer);
  $('v-prev').addEventListener('click', () => { viewer.i = (viewer.i + viewer.items.length - 1) % viewer.items.length; drawViewer(); });
  $('v-next').addEventListener('click', () => { viewer.i = (viewer.i + 1) % viewer.items.length; drawViewer(); });
  document.addEventListener('keydown', (e) => {
    if (!$('viewer').classList.contains('on')) return;
    if (e.key === 'ArrowLeft') $('v-prev').click();
    if (e.key === 'ArrowRight') $('v-next').click();
  });

  // ================================================================== navigation
  const VIEW_OF = { image: 'v-studio', video: 'v-studio', remix: 'v-studio' };
  // In a narrow window the result detail floats over the queue, from just below the header
  // (which wraps to more lines as the window narrows) so the run controls stay in reach.
  const closeFloat = () => $('detail').classList.remove('float');
  const topBar = document.querySelector('header.top');
  const placeFloat = () => document.documentElement.style.setProperty('--float-top', Math.ceil(topBar.getBoundingClientRect().bottom) + 'px');
  if (window.ResizeObserver) new ResizeObserver(placeFloat).observe(topBar);
  window.addEventListener('resize', placeFloat);
  placeFloat();
  const state = {
    entry: 'image', kind: 'image', project: '', tasks: new Map(), order: [], cur: '', sel: new Set(),
    filter: 'all', search: '', sort: 'new', settings: null, live: false,
  };
  function navLabel(entry) {
    const b = document.querySelector('.nav[data-view="' + entry + '"] span');
    return b ? b.textContent : entry;
  }
  function go(entry) {
    // The floating result detail belongs to the view it was opened in.
    if (entry !== state.entry) closeFloat();
    state.entry = entry;
    const view = VIEW_OF[entry] || 'v-' + entry;
    $$('.nav').forEach((b) => b.classList.toggle('on', b.dataset.view === entry));
    $$('section.view').forEach((s) => s.classList.toggle('on', s.id === view));
    $('crumb-view').textContent = navLabel(entry);
    if (view === 'v-studio') setKind(entry);
    const loader = VIEW_LOAD[entry];
    if (loader) act(loader)();
  }
  $$('.nav').forEach((b) => b.addEventListener('click', () => go(b.dataset.view)));

  // ================================================================== projects and run state
  async function loadProjects(pick) {
    const data = await get('/api/projects');
    const sel = $('project');
    const list = (data && data.projects) || [];
    sel.textContent = '';
    for (const p of list) {
      const o = el('option', null, p.name);
      o.value = p.id;
      sel.appendChild(o);
    }
    const keep = pick || state.project || localStorage.getItem('zr.project') || '';
    const found = list.find((p) => p.id === keep) || list[0];
    if (found) sel.value = found.id;
    if ((found ? found.id : '') !== state.project) switchProject(found ? found.id : '');
  }
  function switchProject(pid) {
    state.project = pid;
    localStorage.setItem('zr.project', pid);
    state.tasks.clear(); state.order = []; state.sel.clear(); state.cur = '';
    rows.clear();
    $('tasks').textContent = '';
    renderDetail();
    refreshTasks();
  }
  $('project').addEventListener('change', () => switchProject($('project').value));
  $('p-new').addEventListener('click', act(async () => {
    const name = await ask({ title: T('Dự án mới'), input: T('Tên dự án'), ok: T('Tạo') });
    if (!name || !String(name).trim()) return;
    const r = await post('/api/projects', { name: String(name).trim() });
    await loadProjects(r && r.id);
    toast(T('Đã tạo dự án'));
  }));
  $('p-open').addEventListener('click', act(() => post('/api/open', { path: '' })));
  $('p-reseq').addEventListener('click', act(async () => {
    if (!state.project) return;
    const ok = await ask({ title: T('Đánh lại số thứ tự'), text: T('Đánh lại số thứ tự các tác vụ của dự án này từ 1?') });
    if (!ok) return;
    await post('/api/projects/' + enc(state.project) + '/reseq');
    toast(T('Đã đánh lại số thứ tự'));
    refreshTasks();
  }));
  $('p-menu').addEventListener('click', act(async (e) => {
    const b = e.target.closest('button[data-a]');
    if (!b) return;
    closeMenus();
    const a = b.dataset.a;
    if (a === 'rename') {
      const cur = $('project').selectedOptions[0];
      const name = await ask({ title: T('Đổi tên dự án'), input: T('Tên dự án'), value: cur ? cur.textContent : '', ok: T('Lưu') });
      if (!name || !String(name).trim()) return;
      await api('PATCH', '/api/projects/' + enc(state.project), { name: String(name).trim() });
      await loadProjects(state.project);
    } else if (a === 'pause') {
      await post('/api/pause');
      toast(T('Đã tạm dừng giao việc'));
      pollStatus();
    } else if (a === 'stop') {
      const ok = await ask({ title: T('Dừng tất cả'), text: T('Dừng mọi tác vụ đang chạy và đang chờ?'), danger: true });
      if (!ok) return;
      const r = await post('/api/stop');
      toast(T('Đã dừng {n} tác vụ', { n: (r && r.n) || 0 }));
      pollStatus(); refreshTasks();
    } else if (a === 'delete') {
      const cur = $('project').selectedOptions[0];
      const ok = await ask({ title: T('Xoá dự án'), text: T('Xoá dự án "{name}" cùng mọi tác vụ của nó?', { name: cur ? cur.textContent : '' }), ok: T('Xoá'), danger: true });
      if (!ok) return;
      await api('DELETE', '/api/projects/' + enc(state.project));
      state.project = '';
      await loadProjects();
    }
  }));
  $('run-all').addEventListener('click', act(async () => {
    if (!state.project) return;
    const r = await post('/api/run', { project_id: state.project, what: 'all', kind: state.kind });
    toast(r && r.n ? T('Đã xếp {n} tác vụ vào hàng chạy', { n: r.n }) : T('Không có tác vụ nào cần chạy'));
    pollStatus(); refreshTasks();
  }));
  $('halt-btn').addEventListener('click', act(async () => {
    const r = await post('/api/halt');
    toast(T('Đã dừng gửi prompt: {p} tác vụ chưa gửi được trả về, {r} tác vụ đang chạy chạy nốt', { p: (r && r.pending) || 0, r: (r && r.running) || 0 }));
    pollStatus(); refreshTasks();
  }));

  function setLive(live, active) {
    state.live = live;
    const rs = $('run-state');
    rs.classList.toggle('live', live);
    rs.querySelector('em').textContent = live ? (active ? T('Đang chạy · {n}', { n: active }) : T('Đang chạy')) : T('Đang nghỉ');
    $('halt-btn').disabled = !live;
  }
  async function pollStatus() {
    try {
      const s = await get('/api/status');
      const active = Number(s.active) || 0;
      state.countsKey = JSON.stringify(s.counts || {});
      setLive(!!s.dispatching || active > 0, active);
      if (s.version) {
        $('ver').textContent = 'v' + s.version;
        $('about-ver').textContent = 'v' + s.version;
        $('set-ver').textContent = s.version;
      }
    } catch (e) { /* the next poll tries again */ }
  }

  // ================================================================== log footer
  let logSince = 0;
  const LOG_KEEP = 500;
  async function pollLogs() {
    let data;
    try { data = await get('/api/logs?since=' + logSince); } catch (e) { return; }
    const list = (data && data.logs) || [];
    if (!list.length) return;
    const body = $('console-body');
    const stick = body.scrollTop + body.clientHeight >= body.scrollHeight - 4;
    const frag = document.createDocumentFragment();
    for (const l of list) {
      logSince = Math.max(logSince, Number(l.id) || 0);
      const line = el('div');
      line.appendChild(el('span', 't', fmtTime(l.t)));
      line.appendChild(document.createTextNode(String(l.text)));
      frag.appendChild(line);
    }
    body.appendChild(frag);
    while (body.childElementCount > LOG_KEEP) body.firstElementChild.remove();
    if (stick) body.scrollTop = body.scrollHeight;
    $('console-last').textContent = String(list[list.length - 1].text);
  }
  $('console-toggle').addEventListener('click', () => {
    $('console').classList.toggle('open');
    const b = $('console-body');
    b.scrollTop = b.scrollHeight;
  });
  $('console-copy').addEventListener('click', act(async () => {
    const text = $$('#console-body > div').map((d) => d.textContent).join('\n');
    await copyText(text);
    toast(T('Đã sao chép nhật ký'));
  }));
  $('console-clear').addEventListener('click', act(async () => {
    await api('DELETE', '/api/logs');
    $('console-body').textContent = '';
    $('console-last').textContent = '';
  }));
  async function copyText(text) {
    try { await navigator.clipboard.writeText(text); return; } catch (e) { /* fall back below */ }
    const ta = el('textarea');
    ta.value = text;
    document.body.appendChild(ta);
    ta.select();
    document.execCommand('copy');
    ta.remove();
  }

  // ================================================================== studio: composer
  const KIND_TEXT = {
    image: { title: 'Tạo ảnh', queue: 'Hàng đợi ảnh' },
    video: { title: 'Tạo video', queue: 'Hàng đợi video' },
    remix: { title: 'Remix video', queue: 'Hàng đợi remix' },
  };
  const zones = { refs: [], model: [], rotate: [], videos: [], cont: [], char: [] };
  const comp = { mode: 'free', ratio: '9:16', refmode: 'pair', useChars: true };
  // Each studio view (image, video, remix) keeps its own reference pictures: a picture dropped in
  // one view never goes with another view's batches.
  const STUDIO_ZONES = ['refs', 'model', 'rotate'];
  const zonesByKind = {};
  function swapStudioZones(kind) {
    if (!zonesByKind[state.kind]) zonesByKind[state.kind] = {};
    for (const z of STUDIO_ZONES) zonesByKind[state.kind][z] = zones[z];
    const mine = zonesByKind[kind] || (zonesByKind[kind] = {});
    for (const z of STUDIO_ZONES) {
      zones[z] = mine[z] || (mine[z] = []);
      renderZone(z);
    }
  }
  // Under the create button: how many pictures go with the next batch of this view.
  function batchPictures() {
    if (state.kind !== 'remix' && comp.mode === 'model') return zones.model.length + zones.rotate.length;
    return zones.refs.length;
  }
  function renderBatchNote() {
    let note = $('batch-refs');
    if (!note) {
      const wrap = $('add-run').closest('.menu-wrap') || $('add-run').parentElement;
      note = el('div', 'batch-refs small muted');
      note.id = 'batch-refs';
      wrap.parentElement.insertBefore(note, wrap);
    }
    const n = batchPictures();
    note.textContent = n === 1 ? T('Đợt này gửi kèm 1 ảnh') : T('Đợt này gửi kèm {n} ảnh', { n });
    note.classList.toggle('hide', !n);
  }
  function setKind(kind) {
    if (kind !== state.kind) swapStudioZones(kind);
    state.kind = kind;
    $('compose-title').textContent = T(KIND_TEXT[kind].title);
    $('queue-title').textContent = T(KIND_TEXT[kind].queue);
    const remix = kind === 'remix';
    $('remix-box').classList.toggle('hide', !remix);
    $('mode-fld').classList.toggle('hide', remix);
    $('free-box').classList.toggle('hide', !remix && comp.mode === 'model');
    $('model-box').classList.toggle('hide', remix || comp.mode !== 'model');
    $('refs-lbl').firstChild.textContent = remix ? T('Ảnh tham chiếu thêm') + ' ' : T('Ảnh tham chiếu') + ' ';
    // A remix sends every extra picture with every video: there are no groups to size.
    $('refgrp-row').classList.toggle('hide', remix || comp.refmode === 'shared');
    $$('.merge-only').forEach((b) => b.classList.toggle('hide', kind === 'image'));
    state.cur = '';
    renderQueue(true);
    renderDetail();
    updatePlan();
  }
  function segPick(id, attr, cb) {
    $(id).addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b || !b.dataset[attr]) return;
      $$('#' + id + ' > button').forEach((x) => x.classList.toggle('on', x === b));
      cb(b.dataset[attr]);
    });
  }
  segPick('mode', 'm', (m) => { comp.mode = m; setKind(state.kind); });
  segPick('refmode', 'm', (m) => { comp.refmode = m; $('refgrp-row').classList.toggle('hide', m === 'shared' || state.kind === 'remix'); updatePlan(); });
  segPick('ratio', 'r', (r) => { comp.ratio = r; });
  $('use-chars').addEventListener('click', () => {
    comp.useChars = !comp.useChars;
    $('use-chars').classList.toggle('on', comp.useChars);
    detectChars();
  });
  $$('#refgrp-row [data-d]').forEach((b) => b.addEventListener('click', () => {
    setGroup(groupValue() + Number(b.dataset.d));
  }));
  function groupValue() {
    const n = parseInt($('ref-group').value, 10);
    return Number.isFinite(n) ? Math.min(20, Math.max(1, n)) : 1;
  }
  function setGroup(n) { $('ref-group').value = String(Math.min(20, Math.max(1, n))); updatePlan(); }
  $('ref-group').addEventListener('change', () => setGroup(groupValue()));
  $('ref-group').addEventListener('input', updatePlan);

  // Prompts: one per line, or, with a delimiter, blocks of several lines between delimiter lines.
  function splitPrompts(text, delim) {
    const d = String(delim || '').trim();
    if (d) {
      const out = [];
      let cur = [];
      for (const line of String(text).split('\n')) {
        if (line.trim() === d) { out.push(cur.join('\n')); cur = []; } else cur.push(line);
      }
      out.push(cur.join('\n'));
      return out.map((p) => p.trim()).filter(Boolean);
    }
    return String(text).split('\n').map((p) => p.trim()).filter(Boolean);
  }
  const prompts = () => splitPrompts($('prompts').value, $('delim').value);
  function updateCounts() {
    const list = prompts();
    $('prompt-n').textContent = String(list.length);
    $('char-n').textContent = String([...$('prompts').value].length);
    updatePlan();
  }
  $('prompts').addEventListener('input', () => { updateCounts(); detectSoon(); });
  $('delim').addEventListener('input', () => { updateCounts(); detectSoon(); });
  $('prompts').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); addTasks(true); }
  });

  function updatePlan() {
    renderBatchNote();
    const n = prompts().length;
    if (state.kind === 'remix') {
      const v = zones.videos.length;
      const extra = zones.refs.length ? ' · ' + T('{r} ảnh gửi kèm mọi tác vụ', { r: zones.refs.length }) : '';
      $('remix-plan').textContent = (!v ? T('Thêm ít nhất 1 video để remix') : !n
        ? T('{v} video · cần ít nhất 1 prompt', { v })
        : T('{t} tác vụ: {v} video × {n} prompt (lặp vòng)', { t: Math.max(n, v), v, n })) + extra;
      $('ref-warn').classList.add('hide');
      return;
    }
    if (comp.mode === 'model') {
      const m = zones.model.length, r = zones.rotate.length;
      $('model-plan').textContent = !m ? T('Thêm ít nhất 1 ảnh người mẫu') : !n
        ? T('Cần ít nhất 1 prompt')
        : T('{t} tác vụ · mỗi tác vụ {m} ảnh người mẫu{rot}', { t: Math.max(n, r || 1), m, rot: r ? T(' + 1 ảnh "{l}" luân phiên', { l: $('rot-label').value.trim() || 'bộ đồ' }) : '' });
      return;
    }
    const refs = zones.refs.length;
    const warn = $('ref-warn');
    if (comp.refmode === 'shared') {
      $('ref-plan').textContent = refs ? T('{r} ảnh gửi kèm mọi prompt', { r: refs }) : '';
      warn.classList.add('hide');
      return;
    }
    const g = groupValue();
    const groups = Math.ceil(refs / g);
    $('ref-plan').textContent = refs ? T('{k} nhóm ảnh → {t} tác vụ', { k: groups, t: Math.max(n, groups) }) : '';
    let w = '';
    if (refs && refs % g) w = T('Nhóm cuối chỉ có {c} ảnh', { c: refs % g });
    if (refs && n && groups > n) w = (w ? w + ' · ' : '') + T('Nhiều nhóm ảnh hơn prompt: prompt được lặp lại');
    if (refs && n > groups) w = (w ? w + ' · ' : '') + T('{x} prompt cuối không có ảnh tham chiếu', { x: n - groups });
    warn.textContent = w;
    warn.classList.toggle('hide', !w);
  }
  $('rot-label').addEventListener('input', updatePlan);

  // Character bar: names of saved characters found in the prompts.
  let detectTimer = 0;
  // A program without the character routes answers 404: stop asking for this page load.
  let charRoutes = true;
  const charCache = new Map();
  async function refreshCharCache() {
    const r = await get('/api/characters');
    charCache.clear();
    for (const c of (r && r.characters) || []) charCache.set(c.name, c);
    return (r && r.characters) || [];
  }
  function detectSoon() { clearTimeout(detectTimer); detectTimer = setTimeout(detectChars, 450); }
  async function detectChars() {
    const bar = $('charbar');
    const list = prompts();
    if (!comp.useChars || !list.length || !charRoutes) { bar.textContent = ''; bar.classList.add('hide'); return; }
    let found = [];
    try {
      const r = await post('/api/characters/detect', { prompts: list.slice(0, 2000) });
      // The reply names the characters per prompt; their pictures come from the saved list.
      const names = (r && Array.isArray(r.names)) ? r.names : [];
      if (names.some((n) => !charCache.has(n))) await refreshCharCache();
      const per = (r && Array.isArray(r.per_prompt)) ? r.per_prompt : [];
      found = names.map((n) => ({ name: n, images: (charCache.get(n) || {}).images || [], count: per.filter((p) => Array.isArray(p) && p.includes(n)).length }));
    } catch (e) {
      if (e.status === 404) charRoutes = false;
      found = [];
    }
    bar.textContent = '';
    for (const c of found) {
      const chip = el('span', 'cchip');
      const img = (c.images || c.refs || [])[0];
      if (img) { const i = el('img'); i.src = localImg(typeof img === 'string' ? img : img.path, 64); i.alt = ''; chip.appendChild(i); }
      chip.appendChild(el('span', null, c.name + (c.count ? ' · ' + c.count : '')));
      bar.appendChild(chip);
    }
    bar.classList.toggle('hide', !found.length);
  }

  // ---- drop zones: tiles of chosen files, filled by drag-and-drop, upload or the native picker
  const ZONE_VIDEO = { videos: true };
  function renderZone(name) {
    const z = document.querySelector('.zone[data-zone="' + name + '"]');
    if (!z) return;
    z.textContent = '';
    const items = zones[name];
    if (!items.length) {
      const d = el('div', 'drop');
      d.appendChild(icon(ZONE_VIDEO[name] ? 'i-video' : 'i-image'));
      d.appendChild(el('span', null, ZONE_VIDEO[name] ? T('Kéo thả video vào đây hoặc bấm để chọn') : T('Kéo thả ảnh vào đây hoặc bấm để chọn')));
      const row = el('span', 'row-in');
      const f = btn('link', T('Chọn file'));
      f.dataset.pick = 'files';
      const fo = btn('link', T('Chọn thư mục'));
      fo.dataset.pick = 'folder';
      row.append(f, fo);
      d.appendChild(row);
      z.appendChild(d);
    } else {
      items.forEach((p, i) => {
        const th = el('div', 'th' + (isVideo(p) ? ' vid' : ''));
        const img = el('img');
        img.loading = 'lazy';
        img.alt = '';
        img.src = localImg(p, 160);
        img.title = baseName(p);
        th.appendChild(img);
        th.appendChild(el('span', 'n', i + 1));
        const x = el('button', 'x');
        x.appendChild(icon('i-x'));
        x.title = T('Bỏ');
        x.addEventListener('click', (e) => { e.stopPropagation(); zones[name].splice(i, 1); renderZone(name); });
        th.appendChild(x);
        th.addEventListener('click', () => showViewer(items.map((q) => ({ src: isVideo(q) ? '/api/local-video?path=' + enc(q) : localImg(q), caption: baseName(q), video: isVideo(q) })), i));
        z.appendChild(th);
      });
      const add = el('button', 'add-tile');
      add.appendChild(icon('i-plus'));
      add.dataset.pick = 'files';
      add.title = T('Thêm');
      z.appendChild(add);
    }
    if (name === 'char') $('charm-n').textContent = items.length ? T('({n} ảnh)', { n: items.length }) : '';
    updatePlan();
  }
  function addToZone(name, paths) {
    const list = zones[name];
    for (const p of paths) if (p && !list.includes(p)) list.push(p);
    renderZone(name);
  }
  async function pickInto(name, how) {
    const video = ZONE_VIDEO[name] ? 'true' : 'false';
    let r;
    try {
      r = await post('/api/refs/' + (how === 'folder' ? 'pick-folder' : 'pick-files') + '?video=' + video);
    } catch (e) {
      // No native dialog (the page in a plain browser): the browser's own file chooser.
      if (e.status !== 400) throw e;
      const files = await browserFiles(ZONE_VIDEO[name] ? 'video/*' : 'image/*', how === 'folder');
      if (files.length) await uploadFiles(name, files);
      return;
    }
    addToZone(name, (r && r.paths) || []);
  }
  // The browser's file chooser: files, or every file of a chosen folder.
  function browserFiles(accept, folder) {
    return new Promise((resolve) => {
      const inp = el('input', 'hide');
      inp.type = 'file';
      inp.multiple = true;
      if (folder) inp.webkitdirectory = true; else inp.accept = accept;
      inp.dataset.zonePick = folder ? 'folder' : 'files';
      inp.addEventListener('change', () => { resolve(Array.from(inp.files || [])); inp.remove(); }, { once: true });
      inp.addEventListener('cancel', () => { resolve([]); inp.remove(); }, { once: true });
      document.body.appendChild(inp);
      inp.click();
    });
  }
  function readAsDataUrl(file) {
    return new Promise((resolve, reject) => {
      const fr = new FileReader();
      fr.onload = () => resolve(fr.result);
      fr.onerror = () => reject(fr.error || new Error('read'));
      fr.readAsDataURL(file);
    });
  }
  // A file's content key: the same picture dropped again is found by its bytes, whatever its name.
  function contentKey(data) {
    let h = 0x811c9dc5;
    for (let i = 0; i < data.length; i++) { h ^= data.charCodeAt(i); h = Math.imul(h, 0x01000193); }
    return data.length + ':' + (h >>> 0).toString(16);
  }
  const uploadedKey = new Map(); // path uploaded by this page -> content key
  // Uploads dropped files one by one: a refused file is named and the others are kept.
  async function uploadFiles(name, files) {
    const want = ZONE_VIDEO[name];
    const paths = [];
    const refused = [];
    const again = [];
    let skipped = 0;
    for (const f of files) {
      const ok = want ? isVideo(f.name) : /^image\//.test(f.type) || /\.(png|jpe?g|webp|gif|bmp)$/i.test(f.name) || (name === 'refs' && isVideo(f.name));
      if (!ok) { skipped++; continue; }
      let data;
      try { data = await readAsDataUrl(f); } catch (e) { refused.push([f.name, e.message || String(e)]); continue; }
      // Pictures go once; a remix may take the same clip twice, each with its own prompts.
      const key = want ? '' : contentKey(data);
      const have = key && zones[name].concat(paths).find((p) => uploadedKey.get(p) === key);
      if (have) { again.push(f.name); continue; }
      try {
        const r = await post('/api/refs/upload', { name: f.name, data });
        if (r && r.path) { if (key) uploadedKey.set(r.path, key); paths.push(r.path); }
      } catch (e) {
        refused.push([f.name, e.message || String(e)]);
      }
    }
    addToZone(name, paths);
    const notes = [];
    if (refused.length) notes.push(refused.map(([f, e]) => T('Không tải lên được {f}: {e}', { f, e })).join('\n'));
    if (skipped) notes.push(T('Bỏ qua {n} file không đúng loại', { n: skipped }));
    if (again.length) notes.push(T('Đã có sẵn trong ô, không thêm lại: {f}', { f: again.join(', ') }));
    if (notes.length) toast(notes.join('\n'), !!(refused.length || skipped));
  }
  function wireZone(z) {
    const name = z.dataset.zone;
    z.addEventListener('click', act(async (e) => {
      const b = e.target.closest('[data-pick]');
      if (b) { e.stopPropagation(); await pickInto(name, b.dataset.pick); return; }
      if (e.target.closest('.drop')) await pickInto(name, 'files');
    }));
    z.addEventListener('dragover', (e) => { e.preventDefault(); z.classList.add('over'); });
    z.addEventListener('dragleave', () => z.classList.remove('over'));
    z.addEventListener('drop', act(async (e) => {
      e.preventDefault();
      z.classList.remove('over');
      const files = Array.from((e.dataTransfer && e.dataTransfer.files) || []);
      if (files.length) await uploadFiles(name, files);
    }));
    renderZone(name);
  }
  $$('.zone[data-zone]').forEach(wireZone);

  // ---- templates, kept in this browser's storage (no server route holds them)
  const TPL_KEY = 'zr.templates';
  const loadTpls = () => { try { return JSON.parse(localStorage.getItem(TPL_KEY) || '[]'); } catch (e) { return []; } };
  const saveTpls = (l) => localStorage.setItem(TPL_KEY, JSON.stringify(l));
  function renderTemplates() {
    const m = $('tpl-menu');
    m.textContent = '';
    const list = loadTpls();
    if (!list.length) { m.appendChild(el('div', 'empty-m', T('Chưa có mẫu nào. Soạn prompt rồi chọn "Lưu prompt thành mẫu".'))); return; }
    list.forEach((t, i) => {
      const b = el('button', 'tpl');
      b.appendChild(el('b', null, t.name));
      b.appendChild(el('span', null, t.text));
      b.addEventListener('click', () => { $('prompts').value = t.text; updateCounts(); detectSoon(); closeMenus(); });
      b.addEventListener('contextmenu', act(async (e) => {
        e.preventDefault();
        if (await ask({ title: T('Xoá mẫu'), text: T('Xoá mẫu "{name}"?', { name: t.name }), ok: T('Xoá'), danger: true })) {
          const l = loadTpls(); l.splice(i, 1); saveTpls(l); renderTemplates();
        }
      }));
      m.appendChild(b);
    });
  }
  async function saveTemplate(text) {
    if (!String(text).trim()) { toast(T('Chưa có prompt để lưu'), true); return; }
    const name = await ask({ title: T('Lưu prompt thành mẫu'), input: T('Tên mẫu'), ok: T('Lưu') });
    if (!name || !String(name).trim()) return;
    const l = loadTpls();
    l.unshift({ name: String(name).trim(), text: String(text) });
    saveTpls(l.slice(0, 200));
    toast(T('Đã lưu mẫu'));
  }

  // ---- pasted threads (kept in this browser's storage)
  const CONV_KEY = 'zr.convs';
  const convs = { list: (() => { try { return JSON.parse(localStorage.getItem(CONV_KEY) || '[]'); } catch (e) { return []; } })(), on: -1 };
  function saveConvs() { localStorage.setItem(CONV_KEY, JSON.stringify(convs.list)); }
  function renderConvs() {
    const box = $('convs');
    box.textContent = '';
    convs.list.forEach((c, i) => {
      const row = el('div', 'conv' + (i === convs.on ? ' on' : ''));
      row.appendChild(el('span', 'no', i + 1));
      const nm = el('div', 'nm');
      nm.appendChild(el('b', null, c.title || c.id));
      nm.appendChild(el('small', null, [c.account_name || c.account || '', c.prompts ? T('{n} prompt', { n: c.prompts.length }) : ''].filter(Boolean).join(' · ')));
      row.appendChild(nm);
      const x = el('button', 'x');
      x.appendChild(icon('i-x'));
      x.addEventListener('click', (e) => { e.stopPropagation(); convs.list.splice(i, 1); if (convs.on >= convs.list.length) convs.on = -1; saveConvs(); renderConvs(); });
      row.appendChild(x);
      row.addEventListener('click', () => {
        if (convs.on >= 0 && convs.list[convs.on]) convs.list[convs.on].draft = $('prompts').value;
        convs.on = convs.on === i ? -1 : i;
        $('prompts').value = convs.on >= 0 ? convs.list[i].draft || '' : '';
        $('prompt-lbl').textContent = convs.on >= 0 ? T('Prompt cho hội thoại {n}', { n: i + 1 }) : T('Prompt');
        saveConvs(); updateCounts(); renderConvs();
      });
      box.appendChild(row);
    });
    $('convs-box').classList.toggle('hide', !convs.list.length);
  }
  $('convs-clear').addEventListener('click', () => { convs.list = []; convs.on = -1; saveConvs(); renderConvs(); $('prompt-lbl').textContent = T('Prompt'); });
  $('link-btn').addEventListener('click', act(() => openContinue(null)));

  // ---- create
  function createBody(run) {
    const body = {
      project_id: state.project, kind: state.kind, prompts: prompts(), ratio: comp.ratio,
      mode: state.kind === 'remix' ? 'free' : comp.mode, refs: zones.refs.slice(), ref_mode: comp.refmode,
      ref_group: groupValue(), model_refs: zones.model.slice(), rotate_refs: zones.rotate.slice(),
      rotate_label: $('rot-label').value.trim() || 'bộ đồ', videos: zones.videos.slice(),
      use_characters: comp.useChars, run,
    };
    const c = convs.on >= 0 ? convs.list[convs.on] : null;
    if (c) { body.cont_session = c.id; body.cont_account = c.account; }
    return body;
  }
  let creating = false;
  async function addTasks(run) {
    if (creating) return;
    if (!state.project) { toast(T('Chưa có dự án'), true); return; }
    if (!prompts().length) { toast(T('Chưa có prompt nào'), true); $('prompts').focus(); return; }
    creating = true;
    $('add-run').disabled = true;
    try {
      const r = await post('/api/tasks', createBody(run));
      const n = (r && r.n) || 0;
      toast(run ? T('Đã thêm {n} tác vụ và bắt đầu chạy', { n }) : T('Đã thêm {n} tác vụ vào hàng đợi', { n }));
      $('prompts').value = '';
      if (convs.on >= 0) { convs.list[convs.on].draft = ''; saveConvs(); }
      updateCounts(); detectChars();
      state.filter = 'all';
      await refreshTasks();
      pollStatus();
    } catch (e) { fail(e); } finally {
      creating = false;
      $('add-run').disabled = false;
    }
  }
  $('add-run').addEventListener('click', () => addTasks(true));
  $('add-menu').addEventListener('click', act(async (e) => {
    const b = e.target.closest('button[data-a]');
    if (!b) return;
    closeMenus();
    if (b.dataset.a === 'only') await addTasks(false);
    else await saveTemplate($('prompts').value);
  }));

  // ================================================================== studio: queue
  const STATUS_TEXT = { idle: 'Chưa chạy', queued: 'Đang chờ', running: 'Đang chạy', done: 'Xong', error: 'Lỗi', stopped: 'Đã dừng' };
  const STATUS_ORDER = { running: 0, queued: 1, error: 2, stopped: 3, idle: 4, done: 5 };
  const CHIPS = [
    ['all', 'Tất cả', () => true],
    ['running', 'Đang chạy', (t) => t.status === 'running'],
    ['done', 'Xong', (t) => t.status === 'done'],
    ['error', 'Lỗi', (t) => t.status === 'error'],
    ['idle', 'Chưa chạy', (t) => t.status === 'idle' || t.status === 'stopped'],
  ];
  const rows = new Map(); // task id -> { el, sig }
  const taskKind = (t) => t.kind;
  const inView = (t) => taskKind(t) === state.kind;
  // One task-list request at a time: a caller during a poll shares that poll.
  let tasksInFlight = null;
  function refreshTasks() {
    if (!tasksInFlight) tasksInFlight = fetchTasks().finally(() => { tasksInFlight = null; });
    return tasksInFlight;
  }
  async function fetchTasks() {
    if (!state.project) return;
    const pid = state.project;
    try {
      const data = await get('/api/tasks?project_id=' + enc(pid));
      if (pid !== state.project) return;
      const seen = new Set();
      let changed = false;
      for (const t of (data && data.tasks) || []) {
        seen.add(t.id);
        const old = state.tasks.get(t.id);
        if (!old || old.updated_at !== t.updated_at || old.status !== t.status || old.progress !== t.progress || old.seq !== t.seq) changed = true;
        state.tasks.set(t.id, t);
      }
      for (const id of Array.from(state.tasks.keys())) {
        if (!seen.has(id)) { state.tasks.delete(id); state.sel.delete(id); changed = true; }
      }
      if (changed || !rows.size) renderQueue(false);
    } catch (e) { /* the next poll tries again */ }
  }
  function visibleTasks() {
    const chip = CHIPS.find((c) => c[0] === state.filter) || CHIPS[0];
    const q = state.search.trim().toLowerCase();
    const qNum = /^#?\d+$/.test(q) ? Number(q.replace('#', '')) : null;
    const list = [];
    for (const t of state.tasks.values()) {
      if (!inView(t) || !chip[2](t)) continue;
      if (q && !(qNum !== null ? t.seq === qNum : String(t.prompt).toLowerCase().includes(q))) continue;
      list.push(t);
    }
    if (state.sort === 'old') list.sort((a, b) => a.seq - b.seq);
    else if (state.sort === 'status') list.sort((a, b) => (STATUS_ORDER[a.status] - STATUS_ORDER[b.status]) || b.seq - a.seq);
    else list.sort((a, b) => b.seq - a.seq);
    return list;
  }
  const rowSig = (t) => [t.status, t.progress, t.updated_at, t.seq, t.prompt, (t.outputs || []).length, t.message, state.sel.has(t.id), state.cur === t.id].join('\u0001');
  function renderChips() {
    const box = $('chips');
    const counts = {};
    let errors = 0;
    for (const t of state.tasks.values()) {
      if (!inView(t)) continue;
      for (const c of CHIPS) if (c[2](t)) counts[c[0]] = (counts[c[0]] || 0) + 1;
      if (t.status === 'error' || t.status === 'stopped') errors++;
    }
    if (box.childElementCount !== CHIPS.length + 1) {
      box.textContent = '';
      for (const c of CHIPS) {
        const b = el('button', null, T(c[1]) + ' ');
        b.dataset.f = c[0];
        b.appendChild(el('b', null, '0'));
        b.addEventListener('click', () => { state.filter = c[0]; renderQueue(true); });
        box.appendChild(b);
      }
      const redo = el('button', 'redo');
      redo.appendChild(icon('i-retry'));
      redo.appendChild(el('span', null, T('Tạo lại lỗi') + ' '));
      redo.appendChild(el('b', null, '0'));
      redo.title = T('Tạo lại tất cả lỗi / đã dừng');
      redo.addEventListener('click', act(redoFailed));
      box.appendChild(redo);
    }
    for (const b of box.children) {
      if (b.classList.contains('redo')) {
        b.querySelector('b').textContent = String(errors);
        b.classList.toggle('hide', !errors);
      } else {
        b.classList.toggle('on', b.dataset.f === state.filter);
        b.querySelector('b').textContent = String(counts[b.dataset.f] || 0);
      }
    }
  }
  function buildRow(t) {
    const r = el('div', 'trow');
    r.dataset.id = t.id;
    const cb = el('input');
    cb.type = 'checkbox';
    r.appendChild(cb);
    r.appendChild(el('span', 'seq'));
    r.appendChild(el('div', 'thumb'));
    const tp = el('div', 'tp');
    tp.appendChild(el('div', 'p'));
    tp.appendChild(el('div', 'meta'));
    r.appendChild(tp);
    r.appendChild(el('div', 'st'));
    // No sprite icons in rows: thousands of <use> instances make a long queue slow to build.
    const mb = el('button', 'ib sm rbtn', '⋯');
    mb.dataset.menu = '1';
    r.appendChild(mb);
    return r;
  }
  // "1 ảnh" has its own (singular) English form; other counts use "{n} ảnh".
  const countText = (n, noun) => (Number(n) === 1 ? T('1 ' + noun) : T('{n} ' + noun, { n }));
  // A character sends all of its pictures: count the characters by name, not their pictures.
  function charCount(refs) {
    const names = new Set();
    let nameless = 0;
    for (const x of refs) if (x.role === 'character') { if (x.label) names.add(String(x.label)); else nameless++; }
    return names.size + (names.size ? 0 : Math.min(1, nameless));
  }
  function fillRow(r, t) {
    r.classList.toggle('cur', state.cur === t.id);
    r.children[0].checked = state.sel.has(t.id);
    r.children[1].textContent = String(t.seq);
    const th = r.children[2];
    const out = (t.outputs || [])[0];
    const thKey = out || (t.kind === 'image' ? 'i' : 'v');
    if (th.dataset.k !== thKey) {
      th.dataset.k = thKey;
      th.textContent = '';
      if (out) {
        const img = el('img');
        img.loading = 'lazy';
        img.alt = '';
        lazyPic(img, thumbUrl(out, 128));
        th.appendChild(img);
      } else th.appendChild(el('i', 'ph-i ' + (t.kind === 'image' ? 'img' : 'vid')));
    }
    const tp = r.children[3];
    tp.firstChild.textContent = String(t.prompt);
    tp.firstChild.title = String(t.prompt);
    const meta = tp.lastChild;
    meta.textContent = '';
    meta.appendChild(el('span', 'tag', t.ratio));
    if (t.kind !== 'image') meta.appendChild(el('span', 'tag v', t.kind === 'remix' ? 'remix' : 'video'));
    const refs = t.refs || [];
    const chars = charCount(refs);
    if (chars) meta.appendChild(el('span', 'tag c', countText(chars, 'nhân vật')));
    const plain = refs.filter((x) => x.role !== 'character' && x.role !== 'video').length;
    if (plain) meta.appendChild(el('span', 'tag', countText(plain, 'ảnh')));
    if (t.cont_session) meta.appendChild(el('span', 'tag cont', T('tiếp hội thoại')));
    const st = r.children[4];
    st.textContent = '';
    if (t.status === 'running' && t.progress > 0) {
      const p = el('div', 'prog');
      const line = el('span', 'dot s-running', T('Đang chạy') + ' ' + t.progress + '%');
      const bar = el('div', 'bar');
      const i = el('i');
      i.style.width = Math.min(100, t.progress) + '%';
      bar.appendChild(i);
      p.append(line, bar);
      st.appendChild(p);
    } else {
      st.appendChild(el('span', 'dot s-' + t.status, T(STATUS_TEXT[t.status] || t.status)));
      st.appendChild(el('span', 'when', fmtTime(t.updated_at)));
    }
    if (t.status === 'error' && t.message) st.title = srvText(t.message); else st.removeAttribute('title');
  }
  // Rows are kept by id: a poll rewrites only the rows whose task changed and moves nodes only
  // when the order itself changed, so a long queue costs little per poll.
  // A long list shown from nothing goes in by parts, so the first rows appear at once; any
  // render that comes in between ends the parts and reconciles the whole list itself.
  const FIRST_ROWS = 300;
  const MORE_ROWS = 800;
  let renderGen = 0;
  function addRowsByParts(list, gen) {
    const box = $('tasks');
    let i = 0;
    const step = (n) => {
      if (gen !== renderGen) return;
      const frag = document.createDocumentFragment();
      for (const end = Math.min(list.length, i + n); i < end; i++) {
        const t = list[i];
        if (rows.has(t.id)) continue;
        const r = { el: buildRow(t), sig: rowSig(t) };
        fillRow(r.el, t);
        rows.set(t.id, r);
        frag.appendChild(r.el);
      }
      box.appendChild(frag);
      if (i < list.length) setTimeout(() => step(MORE_ROWS), 0);
    };
    step(FIRST_ROWS);
  }
  function renderQueue(force) {
    const gen = ++renderGen;
    renderChips();
    const box = $('tasks');
    const list = visibleTasks();
    if (!list.length) {
      for (const [id, r] of rows) { r.el.remove(); rows.delete(id); }
      if (!box.querySelector('.empty')) {
        box.textContent = '';
        const e = el('div', 'empty');
        e.appendChild(el('b', null, state.tasks.size && state.search ? T('Không tìm thấy tác vụ') : T('Chưa có tác vụ')));
        e.appendChild(el('span', null, T('Viết prompt bên trái rồi bấm "Tạo & chạy".')));
        box.appendChild(e);
      }
      renderSelbar();
      if (state.cur && !state.tasks.has(state.cur)) { state.cur = ''; renderDetail(); }
      return;
    }
    const emptyEl = box.querySelector('.empty');
    if (emptyEl) emptyEl.remove();
    if (!rows.size && !box.childElementCount && list.length > FIRST_ROWS * 2) {
      addRowsByParts(list, gen);
      renderSelbar();
      return;
    }
    const want = new Set(list.map((t) => t.id));
    for (const [id, r] of rows) if (!want.has(id)) { r.el.remove(); rows.delete(id); }
    let orderSame = box.childElementCount === list.length;
    for (let i = 0; orderSame && i < list.length; i++) if (box.children[i].dataset.id !== list[i].id) orderSame = false;
    for (const t of list) {
      let r = rows.get(t.id);
      if (!r) { r = { el: buildRow(t), sig: '' }; rows.set(t.id, r); }
      const sig = rowSig(t);
      if (force || r.sig !== sig) { fillRow(r.el, t); r.sig = sig; }
    }
    if (!orderSame) {
      const frag = document.createDocumentFragment();
      for (const t of list) frag.appendChild(rows.get(t.id).el);
      box.appendChild(frag);
    }
    renderSelbar();
    if (state.cur) {
      if (!state.tasks.has(state.cur)) { state.cur = ''; renderDetail(); } else renderDetailIfChanged();
    }
  }
  $('search').addEventListener('input', () => { state.search = $('search').value; renderQueue(true); });
  $('sort-menu').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-s]');
    if (!b) return;
    state.sort = b.dataset.s;
    $('sort-l').textContent = b.textContent;
    closeMenus();
    renderQueue(true);
  });
  $('tasks').addEventListener('click', act(async (e) => {
    const r = e.target.closest('.trow');
    if (!r) return;
    const id = r.dataset.id;
    if (e.target.matches('input[type=checkbox]')) {
      if (e.target.checked) state.sel.add(id); else state.sel.delete(id);
      rows.get(id).sig = '';
      renderSelbar();
      return;
    }
    if (e.target.closest('[data-menu]')) { openRowMenu(id, e.target.closest('[data-menu]')); return; }
    const prev = state.cur;
    state.cur = id;
    for (const x of [prev, id]) { const rr = rows.get(x); if (rr) { rr.el.classList.toggle('cur', x === id); rr.sig = ''; } }
    renderDetail();
    if (window.matchMedia('(max-width: 1240px)').matches) $('detail').classList.add('float');
  }));
  $('tasks').addEventListener('dblclick', (e) => {
    const r = e.target.closest('.trow');
    const t = r && state.tasks.get(r.dataset.id);
    if (t && (t.outputs || []).length) showViewer(t.outputs.map((o) => ({ src: relUrl(o), caption: '#' + t.seq + ' ' + t.prompt })), 0);
  });
  function renderSelbar() {
    const n = state.sel.size;
    $('selbar').classList.toggle('hide', !n);
    $('sel-n').textContent = T('Đã chọn {n}', { n });
  }
  function pick(fn) {
    state.sel.clear();
    for (const t of visibleTasks()) if (fn(t)) state.sel.add(t.id);
    renderQueue(true);
  }
  const selIds = () => Array.from(state.sel).filter((id) => state.tasks.has(id));
  async function taskAction(ids, action) {
    if (!ids.length) { toast(T('Chưa chọn tác vụ nào'), true); return; }
    if (action === 'delete') {
      const ok = await ask({ title: T('Xoá tác vụ'), text: T('Xoá {n} tác vụ đã chọn? File kết quả đã lưu vẫn giữ nguyên.', { n: ids.length }), ok: T('Xoá'), danger: true });
      if (!ok) return;
    }
    const r = await post('/api/tasks/action', { ids, action });
    const n = (r && r.n) || 0;
    const done = { run: 'Đã xếp {n} tác vụ vào hàng chạy', retry: 'Đã xếp {n} tác vụ tạo lại', stop: 'Đã dừng {n} tác vụ', delete: 'Đã xoá {n} tác vụ' };
    toast(T(done[action] || 'Xong', { n }));
    if (action === 'delete') for (const id of ids) state.sel.delete(id);
    await refreshTasks();
    pollStatus();
  }
  async function redoFailed() {
    const r = await post('/api/run', { project_id: state.project, what: 'failed', kind: state.kind });
    toast(T('Đã xếp {n} tác vụ tạo lại', { n: (r && r.n) || 0 }));
    await refreshTasks();
    pollStatus();
  }
  async function selection(a) {
    closeMenus();
    if (a === 'all') pick(() => true);
    else if (a === 'none') { state.sel.clear(); renderQueue(true); } else if (a === 'pick-error') pick((t) => t.status === 'error');
    else if (a === 'pick-idle') pick((t) => t.status === 'idle' || t.status === 'stopped');
    else if (a === 'errors') await redoFailed();
    else if (a === 'links') {
      const links = selIds().map((id) => threadOf(state.tasks.get(id))).filter(Boolean).map(threadUrl);
      if (!links.length) { toast(T('Các tác vụ đã chọn chưa có hội thoại Muse'), true); return; }
      await copyText(links.join('\n'));
      toast(T('Đã sao chép {n} link', { n: links.length }));
    } else if (a === 'to-convs') {
      let added = 0;
      for (const id of selIds()) {
        const t = state.tasks.get(id);
        const conv = threadOf(t);
        if (!conv || convs.list.some((c) => c.id === conv)) continue;
        convs.list.push({ id: conv, account: t.account_id || t.last_account || '', title: '#' + t.seq + ' ' + String(t.prompt).slice(0, 40) });
        added++;
      }
      saveConvs(); renderConvs();
      toast(added ? T('Đã thêm {n} hội thoại', { n: added }) : T('Các tác vụ đã chọn chưa có hội thoại Muse'), !added);
    } else if (a === 'merge') { openMerge(mergeItemsOf(selIds().map((id) => state.tasks.get(id)))); mergeKind = state.kind === 'remix' ? 'remix' : 'video'; }
    else if (a === 'run' || a === 'stop' || a === 'delete') await taskAction(selIds(), a);
  }
  $('sel-menu').addEventListener('click', act(async (e) => { const b = e.target.closest('button[data-a]'); if (b) await selection(b.dataset.a); }));
  $('selbar').addEventListener('click', act(async (e) => { const b = e.target.closest('button[data-a]'); if (b) await selection(b.dataset.a); }));

  function openRowMenu(id, anchor) {
    closeMenus();
    const t = state.tasks.get(id);
    if (!t) return;
    const m = el('div', 'menu on rmenu');
    const item = (label, ic, fn, cls) => {
      const b = btn(cls || '', label, ic);
      b.addEventListener('click', act(async () => { m.remove(); await fn(); }));
      m.appendChild(b);
    };
    if (t.status === 'running' || t.status === 'queued') item(T('Dừng'), 'i-stop', () => taskAction([id], 'stop'));
    else item(t.status === 'done' ? T('Tạo lại') : T('Chạy'), t.status === 'done' ? 'i-retry' : 'i-play', () => taskAction([id], t.status === 'done' ? 'retry' : 'run'));
    item(T('Chỉnh sửa'), 'i-edit', () => openEdit(t));
    if (threadOf(t)) {
      item(T('Tiếp tục hội thoại'), 'i-chat', () => openContinue(t));
      item(T('Mở hội thoại trên Muse'), 'i-window', () => openChat(t));
      item(T('Sao chép link hội thoại'), 'i-link', async () => { await copyText(threadUrl(threadOf(t))); toast(T('Đã sao chép link')); });
    }
    item(T('Sao chép prompt'), 'i-copy', async () => { await copyText(t.prompt); toast(T('Đã sao chép prompt')); });
    if ((t.outputs || []).length) item(T('Mở thư mục'), 'i-folder', () => post('/api/open', { path: t.outputs[0] }));
    m.appendChild(el('div', 'hr'));
    item(T('Xoá'), 'i-trash', () => taskAction([id], 'delete'), 'danger');
    document.body.appendChild(m);
    const rc = anchor.getBoundingClientRect();
    const h = m.offsetHeight;
    m.style.left = Math.max(8, rc.right - m.offsetWidth) + 'px';
    m.style.top = (rc.bottom + 6 + h > window.innerHeight ? Math.max(8, rc.top - 6 - h) : rc.bottom + 6) + 'px';
    m.style.right = 'auto';
  }

  // ================================================================== studio: detail
  const threadOf = (t) => (t && (t.cont_session || t.session_id || t.last_session)) || '';
  const threadUrl = (id) => 'https://' + (window.MUSE_HOST || 'muse.ai') + '/thread/' + id;
  let detailSig = '';
  let detailFile = 0;
  function renderDetailIfChanged() {
    const t = state.tasks.get(state.cur);
    if (!t || rowSig(t) + detailFile !== detailSig) renderDetail();
  }
  function renderDetail() {
    const b = $('detail-b');
    const t = state.tasks.get(state.cur);
    const foot = $('detail-f');
    if (!t) {
      detailSig = '';
      b.textContent = '';
      const e = el('div', 'd-empty');
      e.appendChild(icon('i-image'));
      e.appendChild(el('b', null, T('Chưa chọn tác vụ')));
      e.appendChild(el('span', 'small', T('Bấm một dòng trong hàng đợi để xem kết quả.')));
      b.appendChild(e);
      foot.classList.add('hide');
      return;
    }
    foot.classList.remove('hide');
    const outs = t.outputs || [];
    if (detailFile >= outs.length) detailFile = 0;
    detailSig = rowSig(t) + detailFile;
    b.textContent = '';
    const stage = el('div', 'stage' + (outs.length ? ' has' : ''));
    if (outs.length) {
      const f = outs[detailFile];
      let m;
      if (isVideo(f)) { m = el('video'); m.controls = true; m.loop = true; m.src = relUrl(f); } else { m = el('img'); m.alt = ''; m.src = relUrl(f); }
      m.addEventListener('click', () => showViewer(outs.map((o) => ({ src: relUrl(o), caption: '#' + t.seq + ' ' + t.prompt })), detailFile));
      stage.appendChild(m);
    } else {
      const ph = el('div', 'ph');
      ph.appendChild(t.status === 'running' ? el('span', 'spin') : icon(t.kind === 'image' ? 'i-image' : 'i-video'));
      stage.appendChild(ph);
    }
    b.appendChild(stage);
    if (outs.length > 1) {
      const files = el('div', 'files');
      outs.forEach((o, i) => {
        const fb = el('button', i === detailFile ? 'on' : '', T('File {n}', { n: i + 1 }));
        fb.title = baseName(o);
        fb.addEventListener('click', () => { detailFile = i; renderDetail(); });
        files.appendChild(fb);
      });
      b.appendChild(files);
    }
    b.appendChild(el('div', 'd-title', '#' + t.seq + ' · ' + String(t.prompt).split('\n')[0]));
    b.appendChild(el('div', 'd-sub', [t.kind === 'image' ? T('Ảnh') : t.kind === 'remix' ? 'Remix' : 'Video', t.ratio, fmtTime(t.updated_at)].join(' · ')));
    const stat = el('div', 'd-stat');
    stat.appendChild(el('span', 'badge s-' + t.status, T(STATUS_TEXT[t.status] || t.status) + (t.status === 'running' && t.progress ? ' ' + t.progress + '%' : '')));
    if (t.attempts) stat.appendChild(el('span', null, T('Lần thử {n}', { n: t.attempts })));
    b.appendChild(stat);
    const acts = el('div', 'd-acts');
    const a1 = btn('btn sm outline', t.status === 'running' || t.status === 'queued' ? T('Dừng') : T('Chạy'), t.status === 'running' || t.status === 'queued' ? 'i-stop' : 'i-play');
    a1.addEventListener('click', act(() => taskAction([t.id], t.status === 'running' || t.status === 'queued' ? 'stop' : (t.status === 'done' ? 'retry' : 'run'))));
    const a2 = btn('btn sm outline', T('Sao chép'), 'i-copy');
    a2.addEventListener('click', act(async () => { await copyText(t.prompt); toast(T('Đã sao chép prompt')); }));
    const a3 = btn('btn sm outline', T('Mở thư mục'), 'i-folder');
    a3.addEventListener('click', act(() => post('/api/open', { path: outs[detailFile] || '' })));
    acts.append(a1, a2, a3);
    b.appendChild(acts);
    if (t.message && (t.status === 'error' || t.status === 'stopped')) b.appendChild(el('div', 'd-msg', srvText(t.message)));
    b.appendChild(el('div', 'sec-h', T('Prompt')));
    const bp = el('div', 'box-p', t.prompt);
    const cp = el('button', 'ib sm');
    cp.title = T('Sao chép');
    cp.appendChild(icon('i-copy'));
    cp.addEventListener('click', act(async () => { await copyText(t.prompt); toast(T('Đã sao chép prompt')); }));
    bp.appendChild(cp);
    b.appendChild(bp);
    const refs = t.refs || [];
    if (refs.length) {
      b.appendChild(el('div', 'sec-h', T('Ảnh tham chiếu ({n})', { n: refs.length })));
      const tags = el('div', 'd-tags');
      const roles = {};
      for (const r of refs) roles[r.label || r.role] = (roles[r.label || r.role] || 0) + 1;
      for (const k of Object.keys(roles)) if (k && k !== 'ref') tags.appendChild(el('span', 'tag c', k + ' × ' + roles[k]));
      if (tags.childElementCount) b.appendChild(tags);
      const box = el('div', 'd-refs');
      refs.forEach((r, i) => {
        const im = el('img');
        im.loading = 'lazy';
        im.alt = '';
        im.src = localImg(r.path, 144);
        im.title = baseName(r.path);
        im.addEventListener('click', () => showViewer(refs.map((x) => ({ src: isVideo(x.path) ? '/api/local-video?path=' + enc(x.path) : localImg(x.path), caption: baseName(x.path), video: isVideo(x.path) })), i));
        box.appendChild(im);
      });
      b.appendChild(box);
    }
    const conv = threadOf(t);
    if (conv) {
      b.appendChild(el('div', 'sec-h', T('Hội thoại Muse')));
      const link = el('div', 'd-link');
      link.appendChild(el('span', 'u', threadUrl(conv)));
      const c = btn('btn sm outline', T('Sao chép link'), 'i-copy');
      c.addEventListener('click', act(async () => { await copyText(threadUrl(conv)); toast(T('Đã sao chép link')); }));
      link.appendChild(c);
      const o = btn('btn sm grad open-chat', T('Mở hội thoại trên Muse'), 'i-window');
      o.addEventListener('click', act(() => openChat(t)));
      link.appendChild(o);
      b.appendChild(link);
      const cb = btn('cont-btn', T('Tiếp tục trong hội thoại này'), 'i-plus');
      cb.addEventListener('click', act(() => openContinue(t)));
      b.appendChild(cb);
    }
  }
  async function openChat(t) {
    await post('/api/tasks/' + enc(t.id) + '/open-chat');
    toast(T('Đang mở hội thoại trong Chrome của tài khoản'));
  }
  const curTask = () => state.tasks.get(state.cur);
  $('d-expand').addEventListener('click', () => {
    const t = curTask();
    if (t && (t.outputs || []).length) showViewer(t.outputs.map((o) => ({ src: relUrl(o), caption: '#' + t.seq + ' ' + t.prompt })), detailFile);
    else closeFloat();
  });
  $('d-close').addEventListener('click', closeFloat);
  $('d-download').addEventListener('click', act(async () => {
    const t = curTask();
    const f = t && (t.outputs || [])[detailFile];
    if (!f) { toast(T('Tác vụ này chưa có kết quả'), true); return; }
    const r = await post('/api/save-as', { file: f });
    if (r && r.saved) toast(T('Đã lưu: {p}', { p: r.saved }));
  }));
  $('d-regen').addEventListener('click', act(() => { const t = curTask(); if (t) return taskAction([t.id], 'retry'); }));
  $('d-edit').addEventListener('click', act(() => { const t = curTask(); if (t) openEdit(t); }));

  // ================================================================== task dialogs
  let editing = null;
  function openEdit(t) {
    editing = t;
    $('edit-prompt').value = t.prompt;
    $$('#edit-ratio button').forEach((b) => b.classList.toggle('on', b.dataset.r === t.ratio));
    $('edit-title').textContent = T('Chỉnh sửa tác vụ') + ' #' + t.seq;
    openModal('edit');
    setTimeout(() => $('edit-prompt').focus(), 30);
  }
  segPick('edit-ratio', 'r', () => {});
  // Typed changes are not thrown away without asking.
  $('edit-cancel').addEventListener('click', act(async () => {
    if (editing && $('edit-prompt').value !== editing.prompt
      && !(await ask({ title: T('Bỏ thay đổi?'), text: T('Nội dung đã sửa sẽ không được lưu.'), ok: T('Bỏ thay đổi'), danger: true }))) return;
    closeModal('edit');
  }));
  async function saveEdit(rerun) {
    if (!editing) return;
    const body = { prompt: $('edit-prompt').value, rerun };
    const on = document.querySelector('#edit-ratio button.on');
    if (on) body.ratio = on.dataset.r;
    await api('PATCH', '/api/tasks/' + enc(editing.id), body);
    closeModal('edit');
    toast(rerun ? T('Đã lưu và chạy lại') : T('Đã lưu'));
    await refreshTasks();
    pollStatus();
  }
  $('edit-save').addEventListener('click', act(() => saveEdit(false)));
  $('edit-rerun').addEventListener('click', act(() => saveEdit(true)));
  $('edit-prompt').addEventListener('keydown', (e) => { if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); $('edit-rerun').click(); } });

  // Continue: into the thread of a task, or (no task) into pasted thread links.
  let contTask = null;
  let contKind = '';
  async function openContinue(t) {
    contTask = t;
    zones.cont = [];
    renderZone('cont');
    $('cont-prompt').value = '';
    $('cont-url').value = '';
    $('cont-url-n').textContent = '';
    contKind = t ? (t.kind === 'image' ? 'image' : 'video') : (state.kind === 'image' ? 'image' : 'video');
    $$('#cont-kind button').forEach((b) => b.classList.toggle('on', b.dataset.k === contKind));
    $('cont-url-row').classList.toggle('hide', !!t);
    $('cont-title').textContent = t ? T('Tiếp tục hội thoại') + ' #' + t.seq : T('Dán link hội thoại');
    if (!t) await fillAccounts($('cont-acc'));
    openModal('contm');
    setTimeout(() => (t ? $('cont-prompt') : $('cont-url')).focus(), 30);
  }
  segPick('cont-kind', 'k', (k) => { contKind = k; });
  $('cont-url').addEventListener('input', () => {
    const n = $('cont-url').value.split('\n').filter((l) => l.includes('/thread/')).length;
    $('cont-url-n').textContent = n ? T('{n} link', { n }) : '';
  });
  async function fillAccounts(sel) {
    let list = [];
    try { const r = await get('/api/accounts'); list = (r && r.accounts) || []; } catch (e) { list = []; }
    const keep = sel.value;
    sel.textContent = '';
    for (const a of list) {
      const o = el('option', null, a.name + (a.email ? ' · ' + a.email : ''));
      o.value = a.id;
      sel.appendChild(o);
    }
    if (keep) sel.value = keep;
    return list;
  }
  $('cont-go').addEventListener('click', act(async () => {
    const prompt = $('cont-prompt').value.trim();
    if (contTask) {
      if (!prompt) { toast(T('Chưa có prompt nào'), true); return; }
      await post('/api/tasks/' + enc(contTask.id) + '/continue', { prompt, kind: contKind, refs: zones.cont.slice(), run: true });
      closeModal('contm');
      toast(T('Đã gửi tiếp vào hội thoại'));
    } else {
      const urls = $('cont-url').value.split('\n').map((s) => s.trim()).filter(Boolean);
      const account = $('cont-acc').value;
      if (!urls.length) { toast(T('Chưa có link hội thoại'), true); return; }
      if (!prompt) {
        // Without a prompt the links go into the composer's thread list, each with the account
        // that owns it.
        const r = await post('/api/links/check', { urls, account_id: account });
        const found = (r && r.convs) || [];
        for (const c of found) {
          if (!convs.list.some((x) => x.id === c.session)) convs.list.push({ id: c.session, account: c.account_id, account_name: c.account, title: c.session });
        }
        saveConvs(); renderConvs();
        closeModal('contm');
        const bad = ((r && r.missing) || []).length + (Number(r && r.bad) || 0);
        toast(T('Đã thêm {n} hội thoại', { n: found.length }) + (bad ? ' · ' + T('{b} link bị bỏ qua', { b: bad }) : ''), !found.length);
        return;
      }
      if (!account) { toast(T('Chưa có tài khoản'), true); return; }
      const r = await post('/api/continue-link', { urls, account_id: account, prompt, project_id: state.project, kind: contKind, ratio: comp.ratio, refs: zones.cont.slice(), run: true });
      closeModal('contm');
      toast(T('Đã thêm {n} tác vụ', { n: (r && r.n) || 0 }));
    }
    await refreshTasks();
    pollStatus();
  }));

  // Joining chosen videos.
  let mergeList = [];
  // The kind a join is stored as: the queue's own view (remix or video); the library's joins are videos.
  let mergeKind = 'video';
  // Each start of the dialog or of a join ends the follow before it: only one follow updates the
  // bar, and it ends when its dialog closes.
  let mergeFollow = 0;
  const mergeFollowing = (token) => token === mergeFollow && $('mergem').classList.contains('on');
  const mergeItemsOf = (tasks) => tasks.flatMap((t) => ((t && t.outputs) || []).filter(isVideo).map((o) => ({ file: o, label: '#' + t.seq + ' ' + t.prompt })));
  function openMerge(items) {
    mergeList = items.filter((m) => isVideo(m.file));
    if (mergeList.length < 2) { toast(T('Cần ít nhất 2 video đã xong để ghép'), true); return; }
    mergeKind = 'video';
    mergeFollow++;
    $('m-name').value = '';
    $('m-prog').classList.add('hide');
    $('m-go').disabled = false;
    renderMerge();
    openModal('mergem');
  }
  function renderMerge() {
    const box = $('m-list');
    box.textContent = '';
    mergeList.forEach((m, i) => {
      const it = el('div', 'mitem');
      it.appendChild(el('span', 'no', i + 1));
      const im = el('img');
      im.alt = '';
      im.src = thumbUrl(m.file, 120);
      it.appendChild(im);
      const nm = el('div', 'nm');
      nm.appendChild(el('b', null, m.label));
      nm.appendChild(el('small', null, baseName(m.file)));
      it.appendChild(nm);
      const mv = el('div', 'mv');
      const up = el('button', 'ib sm', '↑');
      const dn = el('button', 'ib sm', '↓');
      up.disabled = i === 0;
      dn.disabled = i === mergeList.length - 1;
      up.addEventListener('click', () => { [mergeList[i - 1], mergeList[i]] = [mergeList[i], mergeList[i - 1]]; renderMerge(); });
      dn.addEventListener('click', () => { [mergeList[i + 1], mergeList[i]] = [mergeList[i], mergeList[i + 1]]; renderMerge(); });
      mv.append(up, dn);
      it.appendChild(mv);
      box.appendChild(it);
    });
    $('m-sum').textContent = T('{n} video', { n: mergeList.length });
  }
  $('m-go').addEventListener('click', act(async () => {
    $('m-go').disabled = true;
    const token = ++mergeFollow;
    try {
      const r = await post('/api/merge', { project_id: state.project, files: mergeList.map((m) => m.file), name: $('m-name').value.trim(), kind: mergeKind });
      const jid = r && r.job;
      if (!mergeFollowing(token)) return;
      $('m-bar').style.width = '0%';
      $('m-pct').textContent = '0%';
      $('m-prog').classList.remove('hide');
      for (;;) {
        await new Promise((res) => setTimeout(res, 800));
        if (!mergeFollowing(token)) return;
        const j = await get('/api/merge/' + enc(jid));
        if (!mergeFollowing(token)) return;
        const pct = Math.max(0, Math.min(100, Math.round(Number(j.progress) || 0)));
        $('m-bar').style.width = pct + '%';
        $('m-pct').textContent = pct + '%';
        if (j.state === 'done') {
          // The full bar stays a moment so the end is seen before the dialog closes.
          $('m-bar').style.width = '100%';
          $('m-pct').textContent = '100%';
          await new Promise((res) => setTimeout(res, 700));
          toast(T('Đã ghép xong: {f}', { f: baseName(j.out || '') }));
          if (mergeFollowing(token)) closeModal('mergem');
          if ($('v-library').classList.contains('on')) await loadLibrary();
          break;
        }
        if (j.state === 'error') throw new Error(j.error ? srvText(j.error) : T('Ghép video lỗi'));
      }
    } finally { if (token === mergeFollow) $('m-go').disabled = false; }
  }));

  // ================================================================== settings
  async function loadSettings() {
    const s = await get('/api/settings');
    state.settings = s;
    $('set-out').value = s.output_dir || '';
    $('set-retries').value = s.max_retries;
    $('set-img-to').value = s.image_timeout;
    $('set-vid-to').value = s.video_timeout;
    $('set-stats').checked = s.stats_enabled === true || s.stats_enabled === '1' || s.stats_enabled === 1;
    $('set-eff').textContent = s.output_dir_effective || '';
    $('set-ver').textContent = s.version || '';
    $('about-ver').textContent = s.version ? 'v' + s.version : '';
  }
  $('set-save').addEventListener('click', act(async () => {
    const num = (id, lo, hi) => {
      const n = parseInt($(id).value, 10);
      if (!Number.isFinite(n) || n < lo || (hi !== undefined && n > hi)) throw new Error(T('Giá trị không hợp lệ: {f}', { f: $(id).parentElement.firstChild.textContent.trim() }));
      return n;
    };
    const body = {
      output_dir: $('set-out').value.trim(), move_old: $('set-move').checked, max_retries: num('set-retries', 0, 5),
      image_timeout: num('set-img-to', 60), video_timeout: num('set-vid-to', 120), stats_enabled: $('set-stats').checked,
    };
    $('set-msg').textContent = '';
    if (!(await confirmOutputMove(body))) return;
    await post('/api/settings', body);
    $('set-msg').textContent = T('Đã lưu');
    await loadSettings();
  }));
  // A new output folder without moving the old files hides the earlier results from the library
  // and the queue's thumbnails (the files stay where they were): say so before saving.
  async function confirmOutputMove(body) {
    const before = state.settings ? String(state.settings.output_dir || '') : '';
    if (body.output_dir === before || body.move_old) return true;
    const a = await ask({
      title: T('Đổi thư mục lưu'),
      text: T('Kết quả cũ vẫn nằm trong thư mục cũ, nhưng vì không chuyển sang thư mục mới nên chúng sẽ không hiện trong Thư viện và ảnh nhỏ ở hàng đợi nữa. Vẫn lưu?'),
      ok: T('Vẫn lưu'), alt: T('Chuyển cả file cũ'),
    });
    if (a === 'alt') { body.move_old = true; $('set-move').checked = true; return true; }
    return a === true;
  }
  $('set-pick').addEventListener('click', act(async () => {
    const r = await post('/api/settings/pick-output');
    if (r && r.path) $('set-out').value = r.path;
  }));
  $('set-default').addEventListener('click', () => { $('set-out').value = ''; });
  $('set-open').addEventListener('click', act(() => post('/api/open', { path: '' })));
  $$('[data-lang-seg] button').forEach((b) => b.addEventListener('click', act(async () => {
    await post('/api/lang', { lang: b.dataset.l });
    location.reload();
  })));
  function markLang() {
    const lang = document.documentElement.lang === 'en' ? 'en' : 'vi';
    $$('[data-lang-seg] button').forEach((b) => b.classList.toggle('on', b.dataset.l === lang));
  }

  // ================================================================== accounts
  const accView = { list: [], proxies: [], timer: 0 };
  const accApi = (a, path) => '/api/accounts/' + enc(a.id) + (path ? '/' + path : '');
  const SESSION_TEXT = { ok: 'Đã đăng nhập', logged_out: 'Chưa đăng nhập', error: 'Lỗi', checking: 'Đang kiểm tra', unknown: 'Chưa kiểm tra' };
  async function loadProxyList() {
    try { const r = await get('/api/proxies'); accView.proxies = (r && r.proxies) || []; } catch (e) { accView.proxies = []; }
    return accView.proxies;
  }
  const proxyName = (p) => (p.label ? p.label + ' · ' : '') + p.host + ':' + p.port;
  async function loadAccountsView() {
    const [r] = await Promise.all([get('/api/accounts'), loadProxyList()]);
    const list = (r && r.accounts) || [];
    accView.list = list;
    const stats = $('acc-stats');
    stats.textContent = '';
    const on = list.filter((a) => a.enabled);
    const threads = on.reduce((s, a) => s + (Number(a.image_threads) || 0) + (Number(a.video_threads) || 0), 0);
    for (const [label, val, unit, hl] of [
      [T('Tài khoản'), list.length, T('đang bật {n}', { n: on.length })],
      [T('Đã đăng nhập'), list.filter((a) => a.status === 'ok').length, '', true],
      [T('Hết hạn mức'), list.filter((a) => a.quota_out).length, ''],
      [T('Tổng luồng'), threads, T('đang chạy {n}', { n: list.reduce((s, a) => s + (Number(a.running) || 0), 0) })]]) {
      const s = el('div', 'stat' + (hl ? ' hl' : ''));
      s.appendChild(el('span', null, label));
      const b = el('b', null, val);
      if (unit) { b.appendChild(document.createTextNode(' ')); b.appendChild(el('small', null, unit)); }
      s.appendChild(b);
      stats.appendChild(s);
    }
    // The shared settings of the bar, unless the user is typing in one of them.
    const active = document.activeElement;
    if (active !== $('lim-accs')) $('lim-accs').value = r.max_parallel_accounts;
    if (active !== $('lim-total')) $('lim-total').value = r.max_total_threads;
    $$('#acc-mode > button').forEach((b) => b.classList.toggle('on', b.dataset.m === (r.mode || 'rotate')));
    $('use-topup').checked = !!r.use_topup;
    $('video-out').checked = !!r.video_when_out;
    $('touch-vpn').checked = !!r.touch_vpn;
    const loc = $('vpn-loc');
    if (active !== loc) {
      loc.textContent = '';
      // The three ways of choosing by itself come before the fixed places.
      const choices = [['', T('Tự chọn (Best Choice)')], ['random', T('Ngẫu nhiên mỗi tài khoản')], ['random-us', T('Ngẫu nhiên ở Mỹ')]];
      for (const l of r.vpn_locations || []) choices.push([String(l), String(l)]);
      for (const [v, label] of choices) {
        const o = el('option', null, label);
        o.value = v;
        loc.appendChild(o);
      }
      loc.value = r.vpn_location || '';
    }
    renderAccounts();
  }
  function renderAccounts() {
    const box = $('acc-table');
    // A row being edited is left alone until the field loses the focus.
    if (box.contains(document.activeElement) && document.activeElement.tagName !== 'BUTTON') return;
    box.textContent = '';
    if (!accView.list.length) {
      const e = el('div', 'empty');
      e.appendChild(el('b', null, T('Chưa có tài khoản')));
      e.appendChild(el('span', null, T('Bấm "Thêm tài khoản" rồi đăng nhập Muse.')));
      box.appendChild(e);
      return;
    }
    for (const a of accView.list) box.appendChild(accountRow(a));
  }
  function accountRow(a) {
    const row = el('div', 'acc' + (a.enabled ? '' : ' off'));
    row.dataset.id = a.id;
    row.appendChild(el('span', 'seq', '#' + a.seq));
    const edit = act(async (body) => { await api('PATCH', accApi(a), body); await loadAccountsView(); });
    const field = (cls, value, key, ph) => {
      const f = el('input', 'in ' + cls);
      f.value = value == null ? '' : value;
      if (ph) f.placeholder = ph;
      f.addEventListener('change', () => edit({ [key]: f.value.trim() }));
      f.addEventListener('keydown', (e) => { if (e.key === 'Enter') f.blur(); });
      return f;
    };
    const who = el('div', 'who');
    who.appendChild(field('nm', a.name, 'name'));
    who.appendChild(field('sm', a.email, 'email', T('Email / ghi chú')));
    row.appendChild(who);
    const thr = el('div', 'thr');
    for (const [key, label] of [['image_threads', T('Ảnh')], ['video_threads', 'Video']]) {
      const l = el('label', 'small');
      l.appendChild(el('span', null, label));
      const f = el('input', 'in');
      f.type = 'number'; f.min = 0; f.max = 10;
      f.value = a[key];
      f.dataset.k = key;
      f.addEventListener('change', () => edit({ [key]: Math.max(0, parseInt(f.value, 10) || 0) }));
      f.addEventListener('keydown', (e) => { if (e.key === 'Enter') f.blur(); });
      l.appendChild(f);
      thr.appendChild(l);
    }
    row.appendChild(thr);
    const pxc = el('div', 'pxc');
    const sel = el('select', 'in');
    const none = el('option', null, T('Không dùng proxy'));
    none.value = '';
    sel.appendChild(none);
    for (const p of accView.proxies) {
      const o = el('option', null, proxyName(p) + (p.status === 'dead' ? ' ✕' : ''));
      o.value = p.id;
      sel.appendChild(o);
    }
    sel.value = a.proxy_id || '';
    sel.addEventListener('change', () => edit({ proxy_id: sel.value }));
    pxc.appendChild(sel);
    row.appendChild(pxc);
    row.appendChild(quotaBox(a));
    const sess = el('div', 'sess small');
    const st = el('span', 'st ' + (a.status || 'unknown'));
    if (a.status === 'checking' || a.busy_ops > 0) st.appendChild(el('i', 'spin'));
    st.appendChild(document.createTextNode(T(SESSION_TEXT[a.status] || a.status || '')));
    sess.appendChild(st);
    if (a.status_msg) sess.appendChild(el('div', 'muted', srvText(a.status_msg)));
    sess.appendChild(el('div', 'when', fmtTime(a.checked_at)));
    row.appendChild(sess);
    const acts = el('div', 'acc-acts');
    const op = (label, cls, path, done) => {
      const b = btn('btn sm ' + cls, label);
      b.dataset.act = path;
      b.addEventListener('click', act(async () => {
        const r = await post(accApi(a, path));
        toast(done(r));
        await loadAccountsView();
      }));
      acts.appendChild(b);
    };
    op(T('Đăng nhập'), 'grad', 'login', (r) => (r && r.msg ? srvText(r.msg) : T('Đã mở cửa sổ đăng nhập')));
    op(T('Kiểm tra'), 'outline', 'check', () => T('Đang kiểm tra phiên'));
    op(T('Hạn mức'), 'outline', 'quota', () => T('Đang đọc hạn mức'));
    op(T('Làm mới'), 'outline', 'refresh', () => T('Đang làm mới phiên'));
    if (a.proxy_id) {
      op(T('Thử proxy'), 'outline', 'test-proxy', (r) => (r && r.status === 'alive')
        ? T('Proxy sống · {ms} ms · {ip} {c}', { ms: r.ping == null ? '?' : r.ping, ip: r.ip || '', c: r.country || '' })
        : T('Proxy không phản hồi'));
    }
    const show = btn('btn sm outline', T('Hiện trình duyệt'));
    show.dataset.act = 'browser';
    show.addEventListener('click', act(async () => { await post(accApi(a, 'browser') + '?show=true'); toast(T('Đã hiện trình duyệt')); }));
    acts.appendChild(show);
    const en = btn('btn sm outline', a.enabled ? T('Tắt') : T('Bật'));
    en.dataset.act = 'enable';
    en.addEventListener('click', () => edit({ enabled: !a.enabled }));
    acts.appendChild(en);
    const del = btn('ib sm danger', null, 'i-trash');
    del.title = T('Xoá tài khoản');
    del.dataset.act = 'delete';
    del.addEventListener('click', act(async () => {
      if (!(await ask({ title: T('Xoá tài khoản'), text: T('Xoá "{n}" cùng hồ sơ trình duyệt của nó?', { n: a.name }), ok: T('Xoá'), danger: true }))) return;
      await api('DELETE', accApi(a));
      await loadAccountsView();
    }));
    acts.appendChild(del);
    row.appendChild(acts);
    return row;
  }
  function quotaBox(a) {
    const q = el('div', 'q');
    const tk = !!a.on_topup;
    const pct = tk ? a.topup_pct : a.quota_pct;
    const cls = a.quota_out ? 'out' : tk ? 'tk' : (pct != null && pct >= 80 ? 'hi' : '');
    const top = el('div', 'q-top');
    top.appendChild(el('b', cls, pct == null ? '—' : pct + '%'));
    top.appendChild(el('span', 'small muted', tk ? T('token bổ sung') : (a.quota_tier || T('hạn mức tuần'))));
    q.appendChild(top);
    const bar = el('div', 'bar');
    const fillEl = el('i', cls);
    fillEl.style.width = Math.max(0, Math.min(100, Number(pct) || 0)) + '%';
    bar.appendChild(fillEl);
    q.appendChild(bar);
    const parts = [];
    if (tk ? a.topup_label : a.quota_label) parts.push(tk ? a.topup_label : a.quota_label);
    if (a.quota_reset) parts.push(T('đặt lại {t}', { t: fmtTime(a.quota_reset) }));
    if (a.slow_video) parts.push(T('chế độ chậm'));
    q.appendChild(el('div', 'sub', parts.join(' · ')));
    return q;
  }
  // While the view is open the rows follow sign-ins and checks done elsewhere.
  setInterval(() => {
    if (!$('v-accounts').classList.contains('on') || document.hidden) return;
    loadAccountsView().catch(() => {});
  }, 2500);
  $('acc-add').addEventListener('click', act(async () => {
    await post('/api/accounts');
    await loadAccountsView();
  }));
  for (const [id, action] of [['bulk-quota', 'quota'], ['bulk-check', 'check'], ['bulk-refresh', 'refresh']]) {
    $(id).addEventListener('click', act(async () => {
      const r = await post('/api/accounts/bulk', { action });
      toast(T('Đã bắt đầu với {n} tài khoản', { n: (r && r.n) || 0 }));
      await loadAccountsView();
    }));
  }
  $('bulk-stop').addEventListener('click', act(async () => { await post('/api/accounts/stop'); toast(T('Đã dừng')); await loadAccountsView(); }));
  // One limit at a time, only the one changed. 0 means "no limit", so an empty, non-numeric or
  // negative value is refused here instead of being sent as 0.
  const LIMIT_KEY = { 'lim-accs': 'max_parallel_accounts', 'lim-total': 'max_total_threads' };
  const saveLimit = (id) => act(async () => {
    const f = $(id);
    const raw = f.value.trim();
    const n = /^\d+$/.test(raw) ? Number(raw) : NaN;
    if (!Number.isInteger(n) || n < 0 || n > 200) {
      f.classList.add('bad');
      throw new Error(T('Giá trị không hợp lệ: {f}', { f: f.parentElement.firstChild.textContent.trim() }));
    }
    f.classList.remove('bad');
    await post('/api/accounts/limits', { [LIMIT_KEY[id]]: n });
    toast(T('Đã lưu'));
    await loadAccountsView();
  });
  $('lim-accs').addEventListener('change', saveLimit('lim-accs'));
  $('lim-total').addEventListener('change', saveLimit('lim-total'));
  segPick('acc-mode', 'm', act(async (m) => { await post('/api/accounts/mode', { mode: m }); toast(T('Đã lưu')); }));
  for (const [id, key] of [['use-topup', 'use_topup'], ['video-out', 'video_when_out'], ['touch-vpn', 'touch_vpn']]) {
    $(id).addEventListener('change', act(async () => { await post('/api/settings', { [key]: $(id).checked }); toast(T('Đã lưu')); }));
  }
  $('vpn-loc').addEventListener('change', act(async () => { await post('/api/settings', { vpn_location: $('vpn-loc').value }); toast(T('Đã lưu')); }));

  // ---- proxy store. The server never hands passwords back: the table shows only that one is set.
  $('open-proxies').addEventListener('click', act(async () => { openModal('proxies'); await renderProxies(); }));
  async function renderProxies() {
    const list = await loadProxyList();
    const box = $('px-table');
    box.textContent = '';
    const head = el('div', 'prow head');
    for (const h of ['#', T('Tên'), T('Địa chỉ'), T('Trạng thái'), 'Ping', 'IP', '']) head.appendChild(el('span', null, h));
    box.appendChild(head);
    list.forEach((p, i) => {
      const r = el('div', 'prow ' + (p.status || ''));
      r.dataset.id = p.id;
      r.appendChild(el('span', 'muted', i + 1));
      r.appendChild(el('span', null, p.label || ''));
      r.appendChild(el('span', null, p.host + ':' + p.port + (p.username ? ' · ' + p.username + (p.has_pass ? ':••••' : '') : '')));
      r.appendChild(el('span', 'st', p.status === 'alive' ? T('Sống') : p.status === 'dead' ? T('Chết') : T('Chưa kiểm tra')));
      r.appendChild(el('span', null, p.ping_ms == null ? '' : p.ping_ms + ' ms'));
      r.appendChild(el('span', null, [p.ip, p.country].filter(Boolean).join(' · ')));
      const del = btn('ib sm danger', null, 'i-trash');
      del.title = T('Xoá');
      del.addEventListener('click', act(async () => {
        if (!(await ask({ title: T('Xoá proxy'), text: proxyName(p), ok: T('Xoá'), danger: true }))) return;
        await api('DELETE', '/api/proxies/' + enc(p.id));
        await renderProxies();
      }));
      r.appendChild(del);
      box.appendChild(r);
    });
    const alive = list.filter((p) => p.status === 'alive').length;
    const dead = list.filter((p) => p.status === 'dead').length;
    $('px-sum').textContent = T('{n} proxy · {a} sống · {d} chết', { n: list.length, a: alive, d: dead });
  }
  $('px-add').addEventListener('click', act(async () => {
    const text = $('px-input').value;
    if (!text.trim()) { toast(T('Chưa có proxy nào'), true); return; }
    const r = await post('/api/proxies', { text });
    // The stored lines (with their passwords) leave the page; the refused ones stay to be fixed.
    const refusedLines = (r && Array.isArray(r.refused)) ? r.refused.map(String) : [];
    $('px-input').value = refusedLines.join('\n');
    await renderProxies();
    const bad = (r && r.bad) || 0;
    const badText = bad ? ' · ' + (refusedLines.length ? T('{b} dòng sai được giữ lại trong ô để sửa', { b: bad }) : T('{b} dòng sai', { b: bad })) : '';
    toast(T('Đã thêm {n} proxy', { n: (r && r.n) || 0 }) + badText, !!bad && !(r && r.n));
    $('px-sum').textContent = T('Đã thêm {n} proxy', { n: (r && r.n) || 0 }) + badText;
  }));
  $('px-check').addEventListener('click', act(async () => {
    $('px-check').disabled = true;
    $('px-sum').textContent = T('Đang kiểm tra…');
    try {
      // No list means every proxy of the store.
      const r = await api('POST', '/api/proxies/check', null);
      toast(T('{a}/{n} proxy sống', { a: (r && r.alive) || 0, n: (r && r.total) || 0 }));
    } finally { $('px-check').disabled = false; }
    await renderProxies();
  }));
  $('px-assign').addEventListener('click', act(async () => {
    const r = await post('/api/proxies/assign');
    toast(T('Đã gán proxy cho {n} tài khoản', { n: (r && r.n) || 0 }));
    await loadAccountsView();
  }));
  $('px-deldead').addEventListener('click', act(async () => {
    const dead = accView.proxies.filter((p) => p.status === 'dead').length;
    if (!dead) { toast(T('Không có proxy chết')); return; }
    if (!(await ask({ title: T('Xoá proxy chết'), text: T('Xoá {n} proxy chết khỏi kho? Tài khoản đang dùng chúng sẽ không còn proxy.', { n: dead }), ok: T('Xoá'), danger: true }))) return;
    await post('/api/proxies/delete-dead');
    await renderProxies();
    await loadAccountsView();
  }));

  // ================================================================== library
  const lib = { kind: '', items: [], sel: new Set() };
  async function loadLibrary() {
    const pid = $('lib-allproj').checked ? '' : state.project;
    const r = await get('/api/library?project_id=' + enc(pid));
    lib.items = ((r && r.items) || []).filter((it) => it.exists !== false);
    renderLibrary();
  }
  // A long library is drawn in parts, the first at once and the rest a part per turn of the
  // event loop, so the view opens at once and every result is there in the end.
  const LIB_FIRST = 120;
  const LIB_MORE = 400;
  let libGen = 0;
  function renderLibrary() {
    const gen = ++libGen;
    const grid = $('lib-grid');
    grid.textContent = '';
    const counts = { '': lib.items.length, image: 0, video: 0 };
    const kindOf = (it) => it.kind || (isVideo(it.file) ? 'video' : 'image');
    for (const it of lib.items) counts[kindOf(it)]++;
    $('lib-n-all').textContent = counts[''];
    $('lib-n-image').textContent = counts.image;
    $('lib-n-video').textContent = counts.video;
    const shown = lib.items.filter((it) => !lib.kind || kindOf(it) === lib.kind);
    if (!shown.length) {
      const e = el('div', 'empty');
      e.appendChild(el('b', null, T('Thư viện trống')));
      e.appendChild(el('span', null, T('Kết quả tạo xong sẽ hiện ở đây.')));
      grid.appendChild(e);
      return;
    }
    let i = 0;
    const step = (n) => {
      if (gen !== libGen) return;
      const frag = document.createDocumentFragment();
      for (const end = Math.min(shown.length, i + n); i < end; i++) frag.appendChild(libTile(shown, i));
      grid.appendChild(frag);
      if (i < shown.length) setTimeout(() => step(LIB_MORE), 0);
    };
    step(LIB_FIRST);
  }
  function libTile(shown, i) {
    const it = shown[i];
    const rel = it.file;
    const tile = el('div', 'tile' + (lib.sel.has(rel) ? ' sel' : ''));
    const media = el('div', 'media' + ({ '16:9': ' wide', '1:1': ' sq', '4:3': ' r43', '3:4': ' r34' }[it.ratio] || ''));
    const im = el('img');
    im.alt = '';
    lazyPic(im, thumbUrl(rel, 320));
    media.appendChild(im);
    const cb = el('input');
    cb.type = 'checkbox';
    cb.checked = lib.sel.has(rel);
    cb.addEventListener('click', (e) => { e.stopPropagation(); if (cb.checked) lib.sel.add(rel); else lib.sel.delete(rel); tile.classList.toggle('sel', cb.checked); $('lib-sel').textContent = lib.sel.size ? T('Đã chọn {n}', { n: lib.sel.size }) : ''; });
    media.appendChild(cb);
    media.appendChild(el('span', 'k', isVideo(rel) ? 'Video' : T('Ảnh')));
    media.appendChild(el('span', 'cap', it.prompt || baseName(rel)));
    media.addEventListener('click', () => showViewer(shown.map((x) => ({ src: relUrl(x.file), caption: (x.seq ? '#' + x.seq + ' ' : '') + (x.prompt || baseName(x.file)) })), i));
    tile.appendChild(media);
    const bar = el('div', 'row-in tile-acts');
    const save = el('button', 'link small', T('Lưu thành…'));
    save.dataset.act = 'save-as';
    save.addEventListener('click', act(async () => {
      const r = await post('/api/save-as', { file: rel });
      if (r && r.saved) toast(T('Đã lưu: {p}', { p: r.saved }));
    }));
    const open = el('button', 'link small', T('Mở thư mục'));
    open.dataset.act = 'open';
    open.addEventListener('click', act(() => post('/api/open', { path: rel })));
    bar.append(save, open);
    tile.appendChild(bar);
    return tile;
  }
  segPick('lib-kind', 'k', (k) => { lib.kind = k; renderLibrary(); });
  $('lib-kind').addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (b && b.dataset.k === '') { $$('#lib-kind > button').forEach((x) => x.classList.toggle('on', x === b)); lib.kind = ''; renderLibrary(); }
  });
  $('lib-allproj').addEventListener('change', act(loadLibrary));
  $('lib-merge').addEventListener('click', () => {
    const chosen = lib.items.filter((it) => lib.sel.has(it.file));
    openMerge(chosen.map((it) => ({ file: it.file, label: (it.seq ? '#' + it.seq + ' ' : '') + (it.prompt || baseName(it.file)) })));
  });
  $('lib-open').addEventListener('click', act(() => post('/api/open', { path: '' })));
  $('lib-del').addEventListener('click', act(async () => {
    if (!lib.sel.size) { toast(T('Chưa chọn file nào'), true); return; }
    if (!(await ask({ title: T('Xoá file'), text: T('Xoá {n} file đã chọn khỏi máy?', { n: lib.sel.size }), ok: T('Xoá'), danger: true }))) return;
    await post('/api/library/delete', { files: Array.from(lib.sel) });
    lib.sel.clear();
    $('lib-sel').textContent = '';
    await loadLibrary();
  }));

  // ================================================================== guides
  // Players are embedded only from a short list of video hosts, in a sandboxed frame; any other
  // address stays a plain link, and links open only http(s) addresses through the app.
  const httpUrl = (u) => { try { const x = new URL(String(u)); return (x.protocol === 'http:' || x.protocol === 'https:') ? x : null; } catch (e) { return null; } };
  function embedOf(u) {
    const x = httpUrl(u);
    if (!x || x.protocol !== 'https:') return '';
    const h = x.hostname.replace(/^www\.|^m\./, '');
    const idOk = (id) => /^[\w-]{6,20}$/.test(id || '');
    if (h === 'youtube.com' && x.pathname === '/watch' && idOk(x.searchParams.get('v'))) return 'https://www.youtube-nocookie.com/embed/' + x.searchParams.get('v');
    if (h === 'youtube.com' && /^\/(embed|shorts)\/[\w-]+$/.test(x.pathname)) return 'https://www.youtube-nocookie.com/embed/' + x.pathname.split('/')[2];
    if (h === 'youtu.be' && idOk(x.pathname.slice(1))) return 'https://www.youtube-nocookie.com/embed/' + x.pathname.slice(1);
    if (h === 'vimeo.com' && /^\/\d+$/.test(x.pathname)) return 'https://player.vimeo.com/video' + x.pathname;
    return '';
  }
  function openLink(url) {
    const x = httpUrl(url);
    if (!x) { toast(T('Link không hợp lệ'), true); return Promise.resolve(); }
    return post('/api/open-url', { url: x.href });
  }
  function guideLink(label, url) {
    const a = el('a', 'g-link', label || url);
    a.href = '#';
    a.addEventListener('click', (e) => { e.preventDefault(); act(() => openLink(url))(); });
    return a;
  }
  const gText = (g, ...keys) => { for (const k of keys) if (typeof g[k] === 'string' && g[k]) return g[k]; return ''; };
  function showGuide(g) {
    const rd = $('g-read');
    rd.textContent = '';
    rd.appendChild(el('h2', null, gText(g, 'title', 'name')));
    const video = gText(g, 'video', 'video_url', 'youtube');
    const cover = gText(g, 'cover', 'image', 'thumb', 'thumbnail');
    const emb = video ? embedOf(video) : '';
    if (emb) {
      const m = el('div', 'g-media');
      const f = el('iframe');
      f.src = emb;
      f.setAttribute('sandbox', 'allow-scripts allow-same-origin allow-presentation');
      f.setAttribute('allow', 'fullscreen; picture-in-picture');
      f.setAttribute('referrerpolicy', 'no-referrer');
      f.title = gText(g, 'title');
      m.appendChild(f);
      rd.appendChild(m);
    } else if (cover && httpUrl(cover)) {
      const im = el('img', 'g-cover');
      im.alt = '';
      im.referrerPolicy = 'no-referrer';
      im.src = httpUrl(cover).href;
      rd.appendChild(im);
    }
    if (video && !emb && httpUrl(video)) rd.appendChild(guideLink(T('Xem video'), video));
    const body = gText(g, 'body', 'content', 'text', 'summary');
    if (body) rd.appendChild(el('div', 'g-body', body));
    const links = [];
    const url = gText(g, 'url', 'link');
    if (url) links.push({ title: url, url });
    for (const l of Array.isArray(g.links) ? g.links : []) {
      if (typeof l === 'string') links.push({ title: l, url: l });
      else if (l && typeof l.url === 'string') links.push({ title: typeof l.title === 'string' ? l.title : l.url, url: l.url });
    }
    for (const l of links) if (httpUrl(l.url)) rd.appendChild(guideLink(l.title, l.url));
    const meta = [gText(g, 'date', 'updated', 'updated_at'), gText(g, 'author'), gText(g, 'duration')].filter(Boolean).join(' · ');
    if (meta) rd.appendChild(el('div', 'g-meta', meta));
  }
  // The last answer is kept for the session and shown at once on every visit while a new one is
  // fetched: without a connection the fetch waits out its time limit before the saved list comes.
  const guides = { last: null, busy: null, on: '' };
  const guideKey = (g) => gText(g, 'title', 'name') + '\n' + gText(g, 'url', 'link', 'video', 'video_url');
  function renderGuides() {
    const box = $('g-items');
    box.textContent = '';
    const r = guides.last;
    const list = (r && Array.isArray(r.guides) ? r.guides : []).filter((g) => g && typeof g === 'object');
    if (guides.busy) {
      const w = el('div', 'g-wait');
      w.appendChild(el('i', 'spin'));
      w.appendChild(el('span', null, T('Đang tải hướng dẫn…')));
      box.appendChild(w);
    }
    if (r && r.offline) {
      box.appendChild(el('div', 'g-off', list.length ? T('Không kết nối được máy chủ hướng dẫn — đang hiện danh sách đã lưu.')
        : T('Không kết nối được máy chủ hướng dẫn.')));
    } else if (r && !list.length) box.appendChild(el('div', 'empty-m', T('Chưa có hướng dẫn nào.')));
    list.forEach((g) => {
      const it = el('div', 'g-item' + (guides.on && guideKey(g) === guides.on ? ' on' : ''));
      const th = el('div', 'g-thumb');
      const cover = gText(g, 'thumb', 'thumbnail', 'cover', 'image');
      if (cover && httpUrl(cover)) { const im = el('img'); im.alt = ''; im.referrerPolicy = 'no-referrer'; im.src = httpUrl(cover).href; th.appendChild(im); } else th.appendChild(icon('i-book'));
      it.appendChild(th);
      const tx = el('div');
      tx.appendChild(el('b', null, gText(g, 'title', 'name')));
      tx.appendChild(el('small', null, gText(g, 'summary', 'desc', 'description')));
      it.appendChild(tx);
      it.addEventListener('click', () => {
        guides.on = guideKey(g);
        $$('.g-item').forEach((x) => x.classList.toggle('on', x === it));
        showGuide(g);
      });
      box.appendChild(it);
    });
  }
  function loadGuides() {
    if (!guides.busy) {
      guides.busy = (async () => {
        try {
          const r = await get('/api/guides');
          guides.last = r && typeof r === 'object' ? r : { guides: [], offline: true };
        } finally {
          guides.busy = null;
          renderGuides();
        }
      })();
    }
    renderGuides();
    return guides.busy;
  }
  $('g-reload').addEventListener('click', act(loadGuides));

  // ================================================================== all media
  // Every Muse thread of one account: the thread list, one thread as a chat with its composer, and
  // the thread's media for saving and joining. Everything Muse wrote (titles, replies, file names)
  // goes in as text; its replies are laid out into paragraphs, lists and links here, and its files
  // are shown only through the /api/am/media and /api/am/thumb routes.
  const AM_POLL_RUNNING_MS = 3000;
  const AM_POLL_LIST_MS = 15000;
  const AM_PAGE = 80;
  const AM_ACC_KEY = 'zr.am.acc';
  const am = {
    acc: '', accounts: [], sessions: [], shown: AM_PAGE, sid: '', title: '', status: '', events: [],
    media: [], sel: new Map(), gkind: '', refs: [], sending: false, listSeq: 0, histSeq: 0,
    pollTimer: 0, listAt: 0, frame: null, face: null, job: null, sig: '', stick: true,
  };
  const amKey = (m) => m.account_id + '|' + m.path + '|' + (Number(m.bytes) || 0);
  const amQuery = (m) => 'account_id=' + enc(m.account_id) + '&path=' + enc(m.path) + '&size=' + (Number(m.bytes) || 0);
  const amMediaUrl = (m) => '/api/am/media?' + amQuery(m);
  const amThumbUrl = (m, w) => '/api/am/thumb?' + amQuery(m) + '&w=' + (w || 360);
  const amRef = (m) => ({ account_id: m.account_id, path: m.path, size: Number(m.bytes) || 0, label: m.label || '' });
  const amIsVideo = (m) => m.kind === 'video' || (!m.kind && isVideo(String(m.path).split('?')[0]));
  // Muse reports times in milliseconds; a value that looks like seconds is taken as seconds.
  const amMs = (v) => { const n = Number(v) || 0; return n > 1e12 ? n : n * 1000; };
  const amFold = (s) => String(s || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').replace(/[đĐ]/g, 'd').toLowerCase();

  function amEmpty(box, title, text) {
    box.textContent = '';
    const e = el('div', 'am-empty');
    e.appendChild(el('b', null, title));
    if (text) e.appendChild(el('span', null, text));
    box.appendChild(e);
    return e;
  }

  // ---- accounts
  async function loadAllMedia() {
    const r = await get('/api/am/accounts');
    am.accounts = (r && r.accounts) || [];
    const sel = $('am-acc');
    sel.textContent = '';
    for (const a of am.accounts) {
      const o = el('option', null, a.name + (a.status === 'ok' ? '' : ' · ' + T('chưa sẵn sàng')));
      o.value = a.id;
      sel.appendChild(o);
    }
    if (!am.accounts.length) {
      am.acc = '';
      am.sessions = [];
      amNewThread();
      $('am-n').textContent = '0';
      const e = amEmpty($('am-sessions'), T('Chưa có tài khoản Muse'), T('Thêm và đăng nhập một tài khoản ở mục Tài khoản.'));
      const b = btn('btn sm outline', T('Mở mục Tài khoản'), 'i-user');
      b.addEventListener('click', () => go('accounts'));
      e.appendChild(b);
      return;
    }
    const keep = am.acc || localStorage.getItem(AM_ACC_KEY) || '';
    const pick = am.accounts.find((a) => a.id === keep) || am.accounts.find((a) => a.status === 'ok' && Number(a.enabled) !== 0) || am.accounts[0];
    sel.value = pick.id;
    if (pick.id !== am.acc) amSwitchAccount(pick.id);
    else await amLoadSessions();
  }
  function amSwitchAccount(id) {
    am.acc = id;
    localStorage.setItem(AM_ACC_KEY, id);
    am.sessions = []; am.shown = AM_PAGE;
    amNewThread();
    act(amLoadSessions)();
  }
  $('am-acc').addEventListener('change', () => amSwitchAccount($('am-acc').value));
  $('am-refresh').addEventListener('click', act(() => loadAllMedia()));
  $$('.nav[data-view="allmedia"]').forEach((b) => b.addEventListener('click', act(loadAllMedia)));

  // ---- thread list
  async function amLoadSessions(quiet) {
    if (!am.acc) return;
    const seq = ++am.listSeq;
    const acc = am.acc;
    if (!quiet && !am.sessions.length) amEmpty($('am-sessions'), T('Đang tải danh sách…'), T('Lần đầu có thể mất một lúc trong khi Muse của tài khoản mở ra.'));
    let r;
    try { r = await get('/api/am/sessions?account_id=' + enc(acc)); } catch (e) {
      if (seq !== am.listSeq || quiet) return;
      if (!am.sessions.length) amEmpty($('am-sessions'), T('Không tải được danh sách'), e.message);
      throw e;
    }
    if (seq !== am.listSeq || acc !== am.acc) return;
    am.listAt = Date.now();
    am.sessions = Array.isArray(r && r.sessions) ? r.sessions.filter((s) => s && s.id) : [];
    // What Muse finished in the thread on screen has been seen.
    const cur = am.sessions.find((s) => s.id === am.sid);
    if (cur && amUnread(cur) && $('v-allmedia').classList.contains('on')) {
      cur.seen = true; cur.unread = 0;
      amOp(cur, 'seen').catch(() => {});
    }
    renderAmSessions();
  }
  function amDayLabel(ms) {
    if (!ms) return T('Cũ hơn');
    const d = new Date(ms);
    const today = new Date(); today.setHours(0, 0, 0, 0);
    const day = new Date(d); day.setHours(0, 0, 0, 0);
    const diff = Math.round((today - day) / 86400000);
    if (diff <= 0) return T('Hôm nay');
    if (diff === 1) return T('Hôm qua');
    if (diff < 7) return T('{n} ngày trước', { n: diff });
    const p = (n) => String(n).padStart(2, '0');
    return p(d.getDate()) + '/' + p(d.getMonth() + 1) + '/' + d.getFullYear();
  }
  function amUnread(s) {
    if (Number.isFinite(Number(s.unread)) && Number(s.unread) > 0) return Number(s.unread);
    return s.seen === false ? 1 : 0;
  }
  function renderAmSessions() {
    const box = $('am-sessions');
    const q = amFold($('am-q').value.trim());
    const list = am.sessions.filter((s) => !q || amFold(s.title).includes(q) || amFold(s.preview).includes(q));
    $('am-n').textContent = String(am.sessions.length);
    if (!list.length) {
      amEmpty(box, q ? T('Không có cuộc trò chuyện nào khớp') : T('Chưa có cuộc trò chuyện nào'), q ? '' : T('Gõ yêu cầu ở ô bên phải để bắt đầu.'));
      return;
    }
    // Pinned threads first, then newest first under day headings.
    const sorted = list.slice().sort((a, b) => (b.pinned ? 1 : 0) - (a.pinned ? 1 : 0) || amMs(b.updatedAt) - amMs(a.updatedAt));
    const scroll = box.scrollTop;
    box.textContent = '';
    let lastDay = null;
    for (const s of sorted.slice(0, am.shown)) {
      const day = s.pinned ? T('Đã ghim') : amDayLabel(amMs(s.updatedAt));
      if (day !== lastDay) { box.appendChild(el('div', 'am-day', day)); lastDay = day; }
      box.appendChild(amSessionRow(s));
    }
    if (sorted.length > am.shown) {
      const more = btn('am-more link', T('Xem thêm ({n})', { n: sorted.length - am.shown }));
      more.addEventListener('click', () => { am.shown += AM_PAGE; renderAmSessions(); });
      box.appendChild(more);
    }
    box.scrollTop = scroll;
  }
  // Titles made from a generation request all begin with the same "[Tạo video · tỷ lệ 9:16 dọc]"
  // head: the list shows what follows it (the whole title stays on hover).
  function amShortTitle(title) {
    const s = String(title || '').trim();
    const m = /^\[[^\]\n]*\]\s*([\s\S]+)$/.exec(s);
    return m ? m[1] : s;
  }
  function amSessionRow(s) {
    const row = el('div', 'am-s' + (s.id === am.sid ? ' on' : ''));
    row.dataset.id = s.id;
    const t = el('div', 't');
    if (s.pinned) { const p = el('span', 'pin'); p.title = T('Đã ghim'); t.appendChild(p); }
    t.appendChild(document.createTextNode(amShortTitle(s.title) || T('Cuộc trò chuyện mới')));
    t.title = s.title || '';
    const m = el('div', 'm');
    if (s.status === 'running') { const r = el('i', 'run'); r.title = T('Muse đang tạo'); m.appendChild(r); }
    const un = amUnread(s);
    if (un && s.id !== am.sid) m.appendChild(el('span', 'un', un > 99 ? '99+' : un));
    const when = amMs(s.updatedAt);
    if (when) m.appendChild(el('small', 'tm', fmtTime(when / 1000)));
    const counts = s.media && typeof s.media === 'object' ? s.media : null;
    const bits = [];
    if (counts && Number(counts.images)) bits.push(countText(counts.images, 'ảnh'));
    if (counts && Number(counts.videos)) bits.push(T('{n} video', { n: counts.videos }));
    const preview = amShortTitle(s.preview);
    const sn = el('div', 'sn', (bits.length ? bits.join(' · ') + (preview ? ' — ' : '') : '') + preview);
    const acts = el('div', 'acts');
    const ren = btn('ib sm', null, 'i-edit');
    ren.title = T('Đổi tên');
    ren.dataset.a = 'rename';
    ren.addEventListener('click', act(async (e) => { e.stopPropagation(); await amRename(s); }));
    const more = btn('ib sm', null, 'i-moreh');
    more.title = T('Thêm');
    more.dataset.a = 'more';
    more.dataset.menu = '1';
    more.addEventListener('click', (e) => { e.stopPropagation(); amSessionMenu(s, more); });
    acts.append(ren, more);
    row.append(t, m, sn, acts);
    row.addEventListener('click', act(() => amOpen(s)));
    return row;
  }
  $('am-q').addEventListener('input', () => { am.shown = AM_PAGE; renderAmSessions(); });

  async function amOp(s, op, extra) {
    await post('/api/am/session', Object.assign({ account_id: am.acc, session_id: s.id, op }, extra || {}));
  }
  async function amRename(s) {
    const name = await ask({ title: T('Đổi tên cuộc trò chuyện'), input: T('Tên mới'), value: s.title || '', ok: T('Lưu') });
    if (name === false || name === null) return;
    const title = String(name).trim();
    if (!title) { toast(T('Chưa nhập tên mới'), true); return; }
    await amOp(s, 'rename', { title });
    s.title = Array.from(title).slice(0, 120).join('');
    if (s.id === am.sid) amSetTitle(s.title);
    renderAmSessions();
  }
  function amSessionMenu(s, anchor) {
    closeMenus();
    const m = el('div', 'menu on rmenu');
    const item = (label, ic, fn, cls) => {
      const b = btn(cls || '', label, ic);
      b.addEventListener('click', act(async () => { m.remove(); await fn(); }));
      m.appendChild(b);
    };
    item(s.pinned ? T('Bỏ ghim') : T('Ghim lên đầu'), 'i-crown', async () => {
      const pin = !s.pinned;
      await amOp(s, pin ? 'pin' : 'unpin');
      s.pinned = pin;
      renderAmSessions();
    });
    item(T('Đổi tên'), 'i-edit', () => amRename(s));
    if (amUnread(s)) item(T('Đánh dấu đã xem'), 'i-info', async () => { await amOp(s, 'seen'); s.seen = true; s.unread = 0; renderAmSessions(); });
    if (s.status === 'running') item(T('Dừng tạo'), 'i-stop', async () => { await amOp(s, 'cancel'); s.status = 'idle'; renderAmSessions(); if (s.id === am.sid) await amLoadHistory(); });
    item(T('Mở trong Chrome'), 'i-window', () => post('/api/am/open_chrome', { account_id: am.acc, session_id: s.id }));
    m.appendChild(el('div', 'hr'));
    item(T('Xoá cuộc trò chuyện'), 'i-trash', async () => {
      const ok = await ask({ title: T('Xoá cuộc trò chuyện'), text: T('Xoá "{t}" khỏi Muse cùng mọi ảnh, video của nó?', { t: s.title || '' }), ok: T('Xoá'), danger: true });
      if (!ok) return;
      await amOp(s, 'delete');
      am.sessions = am.sessions.filter((x) => x.id !== s.id);
      if (s.id === am.sid) amNewThread();
      renderAmSessions();
      toast(T('Đã xoá cuộc trò chuyện'));
    }, 'danger');
    document.body.appendChild(m);
    const rc = anchor.getBoundingClientRect();
    const h = m.offsetHeight;
    m.style.left = Math.max(8, Math.min(window.innerWidth - m.offsetWidth - 8, rc.left)) + 'px';
    m.style.top = (rc.bottom + 6 + h > window.innerHeight ? Math.max(8, rc.top - 6 - h) : rc.bottom + 6) + 'px';
    m.style.right = 'auto';
  }

  // ---- one thread
  function amSetTitle(t) { $('am-title').textContent = t || T('Cuộc trò chuyện mới'); $('am-title').title = t || ''; }
  function amSetStatus(st) {
    am.status = st || '';
    $('am-st').textContent = am.status === 'running' ? T('Muse đang tạo…') : '';
  }
  function amNewThread() {
    am.sid = ''; am.title = ''; am.events = []; am.sig = ''; am.histSeq++;
    clearTimeout(am.pollTimer);
    amSetTitle('');
    amSetStatus('');
    amSetMedia([]);
    renderAmMessages();
    $$('#am-sessions .am-s.on').forEach((x) => x.classList.remove('on'));
  }
  $('am-new').addEventListener('click', () => { amNewThread(); $('am-input').focus(); });
  async function amOpen(s) {
    am.sid = s.id; am.title = s.title || '';
    amSetTitle(am.title);
    amSetStatus(s.status);
    am.events = []; am.sig = '';
    amSetMedia([]);
    $$('#am-sessions .am-s').forEach((x) => x.classList.toggle('on', x.dataset.id === s.id));
    amEmpty($('am-msgs'), T('Đang tải cuộc trò chuyện…'));
    if (amUnread(s)) {
      s.seen = true; s.unread = 0;
      renderAmSessions();
      amOp(s, 'seen').catch(() => {});
    }
    await amLoadHistory();
  }
  async function amLoadHistory(quiet) {
    clearTimeout(am.pollTimer);
    if (!am.sid) return;
    const seq = ++am.histSeq;
    const sid = am.sid, acc = am.acc;
    let r;
    try { r = await get('/api/am/history?account_id=' + enc(acc) + '&session_id=' + enc(sid) + '&limit=200'); } catch (e) {
      if (seq !== am.histSeq) return;
      if (!quiet) { amEmpty($('am-msgs'), T('Không tải được cuộc trò chuyện'), e.message); throw e; }
      amSchedulePoll();
      return;
    }
    if (seq !== am.histSeq || sid !== am.sid || acc !== am.acc) return;
    const was = am.status;
    am.events = Array.isArray(r && r.events) ? r.events : [];
    amSetStatus(r && r.status);
    const media = [];
    const seen = new Set();
    for (const ev of am.events) {
      if (ev.type === 'user') continue;
      for (const f of (Array.isArray(ev.media) ? ev.media : [])) {
        const m = { account_id: acc, path: String(f.path || ''), bytes: Number(f.bytes) || 0, kind: f.kind || '', mime: f.mime || '' };
        if (!m.path || seen.has(amKey(m))) continue;
        seen.add(amKey(m));
        media.push(m);
      }
    }
    media.forEach((m, i) => { m.no = i + 1; m.label = (am.title ? am.title + ' ' : '') + (i + 1); });
    const sameMedia = media.length === am.media.length && media.every((m, i) => amKey(m) === amKey(am.media[i]));
    if (!sameMedia) amSetMedia(media);
    // A poll that finds nothing new leaves the messages alone, so a playing video keeps playing.
    const sig = am.status + '|' + am.events.map((ev) => ev.id + ':' + String(ev.text || '').length + ':' + (Array.isArray(ev.media) ? ev.media.length : 0)).join(',');
    if (!(quiet && sameMedia && sig === am.sig)) renderAmMessages(quiet && sameMedia);
    am.sig = sig;
    const s = am.sessions.find((x) => x.id === sid);
    if (s && s.status !== am.status) { s.status = am.status; renderAmSessions(); }
    if (am.status === 'running') amSchedulePoll();
    else if (was === 'running') amLoadSessions(true).catch(() => {});
  }
  // A running thread is read again now and then, only while the view is in sight.
  function amSchedulePoll() {
    clearTimeout(am.pollTimer);
    am.pollTimer = setTimeout(() => {
      if (document.hidden || !$('v-allmedia').classList.contains('on')) { amSchedulePoll(); return; }
      amLoadHistory(true).catch(() => {});
    }, AM_POLL_RUNNING_MS);
  }
  $('am-reload').addEventListener('click', act(() => amLoadHistory()));
  $('am-chrome').addEventListener('click', act(async () => {
    if (!am.acc) { toast(T('Chưa chọn tài khoản'), true); return; }
    await post('/api/am/open_chrome', { account_id: am.acc, session_id: am.sid || '' });
    toast(T('Đã mở trong Chrome của tài khoản'));
  }));

  // Muse's reply as plain text, laid out here: blank lines part paragraphs, "- " / "1. " lines make
  // lists, "**x**" is bold and http(s) addresses become link buttons that open through the app.
  function amInline(parent, s) {
    const re = /(https?:\/\/[^\s<>"'`]+)|\*\*([^*\n]+)\*\*/g;
    let last = 0;
    for (let m = re.exec(s); m; m = re.exec(s)) {
      if (m.index > last) parent.appendChild(document.createTextNode(s.slice(last, m.index)));
      if (m[1]) {
        const url = m[1].replace(/[.,;:!?)\]}]+$/, '');
        const b = el('button', 'am-link', url);
        b.title = T('Mở link');
        b.addEventListener('click', act(() => openLink(url)));
        parent.appendChild(b);
        if (url.length < m[1].length) parent.appendChild(document.createTextNode(m[1].slice(url.length)));
      } else parent.appendChild(el('b', null, m[2]));
      last = re.lastIndex;
    }
    if (last < s.length) parent.appendChild(document.createTextNode(s.slice(last)));
  }
  function amRich(text) {
    const box = el('div', 'txt');
    let para = null, list = null;
    for (const raw of String(text || '').replace(/\r\n?/g, '\n').split('\n')) {
      const line = raw.replace(/\s+$/, '');
      if (!line.trim()) { para = null; list = null; continue; }
      const ul = /^\s*[-*•]\s+(.*)$/.exec(line);
      const ol = ul ? null : /^\s*(\d{1,3})[.)]\s+(.*)$/.exec(line);
      if (ul || ol) {
        para = null;
        const tag = ul ? 'UL' : 'OL';
        if (!list || list.tagName !== tag) {
          list = el(tag.toLowerCase());
          if (ol && ol[1] !== '1') list.start = Number(ol[1]);
          box.appendChild(list);
        }
        const li = el('li');
        amInline(li, ul ? ul[1] : ol[2]);
        list.appendChild(li);
        continue;
      }
      list = null;
      const h = /^#{1,4}\s+(.*)$/.exec(line);
      if (h) {
        const p = el('p', 'h');
        amInline(p, h[1]);
        box.appendChild(p);
        para = null;
        continue;
      }
      if (!para) { para = el('p'); box.appendChild(para); } else para.appendChild(el('br'));
      amInline(para, line.trim());
    }
    return box;
  }
  // A generation request is sent with a one-line "[Tạo ảnh · tỷ lệ …]" head: shown as a tag.
  function amSplitHead(text) {
    const s = String(text || '');
    const nl = s.indexOf('\n');
    const first = (nl < 0 ? s : s.slice(0, nl)).trim();
    if (first.length > 2 && first.length < 80 && first[0] === '[' && first[first.length - 1] === ']') {
      return { tag: first.slice(1, -1), body: nl < 0 ? '' : s.slice(nl + 1).trim() };
    }
    return { tag: '', body: s };
  }
  function amMeta(ev) {
    const meta = el('div', 'meta');
    const at = amMs(ev.at);
    if (at) meta.appendChild(el('span', null, fmtTime(at / 1000)));
    return meta;
  }
  function renderAmMessages(keepScroll) {
    const box = $('am-msgs');
    const atEnd = amNearEnd(box);
    const scroll = box.scrollTop;
    box.textContent = '';
    if (!am.events.length && am.status !== 'running') {
      amEmpty(box, am.sid ? T('Cuộc trò chuyện trống') : T('Cuộc trò chuyện mới'),
        am.acc ? T('Chọn kiểu Chat AI, Tạo ảnh hoặc Tạo video rồi gõ yêu cầu bên dưới.') : T('Chọn một tài khoản Muse ở cột bên trái.'));
      return;
    }
    const byKey = new Map(am.media.map((m) => [amKey(m), m]));
    for (const ev of am.events) {
      if (ev.type === 'user') {
        const u = el('div', 'am-u');
        const { tag, body } = amSplitHead(ev.text);
        if (tag) u.appendChild(el('span', 'tag', tag));
        if (body) u.appendChild(el('div', 'bub', body));
        const atts = (Array.isArray(ev.media) ? ev.media : []).filter((f) => f && f.path);
        if (atts.length) {
          const wrap = el('div', 'am-atts');
          const items = atts.map((f) => ({ account_id: am.acc, path: String(f.path), bytes: Number(f.bytes) || 0, kind: f.kind || '' }));
          items.forEach((m, i) => {
            const im = el('img');
            im.alt = '';
            im.loading = 'lazy';
            lazyPic(im, amIsVideo(m) ? amThumbUrl(m, 160) : amMediaUrl(m));
            im.addEventListener('click', () => amView(items, i));
            wrap.appendChild(im);
          });
          u.appendChild(wrap);
        }
        const meta = amMeta(ev);
        if (ev.id) {
          const del = btn('link danger', T('Xoá lượt này'));
          del.addEventListener('click', act(() => amDeleteTurn(ev)));
          meta.appendChild(del);
        }
        u.appendChild(meta);
        box.appendChild(u);
        continue;
      }
      const a = el('div', 'am-a');
      const who = el('div', 'who');
      who.appendChild(icon('i-spark'));
      who.appendChild(el('span', null, 'Muse'));
      a.appendChild(who);
      if (ev.text) a.appendChild(amRich(ev.text));
      const files = (Array.isArray(ev.media) ? ev.media : []).map((f) => byKey.get(amKey({ account_id: am.acc, path: String(f.path || ''), bytes: Number(f.bytes) || 0 }))).filter(Boolean);
      if (files.length) {
        const wrap = el('div', 'am-media');
        for (const m of files) wrap.appendChild(amMediaCard(m));
        a.appendChild(wrap);
      }
      a.appendChild(amMeta(ev));
      box.appendChild(a);
    }
    if (am.status === 'running') {
      const a = el('div', 'am-a');
      const who = el('div', 'who');
      who.appendChild(icon('i-spark'));
      who.appendChild(el('span', null, 'Muse'));
      const typing = el('div', 'am-typing');
      typing.append(el('i'), el('i'), el('i'));
      typing.title = T('Muse đang tạo…');
      a.append(who, typing);
      box.appendChild(a);
    }
    box.scrollTop = keepScroll && !atEnd ? scroll : box.scrollHeight;
    am.stick = !(keepScroll && !atEnd);
  }
  // Pictures and videos arrive after the text: a chat read at its end stays at its end.
  const amNearEnd = (b) => b.scrollHeight - b.scrollTop - b.clientHeight < 40;
  $('am-msgs').addEventListener('scroll', () => { am.stick = amNearEnd($('am-msgs')); });
  function amKeepEnd() { if (am.stick) { const b = $('am-msgs'); b.scrollTop = b.scrollHeight; } }
  async function amDeleteTurn(ev) {
    const ok = await ask({ title: T('Xoá lượt chat'), text: T('Xoá tin nhắn này cùng các trả lời của Muse cho nó?'), ok: T('Xoá'), danger: true });
    if (!ok) return;
    await post('/api/am/delete_turn', { account_id: am.acc, message_id: String(ev.id) });
    await amLoadHistory();
  }
  function amView(items, i) {
    showViewer(items.map((m) => ({ src: amMediaUrl(m), video: amIsVideo(m), caption: m.label || baseName(m.path) })), i);
  }
  function amMediaCard(m) {
    const card = el('div', 'am-mcard' + (amIsVideo(m) ? ' vid' : ''));
    card.dataset.key = amKey(m);
    const ph = el('div', 'ph');
    ph.appendChild(el('span', 'spin'));
    card.appendChild(ph);
    const done = () => { ph.remove(); amKeepEnd(); };
    const failed = () => { ph.textContent = T('Không tải được file'); ph.classList.add('err'); };
    if (amIsVideo(m)) {
      const v = el('video');
      v.controls = true; v.playsInline = true; v.preload = 'metadata';
      v.poster = amThumbUrl(m, 480);
      v.src = amMediaUrl(m);
      v.addEventListener('loadedmetadata', done, { once: true });
      v.addEventListener('error', failed, { once: true });
      card.appendChild(v);
    } else {
      const im = el('img');
      im.alt = '';
      im.src = amMediaUrl(m);
      im.addEventListener('load', done, { once: true });
      im.addEventListener('error', failed, { once: true });
      im.addEventListener('click', () => amView([m], 0));
      card.appendChild(im);
    }
    const bar = el('div', 'am-mbar');
    bar.appendChild(el('span', 'lb', amIsVideo(m) ? T('Video {n}', { n: m.no }) : T('Ảnh {n}', { n: m.no })));
    bar.appendChild(el('span', 'grow'));
    const b = (ic, title, fn, cls) => {
      const x = btn('ib sm' + (cls ? ' ' + cls : ''), null, ic);
      x.title = title;
      x.addEventListener('click', act(fn));
      bar.appendChild(x);
      return x;
    };
    b('i-expand', T('Xem lớn'), () => amView(am.media, am.media.indexOf(m)));
    b('i-clip', T('Đính kèm vào ô nhập'), () => amAttachMuse(m));
    if (amIsVideo(m)) b('i-cam', T('Bắt khung hình'), () => amOpenFrame(m));
    b('i-face', T('Đổi khuôn mặt'), () => amOpenFace(m));
    b('i-down', T('Tải xuống thư mục kết quả'), () => amSave([m]));
    const pick = b('i-plus', T('Chọn để tải xuống / ghép'), () => amToggle(m), am.sel.has(amKey(m)) ? 'hot' : '');
    pick.dataset.a = 'pick';
    card.appendChild(bar);
    return card;
  }

  // ---- media grid, selection, saving and joining
  function amSetMedia(list) {
    am.media = list;
    const keys = new Set(list.map(amKey));
    for (const k of Array.from(am.sel.keys())) if (!keys.has(k)) am.sel.delete(k);
    renderAmGrid();
  }
  function renderAmGrid() {
    const n = { all: am.media.length, image: am.media.filter((m) => !amIsVideo(m)).length, video: am.media.filter(amIsVideo).length };
    $('am-gn-all').textContent = String(n.all);
    $('am-gn-image').textContent = String(n.image);
    $('am-gn-video').textContent = String(n.video);
    const box = $('am-grid');
    box.textContent = '';
    const list = am.media.filter((m) => !am.gkind || (am.gkind === 'video') === amIsVideo(m));
    if (!list.length) {
      const e = el('div', 'am-gempty', am.sid ? T('Cuộc trò chuyện này chưa có ảnh, video nào') : T('Mở một cuộc trò chuyện để xem ảnh, video của nó'));
      box.appendChild(e);
    }
    for (const m of list) {
      const g = el('div', 'am-g' + (am.sel.has(amKey(m)) ? ' sel' : ''));
      g.dataset.key = amKey(m);
      const im = el('img');
      im.alt = '';
      im.loading = 'lazy';
      lazyPic(im, amIsVideo(m) ? amThumbUrl(m, 240) : amMediaUrl(m));
      g.appendChild(im);
      g.appendChild(el('span', 'no', m.no));
      g.appendChild(el('span', 'ck'));
      const kd = el('span', 'kd');
      kd.appendChild(icon(amIsVideo(m) ? 'i-video' : 'i-image'));
      g.appendChild(kd);
      if (amIsVideo(m)) {
        const pl = el('span', 'pl');
        pl.appendChild(icon('i-play'));
        g.appendChild(pl);
      }
      g.title = T('Bấm để chọn, bấm đúp để xem lớn');
      g.addEventListener('click', () => amToggle(m));
      g.addEventListener('dblclick', () => amView(am.media, am.media.indexOf(m)));
      box.appendChild(g);
    }
    amCounts();
  }
  function amToggle(m) {
    const k = amKey(m);
    if (am.sel.has(k)) am.sel.delete(k); else am.sel.set(k, m);
    $$('#am-grid .am-g').forEach((g) => g.classList.toggle('sel', am.sel.has(g.dataset.key)));
    $$('#am-msgs .am-mcard').forEach((c) => {
      const p = c.querySelector('[data-a="pick"]');
      if (p) p.classList.toggle('hot', am.sel.has(c.dataset.key));
    });
    amCounts();
  }
  function amCounts() {
    const sel = Array.from(am.sel.values());
    $('am-save').querySelector('span').textContent = T('Tải xuống ({n})', { n: sel.length });
    $('am-merge').querySelector('span').textContent = T('Ghép ({n})', { n: sel.filter(amIsVideo).length });
    const visible = am.media.filter((m) => !am.gkind || (am.gkind === 'video') === amIsVideo(m));
    $('am-selall').textContent = visible.length && visible.every((m) => am.sel.has(amKey(m))) ? T('Bỏ chọn') : T('Chọn tất cả');
  }
  $('am-gkind').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-k]');
    if (!b) return;
    am.gkind = b.dataset.k;
    $$('#am-gkind > button').forEach((x) => x.classList.toggle('on', x === b));
    renderAmGrid();
  });
  $('am-selall').addEventListener('click', () => {
    const visible = am.media.filter((m) => !am.gkind || (am.gkind === 'video') === amIsVideo(m));
    const all = visible.length && visible.every((m) => am.sel.has(amKey(m)));
    for (const m of visible) { if (all) am.sel.delete(amKey(m)); else am.sel.set(amKey(m), m); }
    renderAmGrid();
    renderAmMessages(true);
  });
  async function amSave(items) {
    if (!items.length) { toast(T('Chưa chọn file nào'), true); return; }
    toast(T('Đang lưu {n} file…', { n: items.length }));
    const r = await post('/api/am/save', { items: items.map(amRef) });
    toast(T('Đã lưu {n} file vào {f}', { n: ((r && r.saved) || []).length, f: (r && r.folder) || '' }));
  }
  $('am-save').addEventListener('click', act(() => amSave(Array.from(am.sel.values()))));
  $('am-merge').addEventListener('click', act(async () => {
    const vids = Array.from(am.sel.values()).filter(amIsVideo);
    if (vids.length < 2) { toast(T('Chọn ít nhất 2 video để ghép'), true); return; }
    if (am.job) { toast(T('Đang ghép, chờ xong rồi ghép tiếp'), true); return; }
    $('am-merge').disabled = true;
    const box = amJobBox(T('Đang chuẩn bị {n} video…', { n: vids.length }));
    try {
      const r = await post('/api/am/merge', { items: vids.map(amRef), name: '' });
      am.job = r && r.job;
      box.title.textContent = T('Đang ghép {n} video…', { n: vids.length });
      for (;;) {
        await new Promise((res) => setTimeout(res, 700));
        const j = await get('/api/merge/' + enc(am.job));
        const pct = j.state === 'done' ? 100 : Math.max(0, Math.min(100, Math.round(Number(j.progress) || 0)));
        box.bar.style.width = pct + '%';
        box.pct.textContent = pct + '%';
        if (j.state === 'done') {
          box.wrap.classList.add('done');
          box.title.textContent = T('Đã ghép xong: {f}', { f: baseName(r.out) });
          const v = el('video');
          v.controls = true; v.playsInline = true; v.preload = 'metadata';
          v.src = relUrl(r.out);
          box.wrap.insertBefore(v, box.acts);
          const open = btn('link', T('Mở thư mục'), 'i-folder');
          open.addEventListener('click', act(() => post('/api/open', { path: r.out })));
          box.acts.prepend(open);
          toast(T('Đã ghép xong: {f}', { f: baseName(r.out) }));
          break;
        }
        if (j.state === 'error') throw new Error(j.error || T('Ghép video lỗi'));
      }
    } catch (e) {
      box.wrap.classList.add('err');
      box.title.textContent = T('Ghép video lỗi: {e}', { e: e.message });
      throw e;
    } finally {
      am.job = null;
      $('am-merge').disabled = false;
    }
  }));
  function amJobBox(title) {
    const old = $('am-job');
    if (old) old.remove();
    const wrap = el('div', 'am-job');
    wrap.id = 'am-job';
    const head = el('div', 'row-in');
    const t = el('span', 'grow', title);
    const x = btn('ib sm', null, 'i-x');
    x.title = T('Đóng');
    x.addEventListener('click', () => wrap.remove());
    head.append(t, x);
    const row = el('div', 'row-in');
    const bar = el('div', 'bar grow');
    const fill = el('i');
    fill.style.width = '0%';
    bar.appendChild(fill);
    const pct = el('span', 'pct', '0%');
    row.append(bar, pct);
    const acts = el('div', 'row-in');
    wrap.append(head, row, acts);
    $('am-gacts').before(wrap);
    return { wrap, title: t, bar: fill, pct, acts };
  }

  // ---- composer
  function renderAmRefs() {
    const box = $('am-refs');
    box.textContent = '';
    box.classList.toggle('hide', !am.refs.length);
    am.refs.forEach((p, i) => {
      const th = el('div', 'am-ref' + (isVideo(p) ? ' vid' : ''));
      const im = el('img');
      im.alt = '';
      im.src = localImg(p, 120);
      im.title = baseName(p);
      im.addEventListener('click', () => showViewer(am.refs.map((q) => ({ src: isVideo(q) ? '/api/local-video?path=' + enc(q) : localImg(q), caption: baseName(q), video: isVideo(q) })), i));
      const x = btn('x', null, 'i-x');
      x.title = T('Bỏ');
      x.addEventListener('click', () => { am.refs.splice(i, 1); renderAmRefs(); });
      th.append(im, x);
      box.appendChild(th);
    });
  }
  function amAddRefs(paths) {
    for (const p of paths) if (p && !am.refs.includes(p)) am.refs.push(p);
    renderAmRefs();
  }
  async function amAttachMuse(m) {
    const r = await post('/api/am/localize', amRef(m));
    if (r && r.path) { amAddRefs([r.path]); toast(T('Đã đính kèm vào ô nhập')); }
  }
  // Files from this computer: the window's own file dialog, or, where the page runs without one
  // (a plain browser window), the browser's file chooser with the files uploaded to the app.
  async function amUpload(files, video) {
    const paths = [];
    let skipped = 0;
    for (const f of files) {
      const ok = isVideo(f.name) ? true : (/^image\//.test(f.type) || /\.(png|jpe?g|webp|gif|bmp)$/i.test(f.name));
      if (!ok || (video === true && !isVideo(f.name))) { skipped++; continue; }
      const r = await post('/api/refs/upload', { name: f.name, data: await readAsDataUrl(f) });
      if (r && r.path) paths.push(r.path);
    }
    if (skipped) toast(T('Bỏ qua {n} file không đúng loại', { n: skipped }), true);
    return paths;
  }
  async function amPickLocal(video, multiple) {
    try {
      const r = await post('/api/refs/pick-files?video=' + (video ? 'true' : 'false'));
      const list = (r && r.paths) || [];
      return multiple ? list : list.slice(0, 1);
    } catch (e) {
      if (e.status !== 400) throw e;
    }
    const files = await new Promise((resolve) => {
      const inp = el('input', 'hide');
      inp.type = 'file';
      inp.multiple = !!multiple;
      inp.accept = video ? 'video/*' : 'image/*';
      inp.addEventListener('change', () => { resolve(Array.from(inp.files || [])); inp.remove(); }, { once: true });
      inp.addEventListener('cancel', () => { resolve([]); inp.remove(); }, { once: true });
      document.body.appendChild(inp);
      inp.click();
    });
    return amUpload(files, video);
  }
  $('am-attach').addEventListener('click', act(async () => amAddRefs(await amPickLocal(false, true))));
  $('am-attach-v').addEventListener('click', act(async () => amAddRefs(await amPickLocal(true, true))));
  const amComp = $('am-composer');
  amComp.addEventListener('dragover', (e) => { e.preventDefault(); amComp.classList.add('over'); });
  amComp.addEventListener('dragleave', () => amComp.classList.remove('over'));
  amComp.addEventListener('drop', act(async (e) => {
    e.preventDefault();
    amComp.classList.remove('over');
    const files = Array.from((e.dataTransfer && e.dataTransfer.files) || []);
    if (files.length) amAddRefs(await amUpload(files));
  }));
  $('am-input').addEventListener('paste', act(async (e) => {
    const files = Array.from((e.clipboardData && e.clipboardData.files) || []);
    if (!files.length) return;
    e.preventDefault();
    amAddRefs(await amUpload(files));
  }));
  $('am-mode').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-m]');
    if (!b) return;
    $$('#am-mode > button').forEach((x) => x.classList.toggle('on', x === b));
    $('am-ratio').disabled = b.dataset.m === 'chat';
  });
  const amMode = () => { const b = $('am-mode').querySelector('button.on'); return b ? b.dataset.m : 'video'; };
  function amGrow() {
    const t = $('am-input');
    t.style.height = 'auto';
    t.style.height = Math.min(180, Math.max(52, t.scrollHeight)) + 'px';
  }
  $('am-input').addEventListener('input', amGrow);
  $('am-input').addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.shiftKey || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    $('am-send').click();
  });
  async function amSendNow({ text, refs, mode, ratio }) {
    const r = await post('/api/am/send', { account_id: am.acc, session_id: am.sid || null, mode, ratio, text, refs });
    const sid = r && r.session_id;
    if (sid && sid !== am.sid) {
      am.sid = sid;
      am.title = '';
      $$('#am-sessions .am-s').forEach((x) => x.classList.toggle('on', x.dataset.id === sid));
    }
    amSetStatus('running');
    await amLoadSessions(true).catch(() => {});
    const s = am.sessions.find((x) => x.id === am.sid);
    if (s) { am.title = s.title || am.title; amSetTitle(am.title); renderAmSessions(); }
    await amLoadHistory(true);
  }
  $('am-send').addEventListener('click', act(async () => {
    if (am.sending) return;
    if (!am.acc) { toast(T('Chưa chọn tài khoản'), true); return; }
    const text = $('am-input').value.trim();
    if (!text && !am.refs.length) { toast(T('Chưa nhập nội dung'), true); $('am-input').focus(); return; }
    am.sending = true;
    $('am-send').disabled = true;
    const refs = am.refs.slice();
    try {
      await amSendNow({ text, refs, mode: amMode(), ratio: $('am-ratio').value });
      $('am-input').value = '';
      amGrow();
      am.refs = am.refs.filter((p) => !refs.includes(p));
      renderAmRefs();
    } finally {
      am.sending = false;
      $('am-send').disabled = false;
    }
  }));

  // ---- frame grab
  function amOpenFrame(m) {
    am.frame = m;
    const v = $('am-fvideo');
    v.src = amMediaUrl(m);
    $('am-ftime').textContent = '0.00s';
    $('am-fshots').textContent = '';
    openModal('am-framem');
  }
  const amFrameTime = () => { $('am-ftime').textContent = ($('am-fvideo').currentTime || 0).toFixed(2) + 's'; };
  ['timeupdate', 'seeked', 'loadedmetadata'].forEach((ev) => $('am-fvideo').addEventListener(ev, amFrameTime));
  $('am-frow').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-fs]');
    if (!b) return;
    const v = $('am-fvideo');
    v.pause();
    const end = Number.isFinite(v.duration) ? v.duration : Infinity;
    v.currentTime = Math.max(0, Math.min(end, (v.currentTime || 0) + Number(b.dataset.fs)));
    amFrameTime();
  });
  $('am-fgrab').addEventListener('click', act(async () => {
    if (!am.frame) return;
    const v = $('am-fvideo');
    v.pause();
    const t = Math.round((v.currentTime || 0) * 1000) / 1000;
    $('am-fgrab').disabled = true;
    try {
      const src = am.frame;
      const r = await post('/api/am/frame', Object.assign(amRef(src), { t }));
      if (!r || !r.path) return;
      $('am-fshots').appendChild(amFrameShot(r.path, t, src));
    } finally { $('am-fgrab').disabled = false; }
  }));
  // One grabbed frame: its picture (a click attaches it) over a bar that attaches it or keeps a
  // copy in the output folder's All_Media, named after the video and the moment.
  function amFrameShot(path, t, src) {
    const shot = el('div', 'am-fshot');
    const im = el('img');
    im.alt = '';
    im.src = localImg(path, 200);
    im.title = T('Khung hình ở {t}s — bấm để đính kèm vào ô nhập', { t: t.toFixed(2) });
    const attach = () => { amAddRefs([path]); im.classList.add('on'); toast(T('Đã đính kèm vào ô nhập')); };
    im.addEventListener('click', attach);
    const bar = el('div', 'am-mbar');
    const a = btn('ib sm', null, 'i-clip');
    a.dataset.a = 'attach';
    a.title = T('Đính kèm vào ô nhập');
    a.addEventListener('click', attach);
    const s = btn('ib sm', null, 'i-down');
    s.dataset.a = 'save';
    s.title = T('Lưu về thư mục kết quả');
    s.addEventListener('click', act(async () => {
      s.disabled = true;
      try {
        const label = ((src && src.label) || '') + ' ' + Math.round(t * 1000) + 'ms';
        const r = await post('/api/am/save_frame', { path, label: label.trim() });
        const saved = ((r && r.saved) || [])[0] || '';
        s.classList.add('hot');
        s.title = T('Đã lưu: {f}', { f: baseName(saved) });
        toast(T('Đã lưu {n} file vào {f}', { n: 1, f: (r && r.folder) || '' }));
      } finally { s.disabled = false; }
    }));
    bar.append(a, s);
    shot.append(im, bar);
    return shot;
  }
  const amFrameClose = () => { $('am-fvideo').pause(); };
  $('am-fclose').addEventListener('click', amFrameClose);
  $('am-framem').addEventListener('mousedown', (e) => { if (e.target === $('am-framem')) amFrameClose(); });

  // ---- face swap: the target and the new face go to Muse as two pictures with a plain instruction
  const AM_FACE_PROMPT = 'Đổi khuôn mặt: thay khuôn mặt của người trong tệp đính kèm thứ nhất bằng khuôn mặt trong ảnh đính kèm thứ hai. Giữ nguyên mọi thứ khác: dáng người, tóc, trang phục, bối cảnh, ánh sáng, góc máy và chuyển động.';
  function amFaceBox(box, item) {
    box.textContent = '';
    if (!item) { box.appendChild(el('span', 'small muted', T('Chưa chọn'))); return; }
    const video = item.m ? amIsVideo(item.m) : isVideo(item.path);
    const src = item.m ? amMediaUrl(item.m) : localImg(item.path, 480);
    const x = el(video && item.m ? 'video' : 'img');
    if (x.tagName === 'VIDEO') { x.controls = true; x.playsInline = true; x.preload = 'metadata'; x.poster = amThumbUrl(item.m, 480); } else x.alt = '';
    x.src = src;
    box.appendChild(x);
  }
  function amOpenFace(m) {
    am.face = { target: { m }, src: null };
    amFaceBox($('am-ftarget'), am.face.target);
    amFaceBox($('am-fsrc'), null);
    const pool = $('am-fpool');
    pool.textContent = '';
    for (const p of am.media.filter((x) => !amIsVideo(x) && amKey(x) !== amKey(m))) {
      const im = el('img');
      im.alt = '';
      im.loading = 'lazy';
      im.src = amMediaUrl(p);
      im.title = p.label || baseName(p.path);
      im.addEventListener('click', () => {
        am.face.src = { m: p };
        $$('#am-fpool img').forEach((x) => x.classList.toggle('on', x === im));
        amFaceBox($('am-fsrc'), am.face.src);
      });
      pool.appendChild(im);
    }
    pool.classList.toggle('hide', !pool.children.length);
    $('am-fprompt').value = T(AM_FACE_PROMPT);
    openModal('am-facem');
  }
  $('am-fpick').addEventListener('click', act(async () => {
    if (!am.face) return;
    const [p] = await amPickLocal(false, false);
    if (!p) return;
    am.face.src = { path: p };
    $$('#am-fpool img').forEach((x) => x.classList.remove('on'));
    amFaceBox($('am-fsrc'), am.face.src);
  }));
  $('am-fgo').addEventListener('click', act(async () => {
    const f = am.face;
    if (!f || !f.target) return;
    if (!f.src) { toast(T('Chưa chọn ảnh khuôn mặt mới'), true); return; }
    if (!am.acc) { toast(T('Chưa chọn tài khoản'), true); return; }
    const text = $('am-fprompt').value.trim() || T(AM_FACE_PROMPT);
    $('am-fgo').disabled = true;
    try {
      const local = async (it) => (it.m ? (await post('/api/am/localize', amRef(it.m))).path : it.path);
      const refs = [await local(f.target), await local(f.src)];
      await amSendNow({ text, refs, mode: amIsVideo(f.target.m) ? 'video' : 'image', ratio: $('am-ratio').value });
      closeModal('am-facem');
      toast(T('Đã gửi yêu cầu đổi khuôn mặt lên Muse'));
    } finally { $('am-fgo').disabled = false; }
  }));

  // The thread list and a running thread stay current while the view is open.
  setInterval(() => {
    if (document.hidden || !$('v-allmedia').classList.contains('on') || !am.acc) return;
    if (Date.now() - am.listAt >= AM_POLL_LIST_MS) amLoadSessions(true).catch(() => {});
  }, 5000);

  // ================================================================== characters
  let charEditing = null;
  async function loadCharacters() {
    const box = $('chars');
    let list = [];
    if (charRoutes) {
      try { list = await refreshCharCache(); } catch (e) {
        if (e.status === 404) charRoutes = false;
        list = [];
      }
    }
    box.textContent = '';
    for (const c of list) {
      const card = el('div', 'char');
      card.dataset.id = c.id;
      const im = el('div', 'char-img');
      const imgs = (c.images || []).map((x) => (typeof x === 'string' ? x : x.path));
      if (imgs[0]) { const i = el('img'); i.alt = ''; i.src = localImg(imgs[0], 320); im.appendChild(i); }
      if (imgs.length > 1) im.appendChild(el('span', 'more', '+' + (imgs.length - 1)));
      im.addEventListener('click', () => { if (imgs.length) showViewer(imgs.map((p) => ({ src: localImg(p), caption: c.name })), 0); });
      card.appendChild(im);
      const b = el('div', 'char-b');
      const nm = el('div', 'nm');
      nm.appendChild(el('b', null, c.name));
      nm.appendChild(el('small', null, c.note || ''));
      b.appendChild(nm);
      const ed = btn('ib sm', null, 'i-edit');
      ed.title = T('Sửa');
      ed.dataset.act = 'edit';
      ed.addEventListener('click', () => openChar(c, imgs));
      const del = btn('ib sm danger', null, 'i-trash');
      del.title = T('Xoá');
      del.dataset.act = 'delete';
      del.addEventListener('click', act(async () => {
        if (!(await ask({ title: T('Xoá nhân vật'), text: T('Xoá nhân vật "{n}"?', { n: c.name }), ok: T('Xoá'), danger: true }))) return;
        await api('DELETE', '/api/characters/' + enc(c.id));
        await loadCharacters();
      }));
      b.append(ed, del);
      card.appendChild(b);
      box.appendChild(card);
    }
    const add = el('button', 'char add');
    add.appendChild(icon('i-plus'));
    add.appendChild(el('span', null, T('Thêm nhân vật')));
    add.addEventListener('click', () => $('char-add').click());
    box.appendChild(add);
  }
  function openChar(c, imgs) {
    charEditing = c ? { id: c.id, images: imgs.slice() } : null;
    $('charm-title').textContent = c ? T('Sửa nhân vật') : T('Thêm nhân vật');
    $('charm-name').value = c ? c.name : '';
    $('charm-note').value = c ? c.note || '' : '';
    zones.char = c ? imgs.slice() : [];
    renderZone('char');
    openModal('charm');
    setTimeout(() => $('charm-name').focus(), 30);
  }
  $('char-add').addEventListener('click', () => openChar(null));
  $('charm-save').addEventListener('click', act(async () => {
    const name = $('charm-name').value.trim();
    if (!name) { toast(T('Chưa nhập tên nhân vật'), true); return; }
    const note = $('charm-note').value.trim();
    if (charEditing) {
      const now = zones.char.slice();
      const add = now.filter((p) => !charEditing.images.includes(p));
      const remove = charEditing.images.filter((p) => !now.includes(p));
      await api('PATCH', '/api/characters/' + enc(charEditing.id), { name, note, add, remove });
    } else {
      await post('/api/characters', { name, note, images: zones.char.slice() });
    }
    closeModal('charm');
    charRoutes = true;
    await loadCharacters();
  }));

  // ================================================================== writer and film
  // The writing assistant asks Muse's chat through the server; one answer can take minutes. Its
  // requests and the film jobs live on the server: closing the dialog only hides it, the page
  // keeps waiting (or polling) and shows the outcome when the dialog is opened again.
  const WR_FILM_KEY = 'zr.wrFilmJob';
  const WR_POLL_MS = 1500;
  const AF_POLL_MS = 2000;
  const AF_STEPS = ['Kịch bản', 'Ảnh nhân vật', 'Lưu nhân vật', 'Video từng cảnh', 'Ghép phim'];
  const wr = {
    mode: 'script', chars: new Set(), busy: false, since: 0, tick: 0,
    // The result on show: {kind: 'script'|'prompts'|'film', data}; edits of its prompts go into data.
    out: null, filmJob: '', filmErr: '', filmStage: null, autoJob: '', auto: null, autoSeen: '',
  };
  function wrShowMode(m) {
    wr.mode = m;
    $$('#wr-mode > button').forEach((x) => x.classList.toggle('on', x.dataset.m === m));
    $$('#wrm [data-wm]').forEach((x) => x.classList.toggle('hide', !x.dataset.wm.split(' ').includes(m)));
    $('wr-count-l').textContent = m === 'prompts' ? T('Số prompt') : T('Số cảnh');
    wrButtons();
  }
  $('wr-mode').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-m]');
    if (b) wrShowMode(b.dataset.m);
  });
  // The count field holds a whole number from 1 to 12.
  function wrCount() {
    const raw = $('wr-count').value.trim();
    const n = raw === '' ? NaN : Math.round(Number(raw));
    const v = Number.isFinite(n) ? Math.min(12, Math.max(1, n)) : 5;
    $('wr-count').value = String(v);
    return v;
  }
  $('wr-count').addEventListener('change', wrCount);

  async function openWriter() {
    openModal('wrm');
    wrShowMode(wr.mode);
    await Promise.allSettled([wrLoadAccounts(), wrLoadChars(), wrResume()]);
    if (!wr.out && !wr.busy && !wr.auto) setTimeout(() => $('wr-idea').focus(), 30);
    else wrReveal();
  }
  $('wr-open').addEventListener('click', act(openWriterFromStudio));
  // From the studio the writer starts on the view's kind: prompts for pictures in the image view.
  function openWriterFromStudio() {
    if (state.kind === 'image') { wr.mode = 'prompts'; $('wr-kind').value = 'image'; } else $('wr-kind').value = 'video';
    return openWriter();
  }
  $('am-writer').addEventListener('click', act(openWriter));

  async function wrLoadAccounts() {
    const sel = $('wr-acc');
    const keep = sel.value;
    const r = await get('/api/accounts');
    sel.textContent = '';
    const auto = el('option', null, T('Tự chọn tài khoản'));
    auto.value = '';
    sel.appendChild(auto);
    for (const a of (r && r.accounts) || []) {
      const o = el('option', null, (a.name || a.id) + (a.status === 'ok' ? '' : ' · ' + T(SESSION_TEXT[a.status] || a.status || '')));
      o.value = a.id;
      sel.appendChild(o);
    }
    if ([...sel.options].some((o) => o.value === keep)) sel.value = keep;
  }
  async function wrLoadChars() {
    const box = $('wr-chars');
    let list = [];
    if (charRoutes) {
      try { list = await refreshCharCache(); } catch (e) { if (e.status === 404) charRoutes = false; }
    }
    box.textContent = '';
    const names = new Set(list.map((c) => c.name));
    for (const n of [...wr.chars]) if (!names.has(n)) wr.chars.delete(n);
    if (!list.length) return;
    box.appendChild(el('span', 'small muted', T('Nhân vật có sẵn:')));
    for (const c of list) {
      const b = el('button', wr.chars.has(c.name) ? 'on' : '');
      b.type = 'button';
      const img = (c.images || []).map((x) => (typeof x === 'string' ? x : x.path))[0];
      if (img) { const i = el('img'); i.alt = ''; i.src = localImg(img, 64); b.appendChild(i); }
      b.appendChild(el('span', null, c.name));
      b.title = c.note || c.name;
      b.addEventListener('click', () => {
        if (wr.chars.has(c.name)) wr.chars.delete(c.name); else wr.chars.add(c.name);
        b.classList.toggle('on', wr.chars.has(c.name));
      });
      box.appendChild(b);
    }
  }

  // The fields shared by the writing request, the film request and the film job.
  function wrCommon() {
    return {
      account_id: $('wr-acc').value || '', idea: $('wr-idea').value, ratio: $('wr-ratio').value,
      style: $('wr-style').value.trim(), dialogue: $('wr-dialogue').checked, characters: [...wr.chars],
      extra: $('wr-extra').value.trim(),
    };
  }
  function wrFilmBody() {
    return { ...wrCommon(), genre: $('wr-fgenre').value, count: parseInt($('wr-flen').value, 10) || 12 };
  }
  function wrNeedIdea(msg) {
    if ($('wr-idea').value.trim()) return false;
    toast(T(msg), true);
    $('wr-idea').focus();
    return true;
  }

  // ---- output area
  function wrOut() { const o = $('wr-out'); o.classList.remove('hide'); return o; }
  // The form is tall: when something new appears in the output, scroll the box down so the output
  // and the buttons under it are in sight (the output is at most about half the window high).
  function wrReveal() {
    if (!$('wrm').classList.contains('on')) return;
    const box = $('wrm').querySelector('.box');
    box.scrollTop = box.scrollHeight;
  }
  function wrButtons() {
    const o = wr.out;
    const has = !!(o && wrPrompts().length);
    for (const id of ['wr-copy', 'wr-tpl', 'wr-use']) $(id).classList.toggle('hide', !has);
    $('wr-make').classList.toggle('hide', !(has && o.kind === 'film') || wrAutoRunning());
    // One thing at a time in the output area: a writing request, a film-writing job or a film.
    $('wr-go').disabled = wr.busy || wrAutoRunning();
    $('wr-auto').disabled = wr.busy || wrAutoRunning();
    $('wr-make').disabled = wrAutoRunning();
  }
  // The waiting line: what is happening, how long it has taken, and that the dialog can be left.
  function wrWaiting(text, sub) {
    const w = el('div', 'wr-loading');
    w.appendChild(el('span', 'spin'));
    const t = el('div', 'grow');
    t.appendChild(el('div', 'wr-wait-t', text));
    t.appendChild(el('div', 'small', sub || T('Có thể mất đến 4 phút. Bạn có thể đóng cửa sổ này — việc viết vẫn chạy tiếp.')));
    w.appendChild(t);
    const clock = el('span', 'wr-clock', '0s');
    w.appendChild(clock);
    return w;
  }
  function wrClock() {
    clearInterval(wr.tick);
    wr.since = Date.now();
    wr.tick = setInterval(() => {
      const c = document.querySelector('#wr-out .wr-clock');
      if (!c) return;
      const s = Math.round((Date.now() - wr.since) / 1000);
      c.textContent = s >= 60 ? Math.floor(s / 60) + 'm' + String(s % 60).padStart(2, '0') + 's' : s + 's';
    }, 1000);
  }
  function wrError(msg) {
    const o = wrOut();
    o.textContent = '';
    o.appendChild(el('div', 'wr-err', msg));
  }

  // An editable scene or prompt card; edits go straight into the entry the buttons read.
  function wrCard(no, metaLines, entry, readOnly) {
    const c = el('div', 'wr-sc');
    c.appendChild(el('div', 'no', no));
    const meta = el('div', 'meta');
    for (const [label, text] of metaLines) {
      if (!text) continue;
      const line = el('div');
      if (label) line.appendChild(el('b', null, label + ': '));
      line.appendChild(document.createTextNode(text));
      meta.appendChild(line);
    }
    c.appendChild(meta);
    const ta = el('textarea', 'in');
    ta.rows = 3;
    ta.value = entry.prompt || '';
    ta.readOnly = !!readOnly;
    if (!entry.prompt) ta.placeholder = T('Chưa có prompt cho cảnh này');
    ta.addEventListener('input', () => { entry.prompt = ta.value; wrButtons(); });
    c.appendChild(ta);
    const acts = el('div', 'acts');
    const cp = btn('link', T('Sao chép'), 'i-copy');
    cp.addEventListener('click', act(async () => { await copyText(ta.value); toast(T('Đã sao chép')); }));
    acts.appendChild(cp);
    c.appendChild(acts);
    return c;
  }
  function wrHead(box, title, lines) {
    const s = el('div', 'wr-sum', title || T('(không có tiêu đề)'));
    box.appendChild(s);
    for (const l of lines) if (l) box.appendChild(el('div', 'small muted wr-line', l));
  }
  function wrRender() {
    const o = wrOut();
    o.textContent = '';
    const out = wr.out;
    if (!out) return;
    const d = out.data;
    if (out.kind === 'prompts') {
      wrHead(o, T('{n} prompt', { n: d.prompts.length }), []);
      d.prompts.forEach((p, i) => o.appendChild(wrCard(i + 1, [['', p.title]], p)));
    } else if (out.kind === 'script') {
      wrHead(o, d.title, [d.hook ? T('Câu mở đầu: {t}', { t: d.hook }) : '']);
      d.scenes.forEach((sc, i) => o.appendChild(wrCard(sc.scene || i + 1,
        [[T('Hình ảnh'), sc.visual], [T('Máy quay'), sc.camera], [T('Lời thoại'), sc.dialogue]], sc)));
      if (d.caption || (d.hashtags || []).length) {
        const cap = el('div', 'wr-char');
        cap.appendChild(el('b', null, T('Chú thích') + ': '));
        cap.appendChild(document.createTextNode([d.caption || '', (d.hashtags || []).join(' ')].filter(Boolean).join('\n')));
        o.appendChild(cap);
      }
    } else {
      wrFilm(o, d, false);
    }
    o.scrollTop = 0;
    wrButtons();
    wrReveal();
  }
  // A film script: summary, characters and places, then one card per scene.
  function wrFilm(box, d, readOnly) {
    wrHead(box, d.title, [d.logline, d.question ? T('Câu hỏi: {t}', { t: d.question }) : '', d.style ? T('Phong cách: {t}', { t: d.style }) : '']);
    for (const c of d.characters || []) {
      const line = el('div', 'wr-char');
      line.appendChild(el('span', 'muted', T('Nhân vật') + ': '));
      line.appendChild(el('b', null, c.name));
      line.appendChild(document.createTextNode([c.role, c.look].filter(Boolean).map((x) => ' — ' + x).join('')));
      box.appendChild(line);
    }
    for (const l of d.locations || []) {
      const line = el('div', 'wr-char');
      line.appendChild(el('span', 'muted', T('Bối cảnh') + ': '));
      line.appendChild(el('b', null, l.name));
      if (l.look) line.appendChild(document.createTextNode(' — ' + l.look));
      box.appendChild(line);
    }
    for (const [i, sc] of (d.scenes || []).entries()) {
      const where = [sc.beat, sc.location, (sc.characters || []).join(', ')].filter(Boolean).join(' · ');
      box.appendChild(wrCard(sc.scene || i + 1, [['', where], [T('Nội dung'), sc.summary], [T('Máy quay'), sc.camera],
        [T('Lời thoại'), sc.dialogue]], sc, readOnly));
    }
  }
  function wrPrompts() {
    const o = wr.out;
    if (!o) return [];
    const list = o.kind === 'prompts' ? o.data.prompts : o.data.scenes || [];
    return list.map((x) => String(x.prompt || '').replace(/\s*\n\s*/g, ' ').trim()).filter(Boolean);
  }

  // ---- quick writing: a prompt list or a short-video script, in one request
  async function wrGenerate() {
    if (wrNeedIdea('Nhập ý tưởng hoặc sản phẩm trước')) return;
    const mode = wr.mode;
    const body = {
      ...wrCommon(), mode, genre: $('wr-genre').value, platform: $('wr-platform').value, kind: $('wr-kind').value,
      count: wrCount(),
    };
    wr.busy = true;
    wr.out = null;
    wr.auto = null;
    const o = wrOut();
    o.textContent = '';
    o.appendChild(wrWaiting(T('Muse đang viết…')));
    wrClock();
    wrButtons();
    try {
      const r = await post('/api/writer/generate', body);
      wr.out = mode === 'prompts'
        ? { kind: 'prompts', data: { prompts: r.prompts || [] }, img: body.kind === 'image' }
        : { kind: 'script', data: { title: r.title, hook: r.hook, scenes: r.scenes || [], caption: r.caption, hashtags: r.hashtags || [] } };
      wr.busy = false;
      wrRender();
      if (!$('wrm').classList.contains('on')) toast(T('Trợ lý đã viết xong — mở "Viết bằng AI" để xem'));
    } catch (e) {
      wr.busy = false;
      wrError(e.message);
      wrButtons();
      throw e;
    } finally {
      clearInterval(wr.tick);
    }
  }

  // ---- film script: a background job on the server, polled
  async function wrFilmStart() {
    if (wrNeedIdea('Nhập ý tưởng phim trước')) return;
    const r = await post('/api/writer/film', wrFilmBody());
    wr.out = null;
    wr.auto = null;
    wrFilmFollow(r.job);
  }
  function wrFilmFollow(jid) {
    wr.filmJob = jid;
    wr.filmStage = null;
    wr.busy = true;
    wr.auto = null;
    localStorage.setItem(WR_FILM_KEY, jid);
    const o = wrOut();
    o.textContent = '';
    o.appendChild(wrWaiting(T('Đang bắt đầu…'), T('Phim dài được viết thành nhiều lượt, mỗi lượt có thể mất vài phút. Bạn có thể đóng cửa sổ này — việc viết vẫn chạy tiếp.')));
    const bar = el('div', 'bar wr-bar');
    bar.appendChild(el('i'));
    bar.firstChild.style.width = '0';
    o.appendChild(bar);
    o.appendChild(el('div', 'wr-part'));
    wrClock();
    wrButtons();
    wrFilmPoll(jid);
  }
  async function wrFilmPoll(jid) {
    if (wr.filmJob !== jid) return;
    let j;
    try {
      j = await get('/api/writer/film/' + enc(jid));
    } catch (e) {
      if (e.status === 404) {
        localStorage.removeItem(WR_FILM_KEY);
        wr.filmJob = '';
        wr.busy = false;
        clearInterval(wr.tick);
        wrError(e.message);
        wrButtons();
        return;
      }
      setTimeout(() => wrFilmPoll(jid), WR_POLL_MS * 2);
      return;
    }
    if (wr.filmJob !== jid) return;
    if (j.status === 'running') {
      const t = document.querySelector('#wr-out .wr-wait-t');
      if (t) t.textContent = j.stage || T('Đang viết…');
      const bar = document.querySelector('#wr-out .wr-bar i');
      if (bar) bar.style.width = (j.total ? Math.round((100 * j.done) / j.total) : 0) + '%';
      // The outline arrives before the prompts: show it while the rest is written.
      const part = document.querySelector('#wr-out .wr-part');
      if (part && j.result && j.done !== wr.filmStage) {
        wr.filmStage = j.done;
        part.textContent = '';
        wrFilm(part, j.result, true);
      }
      setTimeout(() => wrFilmPoll(jid), WR_POLL_MS);
      return;
    }
    localStorage.removeItem(WR_FILM_KEY);
    wr.filmJob = '';
    wr.filmStage = null;
    wr.busy = false;
    clearInterval(wr.tick);
    if (j.status === 'ok' && j.result) {
      wr.out = { kind: 'film', data: j.result, ratio: j.ratio };
      wrRender();
      if (j.warn) $('wr-out').prepend(el('div', 'wr-warn', j.warn));
      if (!$('wrm').classList.contains('on')) toast(T('Kịch bản phim đã viết xong — mở "Viết bằng AI" để xem'));
    } else {
      wrError(j.error || T('Viết phim không thành công'));
      wrButtons();
      if (!$('wrm').classList.contains('on')) toast(j.error || T('Viết phim không thành công'), true);
    }
  }
  $('wr-go').addEventListener('click', act(() => (wr.mode === 'film' ? wrFilmStart() : wrGenerate())));

  // ---- the automatic film: script → portraits → scene videos → joined film
  const wrAutoRunning = () => !!(wr.auto && wr.auto.status === 'running');
  async function wrAutoStart(script) {
    if (!script && wrNeedIdea('Nhập ý tưởng phim trước')) return;
    const body = { ...wrFilmBody(), script: script || null };
    if (script) {
      // A written script keeps its own ratio and idea unless the form says otherwise.
      body.ratio = (wr.out && wr.out.ratio) || body.ratio;
    }
    const r = await post('/api/autofilm', body);
    wr.out = null;
    wr.autoJob = r.job;
    wr.auto = { id: r.job, status: 'running', step: 0, stage: T('Đang bắt đầu…'), characters: [] };
    wr.autoSeen = '';
    wrAutoDraw();
    wrAutoPoll(r.job);
  }
  $('wr-auto').addEventListener('click', act(() => wrAutoStart(null)));
  $('wr-make').addEventListener('click', act(() => wrAutoStart(wr.out && wr.out.kind === 'film' ? wr.out.data : null)));
  async function wrAutoPoll(jid) {
    if (wr.autoJob !== jid) return;
    let j;
    try {
      j = await get('/api/autofilm/' + enc(jid));
    } catch (e) {
      if (e.status === 404) { wr.auto = { id: jid, status: 'error', step: 0, error: e.message, characters: [] }; wrAutoDraw(); return; }
      setTimeout(() => wrAutoPoll(jid), AF_POLL_MS * 2);
      return;
    }
    if (wr.autoJob !== jid) return;
    const was = wr.auto && wr.auto.status;
    wr.auto = j;
    wrAutoDraw();
    if (j.status === 'running') { setTimeout(() => wrAutoPoll(jid), AF_POLL_MS); return; }
    if (was === 'running' && !$('wrm').classList.contains('on')) {
      toast(j.status === 'ok' ? T('Phim đã làm xong — mở "Viết bằng AI" để xem') : j.error || T('Làm phim không thành công'), j.status !== 'ok');
    }
  }
  // Step pills, the waiting line, the cast and, at the end, the joined film.
  function wrAutoDraw() {
    const j = wr.auto;
    if (!j) return;
    const o = wrOut();
    const keepVideo = o.querySelector('video.af-video');
    o.textContent = '';
    const steps = el('div', 'af-steps');
    const cur = Number(j.step) || 0;
    AF_STEPS.forEach((name, i) => {
      const n = i + 1;
      let cls = 'af-st';
      if (j.status === 'ok' || n < cur) cls += ' done';
      else if (n === Math.max(cur, 1)) cls += j.status === 'error' ? ' err' : ' cur';
      steps.appendChild(el('span', cls, T(name)));
    });
    o.appendChild(steps);
    const title = (j.film && j.film.title) || '';
    if (j.status === 'running') {
      const extra = [j.total ? T('{d}/{t} cảnh đã có prompt', { d: j.done, t: j.total }) : '', j.progress ? T('xong {p} tác vụ', { p: j.progress }) : '']
        .filter(Boolean).join(' · ');
      const w = wrWaiting(j.stage || T('Đang làm phim…'), (extra ? extra + ' · ' : '') + T('Có thể mất khá lâu. Bạn có thể đóng cửa sổ này — phim vẫn được làm tiếp.'));
      w.querySelector('.wr-clock').remove();
      o.appendChild(w);
    } else if (j.status === 'error') {
      o.appendChild(el('div', 'wr-err', j.error || T('Làm phim không thành công')));
    }
    if (title) o.appendChild(el('div', 'wr-sum', title));
    if (j.status === 'ok' && j.out) {
      const v = keepVideo && keepVideo.dataset.out === j.out ? keepVideo : el('video', 'af-video');
      if (v !== keepVideo) {
        v.controls = true;
        v.playsInline = true;
        v.preload = 'metadata';
        v.dataset.out = j.out;
        v.src = relUrl(j.out);
      }
      o.appendChild(v);
      const row = el('div', 'row-in af-done');
      row.appendChild(el('span', 'small muted grow', T('Phim {d} giây · {p}', { d: j.duration || 0, p: j.out })));
      const open = btn('btn sm outline', T('Mở thư mục'), 'i-folder');
      open.addEventListener('click', act(() => post('/api/open', { path: j.out.split('/').slice(0, -1).join('/') })));
      row.appendChild(open);
      o.appendChild(row);
    }
    const cast = (j.characters || []).filter((c) => c && c.image);
    if (cast.length) {
      const row = el('div', 'af-cast');
      for (const c of cast) {
        const f = el('figure');
        const i = el('img');
        i.alt = '';
        i.src = localImg(c.image, 200);
        i.addEventListener('click', () => showViewer(cast.map((x) => ({ src: localImg(x.image), caption: x.name })), cast.indexOf(c)));
        f.appendChild(i);
        f.appendChild(el('figcaption', null, c.name));
        row.appendChild(f);
      }
      o.appendChild(row);
    }
    const mark = j.id + ':' + j.status;
    if (o.dataset.shown !== mark) { o.dataset.shown = mark; wrReveal(); }
    if (j.film && (j.film.scenes || []).length) {
      const det = el('details', 'af-script');
      det.appendChild(el('summary', null, T('Kịch bản ({n} cảnh)', { n: j.film.scenes.length })));
      wrFilm(det, j.film, true);
      o.appendChild(det);
    }
    wrButtons();
  }

  // Reopening the dialog (or the page) finds a film still being made or written.
  async function wrResume() {
    if (wr.busy || wr.out) return;
    if (wr.auto) { wrAutoDraw(); return; }
    try {
      const r = await get('/api/autofilm/current');
      const j = r && r.job;
      if (j && j.status === 'running' && !wr.busy && !wr.out) {
        wr.autoJob = j.id;
        wr.auto = j;
        wrAutoDraw();
        wrAutoPoll(j.id);
        return;
      }
    } catch (e) { /* a program without the film routes: nothing to resume */ }
    const jid = localStorage.getItem(WR_FILM_KEY);
    if (jid && !wr.busy && !wr.out && !wr.auto) { wrShowMode('film'); wrFilmFollow(jid); }
  }

  // ---- what to do with the result
  $('wr-copy').addEventListener('click', act(async () => {
    await copyText(wrPrompts().join('\n'));
    toast(T('Đã sao chép {n} prompt', { n: wrPrompts().length }));
  }));
  $('wr-tpl').addEventListener('click', act(() => saveTemplate(wrPrompts().join('\n'))));
  $('wr-use').addEventListener('click', act(async () => {
    const list = wrPrompts();
    if (!list.length) return;
    const d = $('delim').value.trim();
    const text = list.join(d ? '\n' + d + '\n' : '\n');
    let value = text;
    if ($('prompts').value.trim()) {
      const how = await ask({
        title: T('Đưa tất cả vào ô Prompt'), text: T('Ô Prompt đang có nội dung. Thay bằng {n} prompt mới hay thêm vào cuối?', { n: list.length }),
        ok: T('Thay thế'), alt: T('Thêm vào cuối'),
      });
      if (!how) return;
      if (how === 'alt') value = $('prompts').value.replace(/\s+$/, '') + (d ? '\n' + d + '\n' : '\n') + text;
    }
    const image = wr.out && wr.out.kind === 'prompts' && wr.out.img;
    go(image ? 'image' : 'video');
    $('prompts').value = value;
    updateCounts();
    detectSoon();
    closeModal('wrm');
    toast(T('Đã đưa {n} prompt vào ô Prompt', { n: list.length }));
  }));

  // ================================================================== update
  // The server checks for a newer version a few seconds after it starts; the page learns of it
  // from the update status and shows the header's pill. Download and install run on the server;
  // the dialog follows them through the status route.
  const UPD_FIRST_MS = 7000;
  const UPD_EVERY_MS = 10 * 60 * 1000;
  const UPD_POLL_MS = 500;
  const UPD_LOST_MS = 60000;  // the program unreachable this long while downloading: the follow stops
  const UPD_RESTART_MS = 600000;  // the longest wait for the program to close and answer again
  const updSleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const upd = { st: null, size: 0, following: false, installing: false };
  function updPill(st) {
    upd.st = st;
    const newer = !!(st && st.version);
    $('upd-pill').classList.toggle('hide', !newer);
    if (newer) $('upd-pill').title = T('Có bản mới của app') + ': v' + st.version;
  }
  async function updStatus() {
    const st = await get('/api/update/status');
    updPill(st);
    return st;
  }
  function updFill(st) {
    $('u-title').textContent = T('Có bản mới');
    const sub = [T('Phiên bản {v} — bạn đang dùng {c}', { v: st.version || '', c: st.current || '' })];
    if (upd.size) sub.push(T('{m} MB', { m: (upd.size / 1048576).toFixed(1) }));
    $('u-sub').textContent = sub.join(' · ');
    $('u-notes').textContent = st.notes || T('Bản này không kèm ghi chú.');
  }
  function updMsg(text, err) {
    $('u-msg').textContent = text;
    $('u-msg').classList.toggle('u-err', !!err);
  }
  const U_KEEP = 'Dữ liệu (tài khoản, đăng nhập, ảnh, video) giữ nguyên. App sẽ tự đóng và mở lại.';
  async function openUpdate() {
    const st = await updStatus();
    if (!st.version) { toast(T('Bạn đang dùng bản mới nhất')); return; }
    updFill(st);
    if (!upd.following && !upd.installing) {
      $('u-prog').classList.toggle('hide', st.state !== 'downloading' && st.state !== 'ready');
      updBar(st.state === 'ready' ? 100 : st.progress || 0);
      $('u-go').disabled = false;
      $('u-go').textContent = st.state === 'ready' ? T('Cài đặt ngay') : T('Cập nhật ngay');
      updMsg(st.state === 'error' && st.message ? st.message : T(U_KEEP), st.state === 'error');
      if (st.state === 'downloading') updFollow();
    }
    openModal('updm');
  }
  $('upd-pill').addEventListener('click', act(openUpdate));
  function updBar(p) {
    const v = Math.max(0, Math.min(100, Math.round(Number(p) || 0)));
    $('u-bar').style.width = v + '%';
    $('u-pct').textContent = v + '%';
  }
  $('u-go').addEventListener('click', act(async () => {
    const st = await updStatus();
    if (st.state === 'ready') { await updInstall(); return; }
    $('u-go').disabled = true;
    try {
      await post('/api/update/download');
    } catch (e) {
      $('u-go').disabled = false;
      updMsg(e.message, true);
      throw e;
    }
    $('u-prog').classList.remove('hide');
    updBar(0);
    updFollow();
  }));
  // Follows the download to its end; a finished download is installed at once (the user asked
  // for "update now").
  async function updFollow() {
    if (upd.following) return;
    upd.following = true;
    $('u-go').disabled = true;
    $('u-go').textContent = T('Đang tải…');
    updMsg(T('Đang tải bản mới…'));
    let lostAt = 0;
    try {
      for (;;) {
        let st;
        try {
          st = await get('/api/update/status');
        } catch (e) {
          // The program does not answer: say so while waiting, and give up after a while.
          if (!lostAt) lostAt = Date.now();
          if (Date.now() - lostAt >= UPD_LOST_MS) {
            $('u-go').disabled = false;
            $('u-go').textContent = T('Thử lại');
            updMsg(T('Mất kết nối tới chương trình khi đang tải bản mới. Hãy mở lại app rồi thử lại.'), true);
            return;
          }
          updMsg(T('Không kết nối được tới chương trình — đang thử lại…'), true);
          await updSleep(UPD_POLL_MS * 4);
          continue;
        }
        if (lostAt) { lostAt = 0; updMsg(T('Đang tải bản mới…')); }
        if (st.state === 'downloading' || st.state === 'checking') {
          updBar(st.progress);
          await updSleep(UPD_POLL_MS);
          continue;
        }
        if (st.state === 'ready') {
          updBar(100);
          upd.following = false;
          await updInstall();
          return;
        }
        // An error, or a state moved back to idle by someone else: the user can try again.
        upd.following = false;
        $('u-go').disabled = false;
        $('u-go').textContent = T('Thử lại');
        updMsg(st.message || T('Tải bản mới không thành công'), true);
        return;
      }
    } finally {
      upd.following = false;
    }
  }
  async function updInstall() {
    upd.installing = true;
    $('u-go').disabled = true;
    $('u-go').textContent = T('Đang cài…');
    updMsg(T('Đang cài bản mới…'));
    try {
      await post('/api/update/apply');
    } catch (e) {
      upd.installing = false;
      $('u-go').disabled = false;
      $('u-go').textContent = T('Cài đặt ngay');
      updMsg(e.message, true);
      throw e;
    }
    updMsg(T('Đã cài bản mới. App đang đóng và mở lại — trang sẽ tự tải lại.'));
    $('u-go').textContent = T('Đang mở lại…');
    $('u-later').textContent = T('Đóng');
    // The new copy answers on the same port once the old one has closed.
    let wentAway = false;
    const until = Date.now() + UPD_RESTART_MS;
    while (Date.now() < until) {
      await updSleep(1000);
      try {
        await get('/api/status');
        if (wentAway) { location.reload(); return; }
      } catch (e) { wentAway = true; }
    }
    updRestartLate(wentAway);
  }
  // The wait for the restart has run out: say which half did not happen and what to do. A program
  // that closed is still watched for, now and then, so that the page reloads once it is opened.
  function updRestartLate(wentAway) {
    upd.installing = false;
    $('u-go').textContent = wentAway ? T('Chờ app mở lại') : T('Cài đặt ngay');
    $('u-go').disabled = wentAway;
    updMsg(wentAway
      ? T('App đã đóng nhưng chưa mở lại sau {m} phút. Hãy tự mở lại app; dữ liệu vẫn giữ nguyên.', { m: Math.round(UPD_RESTART_MS / 60000) })
      : T('App chưa đóng để cài bản mới sau {m} phút. Hãy đóng app rồi mở lại, hoặc bấm cài đặt lần nữa.', { m: Math.round(UPD_RESTART_MS / 60000) }), true);
    if (!wentAway) return;
    const again = async () => {
      try { await get('/api/status'); location.reload(); } catch (e) { setTimeout(again, 5000); }
    };
    setTimeout(again, 5000);
  }
  // Settings: "Kiểm tra cập nhật" asks the maker's server now.
  $('upd-check').addEventListener('click', act(async () => {
    $('upd-msg').textContent = T('Đang kiểm tra…');
    $('upd-check').disabled = true;
    try {
      const r = await get('/api/update/check');
      if (r.size) upd.size = r.size;
      if (r.available) {
        $('upd-msg').textContent = T('Có bản mới: v{v}', { v: r.version });
        await openUpdate();
      } else {
        $('upd-msg').textContent = r.dev ? T('Bản chạy từ mã nguồn — không cập nhật tự động') : T('Bạn đang dùng bản mới nhất (v{v})', { v: r.current || '' });
        await updStatus();
      }
    } catch (e) {
      $('upd-msg').textContent = e.message;
      throw e;
    } finally {
      $('upd-check').disabled = false;
    }
  }));
  // The server's own check runs a few seconds after its start; until one has finished, ask again soon.
  function updWatch() {
    const t0 = Date.now();
    const tick = async () => {
      let st = null;
      try { st = await updStatus(); } catch (e) { /* next time */ }
      const early = Date.now() - t0 < 120000 && (!st || !st.checked_at || st.state === 'checking');
      setTimeout(tick, early ? 3000 : UPD_EVERY_MS);
    };
    setTimeout(tick, UPD_FIRST_MS);
  }
  updWatch();

  // ================================================================== first-run tour
  const TOUR = [
    { sel: null, title: 'Chào mừng đến Tarvo Video Forvex', text: 'Vài bước ngắn để làm quen. Bạn có thể bỏ qua và xem lại trong Cài đặt bất cứ lúc nào.' },
    { sel: '.nav[data-view="accounts"]', title: 'Thêm tài khoản Muse', text: 'Mỗi tài khoản là một Chrome riêng. Thêm tài khoản rồi bấm Đăng nhập trước khi tạo.' },
    { sel: '#project', title: 'Dự án', text: 'Kết quả được xếp theo dự án. Chọn hoặc tạo dự án cho từng đợt làm việc.' },
    { sel: '#prompts', title: 'Nhập prompt', text: 'Mỗi dòng một prompt. Dán cả trăm dòng, app chia đều cho các tài khoản.' },
    { sel: '#add-run', title: 'Tạo & chạy', text: 'Đưa prompt vào hàng chờ và chạy ngay. Kết quả hiện ở hàng chờ và Thư viện.' },
    { sel: '.nav[data-view="library"]', title: 'Thư viện', text: 'Xem, ghép và mở thư mục của mọi ảnh, video đã tạo.' },
  ];
  const tour = { i: 0 };
  function showTour() {
    tour.i = 0;
    $('tour-dont').checked = true;
    $('tour').classList.remove('hide');
    drawTour();
  }
  function drawTour() {
    const s = TOUR[tour.i];
    const target = s.sel ? document.querySelector(s.sel) : null;
    const r = target && target.getBoundingClientRect();
    const ring = $('tour-ring'), tip = $('tour-tip');
    $('tour-step').textContent = T('Bước {i}/{n}', { i: tour.i + 1, n: TOUR.length });
    $('tour-title').textContent = T(s.title);
    $('tour-text').textContent = T(s.text);
    $('tour-must').classList.add('hide');
    $('tour-back').disabled = tour.i === 0;
    $('tour-next').textContent = tour.i === TOUR.length - 1 ? T('Xong') : T('Tiếp');
    if (!r || !r.width) {
      ring.style.cssText = 'left:50%;top:50%;width:0;height:0';
      tip.classList.add('center');
      tip.style.left = ''; tip.style.top = '';
      return;
    }
    const pad = 6;
    ring.style.cssText = `left:${r.left - pad}px;top:${r.top - pad}px;width:${r.width + 2 * pad}px;height:${r.height + 2 * pad}px`;
    ring.classList.toggle('round', r.height < 48);
    tip.classList.remove('center');
    const right = r.right + 18 + 340 < innerWidth;
    tip.style.left = Math.max(12, right ? r.right + 18 : Math.min(innerWidth - 352, r.left)) + 'px';
    tip.style.top = Math.max(12, Math.min(innerHeight - 260, right ? r.top : r.bottom + 18)) + 'px';
  }
  async function endTour(finished) {
    $('tour').classList.add('hide');
    if (finished || $('tour-dont').checked) await post('/api/settings', { tour_done: true });
  }
  $('tour-next').addEventListener('click', act(async () => {
    if (tour.i >= TOUR.length - 1) { await endTour(true); return; }
    tour.i++;
    drawTour();
  }));
  $('tour-back').addEventListener('click', () => { if (tour.i > 0) { tour.i--; drawTour(); } });
  $('tour-skip').addEventListener('click', act(() => endTour(false)));
  window.addEventListener('resize', () => { if (!$('tour').classList.contains('hide')) drawTour(); });
  $('tour-replay').addEventListener('click', () => { go('image'); showTour(); });

  const VIEW_LOAD = {
    settings: loadSettings, accounts: loadAccountsView, library: loadLibrary, guides: loadGuides, characters: loadCharacters,
  };

  // ================================================================== start
  const POLL_STATUS_MS = 1500;
  const POLL_TASKS_MS = 2000;
  const POLL_TASKS_IDLE_MS = 15000;
  const POLL_LOG_MS = 2500;
  function every(ms, fn) {
    const tick = async () => {
      if (!document.hidden) { try { await fn(); } catch (e) { /* next tick */ } }
      setTimeout(tick, ms);
    };
    setTimeout(tick, ms);
  }
  async function start() {
    markLang();
    renderConvs();
    updateCounts();
    renderDetail();
    renderQueue(true);
    await Promise.allSettled([loadProjects(), pollStatus(), pollLogs()]);
    $('splash').classList.add('out');
    get('/api/settings').then((s) => {
      state.settings = s;
      if (s && String(s.tour_done) !== '1' && s.tour_done !== true) showTour();
    }).catch(() => {});
    every(POLL_STATUS_MS, pollStatus);
    // The whole list is large for a long queue: while nothing runs and the status counts stand
    // still it is fetched only now and then (the page refreshes it itself after its own changes).
    let lastKey = '';
    let lastAt = 0;
    every(POLL_TASKS_MS, async () => {
      if (!state.live && state.countsKey === lastKey && Date.now() - lastAt < POLL_TASKS_IDLE_MS) return;
      lastKey = state.countsKey;
      lastAt = Date.now();
      await refreshTasks();
    });
    every(POLL_LOG_MS, pollLogs);
  }
  window.__zrPage = { state, refreshTasks, renderQueue };
  start().catch((e) => { $('splash').classList.add('out'); fail(e); });
})();
