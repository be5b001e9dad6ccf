// Browser tests of the alarm console: Debian's chromium, headless, against a real fm_trapreceiver
// and fm_alarmd on SQLite, with traps from net-snmp's snmptrap and trapgen.
//
//   node console_e2e.mjs --build BUILD_DIR --source SOURCE_DIR CASE
// CASE: live_and_safe | actions_and_sites | ten_thousand
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { launch } from './browser.mjs';
import {
  Root, alarmd, check, freePort, http as request, receiver, runCase, sleep, trap, trapgen, waitFor,
} from './services.mjs';

// Device type 12's alarms: (id, level, ClearStrategy, name). 1003's name is markup on purpose.
const ALARMS = [
  [1001, 2, 1, 'Link down'],
  [1002, 1, 0, 'Board removed'],
  [1003, 3, 1, '<b onmouseover="window.__pwned=\'name\'">Fan failure</b>'],
  [1004, 4, 1, 'Temperature high'],
];
const INJECTED_FDNS = [
  'NE=7/Board=<img src=x onerror="window.__pwned=\'img\'">',
  'NE=7/Port=" onmouseover="window.__pwned=\'attr\'" x="',
  'NE=7/Slot=<script>window.__pwned=\'script\'</Port=script>',
];
const INJECTED_EXTEND = '<script>window.__pwned="extend"</script><img src=x onerror="window.__pwned=\'extend-img\'">';

const screenshotDir = (args) => {
  const dir = path.join(args.build, 'tests/console');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
};

async function setup(args) {
  const trapPort = await freePort('udp');
  const apiPort = await freePort();
  const root = new Root(args, trapPort, ALARMS);
  const recv = await receiver(args, root, trapPort);
  const service = await alarmd(args, root, apiPort);
  return { root, recv, service, trapPort, apiPort, base: 'http://127.0.0.1:' + apiPort };
}

// The console in a new tab, with what a test watches for: dialogs, page errors, CSP violations.
async function openConsole(context, base) {
  const page = await context.newPage();
  const seen = { dialogs: [], errors: [] };
  page.on('dialog', (d) => {
    seen.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on('pageerror', (e) => seen.errors.push(e.message));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  await page.goto(base + '/');
  await named('the stream to be live', page.waitForSelector('#link-state[data-state="live"]', { timeout: 15000 }));
  // A reload would lose this: the live tests check it stays.
  await page.evaluate(() => { window.__samePage = true; });
  return { page, seen };
}

// The rows in the document, top to bottom: their cells' texts and the titles that matter.
function rows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#list-canvas .row')]
    .sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top)
    .map((r) => {
      const c = [...r.children];
      return {
        id: Number(r.dataset.id), sev: c[1].textContent, status: c[2].textContent, name: c[3].textContent,
        ne: c[4].textContent, fdn: c[5].textContent, first: c[6].textContent, last: c[7].textContent,
        count: c[8].textContent, fdnTitle: c[5].title, firstTitle: c[6].title, classes: r.className,
      };
    }));
}

async function rowOf(page, id) {
  return (await rows(page)).find((r) => r.id === id) || null;
}

// Until the row of alarm `id` satisfies `want` (or, with want null, is gone).
function waitRow(page, id, want, ms, what) {
  return waitFor(async () => {
    const r = await rowOf(page, id);
    return want === null ? r === null : r !== null && want(r);
  }, ms, what);
}

async function api(base, pathName) {
  const r = await request(new URL(base).port, 'GET', pathName);
  check(r.status === 200, 'GET ' + pathName + ': ' + r.status + ' ' + r.body);
  return r.json;
}

// The alarm of the current list on `fdn`, as the API has it, once fm_alarmd has it.
function currentAlarm(base, fdn, ms = 10000) {
  return waitFor(async () => (await api(base, '/api/v1/alarms')).alarms.find((a) => a.fdn === fdn), ms,
    'an alarm on ' + fdn + ' in the API');
}

function text(page, selector) {
  return page.evaluate((s) => document.querySelector(s).textContent, selector);
}

// Until the text of `selector` is `want` (or, for a RegExp, matches it); the text it had on failure.
async function waitText(page, selector, want, ms = 10000) {
  let last = null;
  const ok = (t) => (want instanceof RegExp ? want.test(t) : t === want);
  try {
    await waitFor(async () => ok(last = await text(page, selector)), ms, selector + ' to read ' + JSON.stringify(String(want)));
  } catch (e) {
    throw new Error(e.message + ', it reads ' + JSON.stringify(last));
  }
}

// A wait of the page's own, named for its failure.
async function named(what, wait) {
  try {
    return await wait;
  } catch (e) {
    throw new Error('waiting for ' + what + ': ' + e.message.split('\n')[0]);
  }
}

async function safetyChecks(page, seen, where) {
  const got = await page.evaluate(() => ({
    pwned: window.__pwned === undefined ? null : String(window.__pwned),
    violations: window.__violations,
    // elements or handlers that only markup from data could have made
    planted: document.querySelectorAll('body img, body script, [onerror], [onmouseover], b').length,
  }));
  check(got.pwned === null, where + ': a planted script ran: ' + got.pwned);
  check(got.planted === 0, where + ': ' + got.planted + ' elements made from device text');
  check(got.violations.length === 0, where + ': CSP violations (markup from data reached the page): ' +
    JSON.stringify(got.violations));
  check(seen.dialogs.length === 0, where + ': dialogs opened: ' + JSON.stringify(seen.dialogs));
  check(seen.errors.length === 0, where + ': page errors: ' + JSON.stringify(seen.errors));
}

// ---- live list, recovery, filters, views, markup from devices, lost connection ----

async function live_and_safe(args) {
  const s = await setup(args);
  const { context, close } = await launch({ width: 1280, height: 800 });
  try {
    const { page, seen } = await openConsole(context, s.base);
    check((await text(page, '#list-empty')) === 'No current alarms.', 'empty list text');

    // A trap appears within 2 s, without a reload.
    const fdn = 'NE=7/Board=2/Port=3';
    const sent = Date.now();
    trap(s.trapPort, { alarmId: 1001, fdn });
    await waitFor(async () => (await rows(page)).some((r) => r.fdn === fdn), 2000,
      'the trap in the list within 2 s of snmptrap');
    const appeared = Date.now() - sent;
    const a = await currentAlarm(s.base, fdn);
    let r = await rowOf(page, a.id);
    check(r.sev === 'MAJOR' && r.status === 'active, unacknowledged' && r.name === 'Link down' && r.ne === 'NE=7' &&
          r.count === '1' && r.first === a.first.serverLocal && r.last === a.last.serverLocal &&
          r.classes.includes('sev-2'), 'the new row: ' + JSON.stringify(r));
    check(r.firstTitle === 'NE local time ' + a.first.neLocal + '\nUTC ' + a.first.utcText,
      'the NE time on hover: ' + JSON.stringify(r.firstTitle));
    await waitText(page, '#count-major', '1');

    // Repeats count; the recovery notice clears it, live.
    trap(s.trapPort, { alarmId: 1001, fdn });
    trap(s.trapPort, { alarmId: 1001, fdn });
    await waitRow(page, a.id, (x) => x.count === '3', 10000, 'the repeat count 3');
    trap(s.trapPort, { alarmId: 1001, fdn, category: 2 });
    await waitRow(page, a.id, (x) => x.status === 'cleared, unacknowledged' && x.classes.includes('is-cleared'), 10000,
      'the notice to clear the alarm in the page');

    // Texts from devices and from the configuration are shown as text and run nothing.
    trap(s.trapPort, { alarmId: 1002, fdn: INJECTED_FDNS[0] });
    trap(s.trapPort, { alarmId: 1003, fdn: INJECTED_FDNS[1], extend: INJECTED_EXTEND });
    trap(s.trapPort, { alarmId: 1004, fdn: INJECTED_FDNS[2] });
    const planted = [];
    for (const f of INJECTED_FDNS) planted.push((await currentAlarm(s.base, f)).id);
    await waitFor(async () => (await rows(page)).length === 4, 10000, 'the three alarms of planted texts');
    for (const cell of ['.c-fdn', '.c-name', '.c-fdn']) await page.hover('.row[data-id="' + planted[1] + '"] ' + cell);
    await page.click('.row[data-id="' + planted[1] + '"] .c-fdn');
    await safetyChecks(page, seen, 'device texts');
    for (const [i, id] of planted.entries()) {
      r = await rowOf(page, id);
      check(r.fdn === INJECTED_FDNS[i] && r.fdnTitle === INJECTED_FDNS[i], 'the FDN as its text: ' + JSON.stringify(r));
    }
    check((await rowOf(page, planted[1])).name === ALARMS[2][3], 'the configured name as text');
    const details = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#details-fields .field')]
      .map((f) => [f.children[0].textContent, f.children[1].textContent])));
    check(details['Extend info'] === INJECTED_EXTEND && details['Object FDN'] === INJECTED_FDNS[1],
      'the details as text: ' + JSON.stringify(details));

    // The policy holds in the browser: an inline script is refused.
    await page.evaluate(() => {
      const el = document.createElement('script');
      el.textContent = 'window.__inline = 1';
      document.head.appendChild(el);
    });
    await named('the policy violation of an inline script',
      page.waitForFunction(() => window.__violations.length > 0, null, { timeout: 10000 }));
    const inline = await page.evaluate(() => ({
      ran: window.__inline === 1, violations: window.__violations.map((v) => v.split(' ')[0]),
    }));
    check(!inline.ran && inline.violations.length === 1 && inline.violations[0] === 'script-src-elem',
      'an inline script under the page\'s policy: ' + JSON.stringify(inline));
    await page.evaluate(() => { window.__violations = []; });

    // Filters are the API's parameters; a live change enters a filtered list only if it matches.
    await page.check('input[name="level"][value="critical"]');
    await page.fill('input[name="fdn"]', 'NE=7/Board=');
    await page.click('#filter-apply');
    await waitText(page, '#query-text', 'GET /api/v1/alarms?level=critical&fdn=NE%3D7%2FBoard%3D');
    await waitFor(async () => (await rows(page)).map((x) => x.fdn).join('|') === INJECTED_FDNS[0], 10000,
      'only the critical alarm under NE=7/Board=');
    // The stream keeps the order: once the last one is in, the two before it were seen and left out.
    trap(s.trapPort, { alarmId: 1002, fdn: 'NE=7/Port=9' }); // outside the FDN prefix
    trap(s.trapPort, { alarmId: 1004, fdn: 'NE=7/Board=8' }); // a warning
    trap(s.trapPort, { alarmId: 1002, fdn: 'NE=7/Board=9' });
    await waitFor(async () => (await rows(page)).map((x) => x.fdn).includes('NE=7/Board=9'), 10000, 'the matching live alarm');
    check((await rows(page)).map((x) => x.fdn).join('|') === 'NE=7/Board=9|' + INJECTED_FDNS[0],
      'the filtered list after the live alarms: ' + (await rows(page)).map((x) => x.fdn).join('|'));
    // A filter the API refuses shows its reason and marks the field.
    await page.fill('input[name="type"]', '99');
    await page.click('#filter-apply');
    const refused = await request(s.apiPort, 'GET', '/api/v1/alarms?level=critical&type=99&fdn=NE%3D7%2FBoard%3D&limit=5000');
    check(refused.status === 400, 'the API took type=99');
    await waitText(page, '#list-empty', 'The filter was refused: ' + refused.json.error);
    check(await page.evaluate(() => document.querySelector('input[name="type"]').classList.contains('invalid')),
      'the refused field is not marked');
    // Status and time range.
    await page.click('#filter-reset');
    await page.check('input[name="status"][value="cleared"]');
    await page.click('#filter-apply');
    await waitFor(async () => (await rows(page)).map((x) => x.id).join() === String(a.id), 10000, 'the cleared alarm only');
    await page.click('#filter-reset');
    // (a field's value drops seconds that are 0; the filter's time has them)
    await page.fill('input[name="since"]', '2000-01-01T00:00');
    await page.fill('input[name="until"]', '2000-01-02T00:00:30');
    await page.click('#filter-apply');
    await waitText(page, '#list-empty', 'No alarm matches the filter.');
    check((await text(page, '#query-text')) ===
      'GET /api/v1/alarms?since=2000-01-01T00%3A00%3A00&until=2000-01-02T00%3A00%3A30', 'the time range query');
    await page.click('#filter-reset');

    // The events view: the notice that could not clear alarm 1002 (an operator clears it).
    trap(s.trapPort, { alarmId: 1002, fdn: 'NE=7/Board=9', category: 2 });
    await page.click('.view-tab[data-view="events"]');
    await waitFor(async () => (await rows(page)).some((x) => x.fdn === 'NE=7/Board=9' && x.status === 'event: not_clearable'),
      10000, 'the event of a notice for an alarm only an operator clears');

    // A lost connection is shown, and the stream resumes after the last change it had: the
    // change made meanwhile (stored while fm_alarmd was down, applied at its start) arrives.
    await page.click('.view-tab[data-view="current"]');
    await waitFor(async () => (await rows(page)).length === 7, 10000, 'the current view again');
    await s.service.kill();
    await named('the loss to be shown', page.waitForSelector('#link-state[data-state="lost"]', { timeout: 10000 }));
    const banner = await text(page, '#banner');
    check(/^Connection to fm_alarmd lost at \d\d:\d\d:\d\d\. Reconnecting… the list shows the state of change \d+ until then\.$/
      .test(banner), 'the banner: ' + banner);
    trap(s.trapPort, { alarmId: 1004, fdn: 'NE=7/Board=7', level: 1 });
    await waitFor(() => s.root.rows("select count(*) from tbl_alarm where FDN = 'NE=7/Board=7'")[0][0] === '1', 10000,
      'the receiver to store the trap');
    s.service = await alarmd(args, s.root, s.apiPort);
    await named('the stream to be live again', page.waitForSelector('#link-state[data-state="live"]', { timeout: 20000 }));
    const b7 = await currentAlarm(s.base, 'NE=7/Board=7');
    await waitRow(page, b7.id, (x) => x.sev === 'CRITICAL', 10000, 'the change made while the page was cut off');
    // Every alarm of the page is the API's, by id, status and count.
    const want = (await api(s.base, '/api/v1/alarms')).alarms.map((x) => [x.id, x.statusText, String(x.count)]);
    const got = (await rows(page)).map((x) => [x.id, x.status, x.count]);
    check(JSON.stringify(got) === JSON.stringify(want), 'the page after the outage:\n' + JSON.stringify(got) +
      '\nthe API:\n' + JSON.stringify(want));
    check(await page.evaluate(() => window.__samePage === true), 'the page was loaded again');
    await waitText(page, '#count-critical', '4');
    await safetyChecks(page, seen, 'at the end');

    await page.click('.row[data-id="' + a.id + '"] .c-name');
    await page.mouse.move(0, 0);
    // the "restored" line goes, and the rows that just changed stop standing out
    await named('the banner to go', page.waitForSelector('#banner', { state: 'hidden', timeout: 15000 }));
    await sleep(2600);
    await page.screenshot({ path: path.join(screenshotDir(args), 'alarm-console-1280.png') });
    console.log('a trap appeared in the page ' + appeared + ' ms after snmptrap');
  } finally {
    await close();
  }
  await s.service.stop();
  await s.recv.stop();
}

// ---- signing in, actions, refusals, other sites ----

async function actions_and_sites(args) {
  const s = await setup(args);
  const { context, close } = await launch({ width: 1280, height: 800 });
  const fdns = ['NE=7/Board=1', 'NE=7/Board=2', 'NE=7/Board=3', 'NE=7/Board=4'];
  for (const fdn of fdns) trap(s.trapPort, { alarmId: 1002, fdn });
  const ids = [];
  for (const fdn of fdns) ids.push((await currentAlarm(s.base, fdn)).id);
  const [a1, a2, a3, a4] = ids; // the list shows them newest first: a4, a3, a2, a1
  // The operation log's rows, by their detail text (actions of one click run side by side).
  const oplog = () => s.root.rows('select LogType, HostIP, LogCategory, CmdCode, ObjectName, Detail, ErrorCode, ' +
    'SourceModule, ResultFlag from tbl_sec_oplog').sort((x, y) => (x[5] < y[5] ? -1 : x[5] > y[5] ? 1 : 0));
  const logRow = (code, detail, ok) => ['0', '2130706433', '5', String(code), 'Alarm', detail, ok ? '33000' : '33002', '201', ok ? '0' : '2'];
  const stored = (id) => s.root.rows('select Status, AckedBy, ClearedBy from tbl_alarmd_alarm where AlarmRef = ' + id)[0];
  try {
    const { page, seen } = await openConsole(context, s.base);
    await waitFor(async () => (await rows(page)).length === 4, 10000, 'four alarms');
    const message = () => text(page, '#action-message');

    // No action without signing in; refused tokens show the API's reason and sign nobody in.
    await page.click('#ack-button');
    await named('the sign-in form', page.waitForSelector('#sign-in:not([hidden])', { timeout: 10000 }));
    check((await text(page, '#sign-in-error')) === 'Sign in to change alarms.', 'the sign-in prompt');
    for (const [token, reason] of [
      ['ab'.repeat(48), 'the request carries no valid token for this address'],
      [s.root.token('bob'), "the token's user bob is not a known operator"],
    ]) {
      await page.fill('#token-input', token);
      await page.click('#token-submit');
      await waitText(page, '#sign-in-error', 'Refused: ' + reason);
      check((await text(page, '#operator-name')) === 'Not signed in', 'signed in with a refused token');
    }
    const alice = s.root.token('alice');
    await page.fill('#token-input', alice);
    await page.click('#token-submit');
    await waitText(page, '#operator-name', 'alice');
    check(await page.evaluate(() => document.getElementById('sign-in').hidden &&
      document.getElementById('token-input').value === '' && localStorage.length === 0 && sessionStorage.length === 0 &&
      document.cookie === ''), 'the token left somewhere another page could read it');

    // Keyboard: the cursor starts on the newest; down, space, down, space selects a3 and a2; a acks.
    await page.focus('#list');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press(' ');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press(' ');
    // (rows are drawn on the next frame)
    const marks = () => page.evaluate(() => JSON.stringify({
      cursor: [...document.querySelectorAll('.row.cursor')].map((r) => Number(r.dataset.id)),
      selected: [...document.querySelectorAll('.row.selected')].map((r) => Number(r.dataset.id)).sort(),
    }));
    const want = JSON.stringify({ cursor: [a2], selected: [a2, a3].sort() });
    await waitFor(async () => (await marks()) === want, 2000, 'cursor and selection ' + want + ' (alarms ' + ids + ')')
      .catch((e) => marks().then((m) => { throw new Error(e.message + ': ' + m); }));
    await page.keyboard.press('a');
    await waitText(page, '#action-message', 'Acknowledged 2 alarms.');
    for (const id of [a2, a3]) {
      await waitRow(page, id, (x) => x.status === 'active, acknowledged', 10000, 'alarm ' + id + ' acknowledged in the page');
      check(JSON.stringify(stored(id)) === JSON.stringify(['2', 'alice', '']), 'alarm ' + id + ' in the database: ' + stored(id));
    }
    check(JSON.stringify(oplog()) === JSON.stringify([
      logRow(27001, 'acknowledge alarm ' + a2 + ', operator alice (5), Serial:' + a2, true),
      logRow(27001, 'acknowledge alarm ' + a3 + ', operator alice (5), Serial:' + a3, true),
    ]), 'the operation log:\n' + JSON.stringify(oplog()));

    // Unacknowledge a3 and a4 (a4 was never acknowledged): one done, one refused with its reason.
    await page.keyboard.press('Escape');
    await page.keyboard.press('Home');
    await page.keyboard.press(' ');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press(' ');
    await page.click('#unack-button');
    await waitText(page, '#action-message', /^Unacknowledged 1 of 2/);
    const failed = oplog().find((x) => x[3] === '27002' && x[8] === '2');
    check(failed, 'no failed unacknowledge row');
    const reason = failed[5].split(', ').pop();
    check((await message()) === 'Unacknowledged 1 of 2 alarms — alarm ' + a4 + ': ' + reason,
      'the refused action\'s reason: ' + (await message()) + ' / ' + reason);
    await waitRow(page, a3, (x) => x.status === 'active, unacknowledged', 10000, 'a3 unacknowledged in the page');

    // Clear a1 through the confirmation, then acknowledge it: it leaves for the history.
    await page.keyboard.press('Escape');
    await page.keyboard.press('End');
    await page.keyboard.press('c');
    await named('the confirmation', page.waitForSelector('#clear-confirm:not([hidden])', { timeout: 10000 }));
    check((await text(page, '#clear-confirm-text')) === 'Clear 1 alarm?', 'the confirmation');
    await page.click('#clear-yes');
    await waitRow(page, a1, (x) => x.status === 'cleared, unacknowledged', 10000, 'a1 cleared in the page');
    check(JSON.stringify(stored(a1)) === JSON.stringify(['3', '', 'alice']), 'a1 in the database: ' + stored(a1));
    await page.click('.row[data-id="' + a1 + '"] .c-name');
    await page.keyboard.press('a');
    await waitRow(page, a1, null, 10000, 'a1 to leave the current list');
    await page.click('.view-tab[data-view="history"]');
    await waitRow(page, a1, (x) => x.status === 'cleared, acknowledged', 10000, 'a1 in the history view');
    await page.click('.view-tab[data-view="current"]');
    await waitFor(async () => (await rows(page)).length === 3, 10000, 'three current alarms');

    // Another site: its script cannot send the token (no CORS preflight is answered), read
    // the alarms or frame the console; its form posts carry no token and are refused.
    const sitePort = await freePort();
    const site = http.createServer((req, res) => {
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html><form id="f" method="post" action="' + s.base + '/api/v1/alarms/' + a4 + '/ack" target="sink">' +
        '</form><iframe name="sink"></iframe><iframe id="framed" src="' + s.base + '/"></iframe>');
    });
    await new Promise((r) => site.listen(sitePort, '127.0.0.1', r));
    try {
      const other = await context.newPage();
      await other.goto('http://127.0.0.1:' + sitePort + '/');
      const results = await other.evaluate(async ([base, id, token]) => {
        const out = {};
        const target = base + '/api/v1/alarms/' + id + '/ack';
        const attempt = async (name, fn) => {
          try {
            out[name] = await fn();
          } catch (e) {
            out[name] = 'blocked';
          }
        };
        await attempt('withToken', async () => (await fetch(target, { method: 'POST', headers: { Authorization: 'Bearer ' + token } })).status);
        await attempt('noCors', async () => (await fetch(target, { method: 'POST', mode: 'no-cors' })).type);
        await attempt('read', async () => (await (await fetch(base + '/api/v1/alarms')).text()).length);
        document.getElementById('f').submit();
        return out;
      }, [s.base, a4, alice]);
      check(JSON.stringify(results) === JSON.stringify({ withToken: 'blocked', noCors: 'opaque', read: 'blocked' }),
        'another site\'s requests: ' + JSON.stringify(results));
      await waitFor(async () => {
        const m = (await request(s.apiPort, 'GET', '/metrics')).body;
        return m.includes('fm_alarmd_actions_total{action="ack",result="refused"} 2');
      }, 10000, 'the two tokenless posts of the other site refused');
      const framed = other.frames().filter((f) => f.url().startsWith(s.base));
      for (const f of framed) check((await f.locator('#list').count()) === 0, 'the console shown in another site\'s frame');
      check(JSON.stringify(stored(a4)) === JSON.stringify(['1', '', '']), 'another site changed a4: ' + stored(a4));
      await other.close();
    } finally {
      site.close();
    }

    // A token revoked while signed in: the next action shows the API's reason and signs out.
    s.root.revoke(alice);
    await page.bringToFront();
    await page.click('.row[data-id="' + a4 + '"] .c-name');
    await page.keyboard.press('a');
    await waitText(page, '#operator-name', 'Not signed in');
    check((await message()) === 'Refused: the request carries no valid token for this address', 'after the revoke: ' + (await message()));
    check((await text(page, '#sign-in-error')) === 'fm_alarmd refused the token: the request carries no valid token for this address',
      'the sign-in prompt after the revoke');
    check(JSON.stringify(stored(a4)) === JSON.stringify(['1', '', '']), 'a4 changed with a revoked token');
    await safetyChecks(page, seen, 'actions');
  } finally {
    await close();
  }

  // Without a browser: the page's headers, a tokenless POST, a GET action, a preflight.
  const page = await request(s.apiPort, 'GET', '/');
  const csp = page.headers.get('content-security-policy');
  check(page.status === 200 && page.headers.get('content-type') === 'text/html; charset=utf-8' &&
        page.headers.get('x-content-type-options') === 'nosniff' && csp.includes("default-src 'self'") &&
        csp.includes("script-src 'self'") && csp.includes("frame-ancestors 'none'") && !csp.includes('unsafe'),
  'the page\'s headers: ' + JSON.stringify([...page.headers]));
  for (const file of ['/console.js', '/api.js', '/alarm_list.js', '/console.css']) {
    const f = await request(s.apiPort, 'GET', file);
    check(f.status === 200 && f.headers.get('content-security-policy') === csp, file + ': ' + f.status);
  }
  const noToken = await request(s.apiPort, 'POST', '/api/v1/alarms/' + a4 + '/ack');
  check(noToken.status === 401 && noToken.json.error === 'the request carries no valid token for this address', 'a POST without a token: ' + noToken.body);
  const byGet = await request(s.apiPort, 'GET', '/api/v1/alarms/' + a4 + '/ack');
  check(byGet.status === 405, 'an action by GET: ' + byGet.status);
  const preflight = await request(s.apiPort, 'OPTIONS', '/api/v1/alarms/' + a4 + '/ack', {
    Origin: 'http://127.0.0.1:' + (s.apiPort === 1 ? 2 : 1), 'Access-Control-Request-Method': 'POST',
    'Access-Control-Request-Headers': 'authorization',
  });
  const cors = [...preflight.headers.keys()].filter((k) => k.startsWith('access-control-'));
  check(preflight.status >= 400 && cors.length === 0, 'a preflight from another origin: ' + preflight.status + ' ' + cors);
  await s.service.stop();
  await s.recv.stop();
}

// ---- 10,000 current alarms ----

async function ten_thousand(args) {
  const s = await setup(args);
  const N = 10000;
  trapgen(args, s.trapPort, N, 100000, 4000);
  await waitFor(async () => (await api(s.base, '/api/v1/status')).currentAlarms === N, 60000, N + ' current alarms');
  const { context, close } = await launch({ width: 1920, height: 1080 });
  try {
    const opened = Date.now();
    const { page, seen } = await openConsole(context, s.base);
    await waitText(page, '#list-summary', '10,000 current alarms, newest first', 60000);
    console.log('the page had read 10,000 alarms ' + (Date.now() - opened) + ' ms after it was opened');
    const newest = (await api(s.base, '/api/v1/alarms?limit=1')).alarms[0].id;
    const geometry = () => page.evaluate(() => {
      const v = document.getElementById('list');
      const h = parseFloat(getComputedStyle(v).getPropertyValue('--row-h'));
      return { rows: document.querySelectorAll('#list-canvas .row').length, fit: Math.ceil(v.clientHeight / h) + 1, h,
        top: v.scrollTop };
    });
    // Only the rows in sight and a few beyond (6 each side) are in the document.
    const fewRows = async (where) => {
      const g = await geometry();
      check(g.rows > 0 && g.rows <= g.fit + 12, where + ': ' + g.rows + ' rows in the document for ' + g.fit + ' in sight');
      return g;
    };
    let g = await fewRows('at the top');
    check(g.h === 36, 'the wall screen\'s row height: ' + g.h);
    let shown = await rows(page);
    check(shown[0].id === newest && shown[1].id === newest - 1, 'the newest first: ' + shown.slice(0, 2).map((x) => x.id));
    // The middle and the end: the rows drawn are those of the scrolled-to place.
    await page.evaluate(() => { const v = document.getElementById('list'); v.scrollTop = 5000 * 36; });
    await named('the rows at 5,000', page.waitForFunction((want) => [...document.querySelectorAll('#list-canvas .row')]
      .some((r) => Number(r.dataset.id) === want), newest - 5000, { timeout: 10000 }));
    g = await fewRows('in the middle');
    const inSight = async () => (await rows(page)).filter((x) => x.id <= newest - 5000 && x.id > newest - 5010);
    shown = await inSight();
    check(shown.length === 10, 'the rows at 5,000: ' + shown.map((x) => x.id));
    // A live alarm comes in on top: the view scrolled down stays on the rows it shows.
    const sent = Date.now();
    trap(s.trapPort, { alarmId: 1002, fdn: 'NE=7/Board=77' });
    await waitText(page, '#list-summary', '10,001 current alarms, newest first');
    console.log('a live alarm reached a list of 10,000 ' + (Date.now() - sent) + ' ms after snmptrap');
    const top = await page.evaluate(() => document.getElementById('list').scrollTop);
    check(top === g.top + 36, 'the view moved with the row above it: ' + g.top + ' -> ' + top);
    check(JSON.stringify((await inSight()).map((x) => x.id)) === JSON.stringify(shown.map((x) => x.id)),
      'the rows in sight after the live alarm: ' + (await inSight()).map((x) => x.id));
    await page.focus('#list');
    await page.keyboard.press('End');
    await named('the cursor on the last row', page.waitForFunction((want) => {
      const c = document.querySelector('.row.cursor');
      return c && Number(c.dataset.id) === want;
    }, newest - N + 1, { timeout: 10000 }));
    await fewRows('at the end');
    await page.keyboard.press('Home');
    await waitFor(async () => (await rows(page))[0].fdn === 'NE=7/Board=77', 10000, 'the live alarm on top');
    shown = await rows(page);
    check(shown[0].sev === 'CRITICAL' && shown[0].id === newest + 1, 'the live alarm on top: ' + JSON.stringify(shown[0]));
    await fewRows('with the live alarm');
    await safetyChecks(page, seen, '10,000 alarms');
    await sleep(2700);
    await page.screenshot({ path: path.join(screenshotDir(args), 'alarm-console-1920.png') });
  } finally {
    await close();
  }
  await s.service.stop();
  await s.recv.stop();
}

runCase({ live_and_safe, actions_and_sites, ten_thousand });
