// The alarm console: fm_alarmd's alarms, kept live by its change stream, with the operator's
// actions. Every text that came from a device or the database reaches the page through
// textContent or a property (title), never as markup.
import { ApiError, ChangeStream, act, getJson, signIn, signOut, signedIn } from './api.js';
import { VirtualList } from './alarm_list.js';

const PAGE_CURRENT = 5000; // rows per request while reading every current alarm
const PAGE_MORE = 500; // rows per request of the history and the events, read as they scroll
const MAX_CURRENT = 200000; // current alarms read at most
const PARALLEL_ACTIONS = 4;
const FRESH_MS = 2500; // how long a row that just changed stands out

const LEVEL_NAMES = { critical: 1, major: 2, minor: 3, warning: 4 };
// The status flags as the API's filter reads them: the activity pair and the acknowledgement
// pair each take either of their statuses, and the two pairs are intersected; flags that
// select no current alarm (cleared and acknowledged) select them all, as the library does.
const ACTIVITY = { active: [1, 2], cleared: [3] };
const ACKNOWLEDGEMENT = { acknowledged: [2], unacknowledged: [1, 3] };

const $ = (id) => document.getElementById(id);

const state = {
  view: 'current',
  params: new URLSearchParams(), // the filter of the list shown
  matches: () => false, // whether an alarm belongs in the list shown
  rows: [], // the list, highest id (newest) first
  byId: new Map(),
  seen: new Map(), // id -> number of the last change applied to it (also for alarms that left)
  loadedSeq: 0, // the list holds every change up to this one
  loading: false,
  loadRound: 0,
  pending: [], // changes that came while the list was read
  next: null, // the cursor of the next page (history, events)
  more: false, // a further page is being read
  selected: new Set(),
  anchor: null, // where a shift-click range starts
  cursorId: null,
  failure: null, // why the list could not be read, shown in its place
  streamStarted: false,
  clearTargets: null,
};

// ---- helpers ----

function text(el, value) {
  const t = value === null || value === undefined ? '' : String(value);
  if (el.textContent !== t) el.textContent = t;
}

function viewOfStatus(status) {
  if (status >= 1 && status <= 3) return 'current';
  if (status === 4) return 'history';
  if (status === 6) return 'events';
  return 'stored';
}

function numberList(value) {
  return new Set(value.split(',').map((v) => Number(v.trim())));
}

// "YYYY-MM-DDTHH:MM[:SS]" of a datetime-local field as the filter's local time.
function localTimeParam(value) {
  return value.length === 16 ? value + ':00' : value;
}

function occurrenceTitle(o) {
  if (!o) return '';
  const lines = [];
  if (o.neLocal) {
    lines.push('NE local time ' + o.neLocal + (o.neDstMinutes ? ' (daylight saving +' + o.neDstMinutes + ' min)' : ''));
  }
  lines.push('UTC ' + o.utcText);
  return lines.join('\n');
}

function statusText(a) {
  return a.status === 6 && a.reason ? 'event: ' + a.reason : a.statusText;
}

function indexOfId(id) {
  // rows are sorted by id, highest first
  let lo = 0;
  let hi = state.rows.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (state.rows[mid].id > id) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// ---- the filter: the form's fields are the API's parameters, one to one ----

const form = $('filters');

function filterParams() {
  const p = new URLSearchParams();
  if (state.view !== 'current') p.set('view', state.view);
  const checked = (name) => [...form.querySelectorAll('input[name="' + name + '"]:checked')].map((i) => i.value);
  const statuses = checked('status');
  if (statuses.length && state.view === 'current') p.set('status', statuses.join(','));
  const levels = checked('level');
  if (levels.length) p.set('level', levels.join(','));
  for (const name of ['type', 'device', 'fdn']) {
    const v = form.elements[name].value.trim();
    if (v) p.set(name, v);
  }
  for (const name of ['since', 'until']) {
    const v = form.elements[name].value;
    if (v) p.set(name, localTimeParam(v));
  }
  return p;
}

// The same filter as a test of one alarm, for the changes that arrive after the list was read.
function matcherOf(params, view) {
  let statuses = null;
  if (params.has('status')) {
    let activity = null;
    let ack = null;
    for (const item of params.get('status').split(',')) {
      if (ACTIVITY[item]) activity = (activity || []).concat(ACTIVITY[item]);
      if (ACKNOWLEDGEMENT[item]) ack = (ack || []).concat(ACKNOWLEDGEMENT[item]);
    }
    statuses = new Set([1, 2, 3].filter((s) => (!activity || activity.includes(s)) && (!ack || ack.includes(s))));
    if (statuses.size === 0) statuses = null;
  }
  const levels = params.has('level')
    ? new Set(params.get('level').split(',').map((l) => LEVEL_NAMES[l] || Number(l)))
    : null;
  const types = params.has('type') ? numberList(params.get('type')) : null;
  const devices = params.has('device') ? numberList(params.get('device')) : null;
  const fdn = params.get('fdn');
  // Local times compare as texts: both are "YYYY-MM-DD HH:MM:SS" of the server's zone.
  const since = params.has('since') ? params.get('since').replace('T', ' ') : null;
  const until = params.has('until') ? params.get('until').replace('T', ' ') : null;
  return (a) => {
    if (viewOfStatus(a.status) !== view) return false;
    if (statuses && !statuses.has(a.status)) return false;
    if (levels && !levels.has(a.level)) return false;
    if (types && !types.has(a.type)) return false;
    if (devices && !devices.has(a.device.id)) return false;
    if (fdn && !a.fdn.startsWith(fdn)) return false;
    const first = a.first ? a.first.serverLocal : '';
    if (since && first < since) return false;
    if (until && first > until) return false;
    return true;
  };
}

// ---- the list ----

function makeRow() {
  const row = document.createElement('div');
  row.className = 'row';
  row.setAttribute('role', 'row');
  const cls = ['c-sel', 'c-sev', 'c-status', 'c-name', 'c-ne', 'c-fdn', 'c-time', 'c-time', 'c-count', 'c-id'];
  row.cells = cls.map((c) => {
    const cell = document.createElement('span');
    cell.className = c;
    cell.setAttribute('role', 'gridcell');
    row.appendChild(cell);
    return cell;
  });
  row.badge = document.createElement('span');
  row.badge.className = 'sev-badge';
  row.cells[1].appendChild(row.badge);
  return row;
}

function fillRow(row, a, index) {
  const selected = state.selected.has(a.id);
  const classes = ['row', 'sev-' + a.level];
  if (index % 2) classes.push('odd');
  if (a.status === 1 || a.status === 2) classes.push('is-active');
  if (a.status === 3) classes.push('is-cleared');
  if (a.status === 4) classes.push('is-history');
  if (a.status === 2 || a.status === 4) classes.push('is-acked');
  if (a.status === 1 || a.status === 3) classes.push('is-unacked');
  if (selected) classes.push('selected');
  if (a.id === state.cursorId) classes.push('cursor');
  if (a._freshUntil && a._freshUntil > performance.now()) classes.push('fresh');
  row.className = classes.join(' ');
  row.dataset.id = a.id;
  row.setAttribute('aria-selected', selected ? 'true' : 'false');
  const c = row.cells;
  text(c[0], selected ? '✓' : '');
  text(row.badge, a.levelText ? a.levelText.toUpperCase() : 'LEVEL ' + a.level);
  text(c[2], statusText(a));
  c[2].title = a.acknowledged ? 'acknowledged by ' + a.acknowledged.by + ' at ' + a.acknowledged.serverLocal : '';
  text(c[3], a.name || 'alarm ' + a.alarmId);
  c[3].title = a.name ? a.name + ' (alarm ' + a.alarmId + ', type ' + a.type + ')' : '';
  text(c[4], a.neFdn);
  c[4].title = a.neFdn + ' (device ' + a.device.id + ')';
  text(c[5], a.fdn);
  c[5].title = a.fdn;
  text(c[6], a.first ? a.first.serverLocal : '');
  c[6].title = occurrenceTitle(a.first);
  text(c[7], a.last ? a.last.serverLocal : '');
  c[7].title = occurrenceTitle(a.last);
  text(c[8], a.count);
  text(c[9], a.id);
}

const list = new VirtualList($('list'), $('list-canvas'), {
  make: makeRow,
  fill: fillRow,
  onNearEnd: () => loadMore(),
});

let freshTimer = 0;
function markFresh(a) {
  a._freshUntil = performance.now() + FRESH_MS;
  if (!freshTimer) {
    freshTimer = setTimeout(() => {
      freshTimer = 0;
      list.refresh();
    }, FRESH_MS + 50);
  }
}

// Puts one alarm's state (of change `seq`) into the list: replaced, inserted in id order or
// taken out when it no longer belongs to what is shown. An older state than one applied is
// ignored.
function applyAlarm(alarm, seq, fresh) {
  if (seq <= (state.seen.get(alarm.id) || 0)) return;
  state.seen.set(alarm.id, seq);
  const old = state.byId.get(alarm.id);
  alarm._version = old ? old._version + 1 : 1;
  const belongs = state.matches(alarm);
  const at = indexOfId(alarm.id);
  if (old) {
    if (belongs) {
      state.rows[at] = alarm;
      state.byId.set(alarm.id, alarm);
    } else {
      state.rows.splice(at, 1);
      list.shifted(at, -1);
      state.byId.delete(alarm.id);
      state.selected.delete(alarm.id);
      if (state.cursorId === alarm.id) {
        const near = state.rows[at] || state.rows[at - 1];
        state.cursorId = near ? near.id : null;
      }
    }
  } else if (belongs) {
    // Below the pages read so far it comes with its own page.
    const lowest = state.rows.length ? state.rows[state.rows.length - 1].id : Infinity;
    if (state.next !== null && alarm.id < lowest) return;
    state.rows.splice(at, 0, alarm);
    list.shifted(at, 1);
    state.byId.set(alarm.id, alarm);
  } else {
    return;
  }
  if (fresh) markFresh(alarm);
  listChanged();
}

let summaryFrame = 0;
function listChanged() {
  list.setItems(state.rows);
  if (!summaryFrame) {
    summaryFrame = requestAnimationFrame(() => {
      summaryFrame = 0;
      showSummary();
      showSelection();
      showDetails();
    });
  }
}

function addPage(alarms, seq) {
  for (const a of alarms) {
    if (state.byId.has(a.id)) continue; // a live change put it here already
    a._version = 1;
    state.seen.set(a.id, Math.max(seq, state.seen.get(a.id) || 0));
    state.rows.push(a);
    state.byId.set(a.id, a);
  }
}

function showEmpty(message, error) {
  const el = $('list-empty');
  el.hidden = !message;
  el.classList.toggle('error', Boolean(error));
  text(el, message || '');
}

function showSummary() {
  const n = state.rows.length;
  const what = { current: 'current alarms', history: 'alarms in the history', events: 'events' }[state.view];
  let s = n.toLocaleString('en-US') + ' ' + what + ', newest first';
  if (state.loading || state.more) s += ' · reading…';
  else if (state.next !== null && state.view !== 'current') s += ' · more below';
  text($('list-summary'), s);
  if (state.failure) {
    showEmpty(state.failure, true);
  } else if (!state.loading) {
    const filtered = [...state.params.keys()].some((k) => k !== 'view');
    showEmpty(n === 0 ? (filtered ? 'No alarm matches the filter.' : 'No ' + what + '.') : '', false);
  }
}

// Reads the list again for the view and filter now chosen; changes that arrive meanwhile are
// applied after it, in order.
async function load() {
  const round = ++state.loadRound;
  const params = filterParams();
  for (const input of form.querySelectorAll('input')) input.classList.remove('invalid');
  state.loading = true;
  state.more = false;
  state.pending = [];
  text($('query-text'), 'GET /api/v1/alarms' + (params.toString() ? '?' + params : ''));
  const page = (cursor, limit) => {
    const p = new URLSearchParams(params);
    p.set('limit', String(limit));
    if (cursor) p.set('cursor', cursor);
    return getJson('/api/v1/alarms?' + p);
  };
  const limit = state.view === 'current' ? PAGE_CURRENT : PAGE_MORE;
  let first;
  try {
    first = await page(null, limit);
  } catch (e) {
    if (round !== state.loadRound) return;
    state.loading = false;
    if (!state.streamStarted) {
      // Nothing read yet: try again until fm_alarmd answers.
      showLink('lost', 0);
      setTimeout(() => { if (round === state.loadRound) load(); }, 2000);
    }
    state.rows = [];
    state.byId.clear();
    state.matches = () => false;
    state.next = null;
    if (e.parameter && form.elements[e.parameter]) form.elements[e.parameter].classList.add('invalid');
    state.failure = (e.status === 400 ? 'The filter was refused: ' : 'The alarms cannot be read: ') + e.message;
    listChanged();
    return;
  }
  if (round !== state.loadRound) return;
  state.failure = null;
  state.params = params;
  state.matches = matcherOf(params, state.view);
  state.rows = [];
  state.byId.clear();
  state.seen.clear();
  state.selected.clear();
  state.loadedSeq = first.changeSeq;
  addPage(first.alarms, first.changeSeq);
  state.next = first.next;
  listChanged();
  if (!state.streamStarted) {
    state.streamStarted = true;
    stream.start(first.changeSeq);
  }
  try {
    while (state.view === 'current' && state.next !== null && state.rows.length < MAX_CURRENT) {
      const more = await page(state.next, limit);
      if (round !== state.loadRound) return;
      addPage(more.alarms, first.changeSeq);
      state.next = more.next;
      listChanged();
    }
  } catch (e) {
    if (round !== state.loadRound) return;
    showMessage('Only part of the alarms could be read: ' + e.message, 'error');
  }
  state.loading = false;
  const pending = state.pending;
  state.pending = [];
  for (const change of pending) takeChange(change);
  if (state.cursorId === null && state.rows.length) state.cursorId = state.rows[0].id;
  listChanged();
  list.refresh();
}

async function loadMore() {
  if (state.loading || state.more || state.next === null || state.view === 'current') return;
  const round = state.loadRound;
  state.more = true;
  const p = new URLSearchParams(state.params);
  p.set('limit', String(PAGE_MORE));
  p.set('cursor', state.next);
  try {
    const page = await getJson('/api/v1/alarms?' + p);
    if (round !== state.loadRound) return;
    addPage(page.alarms, page.changeSeq);
    state.next = page.next;
  } catch (e) {
    showMessage('More alarms cannot be read: ' + e.message, 'error');
  } finally {
    if (round === state.loadRound) state.more = false;
    listChanged();
  }
}

// ---- live changes ----

let changesSinceTrim = 0;
function takeChange(change) {
  if (state.loading) {
    state.pending.push(change);
    return;
  }
  if (change.seq <= state.loadedSeq || !change.alarm) return;
  applyAlarm(change.alarm, change.seq, true);
  if (++changesSinceTrim >= 5000) trimSeen(change.seq);
}

// The numbers kept for alarms no longer shown guard against an older change arriving after a
// newer one (an action's reply comes before the stream's copy of it); once the stream itself has
// passed a number, nothing older can come.
function trimSeen(streamSeq) {
  changesSinceTrim = 0;
  for (const [id, seq] of state.seen) {
    if (seq <= streamSeq && !state.byId.has(id)) state.seen.delete(id);
  }
}

let countsTimer = 0;
function countsSoon() {
  if (!countsTimer) countsTimer = setTimeout(refreshCounts, 300);
}

const stream = new ChangeStream({
  onChange: (change) => {
    takeChange(change);
    countsSoon();
  },
  onReset: () => {
    showBanner('Some changes were no longer kept by fm_alarmd: the alarms were read again.', true);
    load();
    countsSoon();
  },
  onState: (s, last) => showLink(s, last),
});

let lostAt = null;
function showLink(s, last) {
  const box = $('link-state');
  box.dataset.state = s;
  if (s === 'live') {
    text($('link-text'), 'Live');
    box.title = 'Changes arrive as fm_alarmd makes them (last change ' + last + ')';
    if (lostAt) {
      showBanner('Connection to fm_alarmd restored: changes resumed after change ' + last + '.', true);
      lostAt = null;
      countsSoon();
    }
  } else {
    if (!lostAt) lostAt = new Date();
    text($('link-text'), 'Connection lost');
    showBanner(
      'Connection to fm_alarmd lost at ' + lostAt.toLocaleTimeString('en-GB') +
        '. Reconnecting… the list shows the state of change ' + last + ' until then.',
      false);
  }
}

let bannerTimer = 0;
function showBanner(message, ok) {
  const b = $('banner');
  clearTimeout(bannerTimer);
  b.hidden = false;
  b.classList.toggle('ok', ok);
  text(b, message);
  if (ok) bannerTimer = setTimeout(() => { b.hidden = true; }, 6000);
}

// ---- counts and the service's role ----

async function refreshCounts() {
  countsTimer = 0;
  try {
    const c = await getJson('/api/v1/counts');
    for (const level of Object.keys(LEVEL_NAMES)) {
      const n = c.bySeverity[level] || 0;
      text($('count-' + level), n.toLocaleString('en-US'));
      $('count-' + level).parentElement.classList.toggle('nonzero', n > 0);
    }
    const unacked = (c.byStatus['1'] || 0) + (c.byStatus['3'] || 0);
    text($('count-unacked'), unacked.toLocaleString('en-US'));
    text($('count-total'), c.total.toLocaleString('en-US'));
    const critical = c.bySeverity.critical || 0;
    document.title = (critical ? '(' + critical + ' critical) ' : '') + 'Alarm console';
  } catch (e) {
    // the link state tells of an unreachable service
  }
}

async function refreshStatus() {
  try {
    const s = await getJson('/api/v1/status');
    text($('server-role'), 'fm_alarmd ' + s.role + (s.lagAlarms ? ' · ' + s.lagAlarms + ' alarms behind' : ''));
  } catch (e) {
    text($('server-role'), 'fm_alarmd unreachable');
  }
}

// ---- cursor and selection ----

function cursorIndex() {
  if (state.cursorId === null) return -1;
  const i = indexOfId(state.cursorId);
  return state.rows[i] && state.rows[i].id === state.cursorId ? i : -1;
}

function moveCursor(index, extend) {
  if (!state.rows.length) return;
  const i = Math.max(0, Math.min(state.rows.length - 1, index));
  state.cursorId = state.rows[i].id;
  if (extend) state.selected.add(state.cursorId);
  list.scrollToIndex(i);
  list.refresh();
  showSelection();
  showDetails();
}

function toggle(id) {
  if (state.selected.has(id)) state.selected.delete(id);
  else state.selected.add(id);
  state.anchor = id;
  list.refresh();
  showSelection();
}

function selectRange(fromId, toId) {
  const a = indexOfId(fromId);
  const b = indexOfId(toId);
  for (let i = Math.min(a, b); i <= Math.max(a, b) && i < state.rows.length; i++) state.selected.add(state.rows[i].id);
  list.refresh();
  showSelection();
}

function showSelection() {
  const n = state.selected.size;
  const el = $('selection-text');
  el.classList.toggle('some', n > 0);
  text(el, n ? n.toLocaleString('en-US') + ' selected' : 'Nothing selected');
  const all = $('select-all');
  all.checked = n > 0 && n === state.rows.length;
  all.indeterminate = n > 0 && n < state.rows.length;
  const actionable = state.view === 'current';
  for (const id of ['ack-button', 'unack-button', 'clear-button']) $(id).disabled = !actionable;
}

// The alarms an action applies to: the selected ones, or else the one under the cursor.
function targets() {
  if (state.selected.size) return [...state.selected].sort((x, y) => y - x);
  return state.cursorId !== null && cursorIndex() >= 0 ? [state.cursorId] : [];
}

let detailsOf = null; // the alarm state the pane shows: a text selected in it stays while it does
function showDetails() {
  const i = cursorIndex();
  const dl = $('details-fields');
  $('details-none').hidden = i >= 0;
  dl.hidden = i < 0;
  if (i < 0 || state.rows[i] === detailsOf) return;
  const a = state.rows[i];
  detailsOf = a;
  const fields = [
    ['Alarm', (a.name || '(no name)') + ' · id ' + a.alarmId + ' · type ' + a.type + ' · category ' + a.category],
    ['Severity', (a.levelText || 'level ' + a.level) + ' (' + a.level + ')'],
    ['Status', statusText(a) + ' (' + a.status + ')'],
    ['Device', a.neFdn + ' · device ' + a.device.id + ' · type ' + a.device.type],
    ['Object FDN', a.fdn],
    ['Occurrences', a.count + (a.storedSeq ? ' · stored ' + a.storedSeq.first + '…' + a.storedSeq.last : '')],
    ['First', a.first ? a.first.serverLocal + ' · NE ' + a.first.neLocal + ' · UTC ' + a.first.utcText : ''],
    ['Last', a.last ? a.last.serverLocal + ' · NE ' + a.last.neLocal + ' · UTC ' + a.last.utcText : ''],
    ['Acknowledged', a.acknowledged ? a.acknowledged.by + ' at ' + a.acknowledged.serverLocal : 'no'],
    ['Cleared', a.cleared
      ? (a.cleared.by ? 'by ' + a.cleared.by : 'by notice ' + a.cleared.noticeSeq) + ' at ' + a.cleared.serverLocal
      : 'no'],
    ['Source', a.sourceIp + ' · receiver ' + a.receiverId],
    ['Field text', a.fieldText],
  ];
  if (a.status === 6) fields.push(['Event', a.reason + (a.relatedId ? ' · related alarm ' + a.relatedId : '')]);
  fields.push(['Extend info', a.extendInfo]);
  const items = [];
  for (const [name, value] of fields) {
    const field = document.createElement('div');
    field.className = name === 'Extend info' || name === 'Object FDN' ? 'field wide' : 'field';
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent = value;
    field.append(dt, dd);
    items.push(field);
  }
  dl.replaceChildren(...items);
}

// ---- actions ----

const PAST = { ack: 'Acknowledged', unack: 'Unacknowledged', clear: 'Cleared' };

function showMessage(message, kind) {
  const el = $('action-message');
  el.className = 'action-message' + (kind ? ' ' + kind : '');
  text(el, message);
  el.title = message;
}

// Whether an action can go ahead on `ids`; says why not.
function canAct(ids) {
  if (!ids.length) {
    showMessage('Select alarms first (Space), or move to one.', 'error');
    return false;
  }
  if (!signedIn()) {
    openSignIn('Sign in to change alarms.');
    return false;
  }
  return true;
}

async function run(verb, ids) {
  if (state.view !== 'current' || !canAct(ids)) return;
  showMessage(PAST[verb].replace(/ed$/, 'ing') + ' ' + ids.length + ' alarm' + (ids.length > 1 ? 's' : '') + '…', '');
  let done = 0;
  const failures = [];
  let refused = null;
  const queue = ids.slice();
  const worker = async () => {
    while (queue.length && !refused) {
      const id = queue.shift();
      try {
        const reply = await act(id, verb);
        done++;
        applyAlarm(reply.alarm, reply.changeSeq, false);
      } catch (e) {
        if (e.status === 401 || e.status === 403) refused = e;
        else failures.push('alarm ' + id + ': ' + e.message);
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(PARALLEL_ACTIONS, ids.length) }, worker));
  if (refused) {
    signOut();
    showOperator(null);
    openSignIn('fm_alarmd refused the token: ' + refused.message);
    showMessage('Refused: ' + refused.message, 'error');
    return;
  }
  for (const id of ids) if (!state.byId.has(id)) state.selected.delete(id);
  showSelection();
  list.refresh();
  const summary = PAST[verb] + ' ' + done + (failures.length ? ' of ' + ids.length : '') + ' alarm' + (ids.length > 1 ? 's' : '');
  if (failures.length) showMessage(summary + ' — ' + failures.join('; '), 'error');
  else showMessage(summary + '.', 'done');
}

function askClear() {
  const ids = targets();
  if (state.view !== 'current' || !canAct(ids)) return;
  state.clearTargets = ids;
  text($('clear-confirm-text'), 'Clear ' + ids.length + ' alarm' + (ids.length > 1 ? 's' : '') + '?');
  $('clear-confirm').hidden = false;
  $('clear-yes').focus();
}

function closeClear() {
  state.clearTargets = null;
  $('clear-confirm').hidden = true;
}

// ---- signing in ----

function showOperator(session) {
  const name = $('operator-name');
  name.classList.toggle('signed-in', Boolean(session));
  text(name, session ? session.user : 'Not signed in');
  name.title = session && session.expires ? 'token valid until ' + session.expires.serverLocal : '';
  $('sign-in-button').hidden = Boolean(session);
  $('sign-out-button').hidden = !session;
}

function openSignIn(reason) {
  $('sign-in').hidden = false;
  text($('sign-in-error'), reason || '');
  $('token-input').focus();
}

function closeSignIn() {
  $('sign-in').hidden = true;
  $('token-input').value = '';
  text($('sign-in-error'), '');
}

$('sign-in').addEventListener('submit', async (e) => {
  e.preventDefault();
  const candidate = $('token-input').value.trim();
  if (!candidate) {
    text($('sign-in-error'), 'Paste a token first.');
    return;
  }
  try {
    const session = await signIn(candidate);
    showOperator(session);
    closeSignIn();
    showMessage('Signed in as ' + session.user + '.', 'done');
    $('list').focus();
  } catch (err) {
    text($('sign-in-error'), 'Refused: ' + (err instanceof ApiError ? err.message : String(err)));
  }
});
$('token-cancel').addEventListener('click', closeSignIn);
$('sign-in-button').addEventListener('click', () => openSignIn(''));
$('sign-out-button').addEventListener('click', () => {
  signOut();
  showOperator(null);
  showMessage('Signed out.', '');
});

// ---- wiring ----

form.addEventListener('submit', (e) => {
  e.preventDefault();
  load();
});
$('filter-reset').addEventListener('click', () => {
  form.reset();
  load();
});

for (const tab of document.querySelectorAll('.view-tab')) {
  tab.addEventListener('click', () => {
    state.view = tab.dataset.view;
    for (const t of document.querySelectorAll('.view-tab')) t.setAttribute('aria-pressed', String(t === tab));
    $('filter-status').disabled = state.view !== 'current';
    state.cursorId = null;
    closeClear();
    load();
  });
}

for (const tile of document.querySelectorAll('.tile[data-level]')) {
  tile.addEventListener('click', () => {
    const boxes = [...form.querySelectorAll('input[name="level"]')];
    const only = boxes.every((b) => b.checked === (b.value === tile.dataset.level));
    for (const b of boxes) b.checked = !only && b.value === tile.dataset.level;
    for (const t of document.querySelectorAll('.tile[data-level]')) {
      t.setAttribute('aria-pressed', String(!only && t === tile));
    }
    load();
  });
}

// After a button, the keys work on the list again.
$('ack-button').addEventListener('click', () => {
  $('list').focus();
  run('ack', targets());
});
$('unack-button').addEventListener('click', () => {
  $('list').focus();
  run('unack', targets());
});
$('clear-button').addEventListener('click', askClear);
$('clear-yes').addEventListener('click', () => {
  const ids = state.clearTargets || [];
  closeClear();
  run('clear', ids);
  $('list').focus();
});
$('clear-no').addEventListener('click', () => {
  closeClear();
  $('list').focus();
});

$('select-all').addEventListener('change', (e) => {
  state.selected = e.target.checked ? new Set(state.rows.map((a) => a.id)) : new Set();
  list.refresh();
  showSelection();
});

const viewport = $('list');
viewport.addEventListener('click', (e) => {
  const row = e.target.closest('.row');
  if (!row) return;
  const id = Number(row.dataset.id);
  if (e.shiftKey && state.anchor !== null) selectRange(state.anchor, id);
  else if (e.ctrlKey || e.metaKey || e.target.closest('.c-sel')) toggle(id);
  else state.anchor = id;
  state.cursorId = id;
  list.refresh();
  showDetails();
  viewport.focus();
});

viewport.addEventListener('focus', () => {
  if (cursorIndex() < 0 && state.rows.length) moveCursor(0, false);
});

viewport.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  const i = cursorIndex();
  const page = list.visibleRows() - 1;
  switch (e.key) {
    case 'ArrowDown': moveCursor(i + 1, e.shiftKey); break;
    case 'ArrowUp': moveCursor(i < 0 ? 0 : i - 1, e.shiftKey); break;
    case 'PageDown': moveCursor(i + page, false); break;
    case 'PageUp': moveCursor(i - page, false); break;
    case 'Home': moveCursor(0, false); break;
    case 'End': moveCursor(state.rows.length - 1, false); break;
    case ' ':
      if (i >= 0) toggle(state.rows[i].id);
      break;
    case 'a': run('ack', targets()); break;
    case 'u': run('unack', targets()); break;
    case 'c': askClear(); break;
    case 'Escape':
      if (state.clearTargets) closeClear();
      else {
        state.selected.clear();
        list.refresh();
        showSelection();
      }
      break;
    default:
      return;
  }
  e.preventDefault();
});

showOperator(null);
showSelection();
load();
refreshCounts();
refreshStatus();
setInterval(refreshStatus, 15000);
setInterval(refreshCounts, 30000);
