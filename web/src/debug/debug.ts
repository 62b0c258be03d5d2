// The diagnostics console talks to the shell through the script interface the shell
// injects into every page, without the bridge module of the other pages.

import './debug.css';
import { classify_line, type LineClass } from './classify';

interface DebugShell {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

const shell = (window as unknown as { __DUSKVALE__?: DebugShell }).__DUSKVALE__ ?? null;

function element<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`missing element #${id}`);
  return found as T;
}

const ui = {
  run: element<HTMLButtonElement>('run'),
  updater: element<HTMLButtonElement>('updater'),
  repair: element<HTMLButtonElement>('repair'),
  clear: element<HTMLButtonElement>('clear'),
  copy: element<HTMLButtonElement>('copy'),
  status: element('status'),
  lines: element('lines'),
};

let lines: string[] = [];

function message_of(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

function append_line(text: string, kind: LineClass = classify_line(text)): void {
  lines.push(text);
  const row = document.createElement('div');
  row.className = `line ${kind}`;
  row.textContent = text;
  ui.lines.append(row);
  ui.lines.scrollTop = ui.lines.scrollHeight;
}

function set_status(text: string): void {
  ui.status.textContent = text;
}

// The buttons do not lock each other: the launcher's own task lock answers a second
// long command with its busy text, which then shows up as an error line.
function wire_command(button: HTMLButtonElement, command: string, running: string): void {
  button.addEventListener('click', async () => {
    if (shell === null) return;
    button.disabled = true;
    set_status(running);
    try {
      await shell.invoke(command);
      set_status('Done');
    } catch (reason) {
      append_line(`[ERROR] ${message_of(reason)}`, 'error');
      set_status('Failed');
    } finally {
      button.disabled = false;
    }
  });
}

function start(): void {
  wire_command(ui.run, 'run_diagnostics', 'Running…');
  wire_command(ui.updater, 'debug_launcher_update', 'Reading updater settings…');
  wire_command(ui.repair, 'debug_start_patching', 'Repairing files…');

  ui.clear.addEventListener('click', () => {
    lines = [];
    ui.lines.replaceChildren();
    set_status('');
  });
  ui.copy.addEventListener('click', async () => {
    try {
      if (!navigator.clipboard) throw new Error('no clipboard');
      await navigator.clipboard.writeText(lines.join('\n'));
      set_status('Log copied');
    } catch {
      set_status('Copy failed');
    }
  });

  if (shell === null) {
    for (const button of [ui.run, ui.updater, ui.repair]) {
      button.disabled = true;
      button.title = 'Available in the desktop launcher';
    }
    return;
  }
  shell
    .listen('debug-log', (payload) => append_line(typeof payload === 'string' ? payload : JSON.stringify(payload)))
    .catch((reason) => console.error('Listening to debug-log failed:', message_of(reason)));
}

start();
