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
 * wraps to the first and from the first Shift+Tab wraps to the last; with
 * the focus outside the dialog, Tab enters it at the first element and
 * Shift+Tab at the last. Every other press is the browser's.
 */
export function trapTab(event: KeyboardEvent, container: Element): void {
  if (event.key !== 'Tab') return;
  const items = focusableIn(container);
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  const active = container.ownerDocument.activeElement;
  if (!active || !container.contains(active)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  } else if (event.shiftKey && active === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}

interface OpenDialog {
  node: HTMLElement;
  initial: () => HTMLElement | null | undefined;
  previous: Element | null;
}

// The dialogs shown now. They share one stacking level, so the one latest in
// document order is drawn on top, whatever the order they opened in.
const shown: OpenDialog[] = [];

function topDialog(): OpenDialog | undefined {
  let top: OpenDialog | undefined;
  for (const dialog of shown) {
    if (!top || top.node.compareDocumentPosition(dialog.node) & Node.DOCUMENT_POSITION_FOLLOWING) top = dialog;
  }
  return top;
}

function canTakeFocus(element: Element | null): element is HTMLElement {
  return element instanceof HTMLElement && element.isConnected && !element.matches(':disabled');
}

function focusInitial(dialog: OpenDialog) {
  const target = dialog.initial() ?? focusableIn(dialog.node)[0] ?? dialog.node;
  target.focus();
}

// Tab belongs to the top dialog wherever the focus is; the dialogs below it
// and the main screen are out of reach while it is shown.
function onDocumentKey(event: KeyboardEvent) {
  const top = topDialog();
  if (top) trapTab(event, top.node);
}

/**
 * For a dialog shown while it is mounted. When it is the top dialog it takes
 * the focus once rendered (`initial`, else its first control) and keeps Tab
 * and Shift+Tab inside itself while it stays on top. When it goes away the
 * focus returns to where it was when the dialog opened, if that element is
 * still there, can take the focus and lies in the dialog now on top (or no
 * dialog is left); otherwise the dialog now on top takes it as if it had just
 * opened.
 */
export function dialogFocus(node: HTMLElement, initial: () => HTMLElement | null | undefined) {
  const doc = node.ownerDocument;
  const dialog: OpenDialog = { node, initial, previous: doc.activeElement };
  if (!shown.length) doc.addEventListener('keydown', onDocumentKey, true);
  shown.push(dialog);
  const frame = requestAnimationFrame(() => {
    if (topDialog() === dialog && !node.contains(doc.activeElement)) focusInitial(dialog);
  });
  return {
    destroy() {
      cancelAnimationFrame(frame);
      const wasTop = topDialog() === dialog;
      const hadFocus = node.contains(doc.activeElement) || !doc.activeElement || doc.activeElement === doc.body;
      shown.splice(shown.indexOf(dialog), 1);
      if (!shown.length) doc.removeEventListener('keydown', onDocumentKey, true);
      if (!wasTop && !hadFocus) return;
      const top = topDialog();
      const back = dialog.previous;
      if (canTakeFocus(back) && !node.contains(back) && (!top || top.node.contains(back))) back.focus();
      else if (top) focusInitial(top);
    },
  };
}
