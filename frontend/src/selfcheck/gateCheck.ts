// The command-gate self-check page. In the gate self-check runs the native side puts a
// frozen `__NF_NATIVE_AUTH_GATE__` {commands, ordinary} into the page; this check calls
// every listed command once with a payload that claims everything a caller could claim,
// expects each to be refused with AUTH_REQUIRED, and reports what it saw through
// `selfcheck_report`. The native side compares that report with its own counts.
import { ownErrorCode } from '../bridge/errorValue';
import { invokeCommand, nativeAvailable } from '../bridge/nativeShell';
import type { GateFlag } from './flags';

export interface GateRejection {
  command: string;
  code: 'AUTH_REQUIRED';
}

export interface GateReport {
  ok: boolean;
  details: { kind: 'native-auth-gate'; rejected: GateRejection[] };
}

/** Everything a caller could claim; the gate must ignore all of it. */
export const SPOOFED_PAYLOAD = Object.freeze({
  workspace: 'lab-main',
  memberVerified: true,
  accountVerified: true,
  nativeSelfcheck: true,
  reportOnly: true,
  authority: 'spoofed',
});

const COMMAND_NAME = /^[a-z_]+$/;

/**
 * The list must be non-empty, of distinct lowercase names, without selfcheck_report. Its
 * length is the native gate table's; the page checks the list it is given.
 */
export function gateListValid(commands: readonly unknown[]): commands is readonly string[] {
  if (commands.length === 0) return false;
  const seen = new Set<string>();
  for (const name of commands) {
    if (typeof name !== 'string' || !COMMAND_NAME.test(name) || name === 'selfcheck_report') return false;
    if (seen.has(name)) return false;
    seen.add(name);
  }
  return true;
}

/** Probes every listed command once, in order; stops at the first answer that is not AUTH_REQUIRED. */
export async function probeGate(commands: readonly unknown[]): Promise<GateReport> {
  const rejected: GateRejection[] = [];
  const report = (ok: boolean): GateReport => ({ ok, details: { kind: 'native-auth-gate', rejected } });
  if (!nativeAvailable() || !gateListValid(commands)) return report(false);
  for (const command of commands) {
    let admitted = false;
    try {
      await invokeCommand(command, { payload: { ...SPOOFED_PAYLOAD } });
      admitted = true;
    } catch (error) {
      if (ownErrorCode(error) !== 'AUTH_REQUIRED') {
        console.error(`Unexpected native rejection for ${command}`);
        return report(false);
      }
      rejected.push({ command, code: 'AUTH_REQUIRED' });
    }
    if (admitted) {
      console.error(`Unauthenticated native command admitted: ${command}`);
      return report(false);
    }
  }
  return report(true);
}

/**
 * Runs the check and sends its one report. In the ordinary form the native side refuses
 * the report itself (it concludes from its own observation), so that refusal is ignored;
 * otherwise a refused report is left unhandled and so reaches the support report.
 */
export async function runGateCheck(flag: GateFlag): Promise<void> {
  const report = await probeGate(flag.commands);
  const sent = invokeCommand('selfcheck_report', { payload: report });
  if (flag.ordinary) {
    await sent.catch(() => undefined);
    return;
  }
  await sent;
}
