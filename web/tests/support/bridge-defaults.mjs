// What the stand-in bridge (harness.mjs) answers a command that the test gave
// no answer for: the launcher's answers on a machine with nothing to do. A
// page test checks them against the page contract
// (src/lib/contract.spec.ts); a command not listed answers null.
export const bridgeDefaults = {
  check_self_update: { ok: { currentVersion: '0.1.9', latestVersion: '0.1.9', updateAvailable: false, downloadUrl: null, notes: null, manifestUrl: 'x' } },
  install_self_update: { ok: false },
  auth_storage_self_check: { ok: null },
  launcher_platform: { ok: { os: 'linux' } },
  auth_session: { ok: { user: null, logoutUrl: '', registrationType: 'open', errorMessage: null, sessionExpired: false } },
  fetch_one_time_key: { ok: { oneTimeKey: 'otk-1', createdAt: '', expiresAt: '' } },
  check_game_patches: { ok: { clientKey: '', clientLabel: '', currentVersion: 7, targetVersion: 7, fileCount: 0, patchAvailable: false } },
  pick_folder: { ok: null },
};
