// What the console's browser tests stand on: an install root of their own (make-demo-root.sh,
// SQLite), a real fm_trapreceiver and fm_alarmd, net-snmp's snmptrap, fmtool's tokens, and the
// database read with the sqlite3 tool. Every process started here is killed and every root
// removed when the test process ends, however it ends.
import { execFileSync, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const T = '1.3.6.1.4.1.99999';

const processes = [];
const roots = [];

function cleanup() {
  for (const p of processes) {
    if (p.exitCode === null && p.signalCode === null) {
      try {
        p.kill('SIGKILL');
      } catch (e) {
        // gone already
      }
    }
  }
  if (!process.env.FM_KEEP_ROOT) for (const r of roots) fs.rmSync(r, { recursive: true, force: true });
}
process.on('exit', cleanup);
// CTest's time-out sends SIGTERM.
for (const s of ['SIGTERM', 'SIGINT']) process.on(s, () => process.exit(1));

export function check(cond, message) {
  if (!cond) throw new Error(message);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` (sync or async) until it returns a true value; fails with `what` after `ms`.
export async function waitFor(probe, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('timed out after ' + ms + ' ms waiting for ' + what);
    await sleep(50);
  }
}

export function freePort(kind = 'tcp') {
  return new Promise((resolve, reject) => {
    if (kind === 'udp') {
      const s = dgram.createSocket('udp4');
      s.on('error', reject);
      s.bind(0, '127.0.0.1', () => {
        const { port } = s.address();
        s.close(() => resolve(port));
      });
      return;
    }
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A root of make-demo-root.sh: devices 7 (NE=7, UTC+08:00) and 8, the sample plug-in, SQLite.
// Alarm configuration rows (alarm id, level, ClearStrategy, name) of device type 12 replace the
// demo's, and the operators alice (5) and system (1) are known to the security service.
export class Root {
  constructor(args, trapPort, alarms) {
    this.args = args;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fm-console.'));
    roots.push(this.dir);
    execFileSync(path.join(args.source, 'scripts/make-demo-root.sh'), [this.dir, args.build, String(trapPort)],
      { stdio: ['ignore', 'ignore', 'inherit'] });
    fs.copyFileSync(path.join(args.source, 'tests/console/fixtures/strings.res'), path.join(this.dir, 'etc/res/strings.res'));
    const rows = alarms.map(([id, level, strategy, name]) =>
      "(12, " + id + ", " + level + ", 3, '1#board#', " + strategy + ", '" + name.replace(/'/g, "''") + "')");
    this.run('delete from tbl_alm_exp_info where GroupID = 12; insert into tbl_alm_exp_info ' +
      '(GroupID, AlarmID, AlarmLevel, DefineField, ExpFormat, ClearStrategy, AlarmName) values ' + rows.join(', ') + '; ' +
      "insert into tbl_sec_user (UserID, UserName) values (5, 'alice'), (1, 'system');");
  }

  get database() {
    return path.join(this.dir, 'var/db/fm.sqlite');
  }

  run(sql) {
    execFileSync('sqlite3', ['-cmd', '.timeout 30000', this.database, sql]);
  }

  // Rows of `sql` as arrays of texts ("" for NULL), in the order of the select.
  rows(sql) {
    const out = execFileSync('sqlite3', ['-cmd', '.timeout 30000', '-json', this.database, sql], { encoding: 'utf8' });
    if (!out.trim()) return [];
    return JSON.parse(out).map((r) => Object.values(r).map((v) => (v === null ? '' : String(v))));
  }

  fmtool(argv, input) {
    return execFileSync(path.join(this.args.build, 'apps/fmtool/fmtool'), argv,
      { env: { ...process.env, OVIX_ROOT: this.dir }, input, encoding: 'utf8' });
  }

  token(user) {
    return this.fmtool(['token', 'issue', user]).trim();
  }

  revoke(token) {
    this.fmtool(['token', 'revoke'], token + '\n');
  }
}

class Service {
  constructor(root, name, argv, ready) {
    this.root = root;
    this.log = path.join(root.dir, name + '.out');
    this.name = name;
    this.argv = argv;
    this.ready = ready;
  }

  text() {
    try {
      return fs.readFileSync(this.log, 'utf8');
    } catch (e) {
      return '';
    }
  }

  async start() {
    const mark = this.text().split(this.ready).length;
    const out = fs.openSync(this.log, 'a');
    this.proc = spawn(this.argv[0], this.argv.slice(1),
      { env: { ...process.env, OVIX_ROOT: this.root.dir }, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    processes.push(this.proc);
    await waitFor(() => {
      if (this.proc.exitCode !== null) throw new Error(this.name + ' exited at start:\n' + this.text());
      return this.text().split(this.ready).length > mark;
    }, 20000, this.name + ' to start');
    return this;
  }

  async kill() {
    const p = this.proc;
    if (p.exitCode !== null || p.signalCode !== null) return;
    const gone = new Promise((r) => p.once('exit', r));
    p.kill('SIGKILL');
    await gone;
  }

  async stop() {
    const p = this.proc;
    if (p.exitCode !== null || p.signalCode !== null) return;
    const gone = new Promise((r) => p.once('exit', (code) => r(code)));
    p.kill('SIGTERM');
    const code = await Promise.race([gone, sleep(30000).then(() => 'hung')]);
    check(code === 0, this.name + ' stopped with ' + code + ':\n' + this.text().slice(-3000));
  }
}

export function receiver(args, root, port) {
  return new Service(root, 'receiver',
    [path.join(args.build, 'apps/fm_trapreceiver/fm_trapreceiver'), '--port', String(port), '--stats', '0'],
    'listening on').start();
}

// fm_alarmd on a fixed loopback port, so that a restart is the same origin for the page.
export function alarmd(args, root, port) {
  return new Service(root, 'alarmd',
    [path.join(args.build, 'apps/fm_alarmd/fm_alarmd'), '--listen', '127.0.0.1:' + port],
    'listening on 127.0.0.1:' + port).start();
}

// One SNMPv2c trap of the sample enterprise from 127.0.0.1 (device 7).
export function trap(port, { alarmId, fdn, category = 1, level, extend }) {
  const vars = [T + '.1.1', 'i', String(alarmId), T + '.1.2', 's', fdn, T + '.1.4', 'i', String(category)];
  if (level !== undefined) vars.push(T + '.1.3', 'i', String(level));
  if (extend !== undefined) vars.push(T + '.1.7', 's', extend);
  execFileSync('snmptrap', ['-v', '2c', '-c', 'public', '127.0.0.1:' + port, '', T + '.0.1', ...vars],
    { stdio: ['ignore', 'ignore', 'inherit'] });
}

// `count` traps of alarm ids first.. on NE=7/Board=1 from trapgen (one process, paced).
export function trapgen(args, port, count, first, rate) {
  execFileSync(path.join(args.build, 'bench/trapstorm/trapgen'),
    ['--target', '127.0.0.1:' + port, '--count', String(count), '--rate', String(rate), '--first-id', String(first)],
    { stdio: ['ignore', 'ignore', 'inherit'], timeout: 120000 });
}

// A plain HTTP request (no browser): { status, headers, body }.
export async function http(port, method, pathName, headers = {}) {
  const res = await fetch('http://127.0.0.1:' + port + pathName, { method, headers, redirect: 'manual' });
  const body = await res.text();
  let json = null;
  try {
    json = JSON.parse(body);
  } catch (e) {
    json = null;
  }
  return { status: res.status, headers: res.headers, body, json };
}

// The command line of a test file: --build DIR --source DIR CASE; exit 1 with the reason.
export async function runCase(cases) {
  const argv = process.argv.slice(2);
  const args = { build: null, source: null, case: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--build') args.build = path.resolve(argv[++i]);
    else if (argv[i] === '--source') args.source = path.resolve(argv[++i]);
    else args.case = argv[i];
  }
  if (!args.build || !args.source || !cases[args.case]) {
    console.error('usage: --build DIR --source DIR ' + Object.keys(cases).join('|'));
    process.exit(2);
  }
  try {
    await cases[args.case](args);
  } catch (e) {
    console.log('FAILED:', e.stack || e.message);
    process.exit(1);
  }
  console.log('passed:', args.case);
  process.exit(0);
}
