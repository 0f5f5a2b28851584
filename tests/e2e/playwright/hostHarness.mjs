// What the browser tests through the loopback host share: starting and stopping the
// host, Debian's Chromium, and a page with the shell's bridge that watches the failures
// the front end reports.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';

const repo = resolve(import.meta.dirname, '../../..');
const { chromium } = createRequire(join(repo, 'frontend/package.json'))('playwright-core');
const hostProgram = process.env.NIVRA_E2E_HOST ?? join(repo, 'build/tests/e2e/host/nivra-e2e-host');
const fakePeersProgram = process.env.NIVRA_FAKE_PEERS ?? join(repo, 'build/tests/fakes/nivra-fake-peers');

const running = new Set();

/**
 * Starts the host on `dir` with the extra `args` before it, and `env` added to this
 * process's environment. Resolves with {url, stop, kill} once it listens; `stop` ends
 * it with SIGTERM, `kill` with SIGKILL (no chance to tidy up), and both wait for its exit.
 */
export function startHost(dir, args = [], { env } = {}) {
  const child = spawn(hostProgram, [...args, dir], {
    stdio: ['ignore', 'pipe', 'inherit'],
    env: env ? { ...process.env, ...env } : process.env,
  });
  const exited = new Promise((done) => child.once('exit', done));
  running.add(child);
  exited.then(() => running.delete(child));
  const ended = (signal) => async () => {
    child.kill(signal);
    await exited;
  };
  return new Promise((resolveHost, reject) => {
    child.once('exit', (code) => reject(new Error(`host exited with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^listening (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line);
      if (match) resolveHost({ url: match[1], stop: ended('SIGTERM'), kill: ended('SIGKILL') });
    });
  });
}

/**
 * Starts the fake marketplace and vendor services with their state in `dir` (a new
 * folder). Resolves with {settings, settingsFile, stop} once the fake has printed its
 * settings line (ports, origins, test accounts); `stop` closes its stdin, which ends
 * it, and waits for its exit.
 */
export function startFakePeers(dir) {
  const child = spawn(fakePeersProgram, [dir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((done) => child.once('exit', done));
  const stop = async () => {
    child.stdin.end();
    await exited;
  };
  return new Promise((resolveFake, reject) => {
    child.once('exit', (code) => reject(new Error(`fake peers exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (line) => {
      resolveFake({ settings: JSON.parse(line), settingsFile: join(dir, 'settings.json'), stop });
    });
  });
}

/** Stops every host still running (a test that failed half-way). */
export async function stopAllHosts() {
  await Promise.all([...running].map((child) => new Promise((done) => {
    child.once('exit', done);
    child.kill('SIGTERM');
  })));
}

/** A command through the page's bridge, as the front end sends it; the reply value, or {error}. */
export function invoke(page, cmd, payload) {
  return page.evaluate(
    ([c, p]) => window.__NIVRA__.invoke(c, { payload: p }).then((value) => value, (error) => ({ error })),
    [cmd, payload],
  );
}

/** The ledger's overlay records in `file` as [kind, key] pairs, read by the host program. */
export function ledgerRecords(file) {
  const out = execFileSync(hostProgram, ['--ledger-records', file], { encoding: 'utf8' });
  return JSON.parse(out);
}

export function launchBrowser() {
  const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--no-first-run', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
}

/**
 * A page of the host at `url` with the shell's bridge in place before any page script.
 * `drift` collects every reply-check or unexpected-code report the front end sends to
 * the support log (or writes to the console): those mean the native replies and the
 * front end's checks disagree. `route`, when given, sees every call before it leaves.
 */
export async function openHostPage(browser, url, { viewport, route } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const bridge = await (await fetch(new URL('__nivra/bridge.js', url))).text();
  await context.addInitScript({ content: bridge });
  const page = await context.newPage();
  const drift = [];
  page.on('request', (request) => {
    if (!request.url().endsWith('/__nivra/invoke')) return;
    const message = JSON.parse(request.postData() ?? '{}');
    if (message.cmd !== 'support_record') return;
    const body = JSON.stringify(JSON.parse(message.body));
    if (/_INVALID_RESPONSE"|"UNEXPECTED_/.test(body)) drift.push(body);
  });
  page.on('console', (message) => {
    if (/_INVALID_RESPONSE|UNEXPECTED_/.test(message.text())) drift.push(message.text());
  });
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  if (route) await page.route('**/__nivra/invoke', route);
  await page.goto(url);
  return { context, page, drift, pageErrors };
}

// The controlled browser's start and the e-mail login take seconds, not milliseconds.
export const SIGN_IN_WAIT = 120_000;

/**
 * Starts a host on `dir` that signs in against `fake` (from startFakePeers) with its
 * controlled browser headless; the seal key, driver cache and browser trace stay under
 * `dir`'s parent folder. With `reopen`, `dir` is the folder of an earlier run; `env` adds
 * to the host's environment.
 */
export function startHostForFake(dir, fake, { reopen = false, env = {} } = {}) {
  const folder = join(dir, '..');
  return startHost(dir, ['--headless-browser', ...(reopen ? ['--reopen'] : [])], {
    env: {
      NIVRA_TEST_PEERS: fake.settingsFile,
      XDG_CONFIG_HOME: join(folder, 'config'),
      XDG_CACHE_HOME: join(folder, 'cache'),
      NIVRA_KREAM_TRACE_FILE: join(folder, 'trace.log'),
      ...env,
    },
  });
}

/**
 * Signs in on `page` as a user does, with the fake's member and KREAM accounts, and
 * waits for the inventory screen. Either form may be skipped when the connection
 * already holds that step (a browser profile still signed in to KREAM).
 */
export async function signIn(page, accounts) {
  const member = page.getByRole('heading', { name: 'NIVRA 로그인', level: 1 });
  const kream = page.getByRole('heading', { name: 'KREAM 로그인', level: 1 });
  const inventory = page.getByRole('heading', { name: '재고 관리', level: 1 });
  await member.or(kream).or(inventory).waitFor({ timeout: SIGN_IN_WAIT });
  if (await member.isVisible()) {
    await page.getByLabel('NIVRA 아이디', { exact: true }).fill(accounts.vendor.username);
    await page.getByLabel('비밀번호', { exact: true }).fill(accounts.vendor.password);
    await page.getByRole('button', { name: '로그인', exact: true }).click();
    await kream.or(inventory).waitFor({ timeout: SIGN_IN_WAIT });
  }
  if (await kream.isVisible()) {
    await page.getByLabel('KREAM 이메일', { exact: true }).fill(accounts.kream.email);
    await page.getByLabel('KREAM 비밀번호', { exact: true }).fill(accounts.kream.password);
    await page.getByRole('button', { name: 'KREAM 로그인', exact: true }).click();
  }
  await inventory.waitFor({ timeout: SIGN_IN_WAIT });
}

/**
 * The set-up a suite of browser tests shares, registered as its `before` and `after`
 * hooks: a scratch folder named from `prefix`, the fake peers working in its "fake"
 * folder, and Debian's Chromium; at the end the browser, every host and the fakes stop
 * and the folder goes. `setUp`, when given, runs last in `before` with the record (the
 * root's hooks do not wait for one another, so a suite adds no `before` of its own). The
 * returned record holds them once `before` has run, and `newFolder` makes a fresh folder
 * inside the scratch folder.
 */
export function suiteWithFakes(prefix, setUp) {
  const suite = {
    folder: undefined,
    fake: undefined,
    browser: undefined,
    newFolder: () => mkdtempSync(join(suite.folder, 'run-')),
  };
  before(async () => {
    suite.folder = mkdtempSync(join(tmpdir(), prefix));
    mkdirSync(join(suite.folder, 'fake'));
    suite.fake = await startFakePeers(join(suite.folder, 'fake'));
    suite.browser = await launchBrowser();
    await setUp?.(suite);
  });
  after(async () => {
    await suite.browser?.close();
    await stopAllHosts();
    await suite.fake?.stop();
    if (suite.folder) rmSync(suite.folder, { recursive: true, force: true });
  });
  return suite;
}
