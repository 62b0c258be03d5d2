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

/** A download-progress record: the bytes of the run's downloads, counted inside the files. */
export interface DownloadProgress {
  received: number;
  reused: number;
  resumed: number;
  total: number;
  bytes_per_second: number;
}

export function read_download_progress(payload: unknown): DownloadProgress {
  const record = (payload !== null && typeof payload === 'object' ? payload : {}) as Record<string, unknown>;
  const number = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);
  return {
    received: number(record.receivedBytes),
    reused: number(record.reusedBytes),
    resumed: number(record.resumedBytes),
    total: number(record.totalBytes),
    bytes_per_second: number(record.bytesPerSecond),
  };
}

/** The bytes of a download-progress record that are done, never more than its total. */
export function download_done(progress: DownloadProgress): number {
  return Math.min(progress.total, progress.received + progress.reused);
}

/** The stored download limit in bytes per second: 0 (none) unless it is a whole number of 1024 or more. */
export function read_download_limit(stored: string | null): number {
  const text = (stored ?? '').trim();
  if (!/^[0-9]{1,15}$/u.test(text)) return 0;
  const value = Number(text);
  return value >= 1024 ? value : 0;
}

/** "Limit 2.0 MB/s", or "Limit 500 KB/s" below a mebibyte a second. */
export function limit_text(bytes_per_second: number): string {
  if (bytes_per_second < kMebibyte) return `Limit ${Math.round(bytes_per_second / 1024)} KB/s`;
  return `Limit ${speed_text(bytes_per_second)}`;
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

/** How far back the download speed looks, and how much of that it needs before it means anything. */
export const kSpeedWindowMs = 5_000;
export const kSpeedMinimumSpanMs = 1_000;

interface ByteSample {
  at: number;
  bytes: number;
}

/**
 * The download speed over a sliding window: the bytes gained since the oldest sample still in
 * the window, over the time from it to now. A new download (another total) or a count that goes
 * back starts the measurement anew; a download that stalls for the whole window measures nothing.
 */
export class SpeedMeter {
  private samples: ByteSample[] = [];
  private total = 0;

  reset(): void {
    this.samples = [];
    this.total = 0;
  }

  add(at: number, current: number, total: number): void {
    const last = this.samples[this.samples.length - 1];
    if (total !== this.total || (last !== undefined && current < last.bytes)) {
      this.samples = [];
      this.total = total;
    }
    this.samples.push({ at, bytes: current });
  }

  /** Bytes per second, or null while there is too little to go by. */
  rate(now: number): number | null {
    // Keep the newest sample at or before the window's start as the base, drop older ones.
    while (this.samples.length > 1 && this.samples[1].at <= now - kSpeedWindowMs) this.samples.shift();
    const base = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    if (base === undefined || last === undefined) return null;
    const span = now - base.at;
    if (span < kSpeedMinimumSpanMs || span > kSpeedWindowMs * 2) return null;
    const gained = last.bytes - base.bytes;
    return gained > 0 ? (gained * 1000) / span : null;
  }
}

/** "2.5 MB/s": mebibytes per second with one decimal, as the terminal writes it. */
export function speed_text(bytes_per_second: number): string {
  return `${(bytes_per_second / kMebibyte).toFixed(1)} MB/s`;
}

/** "1:05 left", or "1:02:03 left" from an hour up, as the terminal writes it. */
export function time_left_text(seconds: number): string {
  const whole = Math.max(0, Math.round(seconds));
  const two = (value: number): string => String(value).padStart(2, '0');
  const clock =
    whole >= 3600
      ? `${Math.floor(whole / 3600)}:${two(Math.floor(whole / 60) % 60)}:${two(whole % 60)}`
      : `${Math.floor(whole / 60)}:${two(whole % 60)}`;
  return `${clock} left`;
}
