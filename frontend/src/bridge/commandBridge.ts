// The three ways a feature calls a command: `invokeCommand` as it is, `invokeReported`
// (its failure reported under a category) and `invokeBusyRetry` (the list-read gate with
// the WORK_BUSY retry), plus command ids for mutating requests.
import { isWorkBusy } from './errorValue';
import { invokeCommand } from './nativeShell';
import { reportFailure, type SupportCategory } from './supportGateway';

export { invokeCommand, listenNativeEvent, nativeAvailable, nativeInvokePresent } from './nativeShell';

/**
 * As `invokeCommand`; on failure it first starts `reportFailure` for the category
 * (without waiting for it) and then rejects with the same error value.
 */
export function invokeReported(category: SupportCategory, name: string, args: object = {}): Promise<unknown> {
  return invokeCommand(name, args).catch((error: unknown) => {
    reportFailure(category, error);
    throw error;
  });
}

/** Calls through the list-read gate at once at most. */
export const LIST_READ_GATE_SLOTS = 2;
/** Waits before the 2nd, 3rd and 4th attempt of a read refused with WORK_BUSY. */
export const BUSY_RETRY_DELAYS_MS: readonly number[] = [500, 1000, 2000];

let gateInUse = 0;
const gateWaiters: Array<() => void> = [];

function enterGate(): Promise<void> {
  if (gateInUse < LIST_READ_GATE_SLOTS) {
    gateInUse += 1;
    return Promise.resolve();
  }
  return new Promise((resolve) => gateWaiters.push(resolve));
}

// A leaving call hands its slot straight to the first waiter, or frees it.
function leaveGate(): void {
  const next = gateWaiters.shift();
  if (next) next();
  else gateInUse -= 1;
}

function wait(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/**
 * As `invokeCommand`, for the list reads that several screens fire at once: at most two
 * such calls are in flight across the page (others wait in call order), and a WORK_BUSY
 * refusal is retried after 500, 1,000 and 2,000 ms, each wait spent outside the gate, so
 * the command is sent at most four times. The final failure is reported under `category`
 * when one is given, and the promise rejects with that error value unchanged.
 */
export async function invokeBusyRetry(
  name: string,
  args: object = {},
  category?: SupportCategory,
): Promise<unknown> {
  for (let attempt = 0; ; attempt += 1) {
    await enterGate();
    let outcome: { ok: true; value: unknown } | { ok: false; error: unknown };
    try {
      outcome = { ok: true, value: await invokeCommand(name, args) };
    } catch (error) {
      outcome = { ok: false, error };
    } finally {
      leaveGate();
    }
    if (outcome.ok) return outcome.value;
    if (isWorkBusy(outcome.error) && attempt < BUSY_RETRY_DELAYS_MS.length) {
      await wait(BUSY_RETRY_DELAYS_MS[attempt]);
      continue;
    }
    if (category !== undefined) reportFailure(category, outcome.error);
    throw outcome.error;
  }
}

/** A fresh random command id, lowercase 8-4-4-4-12; reuse it unchanged on every retry. */
export function newCommandId(): string {
  return crypto.randomUUID();
}
