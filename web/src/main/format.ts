// Pure helpers for what the status line shows; kept apart so the rules stay in one place.

const kMebibyte = 1_048_576;
const kGrouping = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

export interface PatcherState {
  state: string;
  open_clients: number;
  status: string;
  sub_progress_total: number;
  sub_progress_current: number;
}

export const kStateLabels: Readonly<Record<string, string>> = Object.freeze({
  starting: 'Checking for updates',
  checking: 'Checking files',
  downloading: 'Downloading',
  ready: 'Ready to play',
  error: 'Update failed',
  updating_launcher: 'Updating launcher',
  waiting_game_close: 'Game is running',
});

/** The whole-number percentage of a measured step, or null when the step is not measured. */
export function progress_percent(current: number, total: number): number | null {
  if (!(total > 0)) return null;
  const value = Math.floor((current * 100) / total);
  return Math.min(100, Math.max(0, value));
}

/** "5 / 10 MB": both figures in whole mebibytes, grouped the English (United States) way. */
export function megabytes(current: number, total: number): string {
  const done = kGrouping.format(Math.round(current / kMebibyte));
  const all = kGrouping.format(Math.round(total / kMebibyte));
  return `${done} / ${all} MB`;
}

/** The payload arrives from the shell as JSON; anything malformed reads as zero or empty. */
export function read_patcher_state(payload: unknown): PatcherState {
  const record = (payload !== null && typeof payload === 'object' ? payload : {}) as Record<string, unknown>;
  const number = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);
  return {
    state: typeof record.state === 'string' ? record.state : '',
    open_clients: number(record.open_clients),
    status: typeof record.status === 'string' ? record.status : '',
    sub_progress_total: number(record.sub_progress_total),
    sub_progress_current: number(record.sub_progress_current),
  };
}

export type LaunchMethod = 'auto' | 'spawn' | 'powershell-admin';

/** The stored launch method, read trimmed and lower-cased; anything unknown reads as "auto". */
export function read_launch_method(stored: string | null): LaunchMethod {
  const value = (stored ?? '').trim().toLowerCase();
  return value === 'spawn' || value === 'powershell-admin' ? value : 'auto';
}

/** The stored overlay preference: only "0" turns it off. */
export function read_overlay_enabled(stored: string | null): boolean {
  return stored !== '0';
}
