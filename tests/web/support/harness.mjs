// Shared machinery of the page tests: the built pages served on loopback under the
// launcher's content security policy, Debian's chromium driven by playwright-core, and a
// scripted stand-in for the shell's script interface that records every call.

import { createRequire } from 'node:module';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repo_root = resolve(here, '..', '..', '..');
export const web_root = join(repo_root, 'web');
export const dist_dir = process.env.DUSKVALE_WEB_OUT ? resolve(process.env.DUSKVALE_WEB_OUT) : join(web_root, 'dist');
const site_file = process.env.DUSKVALE_SITE_JSON
  ? resolve(process.env.DUSKVALE_SITE_JSON)
  : join(repo_root, 'config', 'site.json');
export const site = JSON.parse(readFileSync(site_file, 'utf8'));
export const website_origin = new URL(site.websiteOrigin).origin;
export const links = {
  website: `${website_origin}/`,
  serverInfo: `${website_origin}/server-info`,
  marketplace: `${website_origin}/marketplace`,
  account: `${website_origin}/profile`,
  discord: site.discordInvite,
};

// playwright-core is a dependency of the web project, not of the repository root.
const require_from_web = createRequire(join(web_root, 'package.json'));
const { chromium } = require_from_web('playwright-core');

export const csp = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "font-src 'self' data:",
  "connect-src 'self'",
  `frame-src ${website_origin}`,
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

const content_types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.json': 'application/json',
};

/** Serves the built pages the way the shell does: from one folder, with the policy header. */
export async function start_static_server(root = dist_dir) {
  if (!existsSync(join(root, 'index.html'))) {
    throw new Error(`The pages are not built: ${join(root, 'index.html')} is missing (run scripts/test-web).`);
  }
  const base = resolve(root);
  const server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? '/', 'http://localhost').pathname);
    const file = normalize(join(base, path === '/' ? 'index.html' : path));
    if (!(file === base || file.startsWith(base + sep)) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not found');
      return;
    }
    response.writeHead(200, {
      'Content-Type': content_types[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': csp,
      'Cache-Control': 'no-store',
    });
    response.end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  return {
    origin: `http://localhost:${port}`,
    close: () => new Promise((done) => server.close(done)),
  };
}

export const chromium_path = process.env.DUSKVALE_CHROMIUM ?? '/usr/bin/chromium';

export async function launch_browser() {
  // Non-persistent launches get a fresh temporary --user-data-dir from Playwright, and each
  // test opens its own context, so no storage leaks from one test into another.
  return chromium.launch({
    executablePath: chromium_path,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/**
 * The stand-in for the shell's script interface, run in the page before its own scripts.
 * `config.responses` maps a command to one answer or a list of answers used in turn
 * (the last one repeats): { result: value } | { error: text } | { hold: true }.
 */
function install_shell_stand_in(config) {
  // Only the page itself gets the interface, never the website frames inside it.
  if (window !== window.top) return;
  const calls = [];
  const listeners = new Map();
  const held = [];
  const responses = JSON.parse(JSON.stringify(config.responses ?? {}));

  function next_answer(command) {
    const entry = responses[command];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry;
  }

  function answer(command, args) {
    calls.push({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    const reply = next_answer(command);
    if (reply === undefined) return Promise.resolve(null);
    if (reply.hold) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
    if ('error' in reply) return Promise.reject(reply.error);
    return Promise.resolve(reply.result);
  }

  window.__shellTest = {
    calls,
    commands: () => calls.map((call) => call.command),
    set_response(command, reply) {
      responses[command] = reply;
    },
    listener_count: (event) => (listeners.get(event) ?? []).length,
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    held_commands: () => held.map((entry) => entry.command),
    release(command, reply) {
      const index = held.findIndex((entry) => entry.command === command);
      if (index < 0) throw new Error(`no held call of ${command}`);
      const [entry] = held.splice(index, 1);
      if (reply && 'error' in reply) entry.reject(reply.error);
      else entry.resolve(reply ? reply.result : null);
    },
  };

  window.__DUSKVALE__ = {
    invoke: (command, args) => answer(command, args),
    listen(event, handler) {
      calls.push({ command: `listen:${event}`, args: null });
      const list = listeners.get(event) ?? [];
      list.push(handler);
      listeners.set(event, list);
      return Promise.resolve(() => {
        const current = listeners.get(event) ?? [];
        listeners.set(
          event,
          current.filter((item) => item !== handler),
        );
      });
    },
    emit: (event, payload) => answer(`emit:${event}`, payload),
    emitTo: (target, event, payload) => answer(`emitTo:${target}:${event}`, payload),
    app: { getVersion: () => answer('app.getVersion') },
    window: {
      close: () => answer('window.close'),
      startDragging: () => answer('window.startDragging'),
    },
    opener: { openUrl: (url) => answer('opener.openUrl', { url }) },
  };
}

/** Records policy violations in the page; the test fails if any happened. */
function watch_policy_violations() {
  window.__policyViolations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__policyViolations.push(`${event.violatedDirective} blocked ${event.blockedURI}`);
  });
}

export const default_responses = {
  get_patching_url: { result: 'https://patch.duskvale.gg' },
  check_launcher_update: { result: 'ok' },
  start_patching: { hold: true },
  get_game_version: { result: '2.14' },
  'app.getVersion': { result: '1.2.7' },
};

/**
 * Opens one page in a fresh browser context. Options: shell (false for browser preview),
 * responses (merged over the defaults), storage (local storage entries set before load),
 * clock (install the page clock, paused, before load).
 */
export async function open_page(browser, server, page_name, options = {}) {
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 1000, height: 680 } });
  if (options.clipboard === true) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console error: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));

  // Frames of the overlay load the website; the tests answer for it instead of the network.
  await context.route(`${website_origin}/**`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><title>site</title>' }),
  );
  await page.addInitScript(watch_policy_violations);
  if (options.clipboard === 'refuse') {
    await page.addInitScript(() => {
      if (navigator.clipboard) navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    });
  }
  if (options.storage) {
    await page.addInitScript((entries) => {
      if (window !== window.top) return;
      if (sessionStorage.getItem('__seeded') === '1') return;
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      sessionStorage.setItem('__seeded', '1');
    }, options.storage);
  }
  if (options.shell !== false) {
    await page.addInitScript(install_shell_stand_in, {
      responses: { ...default_responses, ...(options.responses ?? {}) },
    });
  }
  if (options.clock !== false) {
    await page.clock.install({ time: new Date('2026-01-01T12:00:00Z') });
    await page.clock.pauseAt(new Date('2026-01-01T12:00:01Z'));
  }
  await page.goto(`${server.origin}/${page_name}`, { waitUntil: 'domcontentloaded' });
  await settle(page);

  return {
    page,
    problems,
    async close() {
      const violations = await page.evaluate(() => window.__policyViolations ?? []).catch(() => []);
      problems.push(...violations.map((text) => `policy violation: ${text}`));
      await context.close();
    },
  };
}

/** Lets every promise chain that is already under way run to its end (a real task turn). */
export async function settle(page, turns = 3) {
  for (let turn = 0; turn < turns; turn += 1) {
    await page.evaluate(
      () =>
        new Promise((done) => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => done();
          channel.port2.postMessage(0);
        }),
    );
  }
}

export async function emit(page, event, payload) {
  await page.evaluate(([name, value]) => window.__shellTest.emit(name, value), [event, payload]);
  await settle(page);
}

export function patcher_state(state, extra = {}) {
  return { state, open_clients: 0, status: '', sub_progress_total: 0, sub_progress_current: 0, ...extra };
}

export async function calls(page) {
  return page.evaluate(() => window.__shellTest.calls);
}

export async function commands(page) {
  return page.evaluate(() => window.__shellTest.commands());
}

export async function release(page, command, reply) {
  await page.evaluate(([name, value]) => window.__shellTest.release(name, value), [command, reply ?? null]);
  await settle(page);
}

export async function advance(page, ms) {
  await page.clock.runFor(ms);
  await settle(page);
}

export async function text(page, selector) {
  return (await page.locator(selector).textContent())?.trim() ?? '';
}

/** The texts of an element's own visible state, for assertions in one place. */
export async function visible(page, selector) {
  return page.locator(selector).isVisible();
}

/**
 * One browser and one server for a test file. `open(t, page_name, options)` opens a page
 * for test `t` and, when the test ends, fails it on any console error, page error or
 * policy violation the page produced.
 */
export function page_suite(hooks) {
  const env = { browser: null, server: null };
  hooks.before(async () => {
    env.server = await start_static_server();
    env.browser = await launch_browser();
  });
  hooks.after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return {
    async open(t, page_name, options = {}) {
      const handle = await open_page(env.browser, env.server, page_name, options);
      t.after(async () => {
        await handle.close();
        const allowed = options.allow_problems ?? [];
        const unexpected = handle.problems.filter((problem) => !allowed.some((pattern) => pattern.test(problem)));
        if (unexpected.length > 0) throw new Error(`The page reported problems:\n${unexpected.join('\n')}`);
      });
      return handle.page;
    },
    get origin() {
      return env.server.origin;
    },
  };
}
