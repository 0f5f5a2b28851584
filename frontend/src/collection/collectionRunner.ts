// The collection runner: one per workspace and sign-in. It reads the collection status
// when it starts, starts a run by itself when none ran yet or when one broke off for a
// connection or login reason, resumes a run paused at its budget, polls while a run
// works and re-reads now and then after completion. It also keeps the completion
// signal that tells the data screens to read again.
import { ownErrorCode } from '../bridge/errorValue';
import { reportFailure } from '../bridge/supportGateway';
import type { CollectionAdapter, CollectionStatus } from './collectionAdapter';
import { idleCollectionStatus } from './collectionAdapter';
import {
  ACTIVE_PHASES,
  BREAK_CODES,
  collectionMessage,
  COLLECTION_NEEDS_CHECK,
  COLLECTION_STALE,
  knownCollectionCode,
  QUIET_CODES,
} from './collectionMessages';
import { statusMessage } from './collectionTexts';

export type RunnerMode = 'idle' | 'reading' | 'waiting' | 'paused' | 'complete' | 'error';

export interface RunnerSnapshot {
  /** A status reply of the current scope was applied. */
  statusObserved: boolean;
  status: CollectionStatus;
  /** A request of this runner is open. */
  requesting: boolean;
  /** The message to show, or null. */
  error: string | null;
  mode: RunnerMode;
  /** Epoch ms of the first complete status of the run shown. */
  completedAt: number | null;
  /** The status's `idleExpiresAt` while waiting. */
  waitUntil: number | null;
  /** The run was started again after it broke off for a connection or login reason. */
  resumedAfterBreak: boolean;
}

export interface RunnerScope {
  workspace: string;
  adapter: CollectionAdapter;
  /** The sign-in generation. */
  authorityGeneration: number;
  authorized: boolean;
}

/** What the data screens follow: a counter that grows after each new completed read. */
export interface CompletionSignal {
  refreshCount: number;
  /** The first sync of this sign-in is done (stays true for the signed-in session). */
  firstSyncDone: boolean;
}

/** The window event raised when a read leaves `reading` for anything but `waiting`. */
export const COLLECTION_SETTLED_EVENT = 'nivra-collection-read-settled';

export const POLL_ACTIVE_MS = 1_500;
export const POLL_WAITING_MS = 3_000;
export const POLL_COMPLETE_MS = 20_000;
export const RESUME_AFTER_MS = 5_000;
export const WORKSPACE_RETRY_MS = 500;
export const STALLED_START_MS = 8_000;
export const STALLED_STEP_MS = 1_000;

type RequestKind = 'status' | 'start' | 'resume' | 'cancel';

// The runner holding each workspace's open request: requests of all runners of one
// workspace go one after another.
const openRequests = new Map<string, object>();

function defaultSnapshot(workspace: string): RunnerSnapshot {
  return {
    statusObserved: false,
    status: idleCollectionStatus(workspace),
    requesting: false,
    error: null,
    mode: 'idle',
    completedAt: null,
    waitUntil: null,
    resumedAfterBreak: false,
  };
}

/** Waiting: the marketplace asked to wait and the run goes on by itself at `idleExpiresAt`. */
export function isWaiting(status: CollectionStatus): boolean {
  return status.phase === 'waitingRate' && status.idleExpiresAt !== null;
}

/** A status that reports a problem: a failed, unchecked or stopped run, or an error code worth showing. */
export function isFailing(status: CollectionStatus): boolean {
  if (isWaiting(status)) return false;
  if (status.phase === 'failed' || status.phase === 'needsCheck' || status.phase === 'waitingRate') return true;
  return status.errorCode !== null && !QUIET_CODES.has(status.errorCode);
}

export interface CollectionRunner {
  /** Begins observing (reads the status at once when the scope allows it). */
  start(): void;
  stop(): void;
  updateScope(scope: RunnerScope): void;
  getSnapshot(): RunnerSnapshot;
  subscribe(listener: () => void): () => void;
  /** A manual start. */
  retry(): void;
  /** Resumes a run paused at its budget. */
  resume(): void;
  cancel(): void;
  /**
   * True when the connection is signed in without its first sync and another screen
   * asked for fresh data: after a complete status the runner then starts one new run
   * 8 s later, once per scope.
   */
  setConnectionStalled(stalled: boolean): void;
  getSignal(): CompletionSignal;
  subscribeSignal(listener: () => void): () => void;
  /** The scope the runner works in, or null before the first `updateScope`. */
  readonly scope: RunnerScope | null;
}

/**
 * Makes a runner; it does nothing until `updateScope` and `start`. `now` gives epoch
 * milliseconds for `completedAt`; waits use the page's setTimeout.
 */
export function createCollectionRunner(now: () => number = Date.now): CollectionRunner {
  const self = {};
  let scope: RunnerScope | null = null;
  let started = false;
  let token = 0;
  let snapshot: RunnerSnapshot = defaultSnapshot('');
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stallTimer: ReturnType<typeof setTimeout> | undefined;
  const listeners = new Set<() => void>();
  // Per scope: the runs this runner started, the reports made, the stalled-start state.
  let startedIds = new Set<string>();
  let startedAny = false;
  let firstReadDone = false;
  let reportedRechecks = new Set<string>();
  let stalled = false;
  let stalledStartUsed = false;
  // The completion signal.
  let signal: CompletionSignal = { refreshCount: 0, firstSyncDone: false };
  const signalListeners = new Set<() => void>();
  let lastKey: string | null = null;
  let lastDataChangedAt: number | null = null;

  const mayRun = () => started && scope !== null && scope.authorized && scope.adapter.available;

  function emit(): void {
    for (const listener of [...listeners]) listener();
  }

  function clearTimers(): void {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  }

  function clearStallTimer(): void {
    if (stallTimer !== undefined) clearTimeout(stallTimer);
    stallTimer = undefined;
  }

  function set(next: Partial<RunnerSnapshot>): void {
    const before = snapshot.mode;
    snapshot = { ...snapshot, ...next };
    observeCompletion();
    emit();
    if (before === 'reading' && snapshot.mode !== 'reading' && snapshot.mode !== 'waiting') {
      window.dispatchEvent(new Event(COLLECTION_SETTLED_EVENT));
    }
  }

  function setSignal(next: CompletionSignal): void {
    if (next.refreshCount === signal.refreshCount && next.firstSyncDone === signal.firstSyncDone) return;
    signal = next;
    for (const listener of [...signalListeners]) listener();
  }

  function observeCompletion(): void {
    if (!scope) return;
    const { status, mode } = snapshot;
    let { refreshCount, firstSyncDone } = signal;
    if (snapshot.statusObserved && status.workspace === scope.workspace) {
      const complete = status.phase === 'complete';
      if ((mode === 'complete' || status.historyFollowUp) && (complete || status.lastCheckedAt !== null)) {
        const key = [scope.workspace, scope.authorityGeneration, status.id, status.generation, complete].join('|');
        if (key !== lastKey || status.dataChangedAt !== lastDataChangedAt) {
          refreshCount += 1;
          lastKey = key;
          lastDataChangedAt = status.dataChangedAt;
        }
      }
      if (status.activeReady || status.historyFollowUp || (!status.historyHold && (mode === 'complete' || complete))) {
        firstSyncDone = true;
      }
    }
    setSignal({ refreshCount, firstSyncDone });
  }

  function schedule(ms: number, action: () => void): void {
    clearTimers();
    const mine = token;
    timer = setTimeout(() => {
      timer = undefined;
      if (mine === token && mayRun()) action();
    }, ms);
  }

  function fail(code: string): void {
    clearTimers();
    set({ requesting: false, mode: 'error', error: collectionMessage(code), waitUntil: null, completedAt: null });
  }

  function isStale(kind: RequestKind, status: CollectionStatus): boolean {
    const current = snapshot.status;
    if (status.generation < current.generation) return true;
    const followUpRead = kind === 'status' && firstReadDone;
    if ((kind === 'resume' || kind === 'cancel' || followUpRead) && current.id !== null && status.id !== current.id) {
      const newerRun =
        kind === 'status' &&
        status.generation > current.generation &&
        (current.phase === 'complete' || current.lastCheckedAt !== null || status.historyFollowUp);
      return !newerRun;
    }
    return false;
  }

  function send(kind: RequestKind, manual = false): void {
    if (!mayRun() || snapshot.requesting || !scope) return;
    const { workspace, adapter } = scope;
    const holder = openRequests.get(workspace);
    if (holder !== undefined && holder !== self) {
      schedule(WORKSPACE_RETRY_MS, () => send(kind, manual));
      return;
    }
    clearTimers();
    const id = snapshot.status.id;
    const request =
      kind === 'status'
        ? adapter.status()
        : kind === 'start'
          ? adapter.start(manual)
          : kind === 'resume'
            ? adapter.resume(id ?? '')
            : adapter.cancel(id ?? '');
    const mine = token;
    openRequests.set(workspace, self);
    set({ requesting: true });
    const release = () => {
      if (openRequests.get(workspace) === self) openRequests.delete(workspace);
    };
    request.then(
      (status) => {
        release();
        if (mine !== token) return;
        if (isStale(kind, status)) {
          fail(COLLECTION_STALE);
          return;
        }
        apply(kind, status);
      },
      (error: unknown) => {
        release();
        if (mine !== token) return;
        fail(knownCollectionCode(ownErrorCode(error)));
      },
    );
  }

  function apply(kind: RequestKind, status: CollectionStatus): void {
    const firstRead = kind === 'status' && !firstReadDone && !startedAny;
    if (kind === 'status') firstReadDone = true;
    if (kind === 'start') {
      startedAny = true;
      if (status.id !== null) startedIds.add(status.id);
    }
    const waiting = isWaiting(status);
    const failing = isFailing(status);
    const recheck = failing && status.id !== null && !startedIds.has(status.id) && status.lastCheckedAt !== null;
    const budgetStop = !failing && status.phase === 'pausedBudget' && !status.canResume;
    const error = (failing && !recheck) || budgetStop;
    const complete = status.phase === 'complete' || recheck;
    const mode: RunnerMode = waiting
      ? 'waiting'
      : error
        ? 'error'
        : complete
          ? 'complete'
          : status.phase === 'pausedBudget'
            ? 'paused'
            : ACTIVE_PHASES.has(status.phase)
              ? 'reading'
              : 'idle';

    const breakCode = (code: string | null) => code !== null && BREAK_CODES.has(code);
    const restartAfterBreak =
      firstRead &&
      ((error && !budgetStop && status.id !== null && breakCode(status.errorCode)) ||
        (status.phase === 'complete' && breakCode(status.refreshErrorCode)));
    const startNow = firstRead && (status.phase === 'idle' || status.phase === 'cancelled' || restartAfterBreak);

    const base = {
      statusObserved: true,
      status,
      requesting: false,
      waitUntil: waiting ? status.idleExpiresAt : null,
      completedAt: mode === 'complete' ? (snapshot.mode === 'complete' && snapshot.completedAt !== null ? snapshot.completedAt : now()) : null,
    };

    if (restartAfterBreak) {
      set({ ...base, mode: status.phase === 'complete' ? mode : 'reading', error: null, resumedAfterBreak: true });
    } else if (error) {
      const message = budgetStop ? collectionMessage(COLLECTION_NEEDS_CHECK) : statusMessage(status);
      set({ ...base, mode, error: message });
    } else {
      set({ ...base, mode, error: null });
    }

    if (startNow) {
      send('start');
      return;
    }
    if (recheck) {
      const key = `${status.id}|${status.errorCode ?? ''}`;
      if (!reportedRechecks.has(key)) {
        reportedRechecks.add(key);
        reportFailure('market', { code: knownCollectionCode(status.errorCode ?? COLLECTION_NEEDS_CHECK) });
      }
      schedule(POLL_COMPLETE_MS, () => send('status'));
    } else if (error) {
      clearTimers();
      reportFailure('market', { code: budgetStop ? COLLECTION_NEEDS_CHECK : knownCollectionCode(status.errorCode ?? COLLECTION_NEEDS_CHECK) });
    } else if (mode === 'paused') {
      schedule(RESUME_AFTER_MS, () => send('resume'));
    } else if (mode === 'waiting') {
      schedule(POLL_WAITING_MS, () => send('status'));
    } else if (mode === 'reading') {
      schedule(POLL_ACTIVE_MS, () => send('status'));
    } else if (mode === 'complete') {
      schedule(POLL_COMPLETE_MS, () => send('status'));
    }
    armStalledStart();
  }

  // After a stalled first sync: one new run 8 s after a complete status, once per scope.
  function armStalledStart(): void {
    if (!stalled || stalledStartUsed || stallTimer !== undefined || snapshot.status.phase !== 'complete') return;
    const mine = token;
    const attempt = (ms: number) => {
      stallTimer = setTimeout(() => {
        stallTimer = undefined;
        if (mine !== token || !mayRun() || stalledStartUsed) return;
        if (snapshot.requesting) {
          attempt(STALLED_STEP_MS);
          return;
        }
        if (snapshot.status.phase !== 'complete') return;
        stalledStartUsed = true;
        send('start');
      }, ms);
    };
    attempt(STALLED_START_MS);
  }

  function reset(): void {
    token += 1;
    clearTimers();
    clearStallTimer();
    snapshot = defaultSnapshot(scope?.workspace ?? '');
    startedIds = new Set();
    startedAny = false;
    firstReadDone = false;
    reportedRechecks = new Set();
    stalled = false;
    stalledStartUsed = false;
    signal = { refreshCount: signal.refreshCount, firstSyncDone: false };
    lastKey = null;
    lastDataChangedAt = null;
    emit();
    for (const listener of [...signalListeners]) listener();
  }

  return {
    get scope() {
      return scope;
    },
    start() {
      if (started) return;
      started = true;
      reset();
      if (mayRun()) send('status');
    },
    stop() {
      if (!started) return;
      started = false;
      token += 1;
      // A stopped runner no longer waits for its reply, so it holds up no other runner.
      if (scope !== null && openRequests.get(scope.workspace) === self) openRequests.delete(scope.workspace);
      clearTimers();
      clearStallTimer();
      if (snapshot.requesting) set({ requesting: false });
    },
    updateScope(next) {
      const same =
        scope !== null &&
        scope.workspace === next.workspace &&
        scope.adapter === next.adapter &&
        scope.authorityGeneration === next.authorityGeneration &&
        scope.authorized === next.authorized;
      if (same) return;
      scope = { ...next };
      reset();
      if (mayRun()) send('status');
    },
    getSnapshot: () => snapshot,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    retry() {
      send('start', true);
    },
    resume() {
      if (snapshot.mode !== 'paused' || !snapshot.status.canResume) return;
      send('resume');
    },
    cancel() {
      if (snapshot.status.id === null) return;
      send('cancel');
    },
    setConnectionStalled(flag) {
      stalled = flag;
      if (!flag) clearStallTimer();
      else armStalledStart();
    },
    getSignal: () => signal,
    subscribeSignal(listener) {
      signalListeners.add(listener);
      return () => signalListeners.delete(listener);
    },
  };
}
