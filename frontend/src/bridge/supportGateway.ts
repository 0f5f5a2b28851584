// Failure reporting: every failure the page meets is reported to the native support
// store as a category and a catalogue code, and nothing else (no message, command or
// payload leaves the page this way). Reports never wait, never retry and never throw:
// at most 16 are in flight, and one beyond that, or one the native side refuses, is
// only counted. Outside the desktop shell the reports go to an in-page preview list.
import { MAPPED_GROUP, reportCodeOf, supportCodeTable } from '../lib/supportCodes';
import { errorCodeOf } from './errorValue';
import { invokeCommand, nativeAvailable } from './nativeShell';

/** The five categories the native support store knows. */
export type SupportCategory = 'inventory' | 'support' | 'hometax' | 'market' | 'legacy';

export interface PreviewReport {
  /** ISO 8601 UTC time of the report. */
  time: string;
  category: SupportCategory;
  code: string;
}

export const MAX_REPORTS_IN_FLIGHT = 16;
export const MAX_PREVIEW_REPORTS = 1000;

const RESTORE_PREFIX = 'LEDGER_RESTORE_';

/**
 * The ledger-restore feature's lower-case failure codes and the catalogue code each is
 * reported as ("work_busy" gives "LEDGER_RESTORE_WORK_BUSY"). Taken from the catalogue's
 * group "mapped", so the two cannot drift apart.
 */
export const restoreDiagnosticCodes: ReadonlyMap<string, string> = new Map(
  [...supportCodeTable]
    .filter(([code, group]) => group === MAPPED_GROUP && code.startsWith(RESTORE_PREFIX))
    .map(([code]) => [code.slice(RESTORE_PREFIX.length).toLowerCase(), code]),
);

// A ledger-restore failure value: a plain record with exactly the own data members
// version (1), code (a restore code) and queryOriginalCommand (a boolean).
function restoreFailureCode(value: unknown): string | undefined {
  try {
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined;
    const proto = Object.getPrototypeOf(value);
    if (proto !== Object.prototype && proto !== null) return undefined;
    const keys = Reflect.ownKeys(value);
    if (keys.length !== 3) return undefined;
    const member = (name: string) => {
      const descriptor = Object.getOwnPropertyDescriptor(value, name);
      return descriptor && 'value' in descriptor ? { value: descriptor.value as unknown } : undefined;
    };
    const version = member('version');
    const code = member('code');
    const query = member('queryOriginalCommand');
    if (version?.value !== 1 || typeof query?.value !== 'boolean') return undefined;
    return typeof code?.value === 'string' ? restoreDiagnosticCodes.get(code.value) : undefined;
  } catch {
    return undefined;
  }
}

/**
 * The code a report carries for an error value: the mapped code of a ledger-restore
 * failure value; else a catalogue code outside the group "mapped" as it stands; else
 * UNEXPECTED_UNMAPPED for any other well-formed code and UNEXPECTED_FAILURE for the rest.
 */
export function reportCodeFor(error: unknown): string {
  return restoreFailureCode(error) ?? reportCodeOf(errorCodeOf(error));
}

let inFlight = 0;
let dropped = 0;
const previewReports: PreviewReport[] = [];

function countDropped(): void {
  if (dropped < Number.MAX_SAFE_INTEGER) dropped += 1;
}

/**
 * Reports a failure under `category` (see the module comment). Never fails: a full
 * in-flight count or a failed `support_record` only raises the dropped count.
 */
export function reportFailure(category: SupportCategory, error: unknown): void {
  try {
    const code = reportCodeFor(error);
    if (!nativeAvailable()) {
      previewReports.push({ time: new Date().toISOString(), category, code });
      if (previewReports.length > MAX_PREVIEW_REPORTS) previewReports.shift();
      return;
    }
    if (inFlight >= MAX_REPORTS_IN_FLIGHT) {
      countDropped();
      return;
    }
    inFlight += 1;
    invokeCommand('support_record', { payload: { category, code } }).then(
      () => {
        inFlight -= 1;
      },
      () => {
        inFlight -= 1;
        countDropped();
      },
    );
  } catch {
    countDropped();
  }
}

/** Reports in flight now (0 to 16). */
export function supportReportsInFlight(): number {
  return inFlight;
}

/**
 * Reports dropped since the page loaded (full in-flight count or a failed
 * `support_record`), saturating at 2^53 - 1; the diagnostics export adds it to the
 * native rejected count.
 */
export function droppedSupportReports(): number {
  return dropped;
}

/** A copy of the preview list (outside the shell only), oldest first. */
export function previewSupportReports(): PreviewReport[] {
  return previewReports.map((entry) => ({ ...entry }));
}

let pageListenersInstalled = false;

/**
 * Reports, under "support", every unhandled promise rejection (its reason as the error
 * value) and every uncaught script error (as UNEXPECTED_FAILURE) of the page. Call once
 * when the page loads; later calls do nothing.
 */
export function installPageFailureReporting(target: Window = window): void {
  if (pageListenersInstalled) return;
  pageListenersInstalled = true;
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    reportFailure('support', event.reason);
  });
  target.addEventListener('error', () => {
    reportFailure('support', { code: 'UNEXPECTED_FAILURE' });
  });
}
