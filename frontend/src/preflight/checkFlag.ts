// The window flag by which a store-preflight self-check run tells the page to run that
// check instead of the application. Kept apart from the check so that the main script
// carries only this test.
import { nativeAvailable } from '../bridge/nativeShell';

/** True when the native side set the store-preflight flag and the page runs inside the shell. */
export function corePreflightCheckRequested(): boolean {
  try {
    return (globalThis as { __NF_CORE_PREFLIGHT_CHECK__?: unknown }).__NF_CORE_PREFLIGHT_CHECK__ === true && nativeAvailable();
  } catch {
    return false;
  }
}
