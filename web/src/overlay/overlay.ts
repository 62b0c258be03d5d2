import '@fontsource/inter/latin-400.css';
import '@fontsource/inter/latin-600.css';
import '@fontsource/inter/latin-700.css';
import '../styles/base.css';
import './overlay.css';

import { error_text, in_shell, listen, read_pref, write_pref } from '../shared/bridge';
import { links, type LinkKey } from '../shared/links';

interface PanelSpec {
  id: string;
  title: string;
  link: LinkKey;
  icon: string;
  width: number;
  height: number;
}

interface PanelLayout {
  x: number;
  y: number;
  width: number;
  height: number;
  opacity: number;
  pinned: boolean;
  open: boolean;
}

interface OpenPanel {
  spec: PanelSpec;
  element: HTMLElement;
  pin: HTMLButtonElement;
  minimized: boolean;
}

// The dock order is also the order in which a stored layout is restored.
const kPanels: readonly PanelSpec[] = [
  { id: 'site', title: 'Duskvale', link: 'website', icon: '🎮', width: 800, height: 600 },
  { id: 'server', title: 'Server info', link: 'serverInfo', icon: '📖', width: 700, height: 500 },
  { id: 'marketplace', title: 'Marketplace', link: 'marketplace', icon: '📊', width: 800, height: 600 },
  { id: 'discord', title: 'Discord', link: 'discord', icon: '💬', width: 400, height: 600 },
  { id: 'account', title: 'My account', link: 'account', icon: '🗳', width: 600, height: 500 },
];

const kLayoutKey = 'duskvale.overlay.layout';
const kToastKey = 'duskvale.overlay.toastDismissed';
const kDockKey = 'duskvale.overlay.dockCollapsed';
const kMinWidth = 320;
const kMinHeight = 240;
const kSnap = 16;
const kDefaultOpacity = 0.92;
const kMinOpacity = 0.3;
const kStackBase = 8000;
const kKeyboardStep = 10;

function element<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`missing element #${id}`);
  return found as T;
}

const ui = {
  layer: element('layer'),
  panels: element('panels'),
  hint: element('hint'),
  hint_ok: element<HTMLButtonElement>('hint-ok'),
  hint_never: element<HTMLButtonElement>('hint-never'),
  dock: element('dock'),
  dock_handle: element<HTMLButtonElement>('dock-handle'),
  dock_arrow: element('dock-arrow'),
  dock_buttons: element('dock-buttons'),
  dock_macro: element<HTMLButtonElement>('dock-macro'),
};

const open_panels = new Map<string, OpenPanel>();
const dock_buttons = new Map<string, HTMLButtonElement>();
let layout: Record<string, PanelLayout> = load_layout();
// One counter places new panels diagonally and orders pressed panels to the front.
let counter = 0;
let pass_through = true;

// ---- Stored layout ------------------------------------------------------------------

function finite(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function read_panel_layout(value: unknown, spec: PanelSpec): PanelLayout | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const entry = value as Record<string, unknown>;
  return {
    x: finite(entry.x) ? entry.x : 100,
    y: finite(entry.y) ? entry.y : 80,
    width: finite(entry.width) ? Math.max(kMinWidth, entry.width) : spec.width,
    height: finite(entry.height) ? Math.max(kMinHeight, entry.height) : spec.height,
    opacity: finite(entry.opacity) ? Math.min(1, Math.max(kMinOpacity, entry.opacity)) : kDefaultOpacity,
    pinned: entry.pinned === true,
    open: entry.open === true,
  };
}

/** A missing, unparsable or malformed layout reads as empty; the next change overwrites it. */
function load_layout(): Record<string, PanelLayout> {
  const raw = read_pref(kLayoutKey);
  if (raw === null) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return {};
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const result: Record<string, PanelLayout> = {};
  for (const spec of kPanels) {
    const entry = read_panel_layout((parsed as Record<string, unknown>)[spec.id], spec);
    if (entry) result[spec.id] = entry;
  }
  return result;
}

function store_layout(): void {
  write_pref(kLayoutKey, JSON.stringify(layout));
}

function default_layout(spec: PanelSpec): PanelLayout {
  const c = counter;
  counter += 1;
  return {
    x: 100 + 30 * c,
    y: 80 + 30 * c,
    width: spec.width,
    height: spec.height,
    opacity: kDefaultOpacity,
    pinned: false,
    open: false,
  };
}

// ---- Panels -------------------------------------------------------------------------

function apply_geometry(panel: OpenPanel): void {
  const entry = layout[panel.spec.id]!;
  const style = panel.element.style;
  style.left = `${entry.x}px`;
  style.top = `${entry.y}px`;
  style.width = `${entry.width}px`;
  style.height = `${entry.height}px`;
  style.opacity = String(entry.opacity);
}

function apply_visibility(panel: OpenPanel): void {
  const pinned = layout[panel.spec.id]!.pinned;
  panel.element.hidden = panel.minimized || (pass_through && !pinned);
}

function draw_pin(panel: OpenPanel): void {
  const pinned = layout[panel.spec.id]!.pinned;
  const text = pinned ? 'Unpin panel' : 'Pin panel';
  panel.pin.classList.toggle('active', pinned);
  panel.pin.title = text;
  panel.pin.setAttribute('aria-label', text);
  panel.pin.setAttribute('aria-pressed', String(pinned));
  panel.element.classList.toggle('pinned', pinned);
}

function set_dock_highlight(id: string, open: boolean): void {
  const button = dock_buttons.get(id);
  if (!button) return;
  button.classList.toggle('active', open);
  button.setAttribute('aria-pressed', String(open));
}

function bring_to_front(panel: OpenPanel): void {
  counter += 1;
  panel.element.style.zIndex = String(kStackBase + counter);
}

/** Left and top edges closer than the snap distance go to 0; right and bottom edges go flush. */
function snap_position(x: number, y: number, width: number, height: number): { x: number; y: number } {
  let left = x;
  let top = y;
  if (window.innerWidth - (left + width) < kSnap) left = window.innerWidth - width;
  if (window.innerHeight - (top + height) < kSnap) top = window.innerHeight - height;
  if (left < kSnap) left = 0;
  if (top < kSnap) top = 0;
  return { x: left, y: top };
}

function make_button(className: string, text: string, label: string): HTMLButtonElement {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.textContent = text;
  button.title = label;
  button.setAttribute('aria-label', label);
  return button;
}

function wire_drag(panel: OpenPanel, bar: HTMLElement): void {
  bar.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || (event.target as Element).closest('button, input')) return;
    event.preventDefault();
    const entry = layout[panel.spec.id]!;
    const start = { mouse_x: event.clientX, mouse_y: event.clientY, x: entry.x, y: entry.y };
    bar.setPointerCapture(event.pointerId);
    ui.layer.classList.add('moving');
    const move = (moved: PointerEvent): void => {
      const next = snap_position(
        start.x + moved.clientX - start.mouse_x,
        start.y + moved.clientY - start.mouse_y,
        entry.width,
        entry.height,
      );
      entry.x = next.x;
      entry.y = next.y;
      apply_geometry(panel);
    };
    const end = (): void => {
      bar.removeEventListener('pointermove', move);
      bar.removeEventListener('pointerup', end);
      bar.removeEventListener('pointercancel', end);
      ui.layer.classList.remove('moving');
      store_layout();
    };
    bar.addEventListener('pointermove', move);
    bar.addEventListener('pointerup', end);
    bar.addEventListener('pointercancel', end);
  });
  // Keyboard moving: arrow keys shift the panel, with the same edge snapping.
  bar.addEventListener('keydown', (event) => {
    const step = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[event.key];
    if (!step || event.target !== bar) return;
    event.preventDefault();
    const entry = layout[panel.spec.id]!;
    const next = snap_position(
      entry.x + step[0]! * kKeyboardStep,
      entry.y + step[1]! * kKeyboardStep,
      entry.width,
      entry.height,
    );
    entry.x = next.x;
    entry.y = next.y;
    apply_geometry(panel);
    store_layout();
  });
}

function wire_resize(panel: OpenPanel, grip: HTMLElement): void {
  grip.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    const entry = layout[panel.spec.id]!;
    const start = { mouse_x: event.clientX, mouse_y: event.clientY, width: entry.width, height: entry.height };
    grip.setPointerCapture(event.pointerId);
    ui.layer.classList.add('moving');
    const move = (moved: PointerEvent): void => {
      entry.width = Math.max(kMinWidth, start.width + moved.clientX - start.mouse_x);
      entry.height = Math.max(kMinHeight, start.height + moved.clientY - start.mouse_y);
      apply_geometry(panel);
    };
    const end = (): void => {
      grip.removeEventListener('pointermove', move);
      grip.removeEventListener('pointerup', end);
      grip.removeEventListener('pointercancel', end);
      ui.layer.classList.remove('moving');
      // What is drawn is what is kept.
      const drawn = panel.element.getBoundingClientRect();
      entry.width = Math.round(drawn.width);
      entry.height = Math.round(drawn.height);
      store_layout();
    };
    grip.addEventListener('pointermove', move);
    grip.addEventListener('pointerup', end);
    grip.addEventListener('pointercancel', end);
  });
  grip.addEventListener('keydown', (event) => {
    const step = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[event.key];
    if (!step) return;
    event.preventDefault();
    const entry = layout[panel.spec.id]!;
    entry.width = Math.max(kMinWidth, entry.width + step[0]! * kKeyboardStep);
    entry.height = Math.max(kMinHeight, entry.height + step[1]! * kKeyboardStep);
    apply_geometry(panel);
    store_layout();
  });
}

function build_panel(spec: PanelSpec): OpenPanel {
  const root = document.createElement('section');
  root.className = 'panel';
  root.dataset.panel = spec.id;
  root.setAttribute('aria-label', spec.title);

  const bar = document.createElement('div');
  bar.className = 'panel-bar';
  bar.tabIndex = 0;
  bar.setAttribute('role', 'group');
  bar.setAttribute('aria-label', `Move ${spec.title} panel`);
  const title = document.createElement('span');
  title.className = 'panel-title';
  title.textContent = spec.title.toUpperCase();
  const pin = make_button('panel-button pin', '📌', 'Pin panel');
  const minimize = make_button('panel-button minimize', '─', 'Minimize panel');
  const close = make_button('panel-button close', '✕', 'Close panel');
  bar.append(title, pin, minimize, close);

  const opacity_row = document.createElement('label');
  opacity_row.className = 'panel-opacity';
  const opacity_text = document.createElement('span');
  opacity_text.textContent = 'Opacity';
  const opacity = document.createElement('input');
  opacity.type = 'range';
  opacity.min = '30';
  opacity.max = '100';
  opacity.step = '1';
  opacity.setAttribute('aria-label', 'Opacity');
  opacity_row.append(opacity_text, opacity);

  // The embedded page may run scripts and submit forms and nothing more, and learns
  // nothing about the overlay through the referrer.
  const frame = document.createElement('iframe');
  frame.className = 'panel-frame';
  frame.setAttribute('sandbox', 'allow-scripts allow-forms');
  frame.referrerPolicy = 'no-referrer';
  frame.title = spec.title;
  frame.src = links[spec.link];

  const grip = document.createElement('button');
  grip.type = 'button';
  grip.className = 'panel-grip';
  grip.title = 'Resize panel';
  grip.setAttribute('aria-label', 'Resize panel');

  root.append(bar, opacity_row, frame, grip);

  const panel: OpenPanel = { spec, element: root, pin, minimized: false };
  const entry = layout[spec.id]!;
  opacity.value = String(Math.round(entry.opacity * 100));

  root.addEventListener('mousedown', () => bring_to_front(panel), true);
  pin.addEventListener('click', () => {
    const current = layout[spec.id]!;
    current.pinned = !current.pinned;
    draw_pin(panel);
    apply_visibility(panel);
    store_layout();
  });
  minimize.addEventListener('click', () => {
    panel.minimized = true;
    apply_visibility(panel);
  });
  close.addEventListener('click', () => close_panel(spec.id));
  opacity.addEventListener('input', () => {
    const current = layout[spec.id]!;
    current.opacity = Number(opacity.value) / 100;
    root.style.opacity = String(current.opacity);
    store_layout();
  });
  wire_drag(panel, bar);
  wire_resize(panel, grip);
  return panel;
}

function open_panel(spec: PanelSpec): void {
  if (open_panels.has(spec.id)) return;
  const entry = layout[spec.id] ?? default_layout(spec);
  entry.open = true;
  layout[spec.id] = entry;
  store_layout();
  const panel = build_panel(spec);
  panel.element.style.zIndex = String(kStackBase + counter);
  open_panels.set(spec.id, panel);
  apply_geometry(panel);
  draw_pin(panel);
  apply_visibility(panel);
  ui.panels.append(panel.element);
  set_dock_highlight(spec.id, true);
}

function close_panel(id: string): void {
  const panel = open_panels.get(id);
  if (!panel) return;
  panel.element.remove();
  open_panels.delete(id);
  const entry = layout[id];
  if (entry) entry.open = false;
  store_layout();
  set_dock_highlight(id, false);
}

function toggle_panel(spec: PanelSpec): void {
  if (open_panels.has(spec.id)) close_panel(spec.id);
  else open_panel(spec);
}

// ---- Overlay mode, dock and hint ----------------------------------------------------

function set_pass_through(on: boolean): void {
  pass_through = on;
  ui.layer.classList.toggle('passthrough', on);
  for (const panel of open_panels.values()) {
    if (!on) panel.minimized = false;
    apply_visibility(panel);
  }
}

function draw_dock(collapsed: boolean): void {
  ui.dock.classList.toggle('collapsed', collapsed);
  ui.dock_arrow.textContent = collapsed ? '▲' : '▼';
  ui.dock_handle.setAttribute('aria-expanded', String(!collapsed));
}

function build_dock(): void {
  for (const spec of kPanels) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'dock-button';
    button.dataset.panel = spec.id;
    button.title = spec.title;
    button.setAttribute('aria-label', spec.title);
    button.setAttribute('aria-pressed', 'false');
    const icon = document.createElement('span');
    icon.className = 'dock-icon';
    icon.setAttribute('aria-hidden', 'true');
    icon.textContent = spec.icon;
    const text = document.createElement('span');
    text.className = 'dock-text';
    text.textContent = spec.title;
    button.append(icon, text);
    button.addEventListener('click', () => toggle_panel(spec));
    dock_buttons.set(spec.id, button);
    ui.dock_buttons.insertBefore(button, ui.dock_macro);
  }
}

function start(): void {
  set_pass_through(true);
  build_dock();

  let collapsed = read_pref(kDockKey) === '1';
  draw_dock(collapsed);
  ui.dock_handle.addEventListener('click', () => {
    collapsed = !collapsed;
    draw_dock(collapsed);
    write_pref(kDockKey, collapsed ? '1' : '0');
  });

  for (const spec of kPanels) {
    if (layout[spec.id]?.open) open_panel(spec);
  }

  if (read_pref(kToastKey) !== '1') ui.hint.hidden = false;
  ui.hint_ok.addEventListener('click', () => {
    ui.hint.hidden = true;
  });
  ui.hint_never.addEventListener('click', () => {
    write_pref(kToastKey, '1');
    ui.hint.hidden = true;
  });

  if (in_shell) {
    listen<unknown>('overlay-mode', (payload) => {
      if (typeof payload === 'boolean') set_pass_through(!payload);
    }).catch((reason) => console.error('Listening to overlay-mode failed:', error_text(reason)));
  }
}

start();
