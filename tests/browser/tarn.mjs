// Starts build/tarn on a free port over a temporary copy of the example
// site, and finds the system's Chromium for Playwright.
import { spawn, execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const ROOT = resolve(here, '..', '..');
export const TARN = process.env.TARN || join(ROOT, 'build', 'tarn');
export const PLUGIN = process.env.TARN_PLUGIN || join(ROOT, 'build', 'lua.so');
export const SITE = process.env.TARN_SITE || join(ROOT, 'examples', 'site');
// Further arguments for every tarn, a JSON array (tests/e2e/with_pg.py maps
// database names to a PostgreSQL server with it).
const EXTRA_ARGS = JSON.parse(process.env.TARN_ARGS || '[]');

// The browser: CHROMIUM if set, else chromium on PATH.
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch { /* try the next name */ }
  }
  throw new Error('no chromium on PATH; set CHROMIUM');
}

// Options for chromium.launch(); the sandbox is only turned off for root,
// where Chromium refuses to start with it.
export function launchOptions() {
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return { executablePath: chromiumPath(), headless: true, args };
}

// Servers still running. When this process ends before they were stopped
// (a failed start, an exception, a signal), they are ended and their
// folders removed on the way out, so a broken run leaves nothing behind.
const running = new Set();

process.once('exit', () => {
  for (const tarn of running) tarn.abandon();
});
for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143], ['SIGHUP', 129]]) {
  process.once(signal, () => process.exit(status));
}

export class Tarn {
  // files: {relative path in the site copy: content} written before start.
  constructor(files = {}, args = []) {
    this.files = files;
    this.args = args;
    this.stdout = '';
    this.stderr = '';
  }

  async start() {
    running.add(this);
    this.tmp = mkdtempSync(join(tmpdir(), 'tarn-browser-'));
    this.site = join(this.tmp, 'site');
    cpSync(SITE, this.site, { recursive: true, verbatimSymlinks: true });
    for (const [rel, content] of Object.entries(this.files)) {
      mkdirSync(dirname(join(this.site, rel)), { recursive: true });
      writeFileSync(join(this.site, rel), content);
    }
    const db = join(this.tmp, 'db') + '/';
    mkdirSync(db);
    this.proc = spawn(TARN, ['--port', '0', '--plugin', PLUGIN, '--htdocs', join(this.site, 'htdocs'),
      '--config-base', join(this.site, 'config'), '--db-prefix', db, ...EXTRA_ARGS, ...this.args],
    { stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.stdout += d; });
    // 'close' comes after both pipes are drained: every log line is in.
    this.closed = new Promise((res) => this.proc.on('close', (code, signal) => res({ code, signal })));
    this.base = await new Promise((res, rej) => {
      const timer = setTimeout(() => rej(new Error('tarn did not start: ' + this.stderr)), 60000);
      this.proc.stderr.on('data', (d) => {
        this.stderr += d;
        const m = /tarn: listening on (http:\/\/\S+?)\/?\s/.exec(this.stderr);
        if (m) { clearTimeout(timer); res(m[1]); }
      });
      this.proc.on('error', (e) => { clearTimeout(timer); rej(e); });
      this.proc.on('exit', () => { clearTimeout(timer); rej(new Error('tarn exited: ' + this.stderr)); });
    });
    return this;
  }

  url(path) { return this.base + path; }

  // Resolves once the plugin's log (standard output) holds `text`.
  waitForLog(text) {
    return new Promise((res) => {
      const check = () => {
        if (!this.stdout.includes(text)) return;
        this.proc.stdout.off('data', check);
        res();
      };
      this.proc.stdout.on('data', check);
      check();
    });
  }

  // Ends tarn with SIGTERM (SIGKILL if it hangs) and removes the folder.
  // Resolves to tarn's {code, signal}; a clean stop is {code: 0}.
  async stop() {
    let result = { code: 0, signal: null };
    if (this.proc && this.proc.pid !== undefined) {
      if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 30000);
      result = await this.closed;
      clearTimeout(timer);
    }
    if (this.tmp) rmSync(this.tmp, { recursive: true, force: true });
    running.delete(this);
    return result;
  }

  // The synchronous last resort of a process that is exiting.
  abandon() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGKILL');
    if (this.tmp) rmSync(this.tmp, { recursive: true, force: true });
  }
}
