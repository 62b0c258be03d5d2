// The one way the main and overlay pages reach the desktop shell. Every call is safe to
// make in browser preview: callers check `in_shell` first where the page must behave
// differently, and the helpers below never throw synchronously.

import type { DuskvaleShell } from './shell';

export const shell: DuskvaleShell | null =
  typeof window.__DUSKVALE__ === 'object' && window.__DUSKVALE__ !== null ? window.__DUSKVALE__ : null;

export const in_shell = shell !== null;

/** The shell rejects with the command's message text; anything else is turned into text. */
export function error_text(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason !== null && typeof reason === 'object' && 'message' in reason) {
    return String((reason as { message: unknown }).message);
  }
  return String(reason);
}

function require_shell(): DuskvaleShell {
  if (shell === null) throw 'The desktop launcher is not available.';
  return shell;
}

export async function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await require_shell().invoke(command, args)) as T;
  } catch (reason) {
    throw error_text(reason);
  }
}

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return require_shell().listen(event, (payload) => handler(payload as T));
}

export async function app_version(): Promise<string> {
  return require_shell().app.getVersion();
}

export async function close_window(): Promise<void> {
  return require_shell().window.close();
}

/** Opens an address in the player's browser; outside the shell in a new tab without opener or referrer. */
export async function open_external(url: string): Promise<void> {
  if (shell !== null) {
    await shell.opener.openUrl(url);
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}

/** Reads local storage; storage that is unavailable reads as missing. */
export function read_pref(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Writes local storage; a refusal (quota, disabled storage) only costs persistence. */
export function write_pref(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch (reason) {
    console.error(`Could not store ${key}:`, reason);
  }
}
