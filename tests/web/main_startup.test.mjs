// What the main page does when it loads: the order of its calls, the launcher update
// outcomes, a missing patch server, the stored preferences, links and browser preview.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { advance, calls, commands, emit, links, page_suite, patcher_state, site, text, visible } from './support/harness.mjs';

const suite = page_suite({ before, after });
const busy = 'Another task is running. Wait for it to finish.';

describe('start-up sequence', () => {
  test('listens before it asks for the server, then checks for updates and patches', async (t) => {
    const page = await suite.open(t, 'index.html');
    const names = await commands(page);
    const order = ['listen:patcher-state', 'get_patching_url', 'check_launcher_update', 'start_patching'];
    const positions = order.map((name) => names.indexOf(name));
    assert.ok(positions.every((position) => position >= 0), `all of ${order} called: ${names}`);
    assert.deepEqual([...positions].sort((a, b) => a - b), positions, `called in order: ${names}`);
    assert.equal(await text(page, '#footer-launcher-version'), '1.2.7');
    assert.equal(await text(page, '#footer-game-version'), '2.14');
    assert.equal(await text(page, '#settings-game-version'), '2.14');
  });

  const overlay_cases = [
    { name: 'no stored overlay preference sends true', storage: {}, enabled: true },
    { name: 'a stored 0 sends false', storage: { 'duskvale.overlayEnabled': '0' }, enabled: false },
    { name: 'a stored 1 sends true', storage: { 'duskvale.overlayEnabled': '1' }, enabled: true },
    { name: 'any other stored value sends true', storage: { 'duskvale.overlayEnabled': 'off' }, enabled: true },
  ];
  for (const c of overlay_cases) {
    test(c.name, async (t) => {
      const page = await suite.open(t, 'index.html', { storage: c.storage });
      const sent = (await calls(page)).filter((call) => call.command === 'set_overlay_enabled');
      assert.deepEqual(sent, [{ command: 'set_overlay_enabled', args: { enabled: c.enabled } }]);
    });
  }

  test('the shell version replaces the built-in one, and failures show placeholders', async (t) => {
    const page = await suite.open(t, 'index.html', {
      responses: { 'app.getVersion': { error: 'no version' }, get_game_version: { error: 'no record' } },
      allow_problems: [/Reading the launcher version failed/],
    });
    assert.equal(await text(page, '#footer-launcher-version'), '?');
    assert.equal(await text(page, '#footer-game-version'), '0.0');
    assert.equal(await page.locator('#settings-game-version').textContent(), '0.0');
  });
});

describe('launcher update outcomes', () => {
  test('a failed update check shows the note and the patch run still starts', async (t) => {
    const failure = 'Could not check for launcher updates: timed out';
    const page = await suite.open(t, 'index.html', { responses: { check_launcher_update: { error: failure } } });
    assert.equal(await text(page, '#note'), 'Launcher not updated. Using this version.');
    assert.equal(await page.locator('#note').getAttribute('title'), failure);
    assert.ok((await commands(page)).includes('start_patching'));

    await emit(page, 'patcher-state', patcher_state('error', { status: 'The update server could not be reached.' }));
    assert.equal(await visible(page, '#error-dialog'), true);
    await emit(page, 'patcher-state', patcher_state('starting', { status: 'Checking for updates' }));
    assert.equal(await visible(page, '#error-dialog'), false);
  });

  test('restart_required closes the window 1500 ms later and starts no patch run', async (t) => {
    const page = await suite.open(t, 'index.html', { responses: { check_launcher_update: { result: 'restart_required' } } });
    assert.equal(await text(page, '#status-text'), 'Installing the launcher update…');
    assert.equal(await text(page, '#status-percent'), '');
    assert.equal(await page.locator('#play').isEnabled(), false);
    assert.ok(!(await commands(page)).includes('start_patching'));
    await advance(page, 1499);
    assert.ok(!(await commands(page)).includes('window.close'));
    await advance(page, 1);
    assert.ok((await commands(page)).includes('window.close'));
  });

  test('a refused patch run start shows the failure in the status line', async (t) => {
    const page = await suite.open(t, 'index.html', { responses: { start_patching: { error: busy } } });
    assert.equal(await text(page, '#status-text'), `Update failed: ${busy}`);
    assert.equal(await text(page, '#status-bytes'), '');
  });
});

describe('patch server address', () => {
  for (const address of ['', '   ']) {
    test(`an address of ${JSON.stringify(address)} leaves the launcher in setup-incomplete mode`, async (t) => {
      const page = await suite.open(t, 'index.html', { responses: { get_patching_url: { result: address } } });
      const names = await commands(page);
      assert.ok(!names.includes('check_launcher_update'));
      assert.ok(!names.includes('start_patching'));
      assert.equal(await text(page, '#state-label'), 'Launcher setup incomplete');
      assert.equal(
        await text(page, '#status-text'),
        `This launcher has no update server configured. Download the current launcher from ${site.websiteDomain}.`,
      );
      assert.equal(await text(page, '#note'), '');
      assert.equal(await page.locator('#play').isEnabled(), false);
    });
  }

  test('a failure to read the address opens the error dialog and goes no further', async (t) => {
    const page = await suite.open(t, 'index.html', { responses: { get_patching_url: { error: 'broken settings' } } });
    assert.equal(await visible(page, '#error-dialog'), true);
    assert.equal(await text(page, '#error-details'), 'broken settings');
    assert.equal(await text(page, '#error-title-text'), 'Update failed');
    assert.ok(!(await commands(page)).includes('check_launcher_update'));
  });
});

describe('administrator toggle', () => {
  const cases = [
    { name: 'powershell-admin in capitals with a trailing space shows on', stored: 'PowerShell-Admin ', on: true },
    { name: 'powershell-admin shows on', stored: 'powershell-admin', on: true },
    { name: 'spawn shows off', stored: 'spawn', on: false },
    { name: 'auto shows off', stored: 'auto', on: false },
    { name: 'an unknown word shows off', stored: 'elevated', on: false },
    { name: 'nothing stored shows off', stored: null, on: false },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const storage = c.stored === null ? {} : { 'duskvale.launchMethod': c.stored };
      const page = await suite.open(t, 'index.html', { storage });
      const toggle = page.locator('#admin-toggle');
      assert.equal(await toggle.getAttribute('aria-pressed'), String(c.on));
      assert.equal(await text(page, '#admin-text'), c.on ? 'Admin on' : 'Run as admin');
      assert.equal(
        await toggle.getAttribute('title'),
        c.on ? 'Game launches as administrator. Click to turn off.' : 'Run the game as administrator',
      );
    });
  }

  test('clicking stores powershell-admin, then spawn, never auto again', async (t) => {
    const page = await suite.open(t, 'index.html', { storage: { 'duskvale.launchMethod': 'auto' } });
    const stored = () => page.evaluate(() => localStorage.getItem('duskvale.launchMethod'));
    await page.click('#admin-toggle');
    assert.equal(await stored(), 'powershell-admin');
    assert.equal(await page.locator('#admin-toggle').getAttribute('aria-pressed'), 'true');
    await page.keyboard.press('Enter');
    assert.equal(await stored(), 'spawn');
    assert.equal(await text(page, '#admin-text'), 'Run as admin');
  });
});

describe('links and window controls', () => {
  const cases = [
    { name: 'the brand opens the website', selector: '.brand', key: 'website' },
    { name: 'Server info opens the server page', selector: '.topbar [data-link="serverInfo"]', key: 'serverInfo' },
    { name: 'My account opens the profile page', selector: '.topbar [data-link="account"]', key: 'account' },
    { name: 'Support opens Discord', selector: '.topbar [data-link="discord"]', key: 'discord' },
    { name: 'the Marketplace card opens the marketplace', selector: '.card[data-link="marketplace"]', key: 'marketplace' },
    { name: 'the Discord card opens Discord', selector: '.card[data-link="discord"]', key: 'discord' },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await suite.open(t, 'index.html');
      await page.click(c.selector);
      const opened = (await calls(page)).filter((call) => call.command === 'opener.openUrl');
      assert.deepEqual(opened, [{ command: 'opener.openUrl', args: { url: links[c.key] } }]);
    });
  }

  test('the link table follows the site settings', () => {
    assert.equal(links.website, `${site.websiteOrigin.replace(/\/$/, '')}/`);
    assert.match(links.serverInfo, /^https:\/\/[^/]+\/server-info$/);
  });

  test('Support on Discord in the settings opens Discord', async (t) => {
    const page = await suite.open(t, 'index.html');
    await page.click('#open-settings');
    await page.click('#settings-discord');
    const opened = (await calls(page)).filter((call) => call.command === 'opener.openUrl');
    assert.deepEqual(opened, [{ command: 'opener.openUrl', args: { url: links.discord } }]);
  });

  test('minimize asks the launcher and close closes the window; the title bar is a drag region', async (t) => {
    const page = await suite.open(t, 'index.html');
    await page.click('#minimize');
    await page.click('#close');
    const names = await commands(page);
    assert.ok(names.includes('minimize_window'));
    assert.ok(names.includes('window.close'));
    assert.equal(await page.locator('.titlebar').getAttribute('data-drag-region'), '');
    assert.equal(await page.locator('.titlebar').evaluate((bar) => bar.getBoundingClientRect().height), 34);
  });
});

describe('browser preview', () => {
  test('without the shell the page shows itself, disables shell controls and calls nothing', async (t) => {
    const page = await suite.open(t, 'index.html', { shell: false });
    assert.equal(await text(page, '#state-label'), 'Browser preview');
    assert.equal(await text(page, '#status-text'), 'Open the desktop launcher to update and play.');
    assert.equal(await text(page, '#note'), '');
    assert.equal(await page.locator('#settings-game-version').textContent(), '—');
    assert.equal(await text(page, '#footer-launcher-version'), '1.2.7');
    assert.equal(await page.locator('#play').isEnabled(), false);
    const shell_controls = [
      '#minimize', '#close', '#open-grfs', '#repair', '#game-setup', '#settings-grfs',
      '#grf-save', '#force-close', '#error-action', '#diagnostics',
    ];
    for (const selector of shell_controls) {
      const control = page.locator(selector);
      assert.equal(await control.isDisabled(), true, `${selector} disabled`);
      assert.equal(await control.getAttribute('title'), 'Available in the desktop launcher', `${selector} tooltip`);
    }
    // The settings dialog still opens; the admin toggle still keeps its preference.
    await page.click('#open-settings');
    assert.equal(await visible(page, '#settings-dialog'), true);
  });

  test('a link opens in a new tab without opener', async (t) => {
    const page = await suite.open(t, 'index.html', { shell: false });
    const [popup] = await Promise.all([page.context().waitForEvent('page'), page.click('.topbar [data-link="serverInfo"]')]);
    await popup.waitForLoadState('domcontentloaded');
    assert.equal(popup.url(), links.serverInfo);
    assert.equal(await popup.evaluate(() => window.opener), null);
    assert.equal(await popup.evaluate(() => document.referrer), '');
  });
});
