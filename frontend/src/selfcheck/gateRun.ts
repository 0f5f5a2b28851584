// The entry of the command-gate check's own script asset: runs the check once per page
// load. A refused report in the plain form is left unhandled on purpose (see runGateCheck).
import type { GateFlag } from './flags';
import { runGateCheck } from './gateCheck';

let started = false;

export function startGateRun(flag: GateFlag): void {
  if (started) return;
  started = true;
  void runGateCheck(flag);
}
