// The diagnostics console: line colours, the three launcher commands and their status
// texts, Clear and Copy log.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { calls, emit, page_suite, release, settle, text } from './support/harness.mjs';

const suite = page_suite({ before, after });
const busy = 'Another task is running. Wait for it to finish.';

async function lines(page) {
  return page.locator('#lines .line').evaluateAll((rows) => rows.map((row) => [row.textContent, row.classList[1]]));
}

describe('line classes', () => {
  const cases = [
    { name: 'the report title is a heading', line: '[14:02:11.301] === Duskvale Launcher Diagnostics ===', kind: 'heading' },
    { name: 'a dashed rule is a heading', line: '--- manifest ---', kind: 'heading' },
    { name: 'a FAILED line is an error', line: '[14:02:11.911] Patch manifest FAILED: The update server address is invalid. It must use HTTPS.', kind: 'error' },
    { name: 'a heading wins over FAILED', line: '=== FAILED ===', kind: 'heading' },
    { name: 'a count after a colon is a measurement', line: '[14:03:02.470] Local regular files: 3125 (full SHA-256 scanned)', kind: 'measurement' },
    { name: 'a duration in ms at the end is a measurement', line: 'hashing took 125.5ms', kind: 'measurement' },
    { name: 'a duration in s with trailing spaces is a measurement', line: 'scan 3s  ', kind: 'measurement' },
    { name: 'a duration in µs is a measurement', line: 'lookup 40µs', kind: 'measurement' },
    { name: 'a time prefix alone is not a measurement', line: '[14:02:11.302] Game directory: /srv/games/duskvale', kind: 'info' },
    { name: 'a unit not at the end is information', line: 'waited 5ms then gave up', kind: 'info' },
    { name: 'the updater line is information', line: 'Signed updater: enabled=false; Signing public key is not configured in this build; feed=', kind: 'info' },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await suite.open(t, 'debug.html');
      await emit(page, 'debug-log', c.line);
      assert.deepEqual(await lines(page), [[c.line, c.kind]]);
    });
  }

  test('lines keep their order and the newest is scrolled into view', async (t) => {
    const page = await suite.open(t, 'debug.html', { viewport: { width: 720, height: 560 } });
    for (let index = 0; index < 80; index += 1) await page.evaluate((n) => window.__shellTest.emit('debug-log', `line ${n}`), index);
    await settle(page);
    const all = await lines(page);
    assert.equal(all.length, 80);
    assert.equal(all[79][0], 'line 79');
    const scrolled = await page.locator('#lines').evaluate((area) => area.scrollTop + area.clientHeight >= area.scrollHeight - 1);
    assert.equal(scrolled, true);
    assert.equal(await page.locator('#lines').evaluate((area) => getComputedStyle(area).whiteSpace), 'pre-wrap');
  });
});

describe('commands', () => {
  const cases = [
    { name: 'Run diagnostics', button: '#run', command: 'run_diagnostics', running: 'Running…' },
    { name: 'Show updater settings', button: '#updater', command: 'debug_launcher_update', running: 'Reading updater settings…' },
    { name: 'Repair files', button: '#repair', command: 'debug_start_patching', running: 'Repairing files…' },
  ];
  for (const c of cases) {
    test(`${c.name} shows its progress and Done`, async (t) => {
      const page = await suite.open(t, 'debug.html', { responses: { [c.command]: { hold: true } } });
      await page.click(c.button);
      assert.equal(await text(page, '#status'), c.running);
      assert.equal(await page.locator(c.button).isDisabled(), true);
      await release(page, c.command, { result: null });
      assert.equal(await text(page, '#status'), 'Done');
      assert.equal(await page.locator(c.button).isEnabled(), true);
      assert.deepEqual((await calls(page)).filter((call) => call.command === c.command), [{ command: c.command, args: null }]);
    });

    test(`${c.name} refused shows the error line and Failed`, async (t) => {
      const page = await suite.open(t, 'debug.html', { responses: { [c.command]: { error: busy } } });
      await page.click(c.button);
      await settle(page);
      assert.deepEqual(await lines(page), [[`[ERROR] ${busy}`, 'error']]);
      assert.equal(await text(page, '#status'), 'Failed');
      assert.equal(await page.locator(c.button).isEnabled(), true);
    });
  }

  test('the buttons do not lock each other', async (t) => {
    const page = await suite.open(t, 'debug.html', {
      responses: { debug_start_patching: { hold: true }, run_diagnostics: { error: busy } },
    });
    await page.click('#repair');
    assert.equal(await page.locator('#run').isEnabled(), true);
    await page.click('#run');
    await settle(page);
    assert.deepEqual(await lines(page), [[`[ERROR] ${busy}`, 'error']]);
  });

  test('in a plain browser the launcher commands are disabled', async (t) => {
    const page = await suite.open(t, 'debug.html', { shell: false });
    for (const selector of ['#run', '#updater', '#repair']) {
      assert.equal(await page.locator(selector).isDisabled(), true, selector);
    }
    assert.equal(await page.locator('#copy').isEnabled(), true);
  });
});

describe('Clear and Copy log', () => {
  test('Copy log copies the lines joined with line feeds', async (t) => {
    const page = await suite.open(t, 'debug.html', { clipboard: true });
    await emit(page, 'debug-log', '=== Duskvale Launcher Diagnostics ===');
    await emit(page, 'debug-log', 'State: ready; clients: 0; status: Game files are up to date.');
    await page.click('#copy');
    await settle(page);
    assert.equal(await text(page, '#status'), 'Log copied');
    assert.equal(
      await page.evaluate(() => navigator.clipboard.readText()),
      '=== Duskvale Launcher Diagnostics ===\nState: ready; clients: 0; status: Game files are up to date.',
    );
  });

  test('Copy log after Clear copies an empty text', async (t) => {
    const page = await suite.open(t, 'debug.html', { clipboard: true });
    await page.evaluate(() => navigator.clipboard.writeText('left over'));
    await emit(page, 'debug-log', 'Game directory: /srv/games/duskvale');
    await page.click('#run');
    await settle(page);
    await page.click('#clear');
    assert.deepEqual(await lines(page), []);
    assert.equal(await text(page, '#status'), '');
    await page.click('#copy');
    await settle(page);
    assert.equal(await text(page, '#status'), 'Log copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '');
  });

  test('a clipboard that refuses shows Copy failed', async (t) => {
    const page = await suite.open(t, 'debug.html', { clipboard: 'refuse' });
    await emit(page, 'debug-log', 'x');
    await page.click('#copy');
    await settle(page);
    assert.equal(await text(page, '#status'), 'Copy failed');
  });
});
