// The main page follows the launcher's published state: labels, status line, progress,
// the Play rules and the dialogs that the state opens and closes.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  advance,
  calls,
  commands,
  emit,
  page_suite,
  patcher_state,
  release,
  settle,
  text,
  visible,
} from './support/harness.mjs';

const suite = page_suite({ before, after });

async function play_enabled(page) {
  return page.locator('#play').isEnabled();
}

async function progress(page) {
  return Number(await page.locator('#progress').getAttribute('aria-valuenow'));
}

describe('state labels and Play', () => {
  const cases = [
    { name: 'starting reads as checking for updates', state: 'starting', label: 'Checking for updates', play: false },
    { name: 'checking reads as checking files', state: 'checking', label: 'Checking files', play: false },
    { name: 'downloading reads as downloading', state: 'downloading', label: 'Downloading', play: false },
    { name: 'ready reads as ready to play and enables Play', state: 'ready', label: 'Ready to play', play: true },
    { name: 'error reads as update failed', state: 'error', label: 'Update failed', play: false },
    { name: 'updating_launcher reads as updating launcher', state: 'updating_launcher', label: 'Updating launcher', play: false },
    { name: 'waiting_game_close reads as game is running', state: 'waiting_game_close', label: 'Game is running', play: false },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await suite.open(t, 'index.html');
      // From an enabled Play, so that a state that must lock it is seen doing so.
      await emit(page, 'patcher-state', patcher_state('ready', { status: 'Game files are up to date.' }));
      assert.equal(await play_enabled(page), true);
      await emit(page, 'patcher-state', patcher_state(c.state, { status: 'Some status' }));
      assert.equal(await text(page, '#state-label'), c.label);
      assert.equal(await play_enabled(page), c.play);
      assert.equal(await visible(page, '#play-count'), c.play, 'the client count shows only in ready');
    });
  }
});

describe('status line and progress', () => {
  const cases = [
    {
      name: 'a measured download shows the whole percentage and rounded MB',
      record: patcher_state('downloading', {
        status: 'Downloading and installing files',
        sub_progress_current: 5_000_000,
        sub_progress_total: 10_485_760,
      }),
      bar: 47,
      status: 'Downloading and installing files',
      percent: '47%',
      bytes: '5 / 10 MB',
    },
    {
      name: 'an unmeasured download leaves bar, percentage and bytes empty',
      record: patcher_state('downloading', { status: 'Files to update: 3', sub_progress_total: 0 }),
      bar: 0,
      status: 'Files to update: 3',
      percent: '',
      bytes: '',
    },
    {
      name: 'large figures use English digit grouping',
      record: patcher_state('downloading', {
        status: 'Downloading and installing files',
        sub_progress_current: 2_000_000_000,
        sub_progress_total: 4_000_000_000,
      }),
      bar: 50,
      status: 'Downloading and installing files',
      percent: '50%',
      bytes: '1,907 / 3,815 MB',
    },
    {
      name: 'ready fills the bar without figures',
      record: patcher_state('ready', { status: 'Game files are up to date.' }),
      bar: 100,
      status: 'Game files are up to date.',
      percent: '',
      bytes: '',
    },
    {
      name: 'checking empties the bar',
      record: patcher_state('checking', { status: 'Checking installed files' }),
      bar: 0,
      status: 'Checking installed files',
      percent: '',
      bytes: '',
    },
    {
      name: 'an error shows update failed without figures and leaves the bar where it was',
      record: patcher_state('error', { status: 'The update server could not be reached.' }),
      bar: 75,
      status: 'Update failed',
      percent: '',
      bytes: '',
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await suite.open(t, 'index.html');
      await emit(page, 'patcher-state', patcher_state('downloading', { sub_progress_current: 3, sub_progress_total: 4 }));
      await emit(page, 'patcher-state', c.record);
      assert.equal(await progress(page), c.bar);
      assert.equal(await text(page, '#status-text'), c.status);
      assert.equal(await text(page, '#status-percent'), c.percent);
      assert.equal(await text(page, '#status-bytes'), c.bytes);
    });
  }
});

describe('download speed and time left', () => {
  const MiB = 1_048_576;
  const downloading = (current, total) =>
    patcher_state('downloading', { status: 'Downloading and installing files', sub_progress_current: current, sub_progress_total: total });

  async function figures(page) {
    return {
      speed: (await visible(page, '#status-speed')) ? await text(page, '#status-speed') : null,
      left: (await visible(page, '#status-left')) ? await text(page, '#status-left') : null,
    };
  }

  /** Emits one record per step: [milliseconds after the previous record, bytes done]. */
  async function download(page, total, steps) {
    for (const [after_ms, current] of steps) {
      if (after_ms > 0) await advance(page, after_ms);
      await emit(page, 'patcher-state', downloading(current, total));
    }
  }

  const cases = [
    {
      name: 'hidden until a second of the download has been measured',
      total: 10 * MiB,
      steps: [[0, 0], [500, 1 * MiB]],
      expected: { speed: null, left: null },
    },
    {
      name: 'after a second, the speed in MB/s and the time left as the terminal writes them',
      total: 10 * MiB,
      steps: [[0, 0], [500, 1 * MiB], [500, 2 * MiB]],
      expected: { speed: '2.0 MB/s', left: '0:04 left' },
    },
    {
      name: 'follows the last few seconds rather than the whole download',
      total: 40 * MiB,
      steps: [[0, 0], ...[1, 2, 3, 4, 5, 6].map((s) => [1000, s * MiB]), ...[9, 12, 15, 18, 21].map((b) => [1000, b * MiB])],
      expected: { speed: '3.0 MB/s', left: '0:06 left' },
    },
    {
      name: 'an hour or more left is written with hours',
      total: 4000 * MiB,
      steps: [[0, 0], [2000, 2 * MiB]],
      expected: { speed: '1.0 MB/s', left: '1:06:38 left' },
    },
    {
      name: 'an unmeasured download shows neither',
      total: 0,
      steps: [[0, 0], [2000, 0]],
      expected: { speed: null, left: null },
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await suite.open(t, 'index.html');
      await download(page, c.total, c.steps);
      assert.deepEqual(await figures(page), c.expected);
    });
  }

  test('a download that stalls for the whole window stops showing a speed', async (t) => {
    const page = await suite.open(t, 'index.html');
    await download(page, 10 * MiB, [[0, 0], [1000, 1 * MiB], [1000, 2 * MiB]]);
    assert.deepEqual(await figures(page), { speed: '1.0 MB/s', left: '0:08 left' });
    await advance(page, 6000);
    assert.deepEqual(await figures(page), { speed: null, left: null });
  });

  test('leaving the download hides them, and the next download is measured anew', async (t) => {
    const page = await suite.open(t, 'index.html');
    await download(page, 10 * MiB, [[0, 0], [1000, 4 * MiB]]);
    assert.deepEqual(await figures(page), { speed: '4.0 MB/s', left: '0:02 left' });
    await emit(page, 'patcher-state', patcher_state('checking', { status: 'Checking installed files' }));
    assert.deepEqual(await figures(page), { speed: null, left: null });
    await download(page, 20 * MiB, [[1000, 0], [500, 1 * MiB]]);
    assert.deepEqual(await figures(page), { speed: null, left: null });
    await download(page, 20 * MiB, [[500, 3 * MiB]]);
    assert.deepEqual(await figures(page), { speed: '3.0 MB/s', left: '0:06 left' });
  });
});

describe('live progress inside the files', () => {
  const MiB = 1_048_576;
  const downloading = (current, total) =>
    patcher_state('downloading', { status: 'Downloading and installing files', sub_progress_current: current, sub_progress_total: total });
  const live = (received, reused, total, rate) => ({
    receivedBytes: received,
    reusedBytes: reused,
    resumedBytes: 0,
    totalBytes: total,
    bytesPerSecond: rate,
  });

  async function line(page) {
    return {
      bar: await progress(page),
      status: await text(page, '#status-text'),
      percent: await text(page, '#status-percent'),
      bytes: await text(page, '#status-bytes'),
      speed: (await visible(page, '#status-speed')) ? await text(page, '#status-speed') : null,
      left: (await visible(page, '#status-left')) ? await text(page, '#status-left') : null,
    };
  }

  const cases = [
    {
      name: 'received and reused bytes move the bar, the figures, the speed and the time left',
      events: [live(2 * MiB, 3 * MiB, 10 * MiB, 2.5 * MiB)],
      expected: { bar: 50, status: 'Files to update: 1', percent: '50%', bytes: '5 / 10 MB', speed: '2.5 MB/s', left: '0:02 left' },
    },
    {
      name: 'a whole-file record keeps the live figures and sets only the status text',
      events: [live(6 * MiB, 0, 10 * MiB, MiB), downloading(0, 10 * MiB)],
      expected: { bar: 60, status: 'Downloading and installing files', percent: '60%', bytes: '6 / 10 MB', speed: '1.0 MB/s', left: '0:04 left' },
    },
    {
      name: 'no speed while the launcher measures none',
      events: [live(MiB, 0, 4 * MiB, 0)],
      expected: { bar: 25, status: 'Files to update: 1', percent: '25%', bytes: '1 / 4 MB', speed: null, left: null },
    },
    {
      name: 'more done than the total never passes 100 %',
      events: [live(4 * MiB, MiB, 4 * MiB, MiB)],
      expected: { bar: 100, status: 'Files to update: 1', percent: '100%', bytes: '4 / 4 MB', speed: '1.0 MB/s', left: '0:00 left' },
    },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const page = await suite.open(t, 'index.html');
      await emit(page, 'patcher-state', patcher_state('downloading', { status: 'Files to update: 1', sub_progress_total: 10 * MiB }));
      for (const event of c.events) {
        if ('state' in event) await emit(page, 'patcher-state', event);
        else await emit(page, 'download-progress', event);
      }
      assert.deepEqual(await line(page), c.expected);
    });
  }

  test('the speed is the launchers own and stays until its next record', async (t) => {
    const page = await suite.open(t, 'index.html');
    await emit(page, 'patcher-state', downloading(0, 10 * MiB));
    await emit(page, 'download-progress', live(MiB, 0, 10 * MiB, MiB));
    await advance(page, 6000);
    assert.equal((await line(page)).speed, '1.0 MB/s');
    await emit(page, 'download-progress', live(MiB, 0, 10 * MiB, 0));
    assert.equal((await line(page)).speed, null);
  });

  test('outside a download the records change nothing, and the next download starts without them', async (t) => {
    const page = await suite.open(t, 'index.html');
    await emit(page, 'patcher-state', patcher_state('checking', { status: 'Checking game files' }));
    await emit(page, 'download-progress', live(5 * MiB, 0, 10 * MiB, MiB));
    assert.deepEqual(await line(page), { bar: 0, status: 'Checking game files', percent: '', bytes: '', speed: null, left: null });
    await emit(page, 'patcher-state', downloading(0, 10 * MiB));
    await emit(page, 'download-progress', live(5 * MiB, 0, 10 * MiB, MiB));
    await emit(page, 'patcher-state', patcher_state('checking', { status: 'Checking installed files' }));
    await emit(page, 'patcher-state', downloading(MiB, 20 * MiB));
    assert.deepEqual(await line(page), {
      bar: 5,
      status: 'Downloading and installing files',
      percent: '5%',
      bytes: '1 / 20 MB',
      speed: null,
      left: null,
    });
  });
});

describe('pause and continue', () => {
  test('offered only while downloading; each click sends the command the status asks for, Play stays off', async (t) => {
    const page = await suite.open(t, 'index.html');
    assert.equal(await visible(page, '#pause-download'), false);
    await emit(page, 'patcher-state', patcher_state('downloading', { status: 'Downloading and installing files', sub_progress_total: 100 }));
    assert.equal(await visible(page, '#pause-download'), true);
    assert.equal(await text(page, '#pause-text'), 'Pause');
    await page.click('#pause-download');
    await emit(page, 'patcher-state', patcher_state('downloading', { status: 'Paused', sub_progress_total: 100 }));
    assert.equal(await text(page, '#pause-text'), 'Continue');
    assert.equal(await text(page, '#status-text'), 'Paused');
    assert.equal(await play_enabled(page), false);
    await page.click('#pause-download');
    await settle(page);
    const sent = (await commands(page)).filter((name) => name.endsWith('_download'));
    assert.deepEqual(sent, ['pause_download', 'continue_download']);
    await emit(page, 'patcher-state', patcher_state('checking', { status: 'Checking installed files' }));
    assert.equal(await visible(page, '#pause-download'), false);
  });
});

describe('client limit', () => {
  test('three open clients disable Play and two enable it again', async (t) => {
    const page = await suite.open(t, 'index.html');
    await emit(page, 'patcher-state', patcher_state('ready', { open_clients: 3, status: 'Game files are up to date.' }));
    assert.equal(await text(page, '#state-label'), 'Ready to play');
    assert.equal(await play_enabled(page), false);
    assert.equal(await text(page, '#play-count'), '3/3 clients open');
    assert.equal(await visible(page, '#play-count'), true);

    await emit(page, 'patcher-state', patcher_state('ready', { open_clients: 2, status: 'Game files are up to date.' }));
    assert.equal(await play_enabled(page), true);
    assert.equal(await text(page, '#play-count'), '2/3 clients open');
  });

  test('a count change outside ready never enables Play', async (t) => {
    const page = await suite.open(t, 'index.html');
    await emit(page, 'patcher-state', patcher_state('checking', { open_clients: 0 }));
    assert.equal(await play_enabled(page), false);
  });
});

describe('Play', () => {
  const launch_cases = [
    { name: 'no stored method launches with auto', storage: {}, method: 'auto' },
    { name: 'a stored method in capitals with a trailing space is lower-cased', storage: { 'duskvale.launchMethod': 'PowerShell-Admin ' }, method: 'powershell-admin' },
    { name: 'spawn is passed as it is stored', storage: { 'duskvale.launchMethod': ' spawn' }, method: 'spawn' },
    { name: 'an unknown stored word launches with auto', storage: { 'duskvale.launchMethod': 'runas' }, method: 'auto' },
  ];
  for (const c of launch_cases) {
    test(c.name, async (t) => {
      const page = await suite.open(t, 'index.html', { storage: c.storage, responses: { start_game: { hold: true } } });
      await emit(page, 'patcher-state', patcher_state('ready', { open_clients: 0 }));
      await page.click('#play');
      const launch = (await calls(page)).filter((call) => call.command === 'start_game');
      assert.deepEqual(launch, [{ command: 'start_game', args: { launchMethod: c.method } }]);
    });
  }

  test('a successful launch keeps Play locked until the next ready', async (t) => {
    const page = await suite.open(t, 'index.html', { responses: { start_game: { hold: true } } });
    await emit(page, 'patcher-state', patcher_state('ready', { open_clients: 0, status: 'Game files are up to date.' }));
    await page.click('#play');
    assert.equal(await text(page, '#state-label'), 'Starting game');
    assert.equal(await text(page, '#status-text'), 'Starting game…');
    assert.equal(await play_enabled(page), false);
    assert.equal(await visible(page, '#play-count'), false);

    // Client detection republishes ready while the launch is still under way: ignored but counted.
    await emit(page, 'patcher-state', patcher_state('ready', { open_clients: 1 }));
    assert.equal(await text(page, '#state-label'), 'Starting game');
    assert.equal(await play_enabled(page), false);

    await release(page, 'start_game', { result: null });
    assert.equal(await play_enabled(page), false, 'Play waits for the next ready');
    await emit(page, 'patcher-state', patcher_state('ready', { open_clients: 1, status: 'Game files are up to date.' }));
    assert.equal(await play_enabled(page), true);
    assert.equal(await text(page, '#play-count'), '1/3 clients open');
    assert.equal((await commands(page)).filter((name) => name === 'start_game').length, 1);
  });

  test('a click while a launch is in flight starts nothing', async (t) => {
    const page = await suite.open(t, 'index.html', { responses: { start_game: { hold: true } } });
    await emit(page, 'patcher-state', patcher_state('ready', { open_clients: 0 }));
    await page.click('#play');
    await page.locator('#play').click({ force: true });
    assert.equal((await commands(page)).filter((name) => name === 'start_game').length, 1);
  });

  test('a launch failure keeps Play off through ready events until a patch run starts', async (t) => {
    const failure = 'The game program is missing. Use Repair files.';
    const page = await suite.open(t, 'index.html', { responses: { start_game: { error: failure } } });
    await emit(page, 'patcher-state', patcher_state('ready', { open_clients: 0, status: 'Game files are up to date.' }));
    await page.click('#play');

    assert.equal(await text(page, '#state-label'), 'Launch error');
    assert.equal(await text(page, '#status-text'), 'Use Repair files in Settings to enable Play again.');
    assert.equal(await visible(page, '#error-dialog'), true);
    assert.equal(await text(page, '#error-title-text'), 'Game launch error');
    assert.equal(
      await text(page, '#error-summary'),
      'Read the details below. To play again, use Repair files. It waits until every game client is closed.',
    );
    assert.equal(await text(page, '#error-details'), failure);
    assert.equal(await text(page, '#error-action'), 'Repair files');
    await page.click('#error-close');

    for (const open_clients of [1, 2, 0]) {
      await emit(page, 'patcher-state', patcher_state('ready', { open_clients, status: 'Game files are up to date.' }));
      assert.equal(await play_enabled(page), false);
      assert.equal(await text(page, '#client-count'), String(open_clients));
      assert.equal(await text(page, '#state-label'), 'Launch error');
    }

    await emit(page, 'patcher-state', patcher_state('starting', { status: 'Checking for updates' }));
    assert.equal(await play_enabled(page), false);
    await emit(page, 'patcher-state', patcher_state('ready', { open_clients: 0, status: 'Game files are up to date.' }));
    assert.equal(await play_enabled(page), true);
    assert.equal(await text(page, '#state-label'), 'Ready to play');
  });
});

describe('error state', () => {
  test('an error opens the dialog with the status and starting closes it', async (t) => {
    const page = await suite.open(t, 'index.html');
    await emit(page, 'patcher-state', patcher_state('error', { status: 'The update file list is not valid.' }));
    assert.equal(await visible(page, '#error-dialog'), true);
    assert.equal(await text(page, '#error-title-text'), 'Update failed');
    assert.equal(
      await text(page, '#error-summary'),
      'Try again. If it keeps failing, copy the details and send them to support.',
    );
    assert.equal(await text(page, '#error-details'), 'The update file list is not valid.');
    assert.equal(await text(page, '#error-action'), 'Retry update');

    await emit(page, 'patcher-state', patcher_state('starting', { status: 'Checking for updates' }));
    assert.equal(await visible(page, '#error-dialog'), false);
    assert.equal(await text(page, '#status-text'), 'Checking for updates');
  });

  test('every ready asks for the game version again', async (t) => {
    const page = await suite.open(t, 'index.html', { responses: { get_game_version: [{ result: '2.13' }, { result: '2.14' }] } });
    assert.equal(await text(page, '#footer-game-version'), '2.13');
    await emit(page, 'patcher-state', patcher_state('ready'));
    assert.equal(await text(page, '#footer-game-version'), '2.14');
    assert.equal(await text(page, '#settings-game-version'), '2.14');
  });
});
