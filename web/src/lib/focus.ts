const focusableSelector = [
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'a[href]',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

/** The elements Tab can reach inside a dialog, in document order. */
export function focusableIn(container: Element): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(focusableSelector));
}

/**
 * Keeps Tab and Shift+Tab inside the dialog: from the last element Tab
 * wraps to the first and from the first Shift+Tab wraps to the last; every
 * other press is the browser's.
 */
export function trapTab(event: KeyboardEvent, container: Element): void {
  if (event.key !== 'Tab') return;
  const items = focusableIn(container);
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  const active = container.ownerDocument.activeElement;
  if (event.shiftKey && active === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}

/**
 * For a dialog shown while it is mounted: remembers what had the focus,
 * focuses the dialog's first field once rendered, and gives the focus back
 * when the dialog goes away.
 */
export function dialogFocus(node: HTMLElement, initial: () => HTMLElement | null | undefined) {
  const previous = node.ownerDocument.activeElement;
  const frame = requestAnimationFrame(() => initial()?.focus());
  const onKey = (event: KeyboardEvent) => trapTab(event, node);
  node.addEventListener('keydown', onKey);
  return {
    destroy() {
      cancelAnimationFrame(frame);
      node.removeEventListener('keydown', onKey);
      if (previous instanceof HTMLElement && previous.isConnected) previous.focus();
    },
  };
}
