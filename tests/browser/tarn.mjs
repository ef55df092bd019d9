// Starts build/tarn on a free port over a temporary copy of the example
// site, and finds the system's Chromium for Playwright.
import { spawn, execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..');
export const TARN = process.env.TARN || join(root, 'build', 'tarn');
export const PLUGIN = process.env.TARN_PLUGIN || join(root, 'build', 'lua.so');
export const SITE = process.env.TARN_SITE || join(root, 'examples', 'site');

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

export class Tarn {
  // files: {relative path in the site copy: content} written before start.
  constructor(files = {}, args = []) {
    this.files = files;
    this.args = args;
    this.stdout = '';
    this.stderr = '';
  }

  async start() {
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
      '--config-base', join(this.site, 'config'), '--db-prefix', db, ...this.args],
    { stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.stdout += d; });
    this.exited = new Promise((res) => this.proc.on('exit', (code) => res(code)));
    this.base = await new Promise((res, rej) => {
      const timer = setTimeout(() => rej(new Error('tarn did not start: ' + this.stderr)), 10000);
      this.proc.stderr.on('data', (d) => {
        this.stderr += d;
        const m = /tarn: listening on (http:\/\/\S+?)\/?\s/.exec(this.stderr);
        if (m) { clearTimeout(timer); res(m[1]); }
      });
      this.proc.on('exit', () => rej(new Error('tarn exited: ' + this.stderr)));
    });
    return this;
  }

  url(path) { return this.base + path; }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 15000);
      await this.exited;
      clearTimeout(timer);
    }
    if (this.tmp) rmSync(this.tmp, { recursive: true, force: true });
  }
}
