import '@fontsource/inter/latin-400.css';
import '@fontsource/inter/latin-500.css';
import '@fontsource/inter/latin-600.css';
import '@fontsource/inter/latin-700.css';
import '@fontsource/inter/latin-800.css';
import '../styles/icons.css';
import '../styles/base.css';
import './main.css';

import {
  app_version,
  close_window,
  error_text,
  in_shell,
  invoke,
  listen,
  open_external,
  read_pref,
  write_pref,
} from '../shared/bridge';
import { is_link_key, links, site } from '../shared/links';
import { Dialog } from './dialogs';
import {
  kStateLabels,
  megabytes,
  progress_percent,
  SpeedMeter,
  speed_text,
  time_left_text,
  read_launch_method,
  read_overlay_enabled,
  read_patcher_state,
  read_download_progress,
  read_download_limit,
  limit_text,
  download_done,
  type DownloadProgress,
  type PatcherState,
} from './format';

const kBuiltInVersion = '1.2.7';
const kMaxGrfRows = 3;
const kMaxClients = 3;
const kForceCloseChecks = 10;
const kForceCloseInterval = 1500;
const kRestartDelay = 1500;
const kLaunchMethodKey = 'duskvale.launchMethod';
const kOverlayEnabledKey = 'duskvale.overlayEnabled';
const kDownloadLimitKey = 'duskvale.downloadLimit';
const kUnavailable = 'Available in the desktop launcher';

const kDefaultErrorTitle = 'Update failed';
const kDefaultErrorSummary = 'Try again. If it keeps failing, copy the details and send them to support.';
const kDefaultErrorAction = 'Retry update';

function element<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`missing element #${id}`);
  return found as T;
}

const ui = {
  minimize: element<HTMLButtonElement>('minimize'),
  close: element<HTMLButtonElement>('close'),
  state_label: element('state-label'),
  status_text: element('status-text'),
  status_percent: element('status-percent'),
  status_bytes: element('status-bytes'),
  status_speed: element('status-speed'),
  status_left: element('status-left'),
  status_limit: element('status-limit'),
  download_limit: element<HTMLSelectElement>('download-limit'),
  progress: element('progress'),
  progress_fill: element('progress-fill'),
  note: element('note'),
  open_settings: element<HTMLButtonElement>('open-settings'),
  pause_download: element<HTMLButtonElement>('pause-download'),
  pause_text: element('pause-text'),
  play: element<HTMLButtonElement>('play'),
  play_count: element('play-count'),
  client_count: element('client-count'),
  open_grfs: element<HTMLButtonElement>('open-grfs'),
  admin_toggle: element<HTMLButtonElement>('admin-toggle'),
  admin_text: element('admin-text'),
  footer_game_version: element('footer-game-version'),
  footer_launcher_version: element('footer-launcher-version'),
  settings_close: element<HTMLButtonElement>('settings-close'),
  repair: element<HTMLButtonElement>('repair'),
  game_setup: element<HTMLButtonElement>('game-setup'),
  settings_grfs: element<HTMLButtonElement>('settings-grfs'),
  settings_game_version: element('settings-game-version'),
  diagnostics: element<HTMLButtonElement>('diagnostics'),
  grf_close: element<HTMLButtonElement>('grf-close'),
  grf_rows: element<HTMLOListElement>('grf-rows'),
  grf_error: element('grf-error'),
  grf_add: element<HTMLButtonElement>('grf-add'),
  grf_save: element<HTMLButtonElement>('grf-save'),
  running_error: element('running-error'),
  force_close: element<HTMLButtonElement>('force-close'),
  error_title: element('error-title-text'),
  error_summary: element('error-summary'),
  error_details: element('error-details'),
  error_copy: element<HTMLButtonElement>('error-copy'),
  error_copy_text: element('error-copy-text'),
  error_action: element<HTMLButtonElement>('error-action'),
  error_close: element<HTMLButtonElement>('error-close'),
};

const dialogs = {
  settings: new Dialog('settings-dialog', { close_on_backdrop: true }),
  grf: new Dialog('grf-dialog', { close_on_backdrop: true, on_backdrop: () => close_grf_dialog() }),
  running: new Dialog('running-dialog', { close_on_backdrop: false }),
  error: new Dialog('error-dialog', { close_on_backdrop: true }),
};

// Page variables. Play is enabled only in "ready", with neither launch flag set and fewer
// than the client limit open; the lock keeps a client count change from enabling it.
let launch_in_flight = false;
let launch_failed = false;
let play_locked = true;
let grf_rows: string[] = [];
let grf_load_generation = 0;
let error_details_text = '';
// Speed and time left of the download under way; refreshed with every record and once a second,
// so that a stalled download stops showing a speed it no longer has.
const speed_meter = new SpeedMeter();
let download = { current: 0, total: 0 };
let speed_timer: number | undefined;
const kSpeedRefreshMs = 1000;
// The last download-progress record of the download under way: once one has come, it draws the
// bar, the figures, the speed and the time left, which then move inside large files too.
let live: DownloadProgress | null = null;
let downloading = false;

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => window.setTimeout(resolve, ms));
}

function set_label(button: HTMLButtonElement, text: string): void {
  button.setAttribute('aria-label', text);
}

// ---- Play, status line and progress -------------------------------------------------

function lock_play(): void {
  play_locked = true;
  ui.play.disabled = true;
}

function unlock_play(): void {
  play_locked = false;
  ui.play.disabled = false;
}

function show_client_count(visible: boolean): void {
  ui.play_count.hidden = !visible;
}

function update_client_count(open_clients: number): void {
  ui.client_count.textContent = String(open_clients);
  ui.play.disabled = open_clients >= kMaxClients ? true : play_locked;
}

function set_state_label(text: string): void {
  ui.state_label.textContent = text;
}

function set_status(text: string, current = 0, total = 0): void {
  ui.status_text.textContent = text;
  const percent = progress_percent(current, total);
  ui.status_percent.textContent = percent === null ? '' : `${percent}%`;
  ui.status_bytes.textContent = percent === null ? '' : megabytes(current, total);
}

function show_speed(): void {
  if (live !== null) {
    show_live_speed(live);
    return;
  }
  const rate = download.total > 0 ? speed_meter.rate(performance.now()) : null;
  if (rate === null) {
    ui.status_speed.hidden = true;
    ui.status_left.hidden = true;
    return;
  }
  ui.status_speed.textContent = speed_text(rate);
  ui.status_left.textContent = time_left_text(Math.max(0, download.total - download.current) / rate);
  ui.status_speed.hidden = false;
  ui.status_left.hidden = false;
}

function show_live_speed(progress: DownloadProgress): void {
  const rate = progress.bytes_per_second;
  if (!(progress.total > 0) || !(rate > 0)) {
    ui.status_speed.hidden = true;
    ui.status_left.hidden = true;
    return;
  }
  ui.status_speed.textContent = speed_text(rate);
  ui.status_left.textContent = time_left_text((progress.total - download_done(progress)) / rate);
  ui.status_speed.hidden = false;
  ui.status_left.hidden = false;
}

/** The numbers of the status line and the bar: the live record's while there is one. */
function live_figures(record: PatcherState): { current: number; total: number } {
  if (live !== null && live.total > 0) return { current: download_done(live), total: live.total };
  return { current: record.sub_progress_current, total: record.sub_progress_total };
}

function on_download_progress(payload: unknown): void {
  if (!downloading) return;
  live = read_download_progress(payload);
  if (!(live.total > 0)) {
    live = null;
    return;
  }
  const done = download_done(live);
  set_progress(progress_percent(done, live.total) ?? 0);
  const percent = progress_percent(done, live.total);
  ui.status_percent.textContent = percent === null ? '' : `${percent}%`;
  ui.status_bytes.textContent = percent === null ? '' : megabytes(done, live.total);
  show_live_speed(live);
}

// The download limit: kept by the page with its other preferences, sent to the launcher at
// start-up and at each change (a running download follows it at once), shown while downloading.
function show_limit(): void {
  const limit = read_download_limit(read_pref(kDownloadLimitKey));
  ui.status_limit.textContent = limit > 0 ? limit_text(limit) : '';
  ui.status_limit.hidden = !(downloading && limit > 0);
}

function draw_download_limit(): void {
  const limit = String(read_download_limit(read_pref(kDownloadLimitKey)));
  const known = Array.from(ui.download_limit.options).some((option) => option.value === limit);
  if (!known) {
    // A limit stored by another version of the page keeps its place in the list.
    const option = document.createElement('option');
    option.value = limit;
    option.textContent = limit_text(Number(limit)).replace(/^Limit /u, '');
    ui.download_limit.append(option);
  }
  ui.download_limit.value = limit;
}

function send_download_limit(): void {
  const limit = read_download_limit(read_pref(kDownloadLimitKey));
  invoke('set_download_limit', { bytesPerSecond: limit }).catch(report('set_download_limit'));
}

function change_download_limit(): void {
  write_pref(kDownloadLimitKey, String(read_download_limit(ui.download_limit.value)));
  if (in_shell) send_download_limit();
  show_limit();
}

// Pause and Continue while a run downloads: the launcher says "Paused" in the status while it is.
function show_pause(record: PatcherState): void {
  const paused = record.status === 'Paused';
  ui.pause_download.hidden = record.state !== 'downloading';
  ui.pause_download.disabled = false;
  const caption = paused ? 'Continue' : 'Pause';
  ui.pause_text.textContent = caption;
  set_label(ui.pause_download, caption);
  ui.pause_download.dataset.paused = paused ? '1' : '0';
}

async function toggle_pause(): Promise<void> {
  const command = ui.pause_download.dataset.paused === '1' ? 'continue_download' : 'pause_download';
  ui.pause_download.disabled = true;
  try {
    await invoke(command);
  } catch (reason) {
    report(command)(reason);
  } finally {
    ui.pause_download.disabled = false;
  }
}

function follow_download(record: PatcherState): void {
  show_pause(record);
  downloading = record.state === 'downloading';
  show_limit();
  if (!downloading) live = null;
  if (record.state !== 'downloading' || !(record.sub_progress_total > 0)) {
    speed_meter.reset();
    download = { current: 0, total: 0 };
    if (speed_timer !== undefined) window.clearInterval(speed_timer);
    speed_timer = undefined;
    show_speed();
    return;
  }
  download = { current: record.sub_progress_current, total: record.sub_progress_total };
  speed_meter.add(performance.now(), download.current, download.total);
  if (speed_timer === undefined) speed_timer = window.setInterval(show_speed, kSpeedRefreshMs);
  show_speed();
}

function set_progress(value: number): void {
  ui.progress_fill.style.width = `${value}%`;
  ui.progress.setAttribute('aria-valuenow', String(value));
}

function set_note(text: string, tooltip = ''): void {
  ui.note.textContent = text;
  if (tooltip) ui.note.title = tooltip;
  else ui.note.removeAttribute('title');
}

function show_game_version(version: string): void {
  ui.settings_game_version.textContent = version;
  ui.footer_game_version.textContent = version;
}

async function refresh_game_version(at_start: boolean): Promise<void> {
  try {
    show_game_version(String(await invoke<string>('get_game_version')));
  } catch (reason) {
    if (at_start) show_game_version('0.0');
    else console.error('get_game_version failed:', error_text(reason));
  }
}

function on_patcher_state(payload: unknown): void {
  const record: PatcherState = read_patcher_state(payload);
  const { state } = record;

  // While a launch is under way or has failed, client detection's "ready" republications
  // must not re-enable Play; only the count follows them.
  if (state === 'ready' && (launch_in_flight || launch_failed)) {
    update_client_count(record.open_clients);
    return;
  }
  if (state !== 'waiting_game_close') dialogs.running.close();
  set_state_label(kStateLabels[state] ?? state);
  follow_download(record);

  switch (state) {
    case 'starting':
      launch_failed = false;
      lock_play();
      show_client_count(false);
      set_progress(0);
      dialogs.error.close();
      break;
    case 'downloading':
      lock_play();
      show_client_count(false);
      {
        const figures = live_figures(record);
        set_progress(progress_percent(figures.current, figures.total) ?? 0);
      }
      dialogs.error.close();
      break;
    case 'checking':
    case 'updating_launcher':
      lock_play();
      show_client_count(false);
      set_progress(0);
      dialogs.error.close();
      break;
    case 'waiting_game_close':
      lock_play();
      show_client_count(false);
      open_running_dialog();
      break;
    case 'ready':
      set_progress(100);
      unlock_play();
      show_client_count(true);
      dialogs.error.close();
      void refresh_game_version(false);
      break;
    case 'error':
      lock_play();
      show_client_count(false);
      set_status('Update failed');
      open_error({ details: record.status });
      update_client_count(record.open_clients);
      return;
    default:
      // A state this page does not know never allows Play.
      lock_play();
      show_client_count(false);
      break;
  }
  const figures = live_figures(record);
  set_status(record.status, figures.current, figures.total);
  update_client_count(record.open_clients);
}

async function play(): Promise<void> {
  if (launch_in_flight || ui.play.disabled) return;
  launch_in_flight = true;
  lock_play();
  show_client_count(false);
  set_state_label('Starting game');
  set_status('Starting game…');
  const launch_method = read_launch_method(read_pref(kLaunchMethodKey));
  try {
    await invoke('start_game', { launchMethod: launch_method });
    // Play stays locked until client detection republishes "ready".
    launch_in_flight = false;
  } catch (reason) {
    launch_in_flight = false;
    launch_failed = true;
    lock_play();
    set_state_label('Launch error');
    set_status('Use Repair files in Settings to enable Play again.');
    open_error({
      title: 'Game launch error',
      summary: 'Read the details below. To play again, use Repair files. It waits until every game client is closed.',
      action: 'Repair files',
      details: error_text(reason),
    });
  }
}

// ---- Error dialog -------------------------------------------------------------------

interface ErrorOptions {
  details: string;
  title?: string;
  summary?: string;
  /** The action button's caption; null hides the button. */
  action?: string | null;
}

function open_error(options: ErrorOptions): void {
  const action = options.action === undefined ? kDefaultErrorAction : options.action;
  error_details_text = options.details;
  ui.error_title.textContent = options.title ?? kDefaultErrorTitle;
  ui.error_summary.textContent = options.summary ?? kDefaultErrorSummary;
  ui.error_details.textContent = options.details;
  ui.error_copy_text.textContent = 'Copy details';
  set_label(ui.error_copy, 'Copy details');
  if (action === null) {
    ui.error_action.hidden = true;
  } else {
    ui.error_action.hidden = false;
    ui.error_action.textContent = action;
    set_label(ui.error_action, action);
  }
  dialogs.error.open();
}

async function copy_error_details(): Promise<void> {
  let caption = 'Details copied';
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(error_details_text);
  } catch {
    caption = 'Could not copy';
  }
  ui.error_copy_text.textContent = caption;
  set_label(ui.error_copy, caption);
}

async function retry_from_error_dialog(): Promise<void> {
  dialogs.error.close();
  try {
    await invoke('start_patching');
  } catch (reason) {
    open_error({ details: error_text(reason) });
  }
}

// ---- Game running dialog ------------------------------------------------------------

function open_running_dialog(): void {
  if (!dialogs.running.is_open) ui.running_error.hidden = true;
  dialogs.running.open();
}

function show_running_error(text: string): void {
  ui.running_error.textContent = text;
  ui.running_error.hidden = false;
}

async function force_close_clients(): Promise<void> {
  ui.force_close.disabled = true;
  ui.force_close.textContent = 'Closing clients…';
  set_label(ui.force_close, 'Closing clients…');
  ui.running_error.hidden = true;
  try {
    await invoke('kill_game_processes');
    let closed = false;
    for (let check = 0; check < kForceCloseChecks && !closed; check += 1) {
      await sleep(kForceCloseInterval);
      closed = (await invoke<boolean>('is_game_running')) === false;
    }
    if (closed) {
      dialogs.running.close();
      await invoke('resume_patching');
    } else {
      show_running_error('The game is still running. Close it manually to continue.');
    }
  } catch (reason) {
    // The launcher's texts are whole sentences; one full stop between them is enough.
    const text = error_text(reason).replace(/\.$/u, '');
    show_running_error(`Could not close the game: ${text}. Close it manually to continue.`);
  } finally {
    ui.force_close.disabled = false;
    ui.force_close.textContent = 'Force close clients';
    set_label(ui.force_close, 'Force close clients');
  }
}

// ---- Custom GRF dialog --------------------------------------------------------------

function grf_inputs(): HTMLInputElement[] {
  return Array.from(ui.grf_rows.querySelectorAll<HTMLInputElement>('input'));
}

/** Keeps what the player typed before the rows are drawn again. */
function take_over_typed_rows(): void {
  grf_rows = grf_inputs().map((input) => input.value);
}

function draw_grf_rows(): void {
  const items = grf_rows.map((value, index) => {
    const number = index + 1;
    const row = document.createElement('li');
    row.className = 'grf-row';
    const label = document.createElement('span');
    label.className = 'grf-number';
    label.textContent = String(number);
    label.setAttribute('aria-hidden', 'true');
    const input = document.createElement('input');
    input.type = 'text';
    input.className = 'grf-input';
    input.placeholder = 'example.grf';
    input.value = value;
    input.spellcheck = false;
    input.autocomplete = 'off';
    input.setAttribute('aria-label', `GRF ${number}`);
    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'icon-button grf-remove';
    remove.setAttribute('aria-label', `Remove GRF ${number}`);
    remove.title = `Remove GRF ${number}`;
    const icon = document.createElement('i');
    icon.className = 'bi bi-trash3';
    icon.setAttribute('aria-hidden', 'true');
    remove.append(icon);
    remove.addEventListener('click', () => remove_grf_row(index));
    row.append(label, input, remove);
    return row;
  });
  ui.grf_rows.replaceChildren(...items);
  ui.grf_add.disabled = !in_shell || grf_rows.length >= kMaxGrfRows;
}

function remove_grf_row(index: number): void {
  take_over_typed_rows();
  grf_rows.splice(index, 1);
  draw_grf_rows();
  const inputs = grf_inputs();
  const next = inputs[Math.min(index, inputs.length - 1)];
  if (next) next.focus();
  else dialogs.grf.focus_first('#grf-add:not([disabled])');
}

function add_grf_row(): void {
  take_over_typed_rows();
  if (grf_rows.length >= kMaxGrfRows) return;
  grf_rows.push('');
  draw_grf_rows();
  grf_inputs().at(-1)?.focus();
}

function show_grf_error(text: string): void {
  ui.grf_error.textContent = text;
  ui.grf_error.hidden = false;
}

async function open_grf_dialog(): Promise<void> {
  const generation = ++grf_load_generation;
  ui.grf_error.hidden = true;
  let rows: string[] = [];
  try {
    const answer = await invoke<unknown>('get_custom_grfs');
    rows = Array.isArray(answer) ? answer.filter((item): item is string => typeof item === 'string') : [];
  } catch (reason) {
    if (generation === grf_load_generation) show_grf_error(`Could not load your GRF list: ${error_text(reason)}`);
  }
  // A newer opening has taken over; its answer draws the rows.
  if (generation !== grf_load_generation) return;
  grf_rows = rows;
  draw_grf_rows();
  dialogs.grf.open();
}

function close_grf_dialog(): void {
  // Unsaved edits are dropped: the next opening reloads the list from the launcher.
  grf_load_generation += 1;
  dialogs.grf.close();
}

async function save_grfs(): Promise<void> {
  const names = grf_inputs()
    .map((input) => input.value.trim())
    .filter((name) => name !== '');
  ui.grf_error.hidden = true;
  try {
    await invoke('save_custom_grfs', { grfs: names });
    close_grf_dialog();
  } catch (reason) {
    show_grf_error(`Could not save your GRF list: ${error_text(reason)}`);
  }
}

// ---- Settings dialog ----------------------------------------------------------------

async function repair_files(): Promise<void> {
  dialogs.settings.close();
  try {
    await invoke('verify_files');
  } catch (reason) {
    open_error({
      title: 'Could not repair files',
      summary: kDefaultErrorSummary,
      action: 'Repair files',
      details: error_text(reason),
    });
  }
}

async function open_game_setup(): Promise<void> {
  dialogs.settings.close();
  try {
    await invoke('open_setup');
  } catch (reason) {
    open_error({
      title: 'Could not open game setup',
      summary: 'Check the details below.',
      action: null,
      details: error_text(reason),
    });
  }
}

// ---- Administrator toggle -----------------------------------------------------------

function draw_admin_toggle(): void {
  const on = read_launch_method(read_pref(kLaunchMethodKey)) === 'powershell-admin';
  const text = on ? 'Admin on' : 'Run as admin';
  ui.admin_toggle.classList.toggle('on', on);
  ui.admin_toggle.setAttribute('aria-pressed', String(on));
  ui.admin_toggle.title = on ? 'Game launches as administrator. Click to turn off.' : 'Run the game as administrator';
  ui.admin_text.textContent = text;
  set_label(ui.admin_toggle, text);
}

function toggle_admin(): void {
  const on = read_launch_method(read_pref(kLaunchMethodKey)) === 'powershell-admin';
  write_pref(kLaunchMethodKey, on ? 'spawn' : 'powershell-admin');
  draw_admin_toggle();
}

// ---- Start-up -----------------------------------------------------------------------

function report(what: string): (reason: unknown) => void {
  return (reason) => console.error(`${what} failed:`, error_text(reason));
}

function wire_links(): void {
  for (const control of document.querySelectorAll<HTMLElement>('[data-link]')) {
    const key = control.dataset.link;
    if (!is_link_key(key)) continue;
    const address = links[key];
    control.dataset.href = address;
    control.addEventListener('click', () => {
      open_external(address).catch(report(`Opening ${address}`));
    });
  }
}

function wire_controls(): void {
  ui.minimize.addEventListener('click', () => {
    invoke('minimize_window').catch(report('minimize_window'));
  });
  ui.close.addEventListener('click', () => {
    close_window().catch(report('Closing the window'));
  });
  ui.play.addEventListener('click', () => void play());
  ui.open_settings.addEventListener('click', () => dialogs.settings.open());
  ui.settings_close.addEventListener('click', () => dialogs.settings.close());
  ui.repair.addEventListener('click', () => void repair_files());
  ui.game_setup.addEventListener('click', () => void open_game_setup());
  ui.settings_grfs.addEventListener('click', () => {
    dialogs.settings.close();
    void open_grf_dialog();
  });
  ui.diagnostics.addEventListener('click', () => {
    invoke('open_debug_window').catch(report('open_debug_window'));
  });
  ui.open_grfs.addEventListener('click', () => void open_grf_dialog());
  ui.grf_add.addEventListener('click', add_grf_row);
  ui.grf_save.addEventListener('click', () => void save_grfs());
  ui.grf_close.addEventListener('click', close_grf_dialog);
  ui.force_close.addEventListener('click', () => void force_close_clients());
  ui.error_copy.addEventListener('click', () => void copy_error_details());
  ui.error_action.addEventListener('click', () => void retry_from_error_dialog());
  ui.error_close.addEventListener('click', () => dialogs.error.close());
  ui.admin_toggle.addEventListener('click', toggle_admin);
  ui.download_limit.addEventListener('change', change_download_limit);
  ui.pause_download.addEventListener('click', () => void toggle_pause());

  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented) return;
    // The Game running dialog cannot be dismissed: the patch run waits on it.
    if (dialogs.grf.is_open) close_grf_dialog();
    else if (dialogs.error.is_open) dialogs.error.close();
    else if (dialogs.settings.is_open) dialogs.settings.close();
    else return;
    event.preventDefault();
  });
}

function enter_browser_preview(): void {
  const shell_controls = [
    ui.minimize,
    ui.close,
    ui.open_grfs,
    ui.repair,
    ui.game_setup,
    ui.settings_grfs,
    ui.grf_save,
    ui.grf_add,
    ui.force_close,
    ui.error_action,
    ui.diagnostics,
  ];
  for (const control of shell_controls) {
    control.disabled = true;
    control.title = kUnavailable;
  }
  lock_play();
  set_status('Open the desktop launcher to update and play.');
  set_state_label('Browser preview');
  set_note('');
  ui.settings_game_version.textContent = '—';
}

async function start(): Promise<void> {
  wire_links();

  ui.settings_game_version.textContent = '...';
  if (in_shell) void refresh_game_version(true);

  ui.footer_launcher_version.textContent = kBuiltInVersion;
  if (in_shell) {
    app_version().then(
      (version) => {
        ui.footer_launcher_version.textContent = String(version);
      },
      (reason) => {
        ui.footer_launcher_version.textContent = '?';
        report('Reading the launcher version')(reason);
      },
    );
  }

  const listening = in_shell ? listen('patcher-state', on_patcher_state) : null;
  const listening_progress = in_shell ? listen('download-progress', on_download_progress) : null;

  wire_controls();
  draw_admin_toggle();
  draw_download_limit();
  if (in_shell) {
    const enabled = read_overlay_enabled(read_pref(kOverlayEnabledKey));
    invoke('set_overlay_enabled', { enabled }).catch(report('set_overlay_enabled'));
    send_download_limit();
  }

  if (!in_shell || listening === null) {
    enter_browser_preview();
    return;
  }

  // Everything published from here on must reach the page.
  try {
    await listening;
  } catch (reason) {
    report('Listening to patcher-state')(reason);
  }
  try {
    await listening_progress;
  } catch (reason) {
    report('Listening to download-progress')(reason);
  }

  let patching_url: unknown;
  try {
    patching_url = await invoke<string>('get_patching_url');
  } catch (reason) {
    lock_play();
    open_error({ details: error_text(reason) });
    return;
  }
  if (typeof patching_url !== 'string' || patching_url.trim() === '') {
    lock_play();
    set_status(
      `This launcher has no update server configured. Download the current launcher from ${site.websiteDomain}.`,
    );
    set_state_label('Launcher setup incomplete');
    set_note('');
    return;
  }

  let update_answer: unknown = null;
  try {
    update_answer = await invoke<string>('check_launcher_update');
  } catch (reason) {
    set_note('Launcher not updated. Using this version.', error_text(reason));
  }
  if (update_answer === 'restart_required') {
    set_status('Installing the launcher update…');
    lock_play();
    window.setTimeout(() => {
      close_window().catch(report('Closing the window'));
    }, kRestartDelay);
    return;
  }

  try {
    await invoke('start_patching');
  } catch (reason) {
    set_status(`Update failed: ${error_text(reason)}`);
  }
}

void start();
