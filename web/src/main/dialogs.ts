// Modal dialogs of the main page: each is a backdrop element holding one dialog box.
// Opening one keeps the keyboard inside it; closing gives the focus back to where it was.

const kFocusable =
  'button:not([disabled]):not([hidden]), input:not([disabled]), [tabindex]:not([tabindex="-1"])';

export class Dialog {
  private readonly backdrop: HTMLElement;
  private readonly box: HTMLElement;
  private return_focus: HTMLElement | null = null;
  private static stack_order = 100;

  constructor(id: string, options: { close_on_backdrop: boolean; on_backdrop?: () => void }) {
    const backdrop = document.getElementById(id);
    const box = backdrop?.querySelector<HTMLElement>('[role="dialog"], [role="alertdialog"]');
    if (!backdrop || !box) throw new Error(`missing dialog ${id}`);
    this.backdrop = backdrop;
    this.box = box;
    if (!box.hasAttribute('tabindex')) box.tabIndex = -1;
    // A press that starts and ends on the backdrop itself, outside the box, closes the dialog.
    let pressed_on_backdrop = false;
    backdrop.addEventListener('mousedown', (event) => {
      pressed_on_backdrop = event.target === backdrop;
    });
    backdrop.addEventListener('click', (event) => {
      const outside = pressed_on_backdrop && event.target === backdrop;
      pressed_on_backdrop = false;
      if (outside && options.close_on_backdrop) (options.on_backdrop ?? (() => this.close()))();
    });
    backdrop.addEventListener('keydown', (event) => this.keep_focus_inside(event));
  }

  get is_open(): boolean {
    return !this.backdrop.hidden;
  }

  open(): void {
    // The most recently opened dialog lies on top.
    Dialog.stack_order += 1;
    this.backdrop.style.zIndex = String(Dialog.stack_order);
    if (this.is_open) return;
    const active = document.activeElement;
    this.return_focus = active instanceof HTMLElement && !this.backdrop.contains(active) ? active : null;
    this.backdrop.hidden = false;
    const first = this.focusables()[0];
    (first ?? this.box).focus({ preventScroll: true });
  }

  close(): void {
    if (!this.is_open) return;
    this.backdrop.hidden = true;
    const target = this.return_focus;
    this.return_focus = null;
    if (target && target.isConnected && !target.closest('[hidden]')) target.focus({ preventScroll: true });
  }

  /** Moves the focus into the dialog again after its content was redrawn. */
  focus_first(selector?: string): void {
    const wanted = selector ? this.box.querySelector<HTMLElement>(selector) : null;
    (wanted ?? this.focusables()[0] ?? this.box).focus({ preventScroll: true });
  }

  private focusables(): HTMLElement[] {
    return Array.from(this.box.querySelectorAll<HTMLElement>(kFocusable)).filter(
      (element) => !element.closest('[hidden]'),
    );
  }

  private keep_focus_inside(event: KeyboardEvent): void {
    if (event.key !== 'Tab') return;
    const items = this.focusables();
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const first = items[0]!;
    const last = items[items.length - 1]!;
    const active = document.activeElement;
    if (event.shiftKey && (active === first || !this.box.contains(active))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || !this.box.contains(active))) {
      event.preventDefault();
      first.focus();
    }
  }
}
