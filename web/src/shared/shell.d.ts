// The script interface the desktop shell injects into every page at document start.
// Its absence means the page runs in an ordinary browser (browser preview).

export interface DuskvaleShell {
  /** Calls one of the launcher's commands; rejects with the command's message text. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Resolves to a function that removes the handler again. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(target: string, event: string, payload?: unknown): Promise<void>;
  app: { getVersion(): Promise<string> };
  window: { close(): Promise<void>; startDragging(): Promise<void> };
  opener: { openUrl(url: string): Promise<void> };
}

declare global {
  interface Window {
    __DUSKVALE__?: DuskvaleShell;
  }
  /** Site settings fixed at build time from config/site.json. */
  const __DUSKVALE_SITE__: {
    websiteDomain: string;
    websiteOrigin: string;
    discordInvite: string;
  };
}
