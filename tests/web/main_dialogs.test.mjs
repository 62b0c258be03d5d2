// The main page's dialogs: Game running with Force close, the custom GRF list, the error
// dialog and the settings actions, and how Escape and the backdrops close them.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { advance, calls, commands, emit, page_suite, patcher_state, settle, text, visible } from './support/harness.mjs';

const suite = page_suite({ before, after });

function count(names, name) {
  return names.filter((item) => item === name).length;
}

describe('Game running dialog', () => {
  test('opens on waiting_game_close, ignores Escape and its backdrop, closes on any other state', async (t) => {
    const page = await suite.open(t, 'index.html');
    await emit(page, 'patcher-state', patcher_state('waiting_game_close', { status: 'Close all game clients to check and update the files' }));
    assert.equal(await visible(page, '#running-dialog'), true);
    assert.equal(await text(page, '#running-title'), 'Game is running');
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 300);
    assert.equal(await visible(page, '#running-dialog'), true);
    assert.equal(await page.locator('#running-dialog [aria-label^="Close"]').count(), 0, 'no close button');

    // The player closed the clients: the run goes on checking.
    await emit(page, 'patcher-state', patcher_state('checking', { status: 'Checking game files' }));
    assert.equal(await visible(page, '#running-dialog'), false);
  });

  test('Force close gives up after 10 checks 1500 ms apart and the button works again', async (t) => {
    const page = await suite.open(t, 'index.html', {
      responses: { kill_game_processes: { result: null }, is_game_running: { result: true } },
    });
    await emit(page, 'patcher-state', patcher_state('waiting_game_close'));
    await page.click('#force-close');
    const button = page.locator('#force-close');
    assert.equal(await button.isDisabled(), true);
    assert.equal(await text(page, '#force-close'), 'Closing clients…');

    for (let check = 1; check <= 9; check += 1) {
      await advance(page, 1500);
      assert.equal(count(await commands(page), 'is_game_running'), check);
      assert.equal(await visible(page, '#running-error'), false);
    }
    await advance(page, 1500);
    assert.equal(count(await commands(page), 'is_game_running'), 10);
    assert.equal(await text(page, '#running-error'), 'The game is still running. Close it manually to continue.');
    assert.equal(await button.isEnabled(), true);
    assert.equal(await text(page, '#force-close'), 'Force close clients');
    assert.ok(!(await commands(page)).includes('resume_patching'));
    assert.equal(await visible(page, '#running-dialog'), true);

    await advance(page, 15000);
    assert.equal(count(await commands(page), 'is_game_running'), 10, 'no checks after giving up');
  });

  test('Force close resumes the patch run as soon as the game has gone', async (t) => {
    const page = await suite.open(t, 'index.html', {
      responses: { is_game_running: [{ result: true }, { result: false }] },
    });
    await emit(page, 'patcher-state', patcher_state('waiting_game_close'));
    await page.click('#force-close');
    assert.ok((await commands(page)).includes('kill_game_processes'));
    await advance(page, 1500);
    assert.equal(await visible(page, '#running-dialog'), true);
    await advance(page, 1500);
    assert.equal(await visible(page, '#running-dialog'), false);
    const names = await commands(page);
    assert.equal(count(names, 'is_game_running'), 2);
    assert.equal(count(names, 'resume_patching'), 1);
    assert.equal(await text(page, '#force-close'), 'Force close clients');
  });

  const failure_cases = [
    {
      name: 'a refused close shows the failure once with one full stop',
      responses: { kill_game_processes: { error: 'Windows could not close every game client. Close the remaining clients manually.' } },
      line: 'Could not close the game: Windows could not close every game client. Close the remaining clients manually. Close it manually to continue.',
      checks: 0,
    },
    {
      name: 'a failed check stops waiting and shows its text',
      responses: { is_game_running: { error: 'Could not check the running game clients' } },
      line: 'Could not close the game: Could not check the running game clients. Close it manually to continue.',
      checks: 1,
    },
  ];
  for (const c of failure_cases) {
    test(c.name, async (t) => {
      const page = await suite.open(t, 'index.html', { responses: c.responses });
      await emit(page, 'patcher-state', patcher_state('waiting_game_close'));
      await page.click('#force-close');
      await advance(page, 1500);
      assert.equal(await text(page, '#running-error'), c.line);
      assert.equal(count(await commands(page), 'is_game_running'), c.checks);
      assert.equal(await page.locator('#force-close').isEnabled(), true);
      assert.ok(!(await commands(page)).includes('resume_patching'));
    });
  }
});

describe('custom GRF dialog', () => {
  async function open_grfs(page) {
    await emit(page, 'patcher-state', patcher_state('ready'));
    await page.click('#open-grfs');
    await settle(page);
    assert.equal(await visible(page, '#grf-dialog'), true);
  }

  async function row_values(page) {
    return page.locator('#grf-rows input').evaluateAll((inputs) => inputs.map((input) => input.value));
  }

  test('opening shows the stored list; Add is disabled at three rows', async (t) => {
    const page = await suite.open(t, 'index.html', {
      responses: { get_custom_grfs: { result: ['a.grf', 'b.grf', 'c.grf'] } },
    });
    await open_grfs(page);
    assert.deepEqual(await row_values(page), ['a.grf', 'b.grf', 'c.grf']);
    assert.equal(await page.locator('#grf-add').isDisabled(), true);
    assert.equal(await page.locator('#grf-rows input').first().getAttribute('placeholder'), 'example.grf');
    assert.deepEqual(
      await page.locator('#grf-rows button').evaluateAll((buttons) => buttons.map((b) => b.getAttribute('aria-label'))),
      ['Remove GRF 1', 'Remove GRF 2', 'Remove GRF 3'],
    );
  });

  test('a name typed into row 1 stays there when a row is added', async (t) => {
    const page = await suite.open(t, 'index.html', { responses: { get_custom_grfs: { result: [] } } });
    await open_grfs(page);
    await page.click('#grf-add');
    await page.fill('#grf-rows li:nth-child(1) input', 'mine.grf');
    await page.click('#grf-add');
    assert.deepEqual(await row_values(page), ['mine.grf', '']);
    await page.click('#grf-add');
    assert.deepEqual(await row_values(page), ['mine.grf', '', '']);
    assert.equal(await page.locator('#grf-add').isDisabled(), true);
  });

  test('removing a row keeps what was typed into the others', async (t) => {
    const page = await suite.open(t, 'index.html', {
      responses: { get_custom_grfs: { result: ['a.grf', 'b.grf', 'c.grf'] } },
    });
    await open_grfs(page);
    await page.fill('#grf-rows li:nth-child(3) input', 'typed.grf');
    await page.click('[aria-label="Remove GRF 1"]');
    assert.deepEqual(await row_values(page), ['b.grf', 'typed.grf']);
    assert.equal(await page.locator('#grf-add').isEnabled(), true);
  });

  test('Save sends the trimmed names in row order and leaves empty rows out', async (t) => {
    const page = await suite.open(t, 'index.html', { responses: { get_custom_grfs: { result: ['x.grf'] } } });
    await open_grfs(page);
    await page.click('#grf-add');
    await page.click('#grf-add');
    await page.fill('#grf-rows li:nth-child(1) input', '  first.grf  ');
    await page.fill('#grf-rows li:nth-child(2) input', '   ');
    await page.fill('#grf-rows li:nth-child(3) input', 'third.grf');
    await page.click('#grf-save');
    await settle(page);
    const saved = (await calls(page)).filter((call) => call.command === 'save_custom_grfs');
    assert.deepEqual(saved, [{ command: 'save_custom_grfs', args: { grfs: ['first.grf', 'third.grf'] } }]);
    assert.equal(await visible(page, '#grf-dialog'), false);
  });

  test('a refused save shows the reason and keeps the dialog open', async (t) => {
    const page = await suite.open(t, 'index.html', {
      responses: { get_custom_grfs: { result: ['x.grf'] }, save_custom_grfs: { error: 'The GRF file was not found: x.grf' } },
    });
    await open_grfs(page);
    await page.click('#grf-save');
    await settle(page);
    assert.equal(await text(page, '#grf-error'), 'Could not save your GRF list: The GRF file was not found: x.grf');
    assert.equal(await visible(page, '#grf-dialog'), true);
    assert.deepEqual(await row_values(page), ['x.grf']);
  });

  test('a list that cannot be read shows the reason and no rows', async (t) => {
    const page = await suite.open(t, 'index.html', { responses: { get_custom_grfs: { error: 'Settings file is damaged.' } } });
    await open_grfs(page);
    assert.equal(await text(page, '#grf-error'), 'Could not load your GRF list: Settings file is damaged.');
    assert.equal(await page.locator('#grf-rows li').count(), 0);
  });

  const close_cases = [
    { name: 'Escape', close: (page) => page.keyboard.press('Escape') },
    { name: 'the close button', close: (page) => page.click('#grf-close') },
    { name: 'the backdrop', close: (page) => page.mouse.click(10, 340) },
  ];
  for (const c of close_cases) {
    test(`closing with ${c.name} drops the edits and the next opening reloads`, async (t) => {
      const page = await suite.open(t, 'index.html', { responses: { get_custom_grfs: { result: ['kept.grf'] } } });
      await open_grfs(page);
      await page.fill('#grf-rows li:nth-child(1) input', 'unsaved.grf');
      await c.close(page);
      assert.equal(await visible(page, '#grf-dialog'), false);
      await page.click('#open-grfs');
      await settle(page);
      assert.deepEqual(await row_values(page), ['kept.grf']);
      assert.equal(count(await commands(page), 'get_custom_grfs'), 2);
      assert.ok(!(await commands(page)).includes('save_custom_grfs'));
    });
  }

  test('Custom GRFs in the settings closes the settings and opens the list', async (t) => {
    const page = await suite.open(t, 'index.html', { responses: { get_custom_grfs: { result: [] } } });
    await page.click('#open-settings');
    await page.click('#settings-grfs');
    await settle(page);
    assert.equal(await visible(page, '#settings-dialog'), false);
    assert.equal(await visible(page, '#grf-dialog'), true);
  });
});

describe('error dialog', () => {
  test('Copy details puts the details on the clipboard; a new opening resets the caption', async (t) => {
    const page = await suite.open(t, 'index.html', { clipboard: true });
    await emit(page, 'patcher-state', patcher_state('error', { status: 'First failure.' }));
    await page.click('#error-copy');
    await settle(page);
    assert.equal(await text(page, '#error-copy'), 'Details copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'First failure.');
    await emit(page, 'patcher-state', patcher_state('error', { status: 'Second failure.' }));
    assert.equal(await text(page, '#error-copy'), 'Copy details');
  });

  test('a clipboard that refuses shows Could not copy', async (t) => {
    const page = await suite.open(t, 'index.html', { clipboard: 'refuse' });
    await emit(page, 'patcher-state', patcher_state('error', { status: 'Failure.' }));
    await page.click('#error-copy');
    await settle(page);
    assert.equal(await text(page, '#error-copy'), 'Could not copy');
  });

  test('only the error details can be selected', async (t) => {
    const page = await suite.open(t, 'index.html');
    const user_select = (selector) =>
      page.locator(selector).evaluate((element) => getComputedStyle(element).userSelect);
    assert.equal(await user_select('#error-details'), 'text');
    for (const selector of ['body', '#status-text', '.hero-title', '#error-summary']) {
      assert.equal(await user_select(selector), 'none', selector);
    }
  });

  test('the action button closes the dialog and retries; a failure reopens it with the default texts', async (t) => {
    const page = await suite.open(t, 'index.html', { responses: { start_patching: [{ hold: true }, { error: 'Still broken.' }] } });
    await page.click('#open-settings');
    await page.click('#repair');
    await emit(page, 'patcher-state', patcher_state('error', { status: 'Broken.' }));
    await page.click('#error-action');
    await settle(page);
    assert.equal(count(await commands(page), 'start_patching'), 2);
    assert.equal(await visible(page, '#error-dialog'), true);
    assert.equal(await text(page, '#error-details'), 'Still broken.');
    assert.equal(await text(page, '#error-title-text'), 'Update failed');
    assert.equal(await text(page, '#error-action'), 'Retry update');
  });

  test('Escape closes the error dialog before the settings dialog', async (t) => {
    const page = await suite.open(t, 'index.html');
    await page.click('#open-settings');
    await emit(page, 'patcher-state', patcher_state('error', { status: 'Broken.' }));
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#error-dialog'), false);
    assert.equal(await visible(page, '#settings-dialog'), true);
    await page.keyboard.press('Escape');
    assert.equal(await visible(page, '#settings-dialog'), false);
  });
});

describe('settings actions', () => {
  const cases = [
    {
      name: 'a failed repair offers Repair files again',
      button: '#repair',
      command: 'verify_files',
      title: 'Could not repair files',
      summary: 'Try again. If it keeps failing, copy the details and send them to support.',
      action: 'Repair files',
    },
    {
      name: 'a failed game setup shows the details without an action',
      button: '#game-setup',
      command: 'open_setup',
      title: 'Could not open game setup',
      summary: 'Check the details below.',
      action: null,
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await suite.open(t, 'index.html', { responses: { [c.command]: { error: 'Game files are not ready.' } } });
      await page.click('#open-settings');
      await page.click(c.button);
      await settle(page);
      assert.equal(await visible(page, '#settings-dialog'), false);
      assert.equal(count(await commands(page), c.command), 1);
      assert.equal(await text(page, '#error-title-text'), c.title);
      assert.equal(await text(page, '#error-summary'), c.summary);
      assert.equal(await text(page, '#error-details'), 'Game files are not ready.');
      if (c.action === null) assert.equal(await visible(page, '#error-action'), false);
      else assert.equal(await text(page, '#error-action'), c.action);
    });
  }

  test('the diagnostics button opens the debug window and keeps the settings open', async (t) => {
    const page = await suite.open(t, 'index.html', {
      responses: { open_debug_window: { error: 'no display' } },
      allow_problems: [/open_debug_window failed: no display/],
    });
    await page.click('#open-settings');
    await page.click('#diagnostics');
    await settle(page);
    assert.equal(count(await commands(page), 'open_debug_window'), 1);
    assert.equal(await visible(page, '#settings-dialog'), true);
    assert.equal(await visible(page, '#error-dialog'), false);
  });

  test('the settings dialog is reachable and usable by keyboard', async (t) => {
    const page = await suite.open(t, 'index.html');
    await page.focus('#open-settings');
    await page.keyboard.press('Enter');
    assert.equal(await visible(page, '#settings-dialog'), true);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'settings-close');
    // Tab stays inside the dialog.
    for (let step = 0; step < 8; step += 1) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest('#settings-dialog'))), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'open-settings');
  });

  test('every control has an accessible name', async (t) => {
    const page = await suite.open(t, 'index.html', { responses: { get_custom_grfs: { result: ['a.grf'] } } });
    await page.click('#open-grfs');
    await settle(page);
    const unnamed = await page.evaluate(() =>
      Array.from(document.querySelectorAll('button, input, [role="progressbar"]'))
        .filter((control) => !(control.getAttribute('aria-label') ?? '').trim())
        .map((control) => control.outerHTML.slice(0, 80)),
    );
    assert.deepEqual(unnamed, []);
  });
});

describe('download limit', () => {
  const MiB = 1_048_576;
  const sent = async (page) =>
    (await calls(page)).filter((call) => call.command === 'set_download_limit').map((call) => call.args.bytesPerSecond);

  const stored_cases = [
    { name: 'no stored limit sends none', storage: {}, limit: 0, shown: '0' },
    { name: 'a stored limit is sent and selected', storage: { 'duskvale.downloadLimit': '2097152' }, limit: 2 * MiB, shown: '2097152' },
    { name: 'a stored limit the list lacks keeps its place', storage: { 'duskvale.downloadLimit': '3145728' }, limit: 3 * MiB, shown: '3145728' },
    { name: 'a stored limit below 1 KB/s sends none', storage: { 'duskvale.downloadLimit': '1000' }, limit: 0, shown: '0' },
    { name: 'a stored text that is no number sends none', storage: { 'duskvale.downloadLimit': '4M' }, limit: 0, shown: '0' },
  ];
  for (const c of stored_cases) {
    test(c.name, async (t) => {
      const page = await suite.open(t, 'index.html', { storage: c.storage });
      const names = await commands(page);
      assert.ok(names.indexOf('set_download_limit') < names.indexOf('start_patching'), `sent before the run starts: ${names}`);
      assert.deepEqual(await sent(page), [c.limit]);
      assert.equal(await page.locator('#download-limit').inputValue(), c.shown);
    });
  }

  test('a change is stored, sent at once and shown while a download runs', async (t) => {
    const page = await suite.open(t, 'index.html');
    await emit(page, 'patcher-state', patcher_state('downloading', { status: 'Files to update: 1', sub_progress_total: 10 * MiB }));
    assert.equal(await visible(page, '#status-limit'), false);
    await page.click('#open-settings');
    await page.selectOption('#download-limit', '512000');
    await settle(page);
    assert.deepEqual(await sent(page), [0, 512000]);
    assert.equal(await page.evaluate(() => window.localStorage.getItem('duskvale.downloadLimit')), '512000');
    assert.equal(await visible(page, '#status-limit'), true);
    assert.equal(await text(page, '#status-limit'), 'Limit 500 KB/s');
    await page.selectOption('#download-limit', '5242880');
    await settle(page);
    assert.equal(await text(page, '#status-limit'), 'Limit 5.0 MB/s');
    await emit(page, 'patcher-state', patcher_state('ready', { status: 'Game files are up to date.' }));
    assert.equal(await visible(page, '#status-limit'), false);
    await page.selectOption('#download-limit', '0');
    await settle(page);
    await emit(page, 'patcher-state', patcher_state('downloading', { status: 'Files to update: 1', sub_progress_total: 10 * MiB }));
    assert.equal(await visible(page, '#status-limit'), false);
    assert.deepEqual(await sent(page), [0, 512000, 5242880, 0]);
  });
});
