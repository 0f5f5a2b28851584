// The entry of the native self-check page's own script asset: runs the check once per
// page load (StrictMode or a second import must not start it twice).
import { runNativeCheck } from './nativeCheck';

let started = false;

export function startNativeSelfcheck(): void {
  if (started) return;
  started = true;
  void runNativeCheck();
}
