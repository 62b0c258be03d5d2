// The overlay page: panel placement from the one counter, the stored layout, pass-through
// mode and pinned panels, edge snapping, the minimum size, the dock and the hint.
// The Discord panel is left closed here: the policy's frame-src admits only the website.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { emit, links, page_suite, settle, text, visible } from './support/harness.mjs';

const suite = page_suite({ before, after });
const kLayoutKey = 'duskvale.overlay.layout';

async function stored_layout(page) {
  return page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? 'null'), kLayoutKey);
}

async function box(page, id) {
  return page.locator(`.panel[data-panel="${id}"]`).evaluate((panel) => {
    const rect = panel.getBoundingClientRect();
    return { x: rect.left, y: rect.top, width: rect.width, height: rect.height };
  });
}

async function open_interactive(t, options = {}) {
  const page = await suite.open(t, 'overlay.html', options);
  await emit(page, 'overlay-mode', true);
  return page;
}

describe('panel placement', () => {
  test('two new panels open 30 pixels apart, and an unreadable layout is replaced', async (t) => {
    const page = await open_interactive(t, { storage: { [kLayoutKey]: '{not json' } });
    await page.click('.dock-button[data-panel="site"]');
    await page.click('.dock-button[data-panel="server"]');
    assert.deepEqual(await box(page, 'site'), { x: 100, y: 80, width: 800, height: 600 });
    assert.deepEqual(await box(page, 'server'), { x: 130, y: 110, width: 700, height: 500 });
    const layout = await stored_layout(page);
    assert.deepEqual(layout.site, { x: 100, y: 80, width: 800, height: 600, opacity: 0.92, pinned: false, open: true });
    assert.deepEqual(Object.keys(layout).sort(), ['server', 'site']);
  });

  test('pressing a panel advances the counter and brings it to the front', async (t) => {
    const page = await open_interactive(t, { viewport: { width: 1400, height: 900 } });
    await page.click('.dock-button[data-panel="site"]');
    await page.click('.dock-button[data-panel="marketplace"]');
    const z = (id) => page.locator(`.panel[data-panel="${id}"]`).evaluate((panel) => Number(panel.style.zIndex));
    assert.ok((await z('marketplace')) >= (await z('site')));
    // Press the site panel's opacity row (outside the marketplace panel, which lies over it).
    await page.locator('.panel[data-panel="site"] .panel-opacity').click({ position: { x: 5, y: 5 } });
    assert.equal(await z('site'), 8003);
    assert.ok((await z('site')) > (await z('marketplace')));
    await page.click('.dock-button[data-panel="server"]');
    // Counter: site 0, marketplace 1, the press made it 3, so server takes 3.
    assert.deepEqual(await box(page, 'server'), { x: 190, y: 170, width: 700, height: 500 });
  });

  test('a stored layout is restored in table order at its stored place', async (t) => {
    const layout = {
      account: { x: 40, y: 50, width: 600, height: 500, opacity: 0.5, pinned: false, open: true },
      server: { x: 300, y: 20, width: 700, height: 400, opacity: 1, pinned: true, open: true },
      site: { x: 10, y: 10, width: 800, height: 600, opacity: 0.92, pinned: false, open: false },
    };
    const page = await open_interactive(t, { storage: { [kLayoutKey]: JSON.stringify(layout) } });
    const order = await page.locator('.panel').evaluateAll((panels) => panels.map((panel) => panel.dataset.panel));
    assert.deepEqual(order, ['server', 'account']);
    assert.deepEqual(await box(page, 'account'), { x: 40, y: 50, width: 600, height: 500 });
    assert.equal(await page.locator('.panel[data-panel="account"]').evaluate((panel) => panel.style.opacity), '0.5');
    assert.equal(await page.locator('.panel[data-panel="account"] input[type="range"]').inputValue(), '50');
    const pressed = await page
      .locator('.dock-button[data-panel]')
      .evaluateAll((buttons) => buttons.map((button) => [button.dataset.panel, button.getAttribute('aria-pressed')]));
    assert.deepEqual(pressed, [
      ['site', 'false'],
      ['server', 'true'],
      ['marketplace', 'false'],
      ['discord', 'false'],
      ['account', 'true'],
    ]);
    // Opening a panel with its own stored entry uses it and does not consume the counter.
    await page.click('.dock-button[data-panel="site"]');
    assert.deepEqual(await box(page, 'site'), { x: 10, y: 10, width: 800, height: 600 });
    await page.click('.dock-button[data-panel="marketplace"]');
    assert.deepEqual(await box(page, 'marketplace'), { x: 100, y: 80, width: 800, height: 600 });
  });

  test('a panel shows its page in a restricted frame without referrer', async (t) => {
    const page = await open_interactive(t);
    await page.click('.dock-button[data-panel="server"]');
    const frame = page.locator('.panel[data-panel="server"] iframe');
    assert.equal(await frame.getAttribute('src'), links.serverInfo);
    assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts allow-forms');
    assert.equal(await frame.getAttribute('referrerpolicy'), 'no-referrer');
    assert.equal(await text(page, '.panel[data-panel="server"] .panel-title'), 'SERVER INFO');
    const titles = await page
      .locator('.panel[data-panel="server"] .panel-bar button')
      .evaluateAll((buttons) => buttons.map((button) => button.title));
    assert.deepEqual(titles, ['Pin panel', 'Minimize panel', 'Close panel']);
  });
});

describe('pass-through mode', () => {
  test('the page starts in pass-through with a faded dock', async (t) => {
    const layout = { site: { x: 0, y: 0, width: 800, height: 600, opacity: 1, pinned: false, open: true } };
    const page = await suite.open(t, 'overlay.html', { storage: { [kLayoutKey]: JSON.stringify(layout) } });
    assert.equal(await page.locator('#dock').evaluate((dock) => getComputedStyle(dock).opacity), '0.4');
    assert.equal(await visible(page, '.panel[data-panel="site"]'), false);
    await emit(page, 'overlay-mode', true);
    assert.equal(await page.locator('#dock').evaluate((dock) => getComputedStyle(dock).opacity), '1');
    assert.equal(await visible(page, '.panel[data-panel="site"]'), true);
  });

  test('a pinned panel stays while an unpinned one hides and comes back', async (t) => {
    const page = await open_interactive(t);
    await page.click('.dock-button[data-panel="site"]');
    await page.click('.dock-button[data-panel="server"]');
    await page.click('.panel[data-panel="site"] .pin');
    assert.equal(await page.locator('.panel[data-panel="site"] .pin').getAttribute('title'), 'Unpin panel');
    assert.equal((await stored_layout(page)).site.pinned, true);

    await emit(page, 'overlay-mode', false);
    assert.equal(await visible(page, '.panel[data-panel="site"]'), true);
    assert.equal(await visible(page, '.panel[data-panel="server"]'), false);
    await emit(page, 'overlay-mode', true);
    assert.equal(await visible(page, '.panel[data-panel="server"]'), true);
  });

  test('a minimized panel stays open, returns with overlay mode, and its dock button closes it', async (t) => {
    const page = await open_interactive(t);
    await page.click('.dock-button[data-panel="site"]');
    await page.click('.panel[data-panel="site"] .minimize');
    assert.equal(await visible(page, '.panel[data-panel="site"]'), false);
    assert.equal(await page.locator('.dock-button[data-panel="site"]').getAttribute('aria-pressed'), 'true');
    assert.equal((await stored_layout(page)).site.open, true);

    await emit(page, 'overlay-mode', true);
    assert.equal(await visible(page, '.panel[data-panel="site"]'), true);
    await page.click('.panel[data-panel="site"] .minimize');
    await page.click('.dock-button[data-panel="site"]');
    assert.equal(await page.locator('.panel[data-panel="site"]').count(), 0);
    assert.equal((await stored_layout(page)).site.open, false);
    assert.equal(await page.locator('.dock-button[data-panel="site"]').getAttribute('aria-pressed'), 'false');
  });
});

describe('moving and resizing', () => {
  async function drag(page, from, to) {
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move((from.x + to.x) / 2, (from.y + to.y) / 2);
    await page.mouse.move(to.x, to.y);
    await page.mouse.up();
    await settle(page, 1);
  }

  const snap_cases = [
    { name: 'a left edge at 10 snaps to 0', dx: -90, dy: 0, x: 0, y: 80 },
    { name: 'a top edge at 15 snaps to 0', dx: 0, dy: -65, x: 100, y: 0 },
    { name: 'a left edge at 16 stays', dx: -84, dy: 0, x: 16, y: 80 },
    { name: 'a right edge within 16 of the window goes flush', dx: 290, dy: 0, x: 400, y: 80 },
    { name: 'a bottom edge within 16 of the window goes flush', dx: 0, dy: 85, x: 100, y: 180 },
  ];
  for (const c of snap_cases) {
    test(c.name, async (t) => {
      const page = await open_interactive(t);
      await page.click('.dock-button[data-panel="account"]');
      // The account panel opens at 100,80 with 600 x 500 in a 1000 x 680 window.
      const start = { x: 200, y: 90 };
      await drag(page, start, { x: start.x + c.dx, y: start.y + c.dy });
      const placed = await box(page, 'account');
      assert.deepEqual({ x: placed.x, y: placed.y }, { x: c.x, y: c.y });
      const stored = (await stored_layout(page)).account;
      assert.deepEqual({ x: stored.x, y: stored.y }, { x: c.x, y: c.y });
    });
  }

  test('pressing a title bar button does not move the panel', async (t) => {
    const page = await open_interactive(t);
    await page.click('.dock-button[data-panel="account"]');
    const pin = await page.locator('.panel[data-panel="account"] .pin').boundingBox();
    await drag(page, { x: pin.x + 5, y: pin.y + 5 }, { x: pin.x - 200, y: pin.y + 100 });
    assert.deepEqual(await box(page, 'account'), { x: 100, y: 80, width: 600, height: 500 });
  });

  const resize_cases = [
    { name: 'resizing below the minimum stops at 320 x 240', dx: -1000, dy: -1000, width: 320, height: 240 },
    { name: 'resizing grows by the mouse movement', dx: 50, dy: 30, width: 650, height: 530 },
    { name: 'a narrow drag keeps the height above its minimum', dx: -400, dy: -200, width: 320, height: 300 },
  ];
  for (const c of resize_cases) {
    test(c.name, async (t) => {
      const page = await open_interactive(t);
      await page.click('.dock-button[data-panel="account"]');
      const grip = await page.locator('.panel[data-panel="account"] .panel-grip').boundingBox();
      const from = { x: grip.x + grip.width / 2, y: grip.y + grip.height / 2 };
      await drag(page, from, { x: from.x + c.dx, y: from.y + c.dy });
      const placed = await box(page, 'account');
      assert.deepEqual({ width: placed.width, height: placed.height }, { width: c.width, height: c.height });
      const stored = (await stored_layout(page)).account;
      assert.deepEqual({ width: stored.width, height: stored.height }, { width: c.width, height: c.height });
    });
  }

  test('the opacity slider sets and stores the opacity', async (t) => {
    const page = await open_interactive(t);
    await page.click('.dock-button[data-panel="site"]');
    await page.locator('.panel[data-panel="site"] input[type="range"]').fill('45');
    assert.equal(await page.locator('.panel[data-panel="site"]').evaluate((panel) => panel.style.opacity), '0.45');
    assert.equal((await stored_layout(page)).site.opacity, 0.45);
    assert.equal(await page.locator('.panel[data-panel="site"] input[type="range"]').getAttribute('min'), '30');
  });

  test('arrow keys move a focused title bar with the same snapping', async (t) => {
    const page = await open_interactive(t);
    await page.click('.dock-button[data-panel="account"]');
    await page.focus('.panel[data-panel="account"] .panel-bar');
    for (let step = 0; step < 9; step += 1) await page.keyboard.press('ArrowLeft');
    assert.equal((await box(page, 'account')).x, 0);
  });
});

describe('dock and hint', () => {
  const dock_cases = [
    { name: 'a stored collapsed dock shows the handle only', stored: '1', collapsed: true },
    { name: 'a stored expanded dock shows the buttons', stored: '0', collapsed: false },
    { name: 'no stored state shows the buttons', stored: null, collapsed: false },
  ];
  for (const c of dock_cases) {
    test(c.name, async (t) => {
      const storage = c.stored === null ? {} : { 'duskvale.overlay.dockCollapsed': c.stored };
      const page = await suite.open(t, 'overlay.html', { storage });
      assert.equal(await visible(page, '#dock-buttons'), !c.collapsed);
      assert.equal(await text(page, '#dock-arrow'), c.collapsed ? '▲' : '▼');
      await page.click('#dock-handle');
      assert.equal(await visible(page, '#dock-buttons'), c.collapsed);
      assert.equal(await text(page, '#dock-arrow'), c.collapsed ? '▼' : '▲');
      assert.equal(
        await page.evaluate(() => localStorage.getItem('duskvale.overlay.dockCollapsed')),
        c.collapsed ? '0' : '1',
      );
    });
  }

  test('the dock lists the panels in order and a disabled Macro', async (t) => {
    const page = await suite.open(t, 'overlay.html');
    const labels = await page
      .locator('#dock-buttons button')
      .evaluateAll((buttons) => buttons.map((button) => button.getAttribute('aria-label')));
    assert.deepEqual(labels, ['Duskvale', 'Server info', 'Marketplace', 'Discord', 'My account', 'Macro (unavailable)']);
    assert.equal(await page.locator('#dock-macro').isDisabled(), true);
    assert.equal(await page.locator('#dock-macro').getAttribute('title'), 'Macro is not available yet');
    assert.equal(await page.locator('#dock-handle').getAttribute('title'), 'Show or hide dock');
  });

  test('OK hides the hint for now; Don’t show again hides it for good', async (t) => {
    const page = await suite.open(t, 'overlay.html');
    assert.equal(await visible(page, '#hint'), true);
    assert.equal(await text(page, '#hint .hint-text'), 'Press Shift+Tab to open the overlay');
    await page.click('#hint-ok');
    assert.equal(await visible(page, '#hint'), false);
    await page.reload({ waitUntil: 'domcontentloaded' });
    await settle(page);
    assert.equal(await visible(page, '#hint'), true);
    await page.click('#hint-never');
    assert.equal(await page.evaluate(() => localStorage.getItem('duskvale.overlay.toastDismissed')), '1');
    await page.reload({ waitUntil: 'domcontentloaded' });
    await settle(page);
    assert.equal(await visible(page, '#hint'), false);
  });

  test('in a plain browser the overlay still shows its dock', async (t) => {
    const page = await suite.open(t, 'overlay.html', { shell: false });
    assert.equal(await visible(page, '#dock-buttons'), true);
  });
});
