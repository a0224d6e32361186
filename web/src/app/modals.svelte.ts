import { errorText } from '../lib/errors';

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

  /** Shows the fatal modal, which stays until the player closes the launcher. */
  showFatal(text: string): void {
    this.fatalText = text;
    this.fatalOpen = true;
  }
}
