import { errorText } from '../lib/errors';

/**
 * The six modals, bottom first: they share one stacking level, so the page's
 * document order, which is this one, decides which lies on top.
 */
export const modalStack = ['login', 'settings', 'fatal', 'logoutConfirm', 'unsupported', 'launcherError'] as const;
export type ModalName = (typeof modalStack)[number];

/**
 * Which of the page's six modals are shown, and the texts of the two that
 * report. Every flow opens and closes its own modals here; the launcher error
 * and the fatal modal are reported through the methods below.
 */
export class ModalState {
  loginModalOpen = $state(false);
  logoutConfirmOpen = $state(false);
  settingsOpen = $state(false);
  unsupportedModalOpen = $state(false);
  fatalOpen = $state(false);
  fatalText = $state('');
  launcherErrorOpen = $state(false);
  launcherErrorText = $state('');

  /** The modals shown now, bottom first. */
  readonly shown: readonly ModalName[] = $derived(modalStack.filter((name) => this.isShown(name)));

  isShown(name: ModalName): boolean {
    switch (name) {
      case 'login':
        return this.loginModalOpen;
      case 'settings':
        return this.settingsOpen;
      case 'fatal':
        return this.fatalOpen;
      case 'logoutConfirm':
        return this.logoutConfirmOpen;
      case 'unsupported':
        return this.unsupportedModalOpen;
      case 'launcherError':
        return this.launcherErrorOpen && this.launcherErrorText !== '';
    }
  }

  /**
   * Whether another modal lies over this one. The page draws a covered modal
   * blurred, and marks it so itself: a selector that finds the modals after
   * it (`:has(~ ...)`) is not matched anew in WebKit when one of them goes,
   * and left the modal below blurred.
   */
  isCovered(name: ModalName): boolean {
    const at = this.shown.indexOf(name);
    return at >= 0 && at < this.shown.length - 1;
  }

  /**
   * Shows the launcher error modal with the error's text, or the fallback
   * when that is empty, and answers the text shown. A second report while the
   * modal is open replaces its text.
   */
  showLauncherError(error: unknown, fallback: string): string {
    const text = errorText(error) || fallback;
    this.launcherErrorText = text;
    this.launcherErrorOpen = true;
    return text;
  }

  /** The player has read the launcher error. */
  dismissLauncherError(): void {
    this.launcherErrorOpen = false;
  }

  /** Shows the fatal modal, which stays until the player closes the launcher. */
  showFatal(text: string): void {
    this.fatalText = text;
    this.fatalOpen = true;
  }
}
