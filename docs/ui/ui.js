// The operator's status page. Every text that comes from a record reached
// the agent in an unauthenticated upload, so it only ever enters the page as
// a text node (textContent), never as markup.
'use strict';

(function () {
  const PAGE = 100;        // rows fetched by the first page and each "Load more"
  const MAX_LIMIT = 1000;  // the most rows the agent sends in one page
  const REFRESH_MS = 5000;
  const TOKEN_KEY = 'ostrel.operator_token';
  // Runs and phases listed even when none is in progress, so the panel keeps
  // its shape.
  const KINDS = ['discovery', 'init', 'delivery'];
  const PHASES = ['waiting', 'pinging', 'sending', 'waiting_slot'];
  const HAN = /\p{Script=Han}/u;

  const $ = (id) => document.getElementById(id);

  const state = {
    status: '',
    subStatus: '',
    q: '',
    overdue: false,
    sort: 'ip',
    rows: [],
    nextCursor: '',
    generation: 0,  // bumped whenever the filter changes; older answers are dropped
    authorized: false,
    timer: 0,
  };

  // ---------------------------------------------------------------------
  // Formatting

  const dateFormat = new Intl.DateTimeFormat(undefined, {
    year: 'numeric', month: 'short', day: 'numeric',
    hour: '2-digit', minute: '2-digit', second: '2-digit',
    timeZoneName: 'short',
  });

  function formatDate(text) {
    if (!text) return '';
    // The agent writes nanoseconds; the date format that every browser must
    // read has milliseconds.
    const d = new Date(String(text).replace(/(\.\d{3})\d+/, '$1'));
    if (Number.isNaN(d.getTime())) return String(text);
    return dateFormat.format(d);
  }

  // "45 s", "12 min", "2 h 5 min", "3 d 4 h": precise enough to read at a
  // glance, the exact instant is beside it.
  function formatSeconds(total) {
    if (typeof total !== 'number' || !Number.isFinite(total)) return '–';
    let s = Math.max(0, Math.floor(total));
    if (s < 60) return s + ' s';
    const d = Math.floor(s / 86400);
    s -= d * 86400;
    const h = Math.floor(s / 3600);
    s -= h * 3600;
    const m = Math.floor(s / 60);
    if (d > 0) return h > 0 ? d + ' d ' + h + ' h' : d + ' d';
    if (h > 0) return m > 0 ? h + ' h ' + m + ' min' : h + ' h';
    return m + ' min';
  }

  function formatDuration(seconds) {
    if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '–';
    if (seconds < 10) return seconds.toFixed(seconds < 1 ? 2 : 1) + ' s';
    return formatSeconds(seconds);
  }

  function text(value) {
    return value === null || value === undefined ? '' : String(value);
  }

  function el(tag, className, content) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  }

  // ---------------------------------------------------------------------
  // Talking to the agent

  class NeedToken extends Error {}

  function token() {
    try {
      return sessionStorage.getItem(TOKEN_KEY) || '';
    } catch (e) {
      return '';
    }
  }

  async function getData(path, params) {
    const url = new URL(path, document.baseURI);
    if (params) {
      for (const [key, value] of Object.entries(params)) {
        if (value !== '' && value !== undefined && value !== null) url.searchParams.set(key, value);
      }
    }
    const headers = { Accept: 'application/json' };
    const t = token();
    if (t) headers.Authorization = 'Bearer ' + t;
    let res;
    try {
      res = await fetch(url, { headers, cache: 'no-store', credentials: 'omit' });
    } catch (e) {
      throw new Error('the agent cannot be reached');
    }
    if (res.status === 401) throw new NeedToken();
    let doc = null;
    try {
      doc = await res.json();
    } catch (e) {
      // Reported below by the status or as not JSON.
    }
    // A refusal gives its reason in `data`, the envelope's message being a
    // bare "error".
    const reason = doc && typeof doc.data === 'string' && doc.data ? ': ' + doc.data : '';
    if (!res.ok) throw new Error('the agent answered HTTP ' + res.status + reason);
    if (!doc || !doc.meta) throw new Error('the agent answered something other than its JSON');
    if (doc.meta.code !== 200) throw new Error('the agent refused the request' + reason);
    return doc.data;
  }

  function serverParams(cursor, limit) {
    return {
      status: state.status,
      sub_status: state.subStatus,
      q: state.q,
      overdue: state.overdue ? '1' : '',
      sort: state.sort,
      cursor: cursor,
      limit: String(limit),
    };
  }

  // Fetches, from the top, as many rows as are shown now (at least one
  // page), so the rows already loaded stay, up to date and in order, and
  // no row is shown twice or skipped when the list changed between pages.
  async function fetchShownRows(generation) {
    const want = Math.max(PAGE, state.rows.length);
    let rows = [];
    let cursor = '';
    let next = '';
    do {
      const limit = Math.min(MAX_LIMIT, Math.max(PAGE, want - rows.length));
      const data = await getData('../status/servers', serverParams(cursor, limit));
      if (generation !== state.generation) return null;
      rows = rows.concat(Array.isArray(data.servers) ? data.servers : []);
      next = text(data.next_cursor);
      cursor = next;
    } while (next && rows.length < want);
    return { rows, next };
  }

  // One piece of work with the agent at a time: a refresh, a "Load more" or
  // a new filter each wait for the one before.
  let chain = Promise.resolve();
  function serial(task) {
    const run = chain.then(task);
    chain = run.catch(() => {});
    return run;
  }

  async function refresh() {
    const generation = state.generation;
    clearTimeout(state.timer);
    try {
      const [summary, shown] = await Promise.all([
        getData('../status/summary'),
        fetchShownRows(generation),
      ]);
      signedIn();
      renderSummary(summary);
      if (shown) {
        state.rows = shown.rows;
        state.nextCursor = shown.next;
        renderRows();
      }
      setLive('Live: updates every ' + REFRESH_MS / 1000 + ' seconds.');
      $('updated').textContent = 'Updated ' + dateFormat.format(new Date());
      schedule();
    } catch (e) {
      failed(e);
    }
  }

  async function loadMore() {
    if (!state.nextCursor) return;
    const generation = state.generation;
    try {
      const data = await getData('../status/servers', serverParams(state.nextCursor, PAGE));
      if (generation !== state.generation) return;
      state.rows = state.rows.concat(Array.isArray(data.servers) ? data.servers : []);
      state.nextCursor = text(data.next_cursor);
      renderRows();
    } catch (e) {
      failed(e);
    }
  }

  function schedule() {
    clearTimeout(state.timer);
    state.timer = setTimeout(() => serial(refresh), REFRESH_MS);
  }

  function failed(e) {
    if (e instanceof NeedToken) {
      askForToken();
      return;
    }
    setLive('Update failed: ' + e.message + '. Trying again every ' + REFRESH_MS / 1000 + ' seconds.');
    schedule();
  }

  let liveText = '';
  function setLive(message) {
    // Only a change is announced, not every refresh.
    if (message === liveText) return;
    liveText = message;
    $('live').textContent = message;
  }

  // ---------------------------------------------------------------------
  // The operator token

  function askForToken() {
    clearTimeout(state.timer);
    const hadToken = token() !== '';
    try {
      sessionStorage.removeItem(TOKEN_KEY);
    } catch (e) {
      // Storage may be off; the form still works for this request.
    }
    const form = $('login');
    const wasHidden = form.hidden;
    form.hidden = false;
    $('login-error').textContent = hadToken ? 'The agent refused that token. Enter the current one.' : '';
    setLive('Operator token needed.');
    if (wasHidden || hadToken) $('token').focus();
  }

  function signedIn() {
    if (!state.authorized) {
      state.authorized = true;
      $('content').hidden = false;
    }
    if (!$('login').hidden) {
      const hadFocus = $('login').contains(document.activeElement);
      $('login').hidden = true;
      $('login-error').textContent = '';
      if (hadFocus) $('q').focus();
    }
  }

  function onLogin(event) {
    event.preventDefault();
    const value = $('token').value.trim();
    if (!value) {
      $('login-error').textContent = 'Enter the operator token.';
      $('token').focus();
      return;
    }
    // It travels in a header, which takes no spaces or other characters.
    if (!/^[\x21-\x7e]+$/.test(value)) {
      $('login-error').textContent = 'An operator token has only letters, digits and ASCII signs, no spaces.';
      $('token').focus();
      return;
    }
    try {
      sessionStorage.setItem(TOKEN_KEY, value);
    } catch (e) {
      $('login-error').textContent = 'This browser keeps no session storage, so the token cannot be kept.';
      return;
    }
    $('token').value = '';
    setLive('Loading…');
    serial(refresh);
  }

  // ---------------------------------------------------------------------
  // Rendering

  function renderSummary(summary) {
    const agent = summary.agent || {};
    $('agent-version').textContent = text(agent.version) || '–';
    $('agent-mode').textContent = text(agent.run_mode) || '–';
    $('agent-started').textContent = formatDate(agent.started_at) || '–';
    const following = agent.role === 'follower';
    $('agent-role').textContent = following
      ? 'follower' + (agent.leader ? ' (leader: ' + text(agent.leader) + ')' : '')
      : 'leader';
    renderFilters(summary.by_status || {});
    renderRuns(summary.runs || {});

    const spool = summary.spool || {};
    $('spool-messages').textContent = text(spool.messages === undefined ? '–' : spool.messages);
    $('spool-oldest').textContent = spool.messages ? formatSeconds(spool.oldest_age_seconds) : 'none waiting';
    const sweep = summary.sweep || {};
    const swept = Boolean(sweep.last_start);
    // A follower does not sweep: the leader's page shows the site's sweep.
    $('sweep-start').textContent = swept ? formatDate(sweep.last_start)
      : following ? 'on the leader' : 'not yet';
    $('sweep-seconds').textContent = swept ? formatDuration(sweep.last_seconds) : '–';
    $('sweep-timeouts').textContent = swept ? text(sweep.last_timeouts) : '–';
  }

  function filterKey(status, subStatus) {
    return JSON.stringify([status, subStatus]);
  }

  function filterButton(label, count, status, subStatus, className, context) {
    const button = el('button', className);
    button.type = 'button';
    button.dataset.key = filterKey(status, subStatus);
    if (context) button.appendChild(el('span', 'visually-hidden', context + ': '));
    button.appendChild(document.createTextNode(label));
    button.appendChild(el('span', 'count', String(count)));
    const pressed = state.status === status && state.subStatus === subStatus;
    button.setAttribute('aria-pressed', pressed ? 'true' : 'false');
    button.addEventListener('click', () => setFilter({ status, subStatus }));
    return button;
  }

  let filterLayout = '';
  function renderFilters(byStatus) {
    const box = $('filters');

    // The chosen state keeps its button while nothing is in it.
    const counts = {};
    for (const [status, subs] of Object.entries(byStatus)) {
      counts[status] = Object.assign({}, subs && typeof subs === 'object' ? subs : {});
    }
    if (state.status && !counts[state.status]) counts[state.status] = {};
    if (state.status && state.subStatus && counts[state.status][state.subStatus] === undefined) {
      counts[state.status][state.subStatus] = 0;
    }
    const statuses = Object.keys(counts).sort();
    const totals = {};
    let all = 0;
    for (const status of statuses) {
      totals[status] = 0;
      for (const n of Object.values(counts[status])) totals[status] += Number(n) || 0;
      all += totals[status];
    }

    // With the same states as before only the numbers change: the buttons
    // stay, so a click or the focus is not lost to a refresh.
    const layout = JSON.stringify(statuses.map((s) => [s, Object.keys(counts[s]).sort()]));
    if (layout === filterLayout) {
      for (const b of box.querySelectorAll('button')) {
        const [status, sub] = JSON.parse(b.dataset.key);
        const n = status === '' ? all : sub === '' ? totals[status] : Number(counts[status][sub]) || 0;
        b.querySelector('.count').textContent = String(n);
      }
      return;
    }
    filterLayout = layout;
    const focused = document.activeElement && box.contains(document.activeElement)
      ? document.activeElement.dataset.key : null;

    const nodes = [filterButton('All', all, '', '', 'status')];
    for (const status of statuses) {
      const subs = counts[status];
      const name = status || '(no status)';
      const group = el('div', 'filter-group');
      group.setAttribute('role', 'group');
      group.setAttribute('aria-label', name);
      group.appendChild(filterButton(name, totals[status], status, '', 'status'));
      for (const sub of Object.keys(subs).sort()) {
        group.appendChild(filterButton(sub || '(none)', Number(subs[sub]) || 0, status, sub, 'sub',
                                       name));
      }
      nodes.push(group);
    }
    box.replaceChildren(...nodes);

    if (focused) {
      for (const b of box.querySelectorAll('button')) {
        if (b.dataset.key === focused) b.focus();
      }
    }
  }

  function renderRuns(runs) {
    const phases = PHASES.slice();
    const kinds = KINDS.slice();
    for (const [kind, byPhase] of Object.entries(runs)) {
      if (!kinds.includes(kind)) kinds.push(kind);
      for (const phase of Object.keys(byPhase || {})) {
        if (!phases.includes(phase)) phases.push(phase);
      }
    }
    const head = [el('th', '', 'Run')];
    for (const phase of phases) {
      const th = el('th', '', phase.replace(/_/g, ' '));
      th.scope = 'col';
      head.push(th);
    }
    head[0].scope = 'col';
    $('runs-head').replaceChildren(...head);
    const body = [];
    for (const kind of kinds) {
      const tr = el('tr');
      const th = el('th', '', kind);
      th.scope = 'row';
      tr.appendChild(th);
      for (const phase of phases) {
        const n = runs[kind] && runs[kind][phase];
        tr.appendChild(el('td', '', String(Number(n) || 0)));
      }
      body.push(tr);
    }
    $('runs-body').replaceChildren(...body);
  }

  function overdueText(overdue) {
    return 'overdue by ' + formatSeconds(overdue.by_seconds) +
      ' (limit ' + formatSeconds(overdue.after_seconds) + ')';
  }

  function fillRow(tr, rec) {
    const late = rec.overdue && typeof rec.overdue === 'object';
    tr.className = late ? 'late' : '';
    const cells = tr.children;
    cells[0].textContent = text(rec.ip);
    cells[1].textContent = text(rec.sn);
    cells[2].textContent = text(rec.status) + ' / ' + text(rec.sub_status);

    const age = el('span', '', formatSeconds(rec.age_seconds));
    const since = el('span', 'since', rec.update_at ? 'since ' + formatDate(rec.update_at) : '');
    cells[3].replaceChildren(age, since);

    cells[4].textContent = text(rec.info);
    // The scripts report in Chinese; marked so, it is read out and drawn as
    // Chinese rather than as the page's English.
    if (HAN.test(cells[4].textContent)) {
      cells[4].lang = 'zh';
    } else {
      cells[4].removeAttribute('lang');
    }
    if (late) {
      cells[5].replaceChildren(el('span', 'late-mark', overdueText(rec.overdue)));
    } else {
      cells[5].textContent = 'no';
    }
  }

  // Rows are filled in place, so a refresh neither moves the page nor
  // rebuilds what did not change.
  function renderRows() {
    const body = $('rows');
    while (body.children.length > state.rows.length) body.lastElementChild.remove();
    while (body.children.length < state.rows.length) {
      const tr = el('tr');
      const th = el('th');
      th.scope = 'row';
      tr.appendChild(th);
      for (let i = 0; i < 5; i++) tr.appendChild(el('td'));
      tr.children[4].className = 'info';
      body.appendChild(tr);
    }
    state.rows.forEach((rec, i) => fillRow(body.children[i], rec));

    const shown = state.rows.length;
    let caption = 'Servers: ' + shown + (state.nextCursor ? ' shown, more to load' : ' shown');
    const filters = [];
    if (state.status) filters.push('state ' + state.status + (state.subStatus ? ' / ' + state.subStatus : ''));
    if (state.q) filters.push('matching “' + state.q + '”');
    if (state.overdue) filters.push('overdue only');
    if (filters.length) caption += ' (' + filters.join(', ') + ')';
    $('servers-caption').textContent = caption;
    $('no-rows').hidden = shown !== 0;
    const more = $('more');
    const moreHadFocus = document.activeElement === more;
    more.hidden = !state.nextCursor;
    // The last page took the button away: the focus stays on the list.
    if (moreHadFocus && more.hidden) $('servers').focus();
  }

  // ---------------------------------------------------------------------
  // Controls

  function setFilter(change) {
    Object.assign(state, change);
    state.generation += 1;
    state.rows = [];
    state.nextCursor = '';
    for (const b of $('filters').querySelectorAll('button')) {
      b.setAttribute('aria-pressed',
                     b.dataset.key === filterKey(state.status, state.subStatus) ? 'true' : 'false');
    }
    serial(refresh);
  }

  function start() {
    $('login').addEventListener('submit', onLogin);
    let typing = 0;
    const search = () => {
      clearTimeout(typing);
      if ($('q').value.trim() !== state.q) setFilter({ q: $('q').value.trim() });
    };
    $('q').addEventListener('input', () => {
      clearTimeout(typing);
      typing = setTimeout(search, 300);
    });
    $('q').addEventListener('change', search);
    $('overdue').addEventListener('change', () => setFilter({ overdue: $('overdue').checked }));
    $('sort').addEventListener('change', () => setFilter({ sort: $('sort').value }));
    $('more').addEventListener('click', () => serial(loadMore));
    serial(refresh);
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
